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

// What the file system's attribute query says of a path (symbolic links
// followed). The attributes this system has: hidden is a name that begins
// with '.', read-only a mode without any write bit, a reparse point a
// symbolic link.
struct PathAttributes {
    enum class Error {
        None,
        FileNotFound,  // the last name is missing (a dangling link, a NUL inside)
        PathNotFound,  // a directory on the way is missing, or is no directory
        AccessDenied,
        Other,  // too long, a loop of links, ...
    };
    enum class Kind { Regular, Directory, Other };
    Error error = Error::Other;
    Kind kind = Kind::Other;
    bool hidden = false;
    bool read_only = false;
    bool reparse_point = false;
};
TOLVA_EXPORT PathAttributes QueryPathAttributes(const std::string& path);

}  // namespace Tolva::Platform
