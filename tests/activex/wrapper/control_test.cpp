// The wrapper control without a live session: properties with their defaults,
// ranges and notifications, persistence, property pages, the about box,
// drawing and the methods that need no session.
#include <tolva/platform/persist.h>
#include <tolva/platform/ui_model.h>

#include <cstring>

#include "activex/wrapper/control.h"
#include "wrapper_fixture.h"

using namespace Tolva::Platform;
using namespace tolva_test;

namespace {

// Casts each UTF-16 unit to char, which reads correctly only for the ASCII property names these
// tests pass for trace messages.
std::string Narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

// Each test starts from a fresh wrapper control with no session.
class Control : public testing::Test {
  protected:
    ComPtr<ITolvaWrapper> control = NewControl();
    // The same object seen as IDispatch, for the name-based Get, Put and Call helpers.
    IDispatch* object() { return control.get(); }
};

}  // namespace

TEST_F(Control, ANewControlHoldsTheDefaults) {
    const struct {
        std::u16string name;
        // Held as double so that T1's 0.5 compares exactly alongside the integer defaults.
        double value;
    } cases[] = {{u"lCOMM_Mode", 0},
                 {u"lLogEnable", 1},
                 {u"T1", 0.5},
                 {u"T2", 10.0},
                 {u"T3", 45},
                 {u"T4", 45},
                 {u"T5", 10},
                 {u"T6", 5},
                 {u"T7", 10},
                 {u"T8", 5},
                 {u"SECS_Connect_Mode", 0},
                 {u"nLocalPort", 5000},
                 {u"nRemotePort", 5000},
                 {u"lDeviceID", 0},
                 {u"lLinkTestPeriod", 60},
                 {u"lCOMPort", 1},
                 {u"lBaudRate", 9600},
                 {u"HSMS_Connect_Mode", 0},
                 {u"RTY", 3},
                 {u"lFlowControlEnable", 0},
                 {u"SystemBytes", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(GetNumber(object(), c.name), c.value) << Narrow(c.name);
    EXPECT_EQ(GetText(object(), u"szLocalIP"), "");
    EXPECT_EQ(GetText(object(), u"szRemoteIP"), "");
    // T1 is read back as a four-byte real, while the integer properties come back as VT_I4.
    EXPECT_EQ(Get(object(), u"T1").vt, VT_R4);
    EXPECT_EQ(Get(object(), u"lCOMM_Mode").vt, VT_I4);
    // A new control has nothing to save.
    EXPECT_EQ(control.As<ITolvaPersistStream>()->IsDirty(), S_FALSE);
}

TEST_F(Control, PutsOutsideTheRangesAreRefusedAndChangeNothing) {
    ComPtr<PropertySink> sink = MakeObject<PropertySink>();
    // The sink counts change notifications, so each case can check that only accepted puts are
    // announced.
    Advise(control.get(), IPropertyNotifySink::iid, sink.get());
    const struct {
        std::u16string name;
        int32_t value;
        HRESULT hr;
        // The cases run in order against one control, so after is the value left by every case so
        // far; RTY keeps its default 3 until 0 is accepted.
        int32_t after;
    } cases[] = {
        {u"lCOMM_Mode", 2, S_FALSE, 0},
        {u"lCOMM_Mode", -1, S_FALSE, 0},
        {u"lCOMM_Mode", 1, S_OK, 1},
        {u"lLogEnable", 2, S_FALSE, 1},
        {u"lLogEnable", 0, S_OK, 0},
        {u"SECS_Connect_Mode", 2, S_FALSE, 0},
        {u"SECS_Connect_Mode", 1, S_OK, 1},
        {u"HSMS_Connect_Mode", 5, S_FALSE, 0},
        {u"HSMS_Connect_Mode", 1, S_OK, 1},
        {u"lFlowControlEnable", 5, S_FALSE, 0},
        {u"lFlowControlEnable", 1, S_OK, 1},
        {u"RTY", -1, S_FALSE, 3},
        {u"RTY", 0, S_OK, 0},
        {u"T3", -5, S_OK, -5},
        {u"nLocalPort", 70000, S_OK, 70000},
        {u"lBaudRate", -1, S_OK, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name) + " = " + std::to_string(c.value));
        // Notification count before this case's put.
        const size_t changed = sink->Changed().size();
        ComPtr<ITolvaPersistStream> persist = control.As<ITolvaPersistStream>();
        Variant saved;
        // Saving with 1 clears the dirty flag, so the IsDirty check below sees this put alone.
        persist->Save(&saved, 1);  // clean
        // T3, nLocalPort and lBaudRate take -5, 70000 and -1 as given.
        EXPECT_EQ(Put(object(), c.name, Variant::I4(c.value)), c.hr);
        EXPECT_EQ(GetNumber(object(), c.name), c.after);
        // Exactly one notification for an accepted put and none for a refused one.
        EXPECT_EQ(sink->Changed().size(), changed + (c.hr == S_OK ? 1 : 0));
        EXPECT_EQ(persist->IsDirty(), c.hr == S_OK ? S_OK : S_FALSE);
    }
    // The same through the interface's own slots.
    EXPECT_EQ(control->put_lCOMM_Mode(7), S_FALSE);
    EXPECT_EQ(control->put_RTY(-2), S_FALSE);
    int32_t rty = 0;
    EXPECT_EQ(control->get_RTY(&rty), S_OK);
    // Still 0 from the last RTY case, since -2 was refused.
    EXPECT_EQ(rty, 0);
}

TEST_F(Control, ARefusingSinkStopsThePutBeforeTheRangeIsLookedAt) {
    ComPtr<PropertySink> first = MakeObject<PropertySink>();
    ComPtr<PropertySink> refusing = MakeObject<PropertySink>();
    // This sink refuses only T5, whose dispid shows up as 12 in the logs.
    refusing->refuse = DISPID_TW_T5;
    Advise(control.get(), IPropertyNotifySink::iid, first.get());
    // Kept so this sink can be removed at the end and the same put retried.
    const uint32_t cookie = Advise(control.get(), IPropertyNotifySink::iid, refusing.get());

    // The sink's refusal alone rejects the put, and T5 keeps its default 10.
    EXPECT_EQ(Put(object(), u"T5", Variant::I4(30)), S_FALSE);
    EXPECT_EQ(GetNumber(object(), u"T5"), 10);
    EXPECT_EQ(Put(object(), u"T6", Variant::I4(7)), S_OK);
    // Both sinks are asked for lCOMM_Mode (dispid 1) and only then is 9 refused for range, so no
    // change is announced.
    EXPECT_EQ(Put(object(), u"lCOMM_Mode", Variant::I4(9)), S_FALSE);  // asked, then out of range
    EXPECT_EQ(Put(object(), u"SystemBytes", Variant::I4(9)), S_OK);  // not a setting: nobody asked
    // Both sinks are asked about T5 (12) though one of them refuses it; T6 (13) is asked and then
    // announced; lCOMM_Mode (1) is asked only; SystemBytes never appears.
    EXPECT_EQ(first->Log(),
              (std::vector<std::string>{"request 12", "request 13", "changed 13", "request 1"}));
    EXPECT_EQ(refusing->Log(),
              (std::vector<std::string>{"request 12", "request 13", "changed 13", "request 1"}));
    // Dirty from the accepted T6 put.
    EXPECT_EQ(control.As<ITolvaPersistStream>()->IsDirty(), S_OK);

    FindPoint(control.get(), IPropertyNotifySink::iid)->Unadvise(cookie);
    // With the refusing sink gone, the same put goes through.
    EXPECT_EQ(Put(object(), u"T5", Variant::I4(30)), S_OK);
    EXPECT_EQ(GetNumber(object(), u"T5"), 30);
}

TEST_F(Control, TwoFieldPropertiesReadTheSecondField) {
    // T3 is also the SECS-I reply time-out and lDeviceID the SECS-I device ID;
    // the get reads those, so a value read back was written to both.
    EXPECT_EQ(Put(object(), u"T3", Variant::I4(30)), S_OK);
    EXPECT_EQ(Put(object(), u"lDeviceID", Variant::I4(7)), S_OK);
    EXPECT_EQ(GetNumber(object(), u"T3"), 30);
    EXPECT_EQ(GetNumber(object(), u"lDeviceID"), 7);
    int32_t t3 = 0;
    // The vtable getter reads the same field as the dispatch get.
    control->get_T3(&t3);
    EXPECT_EQ(t3, 30);
}

TEST_F(Control, AddressesFitTheirFieldsOrAreRefused) {
    const std::string nineteen = "192.168.100.200:123";
    // Nineteen characters is the longest value accepted; one more is refused.
    ASSERT_EQ(nineteen.size(), 19u);
    const struct {
        const char* what;
        Variant value;
        HRESULT hr;
        // The cases run in order on one property, so after is cumulative: a refused or mistyped
        // put keeps the value left by the case before it.
        std::string after;
    } cases[] = {
        {"dotted address", Variant::CodePageString("127.0.0.1"), S_OK, "127.0.0.1"},
        {"nineteen characters", Variant::CodePageString(nineteen), S_OK, nineteen},
        {"twenty characters", Variant::CodePageString(nineteen + "4"), S_FALSE, nineteen},
        {"null string", Variant::TakeBstr(nullptr), S_OK, ""},
        {"code page text", Variant::CodePageString("h\xF6st"), S_OK, "h\xF6st"},
        {"beyond the code page", Variant::String(u"\u4E2D1"), S_OK, "?1"},
        {"a number is no string", Variant::I4(5), DISP_E_TYPEMISMATCH, "?1"},
    };
    // Both address properties are held to the same rules.
    for (const std::u16string name : {u"szLocalIP", u"szRemoteIP"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(Narrow(name) + ": " + c.what);
            EXPECT_EQ(Put(object(), name, c.value), c.hr);
            EXPECT_EQ(GetText(object(), name), c.after);
        }
    }
    BSTR through_slot = nullptr;
    // A null BSTR through the setter clears the address.
    EXPECT_EQ(control->put_szRemoteIP(nullptr), S_OK);
    EXPECT_EQ(control->get_szRemoteIP(&through_slot), S_OK);
    // The getter still hands back a string, of length 0.
    EXPECT_EQ(Bstr::Attach(through_slot).Length(), 0u);
}

TEST_F(Control, SessionMethodsWithoutASessionLeaveTheirResultsAlone) {
    int32_t rc = 42;
    // With no session each of these returns S_OK and leaves rc untouched.
    EXPECT_EQ(control->Start(&rc), S_OK);
    EXPECT_EQ(control->Stop(&rc), S_OK);
    EXPECT_EQ(control->Destroy(&rc), S_OK);
    EXPECT_EQ(rc, 42);
    for (const std::u16string name : {u"Start", u"Stop", u"Destroy"}) {
        Variant result;
        // Through dispatch the same calls leave the result VARIANT empty.
        EXPECT_EQ(Call(object(), name, DISPATCH_METHOD, {}, &result), S_OK);
        EXPECT_EQ(result.vt, VT_EMPTY) << Narrow(name);
    }
    Variant sb = Variant::I4(5);
    Variant sb_ref;
    // A by-reference VARIANT, so the method could write its system bytes back through it.
    sb_ref.vt = VT_BYREF | VT_VARIANT;
    sb_ref.pvarVal = &sb;
    EXPECT_EQ(Call(object(), u"SendSECSIIMessage", DISPATCH_METHOD,
                   {Variant::I4(1), Variant::I4(1), Variant::I4(1), sb_ref, Variant()}),
              S_OK);
    EXPECT_EQ(sb.vt, VT_I4);
    EXPECT_EQ(sb.lVal, 5);  // no session, nothing sent, nothing written
    // The put succeeds, yet the value read back is 0 while there is no session.
    EXPECT_EQ(control->put_SystemBytes(9), S_OK);
    int32_t value = -1;
    EXPECT_EQ(control->get_SystemBytes(&value), S_OK);
    EXPECT_EQ(value, 0);
    // The static_cast relies on the object behind the interface being a CTolvaWrapper.
    EXPECT_EQ(static_cast<CTolvaWrapper*>(control.get())->GetID(), 0);
}

namespace {

// A value for every persisted property, none of them a default.
void SetEveryProperty(IDispatch* object) {
    // Listed in the order the persisted stream holds them, each value different from the default.
    const struct {
        std::u16string name;
        Variant value;
    } puts[] = {{u"lCOMM_Mode", Variant::I4(1)},
                {u"lLogEnable", Variant::I4(0)},
                {u"T1", Variant::R4(1.25f)},
                {u"T2", Variant::R4(7.5f)},
                {u"T3", Variant::I4(31)},
                {u"T4", Variant::I4(32)},
                {u"T5", Variant::I4(33)},
                {u"T6", Variant::I4(34)},
                {u"T7", Variant::I4(35)},
                {u"T8", Variant::I4(36)},
                {u"SECS_Connect_Mode", Variant::I4(1)},
                {u"szLocalIP", Variant::CodePageString("10.0.0.1")},
                {u"nLocalPort", Variant::I4(6001)},
                {u"szRemoteIP", Variant::CodePageString("10.0.0.2")},
                {u"nRemotePort", Variant::I4(6002)},
                {u"lDeviceID", Variant::I4(9)},
                {u"lLinkTestPeriod", Variant::I4(11)},
                {u"lCOMPort", Variant::I4(4)},
                {u"lBaudRate", Variant::I4(19200)},
                {u"HSMS_Connect_Mode", Variant::I4(1)},
                {u"RTY", Variant::I4(5)},
                {u"lFlowControlEnable", Variant::I4(1)}};
    for (const auto& p : puts)
        EXPECT_EQ(Put(object, p.name, p.value), S_OK) << Narrow(p.name);
}

}  // namespace

TEST_F(Control, PersistenceWritesTheExtentAndThePropertiesInTheListedOrder) {
    SetEveryProperty(object());
    // The extent is written to the stream ahead of the properties.
    const TOLVA_SIZE extent{640, 480};
    ASSERT_EQ(control.As<ITolvaControl>()->SetExtent(&extent), S_OK);
    ComPtr<ITolvaPersistStream> persist = control.As<ITolvaPersistStream>();
    Variant saved;
    // Saving with 1 also clears the dirty flag set by the puts above.
    ASSERT_EQ(persist->Save(&saved, 1), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);

    // _cx, _cy, then each value with its type, SECS_Connect_Mode twice.
    std::vector<uint8_t> bytes;
    // Raw bytes: two 32-bit extent values, then each property as a typed value.
    ASSERT_EQ(VariantBytes(saved, &bytes), S_OK);
    PropertyReader in(bytes);
    uint32_t cx = 0, cy = 0;
    ASSERT_TRUE(in.U32(&cx) && in.U32(&cy));
    EXPECT_EQ(cx, 640u);
    EXPECT_EQ(cy, 480u);
    std::vector<std::string> values;
    // Reads until the bytes run out; strings are kept as text and numbers are converted to double
    // so that R4 and I4 format alike.
    while (in.Remaining() > 0) {
        Variant v;
        ASSERT_EQ(in.Value(&v), S_OK);
        if (v.vt == VT_BSTR) {
            values.push_back(BstrToCodePage(v.bstrVal));
        } else {
            Variant r8;
            ASSERT_EQ(TolvaPlatform_VariantChangeType(&r8, &v, 0, VT_R8), S_OK);
            values.push_back((v.vt == VT_R4 ? "R4 " : "I4 ") + std::to_string(r8.dblVal));
        }
    }
    // Made double as the reader side does, so i4(31) reads "I4 31.000000".
    auto i4 = [](int v) { return "I4 " + std::to_string(double(v)); };
    auto r4 = [](double v) { return "R4 " + std::to_string(v); };
    // 23 values: the 22 properties with SECS_Connect_Mode twice, which also accounts for the 23
    // notifications when the stream is loaded.
    EXPECT_EQ(values,
              (std::vector<std::string>{i4(1),      i4(0),     r4(1.25),   r4(7.5),  i4(31), i4(32),
                                        i4(33),     i4(34),    i4(35),     i4(36),   i4(1),  i4(1),
                                        "10.0.0.1", i4(6001),  "10.0.0.2", i4(6002), i4(9),  i4(11),
                                        i4(4),      i4(19200), i4(1),      i4(5),    i4(1)}));

    // A second control, with a sink attached before loading, so the puts made by Load are heard.
    ComPtr<ITolvaWrapper> copy = NewControl();
    ComPtr<PropertySink> sink = MakeObject<PropertySink>();
    Advise(copy.get(), IPropertyNotifySink::iid, sink.get());
    ASSERT_EQ(copy.As<ITolvaPersistStream>()->Load(&saved), S_OK);
    // Loading leaves the copy clean.
    EXPECT_EQ(copy.As<ITolvaPersistStream>()->IsDirty(), S_FALSE);
    // The numeric properties compare against the original; the two addresses are checked as text
    // below.
    for (const std::u16string name : {u"lCOMM_Mode",
                                      u"lLogEnable",
                                      u"T1",
                                      u"T2",
                                      u"T3",
                                      u"T4",
                                      u"T5",
                                      u"T6",
                                      u"T7",
                                      u"T8",
                                      u"SECS_Connect_Mode",
                                      u"nLocalPort",
                                      u"nRemotePort",
                                      u"lDeviceID",
                                      u"lLinkTestPeriod",
                                      u"lCOMPort",
                                      u"lBaudRate",
                                      u"HSMS_Connect_Mode",
                                      u"RTY",
                                      u"lFlowControlEnable"})
        EXPECT_EQ(GetNumber(copy.get(), name), GetNumber(object(), name)) << Narrow(name);
    EXPECT_EQ(GetText(copy.get(), u"szLocalIP"), "10.0.0.1");
    EXPECT_EQ(GetText(copy.get(), u"szRemoteIP"), "10.0.0.2");
    TOLVA_SIZE loaded{};
    copy.As<ITolvaControl>()->GetExtent(&loaded);
    EXPECT_EQ(loaded.cx, 640);
    EXPECT_EQ(loaded.cy, 480);
    // Loading puts each property as a client would: the sinks hear of each.
    EXPECT_EQ(sink->Changed().size(), 23u);
}

TEST_F(Control, LoadingGoesOnPastRefusedValuesAndStopsAtACutStream) {
    PropertyWriter out;
    // Extent values; only the five values below follow them.
    out.U32(100);
    out.U32(50);
    // After lCOMM_Mode come lLogEnable 0, T1 2, T2 3 and T3 4, and nothing for T4.
    const Variant values[] = {Variant::I4(7),  // lCOMM_Mode out of range: refused, skipped
                              Variant::I4(0), Variant::R4(2), Variant::R4(3), Variant::I4(4)};
    for (const Variant& v : values)
        ASSERT_EQ(out.Value(v), S_OK);
    Variant stream;
    ASSERT_EQ(BytesToVariant(out.Bytes(), &stream), S_OK);
    ComPtr<ITolvaPersistStream> persist = control.As<ITolvaPersistStream>();
    // Values read before the cut stay applied even though Load fails.
    EXPECT_EQ(persist->Load(&stream), STG_E_READFAULT);  // ends after T3
    // 7 was refused and skipped, and loading went on to the next value.
    EXPECT_EQ(GetNumber(object(), u"lCOMM_Mode"), 0);
    EXPECT_EQ(GetNumber(object(), u"lLogEnable"), 0);
    EXPECT_EQ(GetNumber(object(), u"T1"), 2);
    EXPECT_EQ(GetNumber(object(), u"T3"), 4);
    // The stream ended before T4, so it keeps its default 45.
    EXPECT_EQ(GetNumber(object(), u"T4"), 45);
    Variant not_bytes = Variant::CodePageString("stream");
    // A VARIANT that does not hold bytes is rejected before anything is read.
    EXPECT_EQ(persist->Load(&not_bytes), E_INVALIDARG);
    Variant too_short = Bytes({1, 2, 3});
    // Three bytes are not enough for the two extent values.
    EXPECT_EQ(persist->Load(&too_short), STG_E_READFAULT);

    // InitNew brings back what a new control holds.
    EXPECT_EQ(persist->InitNew(), S_OK);
    // T1 back to 0.5 from the loaded 2, lLogEnable back to 1 from 0.
    EXPECT_EQ(GetNumber(object(), u"T1"), 0.5);
    EXPECT_EQ(GetNumber(object(), u"lLogEnable"), 1);
    CLSID clsid{};
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_TolvaWrapper);
}

