/*
 * Thin POSIX wrappers for file-system tasks: finding the running executable's directory through
 * /proc/self/exe, creating a directory, listing regular files that match a wildcard, deleting a
 * file, and describing a path as PathAttributes. Failure is reported through the return value ("."
 * for the directory, false, an empty list, or the error field), not through errno.
 */
#include <tolva/platform/file.h>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace Tolva::Platform {

std::string ExecutableDirectory() {
    // readlink neither terminates the string nor reports truncation, so a result that fills the
    // whole buffer may be cut short. A 1024-byte result makes the loop retry with 2048 bytes.
    std::string path(1024, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0)
            return ".";
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            break;
        }
        path.resize(path.size() * 2);
    }
    // The executable's own name is dropped: "/opt/t/bin/run" gives "/opt/t/bin", and "/run" gives
    // "/".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// A directory that already exists counts as success, and an existing file of another kind does
// not. errno is read before stat, which could overwrite it.
bool CreateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0775) == 0)
        return true;
    struct stat info {};
    return errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> ListFiles(const std::string& directory, const std::string& pattern) {
    std::vector<std::string> names;
    // closedir runs on every return once the directory is open.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir)
        return names;
    // "." and ".." can match the pattern but are dropped by the regular-file test. stat follows
    // links, so links to regular files are listed under the link's name.
    while (const dirent* entry = ::readdir(dir.get())) {
        // Wildcards here match any character, '/' and leading dots included.
        if (::fnmatch(pattern.c_str(), entry->d_name, 0) != 0)
            continue;
        struct stat info {};
        const std::string full = directory + "/" + entry->d_name;
        if (::stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            names.push_back(entry->d_name);
    }
    return names;
}

bool DeleteFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

namespace {

// The directory that holds the last name of path ("." for a bare name).
std::string ParentOf(std::string path) {
    // "a/b//" gives "a", "/x" gives "/", and a bare "x" gives ".".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The last name of path, trailing separators ignored.
std::string LastNameOf(std::string path) {
    // "a/b/" gives "b". "/" keeps its one slash, so the result is empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

PathAttributes QueryPathAttributes(const std::string& path) {
    PathAttributes a;
    if (path.find('\0') != std::string::npos) {
        // The system would see a shorter name: another file than the one asked for.
        a.error = PathAttributes::Error::FileNotFound;
        return a;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        struct stat parent {};
        struct stat link {};
        switch (error) {
            // A dangling link, or a path whose parent directory exists, is FileNotFound. For
            // "/a/b/c" with "/a/b" missing, the result is PathNotFound.
            case ENOENT:
                // Missing itself, or a directory before it missing.
                a.error = ::lstat(path.c_str(), &link) == 0 ||
                                  (::stat(ParentOf(path).c_str(), &parent) == 0 &&
                                   S_ISDIR(parent.st_mode))
                              ? PathAttributes::Error::FileNotFound
                              : PathAttributes::Error::PathNotFound;
                break;
            case ENOTDIR:
                a.error = PathAttributes::Error::PathNotFound;
                break;
            case EACCES:
            case EPERM:
                a.error = PathAttributes::Error::AccessDenied;
                break;
            default:
                a.error = PathAttributes::Error::Other;
                break;
        }
        return a;
    }
    a.error = PathAttributes::Error::None;
    a.kind = S_ISREG(info.st_mode)   ? PathAttributes::Kind::Regular
             : S_ISDIR(info.st_mode) ? PathAttributes::Kind::Directory
                                     : PathAttributes::Kind::Other;
    const std::string name = LastNameOf(path);
    // Names starting with a dot count as hidden, except "." (too short) and "..".
    a.hidden = name.size() > 1 && name[0] == '.' && name != "..";
    // Read-only means no write bit is set for anyone. Which user is asking is not considered.
    a.read_only = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    struct stat link {};
    // stat above followed any link, so lstat is needed to see whether the path itself is a
    // symbolic link.
    a.reparse_point = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    return a;
}

}  // namespace Tolva::Platform
