// Calls on automation objects as a scripting host makes them: by name
// through IDispatch, with the values a script holds.
#pragma once

#include <gtest/gtest.h>
#include <tolva/platform/dispatch.h>
#include <tolva/platform/variant.h>

#include <string>
#include <vector>

#include "support/com_sinks.h"

namespace tolva_test {

using Tolva::Platform::InvokeByName;

// One call by name; args in declaration order. A failed member's own result
// comes back in *member_error.
inline HRESULT Call(IDispatch* object, const std::u16string& name, uint16_t flags,
                    std::vector<VARIANT> args, Variant* result = nullptr,
                    HRESULT* member_error = nullptr) {
    Variant ignored;
    return InvokeByName(object, name, flags, args, result ? result : &ignored, nullptr,
                        member_error);
}

inline HRESULT Put(IDispatch* object, const std::u16string& name, const Variant& value) {
    return Call(object, name, DISPATCH_PROPERTYPUT, {value});
}

inline Variant Get(IDispatch* object, const std::u16string& name) {
    Variant v;
    EXPECT_EQ(Call(object, name, DISPATCH_PROPERTYGET, {}, &v), S_OK) << "get";
    return v;
}

inline double GetNumber(IDispatch* object, const std::u16string& name) {
    Variant v = Get(object, name);
    Variant r8;
    EXPECT_EQ(TolvaPlatform_VariantChangeType(&r8, &v, 0, VT_R8), S_OK);
    return r8.dblVal;
}

inline std::string GetText(IDispatch* object, const std::u16string& name) {
    Variant v = Get(object, name);
    EXPECT_EQ(v.vt, VT_BSTR);
    return Tolva::Platform::BstrToCodePage(v.bstrVal);
}

inline ComPtr<IConnectionPoint> FindPoint(IUnknown* object, const IID& iid) {
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(ComPtr<IUnknown>(object).As<IConnectionPointContainer>()->FindConnectionPoint(
                  iid, point.Receive()),
              S_OK);
    return point;
}

template <typename Sink>
uint32_t Advise(IUnknown* object, const IID& iid, Sink* sink) {
    uint32_t cookie = 0;
    EXPECT_EQ(FindPoint(object, iid)->Advise(sink->Identity(), &cookie), S_OK);
    return cookie;
}

// A byte array holding the bytes.
inline Variant Bytes(std::vector<uint8_t> bytes) {
    return Variant::VectorOf<uint8_t>(VT_UI1, bytes);
}

// The bytes of a VT_ARRAY|VT_UI1 value.
inline std::vector<uint8_t> BytesOf(const VARIANT& v) {
    Tolva::Platform::VectorView view(v);
    if (!view || view.ElementType() != VT_UI1)
        return {};
    const auto* p = static_cast<const uint8_t*>(view.Data());
    return {p, p + view.Count()};
}

// The elements of a one-dimensional I4, R4 or R8 array as doubles.
inline std::vector<double> NumbersOf(const VARIANT& v) {
    Tolva::Platform::VectorView view(v);
    std::vector<double> out;
    for (uint32_t i = 0; view && i < view.Count(); ++i) {
        double d = 0;
        view.NumberAt(i, &d);
        out.push_back(d);
    }
    return out;
}

}  // namespace tolva_test