namespace {

// Creates the page from the module and hands it the objects; a null page is returned if creation
// fails, which the tests assert against.
ComPtr<ITolvaPropertyPage> NewPage(const CLSID& clsid, std::vector<IUnknown*> objects) {
    ComPtr<ITolvaPropertyPage> page = CreateFromModule<ITolvaPropertyPage>(clsid);
    if (page) {
        EXPECT_EQ(page->SetObjects(static_cast<uint32_t>(objects.size()), objects.data()), S_OK);
    }
    return page;
}

// Reads a field's text and takes the returned BSTR through Attach.
std::string Field(ITolvaPropertyPage* page, int32_t id) {
    BSTR text = nullptr;
    EXPECT_EQ(page->GetFieldText(id, &text), S_OK) << id;
    return Bstr::Attach(text).ToCodePage();
}

// "id kind property caption [items]" for each control of the page.
std::vector<std::string> Controls(ITolvaPropertyPage* page) {
    // Each control is read by position; its list items are fetched by the control's id, not its
    // position.
    uint32_t count = 0;
    page->GetControlCount(&count);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
        TOLVA_PAGECONTROL c{};
        EXPECT_EQ(page->GetControl(i, &c), S_OK);
        std::string line = std::to_string(c.id) + " " + std::to_string(c.kind) + " " +
                           std::to_string(c.property) + " " + Bstr::Attach(c.caption).ToCodePage();
        for (uint32_t k = 0; k < c.itemCount; ++k) {
            BSTR item = nullptr;
            page->GetListItem(c.id, k, &item);
            line += " [" + Bstr::Attach(item).ToCodePage() + "]";
        }
        out.push_back(line);
    }
    return out;
}

