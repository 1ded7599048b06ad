// The module's entry points: class objects, type library and self-registration.
#include <tolva/platform/registry.h>
#include <tolva/platform/ui_model.h>
#include <tolva/tolvax_activex.h>

#include "activex/formats/control.h"
#include "activex/formats/library.h"

using namespace Tolva::Platform;

namespace {

// Exposes the module's entry points. A table maps each class identifier to its factory, and
// GetClassObject hands every request to that table after rejecting null identifiers. GetTypeLib
// builds the control library only for its own library identifier and answers
// TYPE_E_LIBNOTREGISTERED for any other. Registration writes, and unregistration removes, the
// entries computed from this module's file path. Every entry point except GetClassObject runs its
// work inside Guarded.
HRESULT CreateGeneralPage(const IID& iid, void** object) {
    return CreatePropertyPage(Tolva::FormatsControl::GeneralPage(), iid, object);
}

const ClassEntry kClasses[] = {{CLSID_TolvaXActiveX, &CreateAs<CTolvaXActiveXCtrl>},
                               {CLSID_TolvaXActiveXPropPage, &CreateGeneralPage}};

// The path is looked up from the address of a function in this module, so it names this module and
// not the host executable. RegisterServer refuses an empty path with E_FAIL.
std::string ThisModule() {
    return ModulePathOf(reinterpret_cast<const void*>(&CreateGeneralPage));
}

}  // namespace

extern "C" {

TOLVA_EXPORT HRESULT TolvaModule_GetClassObject(const CLSID* clsid, const IID* iid, void** object) {
    if (clsid == nullptr || iid == nullptr)
        return E_INVALIDARG;
    return GetClassObjectFrom(kClasses, *clsid, *iid, object);
}

TOLVA_EXPORT HRESULT TolvaModule_GetTypeLib(const GUID* libid, ITolvaTypeLib** lib) {
    if (libid == nullptr || !(*libid == LIBID_TOLVAXACTIVEXLib))
        return TYPE_E_LIBNOTREGISTERED;
    return Guarded([&] { return CreateTypeLib(Tolva::FormatsControl::ControlLibrary(), lib); });
}

TOLVA_EXPORT HRESULT TolvaModule_RegisterServer() {
    return Guarded([] {
        const std::string module = ThisModule();
        if (module.empty())
            return E_FAIL;
        return WriteRegistryEntries(Tolva::FormatsControl::RegistrationEntries(module));
    });
}

TOLVA_EXPORT HRESULT TolvaModule_UnregisterServer() {
    return Guarded([] {
        return RemoveRegistryEntries(Tolva::FormatsControl::RegistrationEntries(ThisModule()));
    });
}
}
