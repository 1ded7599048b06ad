/*
 * Keeps a class registry as a text file of case-insensitive, backslash-separated keys, each
 * holding named string values, and resolves classes and type libraries through it to shared
 * modules. Writers go through Modify, which locks within the process and across processes, rereads
 * the file, applies the change and renames a complete new file into place. Readers parse the whole
 * file on each lookup without locking. Lookups map a ProgID to a CLSID, a CLSID to its
 * InprocServer32 module path, or a type library version to its module, then dlopen that module and
 * call an exported TolvaModule_ function.
 */
#include <tolva/platform/dispatch.h>
#include <tolva/platform/registry.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace Tolva::Platform {
namespace {

// ---- Location ----

std::mutex g_path_lock;
// Set by TolvaPlatform_SetClassRegistryPath; when present it takes priority over every environment
// variable.
std::optional<std::string> g_path_override;  // guarded by g_path_lock

constexpr const char* kFileName = "tolva/classes.reg";

// Resolves the file in priority order: the override, TOLVA_CLASS_REGISTRY,
// XDG_CONFIG_HOME/tolva/classes.reg, then HOME/.config/tolva/classes.reg, using only absolute
// locations. An empty result means there is no registry, which ReadTree reports as
// REGDB_E_READREGDB and Modify as REGDB_E_WRITEREGDB. With HOME=/home/u and nothing else set, the
// result is /home/u/.config/tolva/classes.reg.
std::string RegistryPath() {
    {
        std::lock_guard<std::mutex> hold(g_path_lock);
        if (g_path_override)
            return *g_path_override;
    }
    if (const char* explicit_path = std::getenv("TOLVA_CLASS_REGISTRY")) {
        // A relative path would depend on the current directory: no registry.
        return explicit_path[0] == '/' ? std::string(explicit_path) : std::string();
    }
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return std::string(config) + "/" + kFileName;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config/" + kFileName;
    return {};
}

// ---- The tree ----

char Fold(char c) {
    // Lowercases ASCII only; any other byte, including UTF-8 bytes, is compared as it is.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Orders strings by their Fold-ed bytes as unsigned values, shorter first on a common prefix, so
// "CLSID\\X" and "clsid\\x" are one map key. The spelling inserted first is the one kept and
// written back.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const unsigned char x = static_cast<unsigned char>(Fold(a[i]));
            const unsigned char y = static_cast<unsigned char>(Fold(b[i]));
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

using Values = std::map<std::string, std::string, CaseLess>;
using Keys = std::map<std::string, Values, CaseLess>;

// A valid key is one or more non-empty segments joined by single backslashes, with no control
// characters and no brackets, so Serialize can write it unquoted in a [section] line. key[i + 1]
// stays in range because the last character was checked not to be a backslash.
bool ValidKey(const std::string& key) {
    if (key.empty() || key.front() == '\\' || key.back() == '\\')
        return false;
    for (size_t i = 0; i < key.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 0x20 || c == 0x7F || c == '[' || c == ']')
            return false;
        if (c == '\\' && key[i + 1] == '\\')
            return false;  // empty segment
    }
    return true;
}

// Also inserts every ancestor, so "A\\B\\C" creates "A" and "A\\B" too; try_emplace leaves
// existing keys and their values alone.
void AddKeyWithParents(Keys& keys, const std::string& key) {
    for (size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1))
        keys.try_emplace(key.substr(0, at));
    keys.try_emplace(key);
}

// Under the folded ordering, all keys that start with key + "\\" sort together at or after that
// prefix, so only the first key from lower_bound needs checking. No key can equal the prefix
// itself, because ValidKey forbids a trailing backslash, so a match must be longer.
bool HasSubkeys(const Keys& keys, const std::string& key) {
    const std::string prefix = key + "\\";
    auto it = keys.lower_bound(prefix);
    if (it == keys.end() || it->first.size() <= prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (Fold(it->first[i]) != Fold(prefix[i]))
            return false;
    }
    return true;
}