// Keeps only "request N" log lines and strips the eight-character "request " prefix, leaving the
// dispid.
std::vector<std::string> Requests(const PropertySink& sink) {
    std::vector<std::string> out;
    for (const std::string& line : sink.Log()) {
        // rfind starting at 0 can match only at the start, so this is a prefix test.
        if (line.rfind("request ", 0) == 0)
            out.push_back(line.substr(8));
    }
    return out;
}

}  // namespace

// The two controls differ: only the first has T3 30 and SECS_Connect_Mode 1, so the page's values
// show which object it read.
TEST_F(Control, TheSecsPageLoadsFromTheFirstObjectAndAppliesToAllInOrder) {
    ComPtr<ITolvaWrapper> other = NewControl();
    ASSERT_EQ(Put(object(), u"T3", Variant::I4(30)), S_OK);
    ASSERT_EQ(Put(object(), u"SECS_Connect_Mode", Variant::I4(1)), S_OK);
    ComPtr<ITolvaPropertyPage> page = NewPage(CLSID_SECSSettingsPage, {control.get(), other.get()});
    ASSERT_TRUE(page);

    TOLVA_PAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(Bstr::Attach(info.title).ToCodePage(), "SECS Settings");
    EXPECT_EQ(Bstr::Attach(info.helpFile).ToCodePage(), "Help File Name");
    EXPECT_EQ(Bstr::Attach(info.docString).ToCodePage(), "Your Help String");
    EXPECT_EQ(info.size.cx, 291);
    EXPECT_EQ(info.size.cy, 105);
    // The label has id and property -1; the role selector has an empty caption, hence the double
    // space before its items.
    EXPECT_EQ(Controls(page.get()),
              (std::vector<std::string>{"-1 4 -1 Role", "226 6 16  [Equipment] [Host]",
                                        "217 5 8 T1", "218 5 9 T2", "201 5 10 T3", "219 5 11 T4",
                                        "222 5 26 RTY", "212 5 21 Device ID", "223 5 23 COM Port",
                                        "221 5 24 Baud Rate"}));

    // Reals show at least one decimal, so T2's 10 reads "10.0"; integers show plainly.
    EXPECT_EQ(Field(page.get(), 217), "0.5");
    EXPECT_EQ(Field(page.get(), 218), "10.0");
    EXPECT_EQ(Field(page.get(), 201), "30");
    EXPECT_EQ(Field(page.get(), 221), "9600");
    int32_t role = -1;
    EXPECT_EQ(page->GetSelection(226, &role), S_OK);
    // 1 matches the SECS_Connect_Mode put on the first object.
    EXPECT_EQ(role, 1);
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);

    EXPECT_EQ(page->SetFieldText(217, Bstr(u"1.25").get()), S_OK);
    EXPECT_EQ(page->IsPageDirty(), S_OK);
    EXPECT_EQ(page->SetSelection(226, 0), S_OK);
    // The page takes -1 for RTY; the control refuses it when the page is applied.
    EXPECT_EQ(page->SetFieldText(222, Bstr(u"-1").get()), S_OK);  // refused by the control

    // Sinks are advised only now, so their logs hold just what Apply asks for.
    ComPtr<PropertySink> first = MakeObject<PropertySink>();
    ComPtr<PropertySink> second = MakeObject<PropertySink>();
    Advise(control.get(), IPropertyNotifySink::iid, first.get());
    Advise(other.get(), IPropertyNotifySink::iid, second.get());
    ASSERT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
    // Apply asks in its own order, not the display order: role (16), device ID, RTY, baud rate,
    // COM port, then T1 to T4 (8 to 11).
    const std::vector<std::string> order = {"16", "21", "26", "24", "23", "8", "9", "10", "11"};
    EXPECT_EQ(Requests(*first.get()), order);
    EXPECT_EQ(Requests(*second.get()), order);
    for (IDispatch* o : {object(), static_cast<IDispatch*>(other.get())}) {
        EXPECT_EQ(GetNumber(o, u"T1"), 1.25);
        // T3 30, read from the first object, is written to the second as well, which held the
        // default.
        EXPECT_EQ(GetNumber(o, u"T3"), 30);
        EXPECT_EQ(GetNumber(o, u"SECS_Connect_Mode"), 0);
        // RTY stays 3 on both, since each control refused -1.
        EXPECT_EQ(GetNumber(o, u"RTY"), 3);
    }
}

