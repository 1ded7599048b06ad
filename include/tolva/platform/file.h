// Files: the program's directory, directory creation, wildcard listing, deletion.
#pragma once

#include <tolva/export.h>

#include <string>
#include <vector>

namespace Tolva::Platform {

// The directory of the running executable, without a trailing separator.
TOLVA_EXPORT std::string ExecutableDirectory();

// Creates one directory level. True when it exists afterwards.
TOLVA_EXPORT bool CreateDirectory(const std::string& path);

// Names (without directory) of the regular files in directory whose name
// matches pattern, where '?' stands for one character and '*' for any run.
// An unreadable directory gives what was read so far (often nothing).
TOLVA_EXPORT std::vector<std::string> ListFiles(const std::string& directory,
                                                const std::string& pattern);

TOLVA_EXPORT bool DeleteFile(const std::string& path);

}  // namespace Tolva::Platform