// Escapes quote and backslash with a backslash, and control characters as \x with two uppercase
// hex digits, so a tab becomes \x09 and no written line holds a raw control character.
void Quote(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    out += '"';
}

// Reads a quoted string at text[*at]; moves *at past it.
bool Unquote(const std::string& text, size_t* at, std::string* out) {
    size_t i = *at;
    if (i >= text.size() || text[i] != '"')
        return false;
    ++i;
    out->clear();
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
            *at = i;
            return true;
        }
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (i >= text.size())
            return false;
        const char e = text[i++];
        if (e == '"' || e == '\\') {
            *out += e;
        } else if (e == 'x' && i + 1 < text.size() && hex(text[i]) >= 0 && hex(text[i + 1]) >= 0) {
            *out += static_cast<char>(hex(text[i]) * 16 + hex(text[i + 1]));
            i += 2;
        } else {
            return false;
        }
    }
    return false;
}

constexpr const char* kHeader = "; Tolva class registry\n";

// The unnamed default value is written as @ because Parse rejects an empty quoted name. Keys and
// values come out in the maps' case-insensitive order.
std::string Serialize(const Keys& keys) {
    std::string out = kHeader;
    for (const auto& [key, values] : keys) {
        out += "\n[" + key + "]\n";
        for (const auto& [name, value] : values) {
            if (name.empty())
                out += '@';
            else
                Quote(out, name);
            out += '=';
            Quote(out, value);
            out += '\n';
        }
    }
    return out;
}

// Reads what Serialize writes, line by line, accepting CRLF endings and skipping blank lines and
// lines that start with ;. A value line needs a preceding section, a name of @ or a non-empty
// quoted string, an =, and a quoted value that ends exactly at the end of the line, so trailing
// spaces are rejected. A repeated name keeps its last value. One malformed line fails the whole
// parse and leaves *keys partly filled.
bool Parse(const std::string& text, Keys* keys) {
    keys->clear();
    Values* current = nullptr;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';')
            continue;
        for (char c : line) {
            // Written files escape every control character; a raw one is damage.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return false;
        }
        if (line[0] == '[') {
            if (line.back() != ']')
                return false;
            const std::string key = line.substr(1, line.size() - 2);
            if (!ValidKey(key))
                return false;
            AddKeyWithParents(*keys, key);
            current = &(*keys)[key];
            continue;
        }
        if (current == nullptr)
            return false;
        size_t at = 0;
        std::string name;
        if (line[0] == '@')
            at = 1;
        else if (!Unquote(line, &at, &name) || name.empty())
            return false;
        std::string value;
        if (at >= line.size() || line[at] != '=')
            return false;
        ++at;
        if (!Unquote(line, &at, &value) || at != line.size())
            return false;
        (*current)[name] = value;
    }
    return true;
}

// ---- The file ----

constexpr size_t kMaxFile = 16 * 1024 * 1024;

// S_OK with the tree, S_FALSE when there is no file (an empty tree), or
// REGDB_E_READREGDB.
HRESULT ReadTree(const std::string& path, Keys* keys) {
    keys->clear();
    if (path.empty())
        return REGDB_E_READREGDB;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? S_FALSE : REGDB_E_READREGDB;
    std::string text;
    struct stat st {};
    // Only a regular file is read, so a directory or device at the path is a read error.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // A file larger than kMaxFile (16 MiB) fails as a whole rather than being cut short.
        if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxFile) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok || !Parse(text, keys))
        return REGDB_E_READREGDB;
    return S_OK;
}

