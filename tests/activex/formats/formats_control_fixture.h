// The control as a script meets it: its module registered in a temporary
// class registry, controls created by ProgID, members called by name through
// IDispatch, SML files written into a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <tolva/platform/registry.h>
#include <tolva/platform/variant.h>
#include <tolva/records.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax_activex.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/com_sinks.h"
#include "support/dispatch_calls.h"

namespace tolva_test {

using Tolva::Platform::Bstr;

// Messages of a small tool, used by most cases.
inline constexpr const char* kToolSml = R"(* Messages of a small tool.
Are_You_There: S1F1 W.

Status: S1F4
<L [2]
  <U1 [1] TAG=VALUE>
  <U2 [3] TAG=TRIPLE>
>.

Model: S1F2
<L [2]
  <A [0..20] TAG=MDLN>
  <A [0..20] TAG=SOFTREV>
>.

Bytes: S1F6 <U1 [N] TAG=ANY>.
)";

class FormatsControlTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVAX_ACTIVEX_MODULE), S_OK);
        tool_ = WriteFile("tool.sml", kToolSml);
    }

    ComPtr<IDispatch> NewControl() {
        ComPtr<IDispatch> control;
        EXPECT_EQ(TolvaPlatform_CreateInstanceByProgID(TOLVAX_ACTIVEX_PROGID, &IDispatch::iid,
                                                       reinterpret_cast<void**>(control.Receive())),
                  S_OK);
        return control;
    }

    // Writes the file in the temporary directory; its path.
    std::string WriteFile(const std::string& name, const std::string& text) {
        const std::string path = files_.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    const std::string& dir() const { return files_.path(); }
    const std::string& tool() const { return tool_; }

    TempRegistry registry_;

  private:
    TempDir files_;
    std::string tool_;
};

// A member's result as a script receives it; the call must succeed.
inline Variant Result(IDispatch* control, const std::u16string& name, std::vector<VARIANT> args) {
    Variant result;
    EXPECT_EQ(Call(control, name, DISPATCH_METHOD, std::move(args), &result), S_OK) << "call";
    return result;
}

inline int32_t Code(IDispatch* control, const std::u16string& name, std::vector<VARIANT> args) {
    Variant r = Result(control, name, std::move(args));
    EXPECT_EQ(r.vt, VT_I4);
    return r.lVal;
}

inline bool Flag(IDispatch* control, const std::u16string& name) {
    Variant r = Result(control, name, {});
    EXPECT_EQ(r.vt, VT_BOOL);
    return r.boolVal != VARIANT_FALSE;
}

inline int32_t Load(IDispatch* control, const std::string& path) {
    Variant p = Variant::CodePageString(path);
    return Code(control, u"Load", {p});
}

inline bool Unload(IDispatch* control) {
    return Flag(control, u"Unload");
}

inline bool IsLoading(IDispatch* control) {
    return Flag(control, u"IsLoading");
}

// CompareFormatAndStorageItems with the body as given (a VARIANT* parameter
// given a plain value works on it in place).
inline std::string Compare(IDispatch* control, int32_t s, int32_t f, int32_t w,
                           const VARIANT& raw) {
    Variant S = Variant::I4(s), F = Variant::I4(f), W = Variant::I4(w);
    Variant r = Result(control, u"CompareFormatAndStorageItems", {S, F, W, raw});
    EXPECT_EQ(r.vt, VT_BSTR);
    return Tolva::Platform::BstrToCodePage(r.bstrVal);
}

// The names of a VT_ARRAY|VT_VARIANT of strings.
inline std::vector<std::string> NamesOf(const VARIANT& v) {
    std::vector<std::string> names;
    Tolva::Platform::VectorView view(v);
    if (!view || view.ElementType() != VT_VARIANT)
        return names;
    const auto* items = static_cast<const VARIANT*>(view.Data());
    for (uint32_t i = 0; i < view.Count(); ++i)
        names.push_back(items[i].vt == VT_BSTR ? Tolva::Platform::BstrToCodePage(items[i].bstrVal)
                                               : "<not a string>");
    return names;
}

}  // namespace tolva_test
