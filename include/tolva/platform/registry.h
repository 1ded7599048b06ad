/* The per-user class registry and creation of registered classes.
 *
 * The registry is one text file:
 *   $TOLVA_CLASS_REGISTRY when set (an absolute path; a relative one is refused),
 *   else $XDG_CONFIG_HOME/tolva/classes.reg (when that variable is absolute),
 *   else $HOME/.config/tolva/classes.reg.
 * TolvaPlatform_SetClassRegistryPath overrides all of them for the process
 * (tests point it at a temporary directory).
 *
 * It holds keys ("CLSID\{...}\InprocServer32") with named text values ("" is
 * the key's default value), in the layout of the classic classes root:
 *   <ProgID>\CLSID, <VersionIndependentProgID>\CLSID and \CurVer,
 *   CLSID\{clsid}\InprocServer32 = module path (+ ThreadingModel), ProgID, ...
 *   TypeLib\{libid}\<major>.<minor>\0\linux64 = module path.
 * Writes take a lock file beside it and replace the file atomically (a new file
 * renamed over the old), so readers see the old or the new file, never half.
 *
 * Creation reads the file as outside input: only absolute module paths of
 * regular files are loaded, and only the entry points below are called.
 *
 * A control module exports, with C linkage:
 *   HRESULT TolvaModule_GetClassObject(const CLSID*, const IID*, void**);
 *   HRESULT TolvaModule_GetTypeLib(const GUID* libid, ITolvaTypeLib**);
 *   HRESULT TolvaModule_RegisterServer(void);
 *   HRESULT TolvaModule_UnregisterServer(void);
 * Modules stay loaded for the life of the process once loaded. */
#ifndef TOLVA_PLATFORM_REGISTRY_H
#define TOLVA_PLATFORM_REGISTRY_H

#include <tolva/export.h>
#include <tolva/platform/component.h>

#ifdef __cplusplus
struct IUnknown;
struct ITolvaTypeLib;
extern "C" {
#else
typedef struct IUnknown IUnknown;
typedef struct ITolvaTypeLib ITolvaTypeLib;
#endif

/* An absolute path, or null to go back to the environment's choice. Returns
 * S_OK, or E_INVALIDARG (nothing changed) for a relative path. */
TOLVA_EXPORT HRESULT TolvaPlatform_SetClassRegistryPath(const char* path);
/* The file in use, written like BstrToCodePage writes (NUL-terminated, cut at
 * size). Returns the path's length, 0 when no location can be made out. */
TOLVA_EXPORT size_t TolvaPlatform_GetClassRegistryPath(char* buffer, size_t size);

/* The CLSID registered for a ProgID (through CurVer for a version-independent
 * one without its own CLSID). CO_E_CLASSSTRING when none. */
TOLVA_EXPORT HRESULT TolvaPlatform_CLSIDFromProgID(const char* prog_id, CLSID* clsid);
/* Loads the class's module and asks it for the class object. */
TOLVA_EXPORT HRESULT TolvaPlatform_GetClassObject(const CLSID* clsid, const IID* iid,
                                                  void** object);
/* A new object of the class, asked for iid. outer must be null
 * (CLASS_E_NOAGGREGATION otherwise). */
TOLVA_EXPORT HRESULT TolvaPlatform_CreateInstance(const CLSID* clsid, IUnknown* outer,
                                                  const IID* iid, void** object);
TOLVA_EXPORT HRESULT TolvaPlatform_CreateInstanceByProgID(const char* prog_id, const IID* iid,
                                                          void** object);
/* The registered type library of that version, from its module. */
TOLVA_EXPORT HRESULT TolvaPlatform_LoadRegTypeLib(const GUID* libid, uint16_t major, uint16_t minor,
                                                  ITolvaTypeLib** lib);
/* Loads the module at an absolute path and calls its register or unregister
 * entry point (what a registration tool does). */
TOLVA_EXPORT HRESULT TolvaPlatform_RegisterModule(const char* module_path);
TOLVA_EXPORT HRESULT TolvaPlatform_UnregisterModule(const char* module_path);

#ifdef __cplusplus
}

#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Tolva::Platform {

// One key, or one value of a key. Keys are paths of segments separated by '\'
// and compare without regard to ASCII case; name "" is the default value.
struct RegistryEntry {
    std::string key;
    std::string name = {};
    std::optional<std::string> value = std::nullopt;  // none: the key alone
};

// Creates the keys (and their parents) and sets the values, in one atomic
// replacement of the file. E_INVALIDARG for a malformed key (empty segment,
// control characters, brackets), REGDB_E_READREGDB when the file cannot be
// understood (it is then left alone), REGDB_E_WRITEREGDB when it cannot be written.
TOLVA_EXPORT HRESULT WriteRegistryEntries(std::span<const RegistryEntry> entries);
// Removes the values named and then every listed key that is left without
// values or subkeys, and the parents that this leaves empty. A registry left
// empty removes the file.
TOLVA_EXPORT HRESULT RemoveRegistryEntries(std::span<const RegistryEntry> entries);
// A value; REGDB_E_CLASSNOTREG when the file, key or value is missing.
TOLVA_EXPORT HRESULT ReadRegistryValue(const std::string& key, const std::string& name,
                                       std::string* value);

// What a control module registers for one class.
struct ClassRegistration {
    CLSID clsid{};
    std::string prog_id;                      // "Vendor.Class.1"
    std::string version_independent_prog_id;  // "Vendor.Class"
    std::string description;                  // default value of the three keys
    std::string threading_model = "Apartment";
    std::vector<std::string> prog_id_keys = {};  // empty keys under the ProgID
    std::vector<std::string> class_keys = {};    // empty keys under CLSID\{clsid}
    // Further entries under CLSID\{clsid} (key relative to it, "" for itself);
    // "%MODULE%" in a value stands for the module path.
    std::vector<RegistryEntry> class_entries = {};
};

// The entries of a class: ProgID (default value, CLSID, extra keys),
// version-independent ProgID (default value, CLSID, CurVer), and CLSID\{clsid}
// (default value, ProgID, VersionIndependentProgID, InprocServer32 with
// ThreadingModel, extra keys and entries).
TOLVA_EXPORT std::vector<RegistryEntry> ClassEntries(const ClassRegistration& c,
                                                     const std::string& module_path);
// TypeLib\{libid}\<major>.<minor> = help string, with 0\linux64 = module path
// and FLAGS. Versions are written in hexadecimal, as the classic registry does.
TOLVA_EXPORT std::vector<RegistryEntry> TypeLibEntries(const GUID& libid, uint16_t major,
                                                       uint16_t minor, const std::string& help,
                                                       uint16_t flags,
                                                       const std::string& module_path);

// The absolute path of the shared object that holds address (dladdr, then
// realpath); empty when it cannot be found.
TOLVA_EXPORT std::string ModulePathOf(const void* address);

// ---- The module side: class objects ----

using CreateFunction = HRESULT (*)(const IID& iid, void** object);

struct ClassEntry {
    CLSID clsid;
    CreateFunction create;
};

// A class factory for the entry with that CLSID (CLASS_E_CLASSNOTAVAILABLE
// when none), asked for iid.
TOLVA_EXPORT HRESULT GetClassObjectFrom(std::span<const ClassEntry> classes, const CLSID& clsid,
                                        const IID& iid, void** object);

// A CreateFunction for a class made with MakeObject<T>().
template <typename T>
HRESULT CreateAs(const IID& iid, void** object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    try {
        ComPtr<T> made = MakeObject<T>();
        return made->QueryInterface(iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace Tolva::Platform

#endif /* __cplusplus */

#endif