// Creates each directory above the file, not the file itself, with mode 0700, and accepts ones
// that already exist. The search starts at 1 so the root is skipped:
// "/h/u/.config/tolva/classes.reg" makes /h, /h/u, /h/u/.config and /h/u/.config/tolva.
bool MakeParents(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string dir = path.substr(0, at);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write counts as failure so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A new file beside the old one, renamed over it; nothing half-written is
// ever visible under the registry's name.
HRESULT ReplaceFile(const std::string& path, const Keys& keys) {
    // An empty tree is stored by removing the file, and ReadTree reads a missing file back as an
    // empty tree.
    if (keys.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return REGDB_E_WRITEREGDB;
        return S_OK;
    }
    // The temporary file sits beside the target, so rename replaces it within one directory; fsync
    // runs first so the contents reach disk before taking the registry's name.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return REGDB_E_WRITEREGDB;
    const bool written = WriteAll(fd, Serialize(keys)) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return REGDB_E_WRITEREGDB;
    }
    return S_OK;
}

std::mutex g_write_lock;  // one read-modify-write at a time in this process

// Runs change on the tree under the process lock and the lock file (other
// processes), then writes the result.
template <typename Change>
HRESULT Modify(Change change) {
    const std::string path = RegistryPath();
    if (path.empty())
        return REGDB_E_WRITEREGDB;
    // The directory must exist before the lock file can be created. The tree is read only after
    // the lock is held, so a change another writer made in the meantime is kept, not overwritten.
    std::lock_guard<std::mutex> hold(g_write_lock);
    if (!MakeParents(path))
        return REGDB_E_WRITEREGDB;
    const std::string lock_path = path + ".lock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0)
        return REGDB_E_WRITEREGDB;
    while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    Keys keys;
    // If the current file cannot be read or parsed, change is not run and nothing is written, so a
    // damaged file stays as it is.
    HRESULT hr = ReadTree(path, &keys);
    if (SUCCEEDED(hr)) {
        try {
            change(keys);
            hr = ReplaceFile(path, keys);
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
    }
    ::close(lock_fd);  // releases the lock; the lock file stays for the next writer
    return hr;
}

// Resumes after the inserted text, so a replacement that contains what is not scanned again:
// Replace("%MODULE%;%MODULE%", "%MODULE%", "/m.so") gives "/m.so;/m.so".
std::string Replace(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Writes both numbers in hexadecimal, so version 1.10 becomes "1.a". The longest result,
// "ffff.ffff", fits the buffer with its terminator.
std::string VersionText(uint16_t major, uint16_t minor) {
    char text[16];
    std::snprintf(text, sizeof text, "%x.%x", major, minor);
    return text;
}

// ---- Loading modules ----

HRESULT LoadModuleSymbol(const std::string& path, const char* symbol, void** function) {
    *function = nullptr;
    // Only absolute paths, never a search; and the whole recorded path.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return CO_E_DLLNOTFOUND;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return CO_E_DLLNOTFOUND;
    // RTLD_NOW resolves every undefined symbol at load, so a module with unresolved dependencies
    // fails here as CO_E_DLLNOTFOUND. No handle is closed, so the returned function stays
    // callable.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        return CO_E_DLLNOTFOUND;
    *function = ::dlsym(module, symbol);
    return *function != nullptr ? S_OK : CO_E_ERRORINDLL;
}

bool ParseGuidText(const std::string& text, GUID* guid) {
    return SUCCEEDED(TolvaPlatform_GUIDFromString(text.c_str(), guid));
}

using GetClassObjectFunction = HRESULT (*)(const CLSID*, const IID*, void**);
using GetTypeLibFunction = HRESULT (*)(const GUID*, ITolvaTypeLib**);
using ServerFunction = HRESULT (*)();

class ClassFactory final : public Object<ClassFactory, IClassFactory> {
  public:
    explicit ClassFactory(CreateFunction create) : create_(create) {}
    HRESULT CreateInstance(IUnknown* outer, const IID& riid, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        return create_(riid, object);
    }
    HRESULT LockServer(int32_t) override { return S_OK; }  // modules are never unloaded

  private:
    const CreateFunction create_;
};

}  // namespace

// All keys are checked before Modify runs, so one invalid entry writes nothing. An entry without a
// value only creates its key and parents. An entry with a value sets that name, and the later of
// two equal names wins.
HRESULT WriteRegistryEntries(std::span<const RegistryEntry> entries) {
    for (const RegistryEntry& e : entries) {
        if (!ValidKey(e.key))
            return E_INVALIDARG;
    }
    return Modify([&](Keys& keys) {
        for (const RegistryEntry& e : entries) {
            AddKeyWithParents(keys, e.key);
            if (e.value)
                keys[e.key][e.name] = *e.value;
        }
    });
}

// An entry with a value removes that name from its key. An entry without one removes nothing, but
// its key is still a candidate. The entry keys and all their ancestors are then erased if they
// hold no values and no subkeys. Removing the only value under "A\\B\\C" erases it, then "A\\B",
// then "A", unless one of them holds something else.
HRESULT RemoveRegistryEntries(std::span<const RegistryEntry> entries) {
    for (const RegistryEntry& e : entries) {
        if (!ValidKey(e.key))
            return E_INVALIDARG;
    }
    return Modify([&](Keys& keys) {
        for (const RegistryEntry& e : entries) {
            auto it = keys.find(e.key);
            if (it != keys.end() && e.value)
                it->second.erase(e.name);
        }
        // Deepest keys first, so a parent sees its children gone.
        std::vector<std::string> candidates;
        for (const RegistryEntry& e : entries) {
            for (std::string k = e.key;;) {
                candidates.push_back(k);
                const size_t at = k.rfind('\\');
                if (at == std::string::npos)
                    break;
                k.resize(at);
            }
        }
        // A descendant's name is longer than its ancestor's, so sorting by length puts children
        // first. Repeated candidates are harmless because the second find misses.
        std::sort(candidates.begin(), candidates.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        for (const std::string& k : candidates) {
            auto it = keys.find(k);
            if (it != keys.end() && it->second.empty() && !HasSubkeys(keys, k))
                keys.erase(it);
        }
    });
}

// Because ReplaceFile renames a complete file into place, this lockless read sees either the old
// or the new file. A missing file is an empty tree, so it gives REGDB_E_CLASSNOTREG, as does a
// missing key or name.
HRESULT ReadRegistryValue(const std::string& key, const std::string& name, std::string* value) {
    if (value == nullptr)
        return E_POINTER;
    try {
        Keys keys;
        const HRESULT hr = ReadTree(RegistryPath(), &keys);
        if (FAILED(hr))
            return hr;
        auto k = keys.find(key);
        if (k == keys.end())
            return REGDB_E_CLASSNOTREG;
        auto v = k->second.find(name);
        if (v == k->second.end())
            return REGDB_E_CLASSNOTREG;
        *value = v->second;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Builds the ProgID with its description and CLSID, and an optional version-independent ProgID
// whose CurVer names the ProgID. It also builds CLSID\\{clsid} with ProgID links, the module path
// as InprocServer32's default value, and the threading model. Keys in class_keys and class_entries
// are relative to CLSID\\{clsid}; an empty key means that key itself, and %MODULE% in a value
// becomes module_path.
std::vector<RegistryEntry> ClassEntries(const ClassRegistration& c,
                                        const std::string& module_path) {
    const std::string clsid = GuidToString(c.clsid);
    const std::string base = "CLSID\\" + clsid;
    std::vector<RegistryEntry> out = {
        {c.prog_id, "", c.description},
        {c.prog_id + "\\CLSID", "", clsid},
    };
    for (const std::string& k : c.prog_id_keys)
        out.push_back({c.prog_id + "\\" + k});
    if (!c.version_independent_prog_id.empty()) {
        out.push_back({c.version_independent_prog_id, "", c.description});
        out.push_back({c.version_independent_prog_id + "\\CLSID", "", clsid});
        out.push_back({c.version_independent_prog_id + "\\CurVer", "", c.prog_id});
    }
    out.push_back({base, "", c.description});
    out.push_back({base + "\\ProgID", "", c.prog_id});
    if (!c.version_independent_prog_id.empty())
        out.push_back({base + "\\VersionIndependentProgID", "", c.version_independent_prog_id});
    out.push_back({base + "\\InprocServer32", "", module_path});
    out.push_back({base + "\\InprocServer32", "ThreadingModel", c.threading_model});
    for (const std::string& k : c.class_keys)
        out.push_back({base + "\\" + k});
    for (const RegistryEntry& e : c.class_entries) {
        RegistryEntry full{e.key.empty() ? base : base + "\\" + e.key, e.name, std::nullopt};
        if (e.value)
            full.value = Replace(*e.value, "%MODULE%", module_path);
        out.push_back(std::move(full));
    }
    return out;
}

std::vector<RegistryEntry> TypeLibEntries(const GUID& libid, uint16_t major, uint16_t minor,
                                          const std::string& help, uint16_t flags,
                                          const std::string& module_path) {
    // The version uses VersionText's hexadecimal form, matching the lookup in
    // TolvaPlatform_LoadRegTypeLib; the 0\\linux64 subkey holds the module path it loads.
    const std::string base = "TypeLib\\" + GuidToString(libid) + "\\" + VersionText(major, minor);
    return {
        {base, "", help},
        {base + "\\0\\linux64", "", module_path},
        {base + "\\FLAGS", "", std::to_string(flags)},
    };
}

// Finds the loaded object that contains address and returns its canonical absolute path, the form
// LoadModuleSymbol accepts. It returns an empty string if either lookup fails.
std::string ModulePathOf(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return {};
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) == nullptr)
        return {};
    return resolved;
}

// The first entry with a matching CLSID gets a new ClassFactory; an unknown CLSID leaves *object
// null.
HRESULT GetClassObjectFrom(std::span<const ClassEntry> classes, const CLSID& clsid, const IID& iid,
                           void** object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    for (const ClassEntry& c : classes) {
        if (c.clsid == clsid) {
            try {
                return MakeObject<ClassFactory>(c.create)->QueryInterface(iid, object);
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace Tolva::Platform

using namespace Tolva::Platform;

// A null path removes the override so RegistryPath falls back to the environment.
HRESULT TolvaPlatform_SetClassRegistryPath(const char* path) {
    if (path != nullptr && path[0] != '/')
        return E_INVALIDARG;
    try {
        std::lock_guard<std::mutex> hold(g_path_lock);
        if (path == nullptr)
            g_path_override.reset();
        else
            g_path_override = path;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Returns the full length whatever size is, and copies at most size - 1 bytes plus a terminator: a
// 20-byte path with size 8 fills 7 bytes and returns 20. A null buffer or zero size only queries.
// A result of 0 means either no registry path or no memory.
size_t TolvaPlatform_GetClassRegistryPath(char* buffer, size_t size) {
    try {
        const std::string path = RegistryPath();
        if (buffer != nullptr && size > 0) {
            const size_t n = std::min(path.size(), size - 1);
            std::memcpy(buffer, path.data(), n);
            buffer[n] = '\0';
        }
        return path.size();
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// Tries ProgID\\CLSID first, then follows one CurVer hop to the versioned ProgID and reads its
// CLSID. *clsid is zeroed on every failure.
HRESULT TolvaPlatform_CLSIDFromProgID(const char* prog_id, CLSID* clsid) {
    if (prog_id == nullptr || clsid == nullptr)
        return E_INVALIDARG;
    *clsid = CLSID{};
    try {
        std::string text;
        if (SUCCEEDED(ReadRegistryValue(std::string(prog_id) + "\\CLSID", "", &text)) &&
            ParseGuidText(text, clsid))
            return S_OK;
        std::string current;
        if (SUCCEEDED(ReadRegistryValue(std::string(prog_id) + "\\CurVer", "", &current)) &&
            SUCCEEDED(ReadRegistryValue(current + "\\CLSID", "", &text)) &&
            ParseGuidText(text, clsid))
            return S_OK;
        *clsid = CLSID{};
        return CO_E_CLASSSTRING;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT TolvaPlatform_GetClassObject(const CLSID* clsid, const IID* iid, void** object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (clsid == nullptr || iid == nullptr)
        return E_INVALIDARG;
    try {
        std::string module;
        HRESULT hr =
            ReadRegistryValue("CLSID\\" + GuidToString(*clsid) + "\\InprocServer32", "", &module);
        // Any lookup failure other than an unreadable registry becomes REGDB_E_CLASSNOTREG.
        if (FAILED(hr))
            return hr == REGDB_E_READREGDB ? hr : REGDB_E_CLASSNOTREG;
        void* symbol = nullptr;
        hr = LoadModuleSymbol(module, "TolvaModule_GetClassObject", &symbol);
        if (FAILED(hr))
            return hr;
        return reinterpret_cast<GetClassObjectFunction>(symbol)(clsid, iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT TolvaPlatform_CreateInstance(const CLSID* clsid, IUnknown* outer, const IID* iid,
                                     void** object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (iid == nullptr)
        return E_INVALIDARG;
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    ComPtr<IClassFactory> factory;
    HRESULT hr = TolvaPlatform_GetClassObject(clsid, &IClassFactory::iid,
                                              reinterpret_cast<void**>(factory.Receive()));
    if (FAILED(hr))
        return hr;
    return factory->CreateInstance(nullptr, *iid, object);
}

HRESULT TolvaPlatform_CreateInstanceByProgID(const char* prog_id, const IID* iid, void** object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    CLSID clsid{};
    const HRESULT hr = TolvaPlatform_CLSIDFromProgID(prog_id, &clsid);
    if (FAILED(hr))
        return hr;
    return TolvaPlatform_CreateInstance(&clsid, nullptr, iid, object);
}

HRESULT TolvaPlatform_LoadRegTypeLib(const GUID* libid, uint16_t major, uint16_t minor,
                                     ITolvaTypeLib** lib) {
    if (lib == nullptr)
        return E_POINTER;
    *lib = nullptr;
    if (libid == nullptr)
        return E_INVALIDARG;
    try {
        std::string module;
        // Any failure to read the module path, an unreadable registry included, becomes
        // TYPE_E_LIBNOTREGISTERED.
        if (FAILED(ReadRegistryValue("TypeLib\\" + GuidToString(*libid) + "\\" +
                                         VersionText(major, minor) + "\\0\\linux64",
                                     "", &module)))
            return TYPE_E_LIBNOTREGISTERED;
        void* symbol = nullptr;
        const HRESULT hr = LoadModuleSymbol(module, "TolvaModule_GetTypeLib", &symbol);
        if (FAILED(hr))
            return hr;
        return reinterpret_cast<GetTypeLibFunction>(symbol)(libid, lib);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

namespace {

// Loads the given module directly, without consulting the registry, and returns whatever its
// argumentless export returns.
HRESULT CallServerFunction(const char* module_path, const char* symbol) {
    if (module_path == nullptr)
        return E_INVALIDARG;
    try {
        void* function = nullptr;
        const HRESULT hr = LoadModuleSymbol(module_path, symbol, &function);
        if (FAILED(hr))
            return hr;
        return reinterpret_cast<ServerFunction>(function)();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

HRESULT TolvaPlatform_RegisterModule(const char* module_path) {
    return CallServerFunction(module_path, "TolvaModule_RegisterServer");
}

HRESULT TolvaPlatform_UnregisterModule(const char* module_path) {
    return CallServerFunction(module_path, "TolvaModule_UnregisterServer");
}
