// The TolvaXActiveX control, driven by member name as a script drives it:
// an SML file loaded, a received S6F11 recognised and its values stored,
// a stored value read, and the reply built by name.
#include <tolva/platform/dispatch.h>
#include <tolva/platform/registry.h>
#include <tolva/platform/variant.h>
#include <tolva/records.h>
#include <tolva/tolvax_activex.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace Tolva::Platform;

namespace {

// One call by name; args in declaration order. The member's result in *result.
HRESULT Call(IDispatch* control, const std::u16string& name, std::vector<VARIANT> args,
             Variant* result, uint16_t flags = DISPATCH_METHOD) {
    return InvokeByName(control, name, flags, args, result);
}

Variant RefTo(VARIANT* target) {
    Variant ref;
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = target;
    return ref;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[1]: libtolvaxactivex.so (absolute); argv[2]: a class registry file
    // of this run; argv[3]: the SML file.
    if (argc < 4 || TolvaPlatform_SetClassRegistryPath(argv[2]) != S_OK ||
        TolvaPlatform_RegisterModule(argv[1]) != S_OK)
        return 1;
    ComPtr<IDispatch> control;
    if (TolvaPlatform_CreateInstanceByProgID(TOLVAX_ACTIVEX_PROGID, &IDispatch::iid,
                                             reinterpret_cast<void**>(control.Receive())) != S_OK)
        return 1;

    Variant rc;
    Call(control.get(), u"Load", {Variant::CodePageString(argv[3])}, &rc);
    std::printf("Load: ReturnValue %d\n", rc.lVal);
    if (rc.lVal != 0)
        return 1;

    // A received S6F11 W: <L[3] <U4 1001> <U4 12> <F4 20.5>>.
    std::vector<uint8_t> body = {0x01, 0x03, 0xB1, 0x04, 0x00, 0x00, 0x03, 0xE9, 0xB1, 0x04,
                                 0x00, 0x00, 0x00, 0x0C, 0x91, 0x04, 0x41, 0xA4, 0x00, 0x00};
    Variant raw = Variant::VectorOf<uint8_t>(VT_UI1, body), matched;
    Call(control.get(), u"CompareFormatAndStorageItems",
         {Variant::I4(6), Variant::I4(11), Variant::I4(1), RefTo(&raw)}, &matched);
    std::printf("S6F11 matches %s\n", BstrToCodePage(matched.bstrVal).c_str());

    Variant value;
    Call(control.get(), u"GetItemValue",
         {Variant::CodePageString("TEMPERATURE"), Variant::I4(0), RefTo(&value)}, &rc);
    VectorView temperature(value);  // an R4 array
    double t = 0;
    if (rc.lVal != 0 || !temperature || !temperature.NumberAt(0, &t))
        return 1;
    std::printf("TEMPERATURE: %.1f\n", t);

    // ACKC6 := 0, then Event_Report_Ack built from it.
    Variant ack = Variant::VectorOf<int32_t>(VT_I4, std::vector<int32_t>{0});
    Call(control.get(), u"SetItemValueByVal",
         {Variant::CodePageString("ACKC6"), Variant::I4(0), Variant::I4(BINARY_TYPE),
          Variant::I4(1), ack},
         &rc);
    Variant s, f, w, reply;
    Call(control.get(), u"EncodeMessage",
         {Variant::CodePageString("Event_Report_Ack"), RefTo(&s), RefTo(&f), RefTo(&w),
          RefTo(&reply)},
         &rc);
    VectorView bytes(reply);
    if (rc.lVal != 0 || !bytes)
        return 1;
    std::printf("Event_Report_Ack: S%dF%d,", s.lVal, f.lVal);
    for (uint32_t i = 0; i < bytes.Count(); ++i)
        std::printf(" %02X", static_cast<const uint8_t*>(bytes.Data())[i]);
    std::printf("\n");

    Variant unloaded;
    Call(control.get(), u"Unload", {}, &unloaded);
    control.Reset();
    TolvaPlatform_UnregisterModule(argv[1]);
    return unloaded.vt == VT_BOOL && unloaded.boolVal == VARIANT_TRUE ? 0 : 1;
}