TEST_F(Control, TheHsmsPageEditsTheAddressesAndAppliesInItsOrder) {
    ASSERT_EQ(Put(object(), u"szLocalIP", Variant::CodePageString("127.0.0.1")), S_OK);
    ComPtr<ITolvaPropertyPage> page = NewPage(CLSID_HSMSSettingsPage, {control.get()});
    ASSERT_TRUE(page);
    TOLVA_PAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(Bstr::Attach(info.title).ToCodePage(), "HSMS Settings");
    Bstr::Attach(info.helpFile);
    Bstr::Attach(info.docString);
    EXPECT_EQ(Controls(page.get()),
              (std::vector<std::string>{"-1 4 -1 Role", "225 6 25  [Passive] [Active]",
                                        "201 5 10 T3", "202 5 12 T5", "203 5 13 T6", "204 5 14 T7",
                                        "205 5 15 T8", "214 5 17 Local IP", "209 5 18 Local Port",
                                        "215 5 19 Remote IP", "211 5 20 Remote Port",
                                        "212 5 21 Device ID", "213 5 22 Link Test Period"}));
    EXPECT_EQ(Field(page.get(), 214), "127.0.0.1");
    // Nothing was put to szRemoteIP, so the field is empty.
    EXPECT_EQ(Field(page.get(), 215), "");
    EXPECT_EQ(Field(page.get(), 213), "60");

    EXPECT_EQ(page->SetFieldText(215, Bstr(u"192.168.0.7").get()), S_OK);
    EXPECT_EQ(page->SetFieldText(211, Bstr(u"6000").get()), S_OK);
    EXPECT_EQ(page->SetSelection(225, 1), S_OK);
    // The selector holds two items, so 2 is out of range.
    EXPECT_EQ(page->SetSelection(225, 2), E_INVALIDARG);
    ComPtr<PropertySink> sink = MakeObject<PropertySink>();
    Advise(control.get(), IPropertyNotifySink::iid, sink.get());
    ASSERT_EQ(page->Apply(), S_OK);
    // Role (25), device ID, link test period, local port, remote port, local IP, remote IP, then
    // T3 (10) and T5 to T8 (12 to 15).
    EXPECT_EQ(Requests(*sink.get()),
              (std::vector<std::string>{"25", "21", "22", "18", "20", "17", "19", "10", "12", "13",
                                        "14", "15"}));
    EXPECT_EQ(GetText(object(), u"szRemoteIP"), "192.168.0.7");
    EXPECT_EQ(GetNumber(object(), u"nRemotePort"), 6000);
    EXPECT_EQ(GetNumber(object(), u"HSMS_Connect_Mode"), 1);
}

