// The module's entry points: class objects, type library and self-registration.
#include <tolva/platform/registry.h>
#include <tolva/platform/ui_model.h>
#include <tolva/tolva_wrapper.h>

#include "activex/wrapper/control.h"
#include "activex/wrapper/library.h"

using namespace Tolva::Platform;

namespace {

HRESULT CreateHsmsPage(const IID& iid, void** object) {
    return CreatePropertyPage(Tolva::Wrapper::HsmsSettingsPage(), iid, object);
}

HRESULT CreateSecsPage(const IID& iid, void** object) {
    return CreatePropertyPage(Tolva::Wrapper::SecsSettingsPage(), iid, object);
}

const ClassEntry kClasses[] = {{CLSID_TolvaWrapper, &CreateAs<CTolvaWrapper>},
                               {CLSID_HSMSSettingsPage, &CreateHsmsPage},
                               {CLSID_SECSSettingsPage, &CreateSecsPage}};

std::string ThisModule() {
    return ModulePathOf(reinterpret_cast<const void*>(&CreateHsmsPage));
}

}  // namespace

extern "C" {

TOLVA_EXPORT HRESULT TolvaModule_GetClassObject(const CLSID* clsid, const IID* iid, void** object) {
    if (clsid == nullptr || iid == nullptr)
        return E_INVALIDARG;
    return GetClassObjectFrom(kClasses, *clsid, *iid, object);
}

TOLVA_EXPORT HRESULT TolvaModule_GetTypeLib(const GUID* libid, ITolvaTypeLib** lib) {
    if (libid == nullptr || !(*libid == LIBID_TOLVAACTIVEXLib))
        return TYPE_E_LIBNOTREGISTERED;
    return CreateTypeLib(Tolva::Wrapper::WrapperLibrary(), lib);
}

TOLVA_EXPORT HRESULT TolvaModule_RegisterServer() {
    try {
        const std::string module = ThisModule();
        if (module.empty())
            return E_FAIL;
        return WriteRegistryEntries(Tolva::Wrapper::RegistrationEntries(module));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

TOLVA_EXPORT HRESULT TolvaModule_UnregisterServer() {
    try {
        return RemoveRegistryEntries(Tolva::Wrapper::RegistrationEntries(ThisModule()));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
}
