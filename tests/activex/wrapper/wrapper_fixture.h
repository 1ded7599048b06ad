// Controls made through the module's own class objects, and calls on them as
// a scripting host makes them: by name through IDispatch.
#pragma once

#include <gtest/gtest.h>
#include <tolva/platform/connection.h>
#include <tolva/platform/dispatch.h>
#include <tolva/platform/registry.h>
#include <tolva/platform/variant.h>
#include <tolva/tolva_wrapper.h>

#include <string>
#include <vector>

#include "support/com_sinks.h"
#include "support/dispatch_calls.h"

extern "C" HRESULT TolvaModule_GetClassObject(const CLSID* clsid, const IID* iid, void** object);

namespace tolva_test {

using Tolva::Platform::Bstr;
using Tolva::Platform::InvokeByName;
using Tolva::Platform::MakeObject;

template <typename Interface>
ComPtr<Interface> CreateFromModule(const CLSID& clsid) {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(TolvaModule_GetClassObject(&clsid, &IClassFactory::iid,
                                         reinterpret_cast<void**>(factory.Receive())),
              S_OK);
    ComPtr<Interface> object;
    if (factory) {
        EXPECT_EQ(factory->CreateInstance(nullptr, Interface::iid,
                                          reinterpret_cast<void**>(object.Receive())),
                  S_OK);
    }
    return object;
}

inline ComPtr<ITolvaWrapper> NewControl() {
    return CreateFromModule<ITolvaWrapper>(CLSID_TolvaWrapper);
}

}  // namespace tolva_test