TEST_F(Control, PagesAreAssociatedWithTheirProperties) {
    ComPtr<ITolvaControl> design = control.As<ITolvaControl>();
    CLSID pages[3] = {};
    uint32_t count = 0;
    // Room for three, but two pages are listed.
    ASSERT_EQ(design->GetPages(&count, pages, 3), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(pages[0] == CLSID_SECSSettingsPage);
    EXPECT_TRUE(pages[1] == CLSID_HSMSSettingsPage);
    const struct {
        DISPID property;
        HRESULT hr;
        CLSID page;
    } cases[] = {
        {DISPID_TW_T1, S_OK, CLSID_SECSSettingsPage},
        {DISPID_TW_T2, S_OK, CLSID_SECSSettingsPage},
        {DISPID_TW_T4, S_OK, CLSID_SECSSettingsPage},
        {DISPID_TW_SECS_Connect_Mode, S_OK, CLSID_SECSSettingsPage},
        {DISPID_TW_lCOMPort, S_OK, CLSID_SECSSettingsPage},
        {DISPID_TW_lBaudRate, S_OK, CLSID_SECSSettingsPage},
        {DISPID_TW_RTY, S_OK, CLSID_SECSSettingsPage},
        {DISPID_TW_T5, S_OK, CLSID_HSMSSettingsPage},
        {DISPID_TW_T8, S_OK, CLSID_HSMSSettingsPage},
        {DISPID_TW_szLocalIP, S_OK, CLSID_HSMSSettingsPage},
        {DISPID_TW_nRemotePort, S_OK, CLSID_HSMSSettingsPage},
        {DISPID_TW_lLinkTestPeriod, S_OK, CLSID_HSMSSettingsPage},
        {DISPID_TW_HSMS_Connect_Mode, S_OK, CLSID_HSMSSettingsPage},
        {DISPID_TW_T3, S_FALSE, CLSID{}},  // on both pages, so on neither
        {DISPID_TW_lDeviceID, S_FALSE, CLSID{}},
        {DISPID_TW_lCOMM_Mode, S_FALSE, CLSID{}},
        {DISPID_TW_SystemBytes, S_FALSE, CLSID{}},
    };
    for (const auto& c : cases) {
        CLSID page{};
        EXPECT_EQ(design->MapPropertyToPage(c.property, &page), c.hr) << c.property;
        EXPECT_TRUE(page == c.page) << c.property;
    }
}

TEST_F(Control, AboutBoxAndDesignTimeDrawing) {
    EXPECT_EQ(Call(object(), u"AboutBox", DISPATCH_METHOD, {}), S_OK);  // no site: nothing shown
    ComPtr<RecordingSite> site = MakeObject<RecordingSite>();
    ComPtr<ITolvaControl> design = control.As<ITolvaControl>();
    ASSERT_EQ(design->SetSite(site.get()), S_OK);
    // The lower-case name still resolves, so dispatch names are matched without regard to case.
    EXPECT_EQ(Call(object(), u"aboutbox", DISPATCH_METHOD, {}), S_OK);
    ASSERT_EQ(site->shown.size(), 1u);
    const RecordingSite::Shown& about = site->shown[0];
    EXPECT_EQ(about.caption, "About");
    EXPECT_EQ(about.cx, 158);
    EXPECT_EQ(about.cy, 69);
    EXPECT_EQ(about.font, "System");
    EXPECT_EQ(about.font_size, 10);
    EXPECT_EQ(about.items, (std::vector<std::string>{"2 -1 102", "1 -1 Tolvalink 2.3.5",
                                                     "1 -1 Copyright (C) Orvik/Retail", "3 1 OK"}));
    // The vtable AboutBox shows the dialog through the site too, a second time.
    EXPECT_EQ(control->AboutBox(), S_OK);
    EXPECT_EQ(site->shown.size(), 2u);
    // Detaches the site so the drawing below goes only to the surface.
    design->SetSite(nullptr);

    RecordingSurface surface;
    const TOLVA_RECT bounds{10, 20, 210, 120};
    // Draws the outline at the bounds and three centred lines: x 110 is the midpoint of 10 and
    // 210, and the lines sit 30, 50 and 70 below the top at 20.
    ASSERT_EQ(design->Draw(&surface, &bounds), S_OK);
    EXPECT_EQ(surface.calls,
              (std::vector<std::string>{
                  "rectangle 10,20,210,120", "text 110,50 align 3 \"Tolvalink\"",
                  "text 110,70 align 3 \"Ver.2.3.5A\"", "text 110,90 align 3 \"Orvik/Retail\""}));
    TOLVA_SIZE extent{};
    ASSERT_EQ(design->GetExtent(&extent), S_OK);
    // The extent must be positive even though this test sets none.
    EXPECT_GT(extent.cx, 0);
    EXPECT_GT(extent.cy, 0);
}

namespace {

// Slot `index` of the interface's table, as a C or ctypes caller takes it.
template <typename Function>
Function Slot(void* object, size_t index) {
    // An interface pointer's first word points at its table of function pointers.
    void* const* table = *static_cast<void* const* const*>(object);
    Function f;
    // Copied with memcpy because casting between object and function pointers is only
    // conditionally supported in C++.
    std::memcpy(&f, &table[index], sizeof f);
    return f;
}

}  // namespace

TEST_F(Control, TheSlotsAreWhereCCallersLookForThem) {
    // The indices count from the start of the table, the entries inherited from IDispatch
    // included.
    void* self = control.get();
    using GetInteger = HRESULT (*)(void*, int32_t*);
    using PutInteger = HRESULT (*)(void*, int32_t);
    using PutReal = HRESULT (*)(void*, float);
    using GetReal = HRESULT (*)(void*, float*);
    using ItemType = HRESULT (*)(void*, VARIANT*, int32_t, int32_t*);
    using NoArguments = HRESULT (*)(void*);

    EXPECT_EQ(Slot<PutInteger>(self, 8)(self, 1), S_OK);  // put_lCOMM_Mode
    EXPECT_EQ(GetNumber(object(), u"lCOMM_Mode"), 1);
    // The vtable setter applies the same RTY range as the dispatch path.
    EXPECT_EQ(Slot<PutInteger>(self, 53)(self, -1), S_FALSE);  // put_RTY
    EXPECT_EQ(Slot<PutInteger>(self, 21)(self, 33), S_OK);     // put_T3
    int32_t value = 0;
    EXPECT_EQ(Slot<GetInteger>(self, 20)(self, &value), S_OK);  // get_T3
    EXPECT_EQ(value, 33);
    EXPECT_EQ(Slot<PutReal>(self, 19)(self, 2.5f), S_OK);  // put_T2
    float real = 0;
    EXPECT_EQ(Slot<GetReal>(self, 18)(self, &real), S_OK);  // get_T2
    EXPECT_EQ(real, 2.5f);
    EXPECT_EQ(Slot<GetInteger>(self, 50)(self, &value), S_OK);  // get_HSMS_Connect_Mode
    EXPECT_EQ(value, 0);
    value = 42;
    // With no session, Start leaves its out-value as it was.
    EXPECT_EQ(Slot<GetInteger>(self, 13)(self, &value), S_OK);  // Start, no session
    EXPECT_EQ(value, 42);
    Variant body = Bytes({0x49, 0x00});
    // Item 0 of the raw body's bytes is reported as CHAR_2_TYPE.
    EXPECT_EQ(Slot<ItemType>(self, 57)(self, &body, 0, &value), S_OK);  // GetDataItemType
    EXPECT_EQ(value, CHAR_2_TYPE);
    EXPECT_EQ(Slot<PutInteger>(self, 61)(self, 5), S_OK);  // put_SystemBytes
    // No site was set on this control, so nothing is shown.
    EXPECT_EQ(Slot<NoArguments>(self, 62)(self), S_OK);    // AboutBox
}
