// The members of a loaded control as a script calls them: building messages
// from tags, recognising received ones, tag values, hostile arrays, and the
// design-time side (about box, drawing, state, page, connection points).
#include <tolva/platform/persist.h>

#include <array>
#include <memory>
#include <thread>

#include "formats_control_fixture.h"

using namespace tolva_test;
using Tolva::Platform::Variant;

namespace {

// The S1F4 "Status" body with VALUE 7 and TRIPLE 1, 2, 3.
const std::vector<uint8_t> kStatusBody = {0x01, 0x02, 0xA5, 0x01, 0x07, 0xA9, 0x06,
                                          0x00, 0x01, 0x00, 0x02, 0x00, 0x03};

Variant Text(const char* text) {
    return Variant::CodePageString(text);
}

Variant Ref(VARIANT* target) {
    Variant ref;
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = target;
    return ref;
}

Variant IntRef(int32_t* target) {
    Variant ref;
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = target;
    return ref;
}

Variant I4s(std::vector<int32_t> values) {
    return Variant::VectorOf<int32_t>(VT_I4, values);
}

// SetItemValueByVal(tag, index, type, length, data).
int32_t SetByVal(IDispatch* c, const char* tag, int32_t index, int32_t type, int32_t length,
                 const VARIANT& data) {
    return Code(c, u"SetItemValueByVal",
                {Text(tag), Variant::I4(index), Variant::I4(type), Variant::I4(length), data});
}

// GetItemValue(tag, index, &value): the code, the value in *value.
int32_t GetValue(IDispatch* c, const char* tag, int32_t index, Variant* value) {
    return Code(c, u"GetItemValue", {Text(tag), Variant::I4(index), Ref(value)});
}

class ControlTest : public FormatsControlTest {
  protected:
    void SetUp() override {
        FormatsControlTest::SetUp();
        control_ = NewControl();
        ASSERT_TRUE(control_);
        ASSERT_EQ(Load(control_.get(), tool()), TolvaX::Success);
    }
    IDispatch* control() { return control_.get(); }

  private:
    ComPtr<IDispatch> control_;
};

TEST_F(ControlTest, EncodeMessageBuildsTheNamedMessageFromItsTags) {
    ASSERT_EQ(SetByVal(control(), "VALUE", 0, UINT_1_TYPE, 1, Bytes({7})), 0);
    Variant triple = I4s({1, 2, 3});
    ASSERT_EQ(Code(control(), u"SetItemValueByRef",
                   {Text("TRIPLE"), Variant::I4(0), Variant::I4(UINT_2_TYPE), Variant::I4(3),
                    Ref(&triple)}),
              0);

    // Out-parameters as typed references.
    int32_t s = -1, f = -1, w = -1;
    Variant item;
    EXPECT_EQ(Code(control(), u"EncodeMessage",
                   {Text("Status"), IntRef(&s), IntRef(&f), IntRef(&w), Ref(&item)}),
              0);
    EXPECT_EQ(std::vector<int32_t>({s, f, w}), std::vector<int32_t>({1, 4, 0}));
    EXPECT_EQ(item.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(BytesOf(item), kStatusBody);

    // Out-parameters as a script passes its variables: references to VARIANTs.
    Variant vs, vf, vw, body;
    EXPECT_EQ(Code(control(), u"encodemessage",
                   {Text("Are_You_There"), Ref(&vs), Ref(&vf), Ref(&vw), Ref(&body)}),
              0);
    EXPECT_EQ(vs.vt, VT_I4);
    EXPECT_EQ(std::vector<int32_t>({vs.lVal, vf.lVal, vw.lVal}), std::vector<int32_t>({1, 1, 1}));
    EXPECT_EQ(BytesOf(body), std::vector<uint8_t>{});

    EXPECT_EQ(Code(control(), u"EncodeMessage",
                   {Text("Nope"), IntRef(&s), IntRef(&f), IntRef(&w), Ref(&item)}),
              TolvaX::NoSuchMessageID);
    // MDLN and SOFTREV hold nothing.
    EXPECT_EQ(Code(control(), u"EncodeMessage",
                   {Text("Model"), IntRef(&s), IntRef(&f), IntRef(&w), Ref(&item)}),
              TolvaX::NoSupplySendMessageFunction);
}

TEST_F(ControlTest, AReceivedMessageIsRecognisedAndItsValuesStored) {
    Variant body = Bytes(kStatusBody);
    EXPECT_EQ(Compare(control(), 1, 4, 0, body), "Status");

    Variant value;
    EXPECT_EQ(GetValue(control(), "VALUE", 0, &value), 0);
    EXPECT_EQ(value.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(BytesOf(value), std::vector<uint8_t>{7});
    EXPECT_EQ(GetValue(control(), "TRIPLE", 0, &value), 0);
    EXPECT_EQ(value.vt, VT_ARRAY | VT_I2);
    EXPECT_EQ(NumbersOf(value), (std::vector<double>{1, 2, 3}));

    int32_t type = 0, length = 0;
    EXPECT_EQ(Code(control(), u"GetItemInfo",
                   {Text("TRIPLE"), Variant::I4(0), IntRef(&type), IntRef(&length)}),
              0);
    EXPECT_EQ(type, UINT_2_TYPE);
    EXPECT_EQ(length, 3);
}

// A first file holds literal messages and no tag: they are still named.
TEST_F(FormatsControlTest, AFileWithoutTagsNamesWhatItDescribes) {
    ComPtr<IDispatch> control = NewControl();
    ASSERT_TRUE(control);
    const std::string path = WriteFile("first.sml", R"(Are_You_There: S1F1 W.
Model: S1F2 <L [2] <A "ETCH-1"> <A "1.0.3">>.
)");
    ASSERT_EQ(Load(control.get(), path), TolvaX::Success);
    Variant empty;
    Variant model = Bytes({0x01, 0x02, 0x41, 0x06, 'E', 'T', 'C', 'H', '-', '1', 0x41, 0x05, '1',
                           '.', '0', '.', '3'});
    EXPECT_EQ(Compare(control.get(), 1, 1, 1, empty), "Are_You_There");
    EXPECT_EQ(Compare(control.get(), 1, 2, 0, model), "Model");
}

TEST_F(ControlTest, TheBodyIsTakenFromEveryFormAScriptHoldsItIn) {
    Variant direct = Bytes(kStatusBody);
    SAFEARRAY* array = direct.parray;
    Variant by_ref;
    by_ref.vt = VT_BYREF | VT_ARRAY | VT_UI1;
    by_ref.pparray = &array;
    std::vector<int32_t> numbers(kStatusBody.begin(), kStatusBody.end());
    Variant as_i4 = I4s(numbers);
    Variant as_variants = Variant::Vector(VT_VARIANT, static_cast<uint32_t>(numbers.size()));
    {
        Tolva::Platform::VectorView view(as_variants);
        auto* items = static_cast<VARIANT*>(view.MutableData());
        for (size_t i = 0; i < numbers.size(); ++i)
            items[i] = Variant::I4(numbers[i]).Detach();
    }
    Variant nonzero_base = Bytes(kStatusBody);
    nonzero_base.parray->rgsabound[0].lLbound = -3;

    const struct {
        const char* form;
        VARIANT raw;
    } forms[] = {{"byte array", direct},
                 {"reference to a byte array", by_ref},
                 {"reference to a VARIANT", Ref(&direct)},
                 {"array of longs", as_i4},
                 {"array of VARIANTs", as_variants},
                 {"lower bound -3", nonzero_base}};
    for (const auto& f : forms) {
        EXPECT_EQ(Compare(control(), 1, 4, 0, f.raw), "Status") << f.form;
        // The caller's array is left as it was.
        Tolva::Platform::VectorView view(f.raw);
        EXPECT_TRUE(view) << f.form;
        EXPECT_EQ(view.Count(), kStatusBody.size()) << f.form;
    }
}

// Arrays a caller builds itself (as ctypes does) are taken when their
// descriptor agrees with their type, and refused otherwise.
TEST_F(ControlTest, ArraysACallerBuiltAreTakenOnlyWhenSound) {
    const uint32_t count = static_cast<uint32_t>(kStatusBody.size());
    const struct {
        const char* what;
        uint16_t dims;
        uint32_t element_size, elements;
        std::string name;
    } cases[] = {
        {"sound", 1, 1, count, "Status"},
        {"elements claimed four bytes wide", 1, 4, count, ""},
        {"no dimension", 0, 1, count, ""},
    };
    for (const auto& c : cases) {
        // Exactly the bytes the descriptor claims, on the heap, so that a
        // read past them is seen.
        std::unique_ptr<uint8_t[]> data(new uint8_t[c.elements * c.element_size]());
        std::copy(kStatusBody.begin(), kStatusBody.end(), data.get());
        SAFEARRAY array{};
        array.cDims = c.dims;
        array.fFeatures = FADF_STATIC;
        array.cbElements = c.element_size;
        array.pvData = data.get();
        array.rgsabound[0] = {c.elements, 0};
        VARIANT raw{};
        raw.vt = VT_ARRAY | VT_UI1;
        raw.parray = &array;
        EXPECT_EQ(Compare(control(), 1, 4, 0, raw), c.name) << c.what;
        EXPECT_EQ(array.cLocks, 0u) << c.what;
    }
}

TEST_F(ControlTest, WhatMatchesNoFormatGivesTheEmptyName) {
    Variant status = Bytes(kStatusBody);
    Variant cut = Bytes({0x01, 0x02, 0xA5, 0x01, 0x07, 0xA9, 0x06, 0x00});
    Variant too_big = I4s({1, 2, 300});
    Variant text = Text("\x01\x02");
    Variant empty, null_value;
    null_value.vt = VT_NULL;
    Variant square = Variant::TakeArray(VT_UI1, [] {
        SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
        return TolvaPlatform_SafeArrayCreate(VT_UI1, 2, bounds);
    }());
    Variant nothing_referred;
    nothing_referred.vt = VT_BYREF | VT_VARIANT;
    nothing_referred.pvarVal = nullptr;

    const struct {
        const char* what;
        int32_t s, f, w;
        const VARIANT& raw;
        std::string name;
    } cases[] = {
        {"header only", 1, 1, 1, empty, "Are_You_There"},
        {"header only, null", 1, 1, 1, null_value, "Are_You_There"},
        {"without the W-bit", 1, 1, 0, empty, ""},
        {"status with the W-bit", 1, 4, 1, status, ""},
        {"another stream", 2, 4, 0, status, ""},
        {"a negative stream", -1, 4, 0, status, ""},
        {"a function beyond a byte", 1, 260, 0, status, ""},
        {"a body cut short", 1, 4, 0, cut, ""},
        {"an element beyond a byte", 1, 4, 0, too_big, ""},
        {"a string", 1, 4, 0, text, ""},
        {"two dimensions", 1, 4, 0, square, ""},
        {"no body for a message with one", 1, 4, 0, empty, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Compare(control(), c.s, c.f, c.w, c.raw), c.name) << c.what;
    // A reference to nothing is refused before the member runs.
    Variant result;
    uint32_t arg_error = 99;
    std::vector<VARIANT> args = {Variant::I4(1), Variant::I4(4), Variant::I4(0), nothing_referred};
    EXPECT_EQ(Tolva::Platform::InvokeByName(control(), u"CompareFormatAndStorageItems",
                                            DISPATCH_METHOD, args, &result, &arg_error),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(arg_error, 0u);
}

TEST_F(ControlTest, TagValuesAreWrittenAndReadWithTheLayersCodes) {
    Variant hello = Text("HELLO");
    Variant square = Variant::TakeArray(VT_UI1, [] {
        SAFEARRAYBOUND bounds[2] = {{1, 0}, {1, 0}};
        return TolvaPlatform_SafeArrayCreate(VT_UI1, 2, bounds);
    }());
    Variant strings = Variant::Vector(VT_BSTR, 1);
    const struct {
        const char* tag;
        int32_t index, type, length;
        Variant data;
        int32_t code;
    } sets[] = {
        {"VALUE", 0, UINT_1_TYPE, 2, I4s({300, 5}), 0},
        {"MDLN", 0, ASCII_TYPE, 3, hello, 0},
        {"SOFTREV", 0, ASCII_TYPE, 6, hello, 0},
        {"SOFTREV", 1, ASCII_TYPE, 7, hello, TolvaX::MemSizeArgumentError},
        {"VALUE", 1, UINT_1_TYPE, 3, I4s({1, 2}), TolvaX::MemSizeArgumentError},
        {"VALUE", 1, UINT_1_TYPE, -1, I4s({1}), TolvaX::LengthSettingValueIllegal},
        {"VALUE", 1, UINT_1_TYPE, 1, square, TolvaX::UnsupporttedVariantType},
        {"VALUE", 1, UINT_1_TYPE, 1, strings, TolvaX::UnsupporttedVariantType},
        {"VALUE", 1, UINT_1_TYPE, 1, Variant::I4(1), TolvaX::UnsupporttedVariantType},
        {"VALUE", 1, CHAR_2_TYPE, 1, hello, TolvaX::UnsupporttedItemType},
        {"VALUE", 1, 0, 1, I4s({1}), TolvaX::ItemTypeError},
        {"VALUE", 1, 200, 1, I4s({1}), TolvaX::ItemTypeError},
        {"NOPE", 0, UINT_1_TYPE, 1, I4s({1}), TolvaX::ThisTagNotExit},
        {"VALUE", -1, UINT_1_TYPE, 1, I4s({1}), TolvaX::TheItemNotExit},
    };
    for (const auto& s : sets) {
        EXPECT_EQ(SetByVal(control(), s.tag, s.index, s.type, s.length, s.data), s.code)
            << s.tag << " " << s.index << " " << s.type << " " << s.length;
    }

    Variant value;
    EXPECT_EQ(GetValue(control(), "VALUE", 0, &value), 0);
    EXPECT_EQ(BytesOf(value), (std::vector<uint8_t>{44, 5}));
    EXPECT_EQ(GetValue(control(), "MDLN", 0, &value), 0);
    EXPECT_EQ(Tolva::Platform::BstrToCodePage(value.bstrVal), "HEL");
    EXPECT_EQ(GetValue(control(), "SOFTREV", 0, &value), 0);
    EXPECT_EQ(Tolva::Platform::BstrToCodePage(value.bstrVal), "HELLO");
    EXPECT_EQ(GetValue(control(), "VALUE", 1, &value), TolvaX::NoSuchTagName);
    EXPECT_EQ(GetValue(control(), "NOPE", 0, &value), TolvaX::NoSuchTagName);
    for (const int32_t index : {-1, 2, 0x7FFFFFFF, -0x7FFFFFFF - 1})
        EXPECT_EQ(GetValue(control(), "VALUE", index, &value), TolvaX::NoSuchTagName) << index;

    int32_t type = -1, length = -1;
    const struct {
        const char* tag;
        int32_t index, code, type, length;
    } infos[] = {{"VALUE", 0, 0, UINT_1_TYPE, 2},
                 {"SOFTREV", 0, 0, ASCII_TYPE, 6},
                 {"VALUE", 1, TolvaX::TheItemNotExit, -1, -1},
                 {"VALUE", -1, TolvaX::TheItemNotExit, -1, -1},
                 {"NOPE", 0, TolvaX::ThisTagNotExit, -1, -1}};
    for (const auto& i : infos) {
        type = length = -1;
        EXPECT_EQ(Code(control(), u"GetItemInfo",
                       {Text(i.tag), Variant::I4(i.index), IntRef(&type), IntRef(&length)}),
                  i.code)
            << i.tag;
        EXPECT_EQ(type, i.type) << i.tag;
        EXPECT_EQ(length, i.length) << i.tag;
    }
}

TEST(UnloadedControl, MembersGetTheLayersAnswersForANameNotRegistered) {
    TempRegistry registry;
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVAX_ACTIVEX_MODULE), S_OK);
    ComPtr<IDispatch> control;
    ASSERT_EQ(TolvaPlatform_CreateInstanceByProgID(TOLVAX_ACTIVEX_PROGID, &IDispatch::iid,
                                                   reinterpret_cast<void**>(control.Receive())),
              S_OK);
    int32_t s = 5, f = 6, w = 7;
    Variant item;
    EXPECT_EQ(Code(control.get(), u"EncodeMessage",
                   {Text("Status"), IntRef(&s), IntRef(&f), IntRef(&w), Ref(&item)}),
              TolvaX::NoSuchHandleIDforFmts);
    EXPECT_EQ(std::vector<int32_t>({s, f, w}), std::vector<int32_t>({5, 6, 7}));
    EXPECT_EQ(SetByVal(control.get(), "VALUE", 0, UINT_1_TYPE, 1, Bytes({1})),
              TolvaX::NoSuchHandleIDforTags);
    Variant value;
    EXPECT_EQ(GetValue(control.get(), "VALUE", 0, &value), TolvaX::NoSuchHandleIDforTags);
    int32_t type = 0, length = 0;
    EXPECT_EQ(Code(control.get(), u"GetItemInfo",
                   {Text("VALUE"), Variant::I4(0), IntRef(&type), IntRef(&length)}),
              TolvaX::NoSuchHandleIDforTags);

    // The body is not looked at: an array that points nowhere is never read.
    VARIANT bogus{};
    bogus.vt = VT_ARRAY | VT_UI1;
    bogus.parray = reinterpret_cast<SAFEARRAY*>(uintptr_t{8});
    EXPECT_EQ(Compare(control.get(), 1, 4, 0, bogus), "");
}

TEST_F(ControlTest, CallsAreCheckedAsAScriptMakesThem) {
    Variant result;
    // Names without regard to case.
    EXPECT_EQ(Call(control(), u"ISLOADING", DISPATCH_METHOD, {}, &result), S_OK);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);
    EXPECT_EQ(Call(control(), u"NoSuchMember", DISPATCH_METHOD, {}, &result), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(Call(control(), u"Load", DISPATCH_METHOD, {}, &result), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(control(), u"Load", DISPATCH_METHOD, {Bytes({1})}, &result),
              DISP_E_TYPEMISMATCH);
    // Out-parameters must be references.
    EXPECT_EQ(Call(control(), u"GetItemInfo", DISPATCH_METHOD,
                   {Text("VALUE"), Variant::I4(0), Variant::I4(0), Variant::I4(0)}, &result),
              DISP_E_TYPEMISMATCH);
}

TEST_F(ControlTest, AboutBoxDrawingStateAndPage) {
    ComPtr<RecordingSite> site = Tolva::Platform::MakeObject<RecordingSite>();
    ComPtr<ITolvaControl> design = ComPtr<IDispatch>(control()).As<ITolvaControl>();
    ASSERT_TRUE(design);
    EXPECT_EQ(Call(control(), u"AboutBox", DISPATCH_METHOD, {}), S_OK);  // no site: nothing
    ASSERT_EQ(design->SetSite(site.get()), S_OK);
    EXPECT_EQ(Call(control(), u"AboutBox", DISPATCH_METHOD, {}), S_OK);
    ASSERT_EQ(site->shown.size(), 1u);
    const RecordingSite::Shown& about = site->shown[0];
    EXPECT_EQ(about.caption, "About TolvaXActiveX Control");
    EXPECT_EQ(std::vector<int32_t>({about.x, about.y, about.cx, about.cy}),
              std::vector<int32_t>({34, 22, 260, 55}));
    EXPECT_EQ(about.font, "MS Sans Serif");
    EXPECT_EQ(about.font_size, 8);
    ASSERT_EQ(about.items.size(), 4u);
    EXPECT_EQ(about.items[0], "2 -1 1");
    EXPECT_EQ(about.items[1], "1 -1 TolvaXActiveX Control, Version 1.0");
    EXPECT_EQ(about.items[3], "3 1 OK");
    design->SetSite(nullptr);

    RecordingSurface surface;
    const TOLVA_RECT bounds{10, 20, 42, 52};
    EXPECT_EQ(design->Draw(&surface, &bounds), S_OK);
    EXPECT_EQ(surface.calls, (std::vector<std::string>{"fill 10,20,42,52", "icon 10,20 1"}));

    // The standard state: version 1.0 and the extent (32 x 32 pixels).
    ComPtr<ITolvaPersistStream> persist = ComPtr<IDispatch>(control()).As<ITolvaPersistStream>();
    ASSERT_TRUE(persist);
    TOLVA_SIZE size{};
    EXPECT_EQ(design->GetExtent(&size), S_OK);
    EXPECT_EQ(std::vector<int32_t>({size.cx, size.cy}), std::vector<int32_t>({847, 847}));
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    const TOLVA_SIZE wider{2000, 847};
    design->SetExtent(&wider);
    EXPECT_EQ(persist->IsDirty(), S_OK);
    Variant saved;
    ASSERT_EQ(persist->Save(&saved, 1), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    EXPECT_EQ(BytesOf(saved), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x00, 0xD0, 0x07, 0x00, 0x00,
                                                    0x4F, 0x03, 0x00, 0x00}));
    ComPtr<IDispatch> other = NewControl();
    ComPtr<ITolvaPersistStream> other_persist = other.As<ITolvaPersistStream>();
    ASSERT_EQ(other_persist->Load(&saved), S_OK);
    other.As<ITolvaControl>()->GetExtent(&size);
    EXPECT_EQ(size.cx, 2000);
    Variant cut = Bytes({0x00, 0x00, 0x01, 0x00, 0x10});
    EXPECT_EQ(other_persist->Load(&cut), STG_E_READFAULT);
    EXPECT_FALSE(IsLoading(other.get()));  // the state holds no file
    CLSID clsid{};
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_TolvaXActiveX);

    // One page, editing no property.
    uint32_t count = 0;
    CLSID pages[2] = {};
    ASSERT_EQ(design->GetPages(&count, pages, 2), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_TRUE(pages[0] == CLSID_TolvaXActiveXPropPage);
    CLSID page_of{};
    EXPECT_EQ(design->MapPropertyToPage(DISPID_TXA_MsgNames, &page_of), S_FALSE);
    ComPtr<ITolvaPropertyPage> page;
    ASSERT_EQ(TolvaPlatform_CreateInstance(&pages[0], nullptr, &ITolvaPropertyPage::iid,
                                           reinterpret_cast<void**>(page.Receive())),
              S_OK);
    IUnknown* objects[] = {control()};
    EXPECT_EQ(page->SetObjects(1, objects), S_OK);
    TOLVA_PAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(Bstr::Attach(info.title).ToCodePage(), "General");
    Bstr::Attach(info.helpFile);
    Bstr::Attach(info.docString);
    EXPECT_EQ(std::vector<int32_t>({info.size.cx, info.size.cy}), std::vector<int32_t>({250, 62}));
    ASSERT_EQ(page->GetControlCount(&count), S_OK);
    ASSERT_EQ(count, 1u);
    TOLVA_PAGECONTROL line{};
    ASSERT_EQ(page->GetControl(0, &line), S_OK);
    EXPECT_EQ(line.kind, TOLVA_CONTROL_STATIC);
    EXPECT_EQ(line.property, DISPID_UNKNOWN);
    EXPECT_FALSE(Bstr::Attach(line.caption).ToCodePage().empty());
    EXPECT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
    page->SetObjects(0, nullptr);
}

TEST_F(ControlTest, SinksConnectButNoEventIsRaised) {
    ComPtr<EventSink> sink = Tolva::Platform::MakeObject<EventSink>(DIID__DTolvaXActiveXEvents);
    const uint32_t cookie = Advise(control(), DIID__DTolvaXActiveXEvents, sink.get());
    EXPECT_EQ(cookie, 1u);
    ComPtr<PropertySink> notify = Tolva::Platform::MakeObject<PropertySink>();
    EXPECT_EQ(Advise(control(), IPropertyNotifySink::iid, notify.get()), 1u);

    Variant body = Bytes(kStatusBody);
    EXPECT_EQ(Compare(control(), 1, 4, 0, body), "Status");
    EXPECT_TRUE(Unload(control()));
    EXPECT_EQ(Load(control(), tool()), 0);
    EXPECT_EQ(sink->Count(), 0u);
    EXPECT_TRUE(notify->Log().empty());
    EXPECT_EQ(FindPoint(control(), DIID__DTolvaXActiveXEvents)->Unadvise(cookie), S_OK);

    GUID source{};
    ComPtr<ITolvaProvideClassInfo> provide =
        ComPtr<IDispatch>(control()).As<ITolvaProvideClassInfo>();
    EXPECT_EQ(provide->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_TRUE(source == DIID__DTolvaXActiveXEvents);
    ComPtr<ITolvaTypeInfo> info;
    ASSERT_EQ(provide->GetClassInfo(info.Receive()), S_OK);
    TOLVA_TYPEATTR attr{};
    info->GetTypeAttr(&attr);
    EXPECT_TRUE(attr.guid == CLSID_TolvaXActiveX);
    // The interface answers by its own identifier too.
    EXPECT_TRUE(ComPtr<IDispatch>(control()).As<DTolvaXActiveX>());
}

TEST_F(FormatsControlTest, ControlsOnTwoThreadsWorkSideBySide) {
    auto work = [&](int32_t value, std::vector<std::string>* errors) {
        ComPtr<IDispatch> c = NewControl();
        for (int round = 0; round < 25; ++round) {
            if (Load(c.get(), tool()) != 0)
                errors->push_back("load");
            if (SetByVal(c.get(), "VALUE", 0, UINT_1_TYPE, 1, Bytes({uint8_t(value)})) != 0)
                errors->push_back("set");
            int32_t s = 0, f = 0, w = 0;
            Variant item;
            Variant triple = I4s({1, 2, 3});
            SetByVal(c.get(), "TRIPLE", 0, UINT_2_TYPE, 3, triple);
            if (Code(c.get(), u"EncodeMessage",
                     {Text("Status"), IntRef(&s), IntRef(&f), IntRef(&w), Ref(&item)}) != 0)
                errors->push_back("encode");
            if (Compare(c.get(), 1, 4, 0, item) != "Status")
                errors->push_back("compare");
            Variant read;
            GetValue(c.get(), "VALUE", 0, &read);
            if (BytesOf(read) != std::vector<uint8_t>{uint8_t(value)})
                errors->push_back("value of another control");
            if (!Unload(c.get()))
                errors->push_back("unload");
        }
    };
    std::vector<std::string> errors[2];
    {
        std::jthread a(work, 11, &errors[0]);
        std::jthread b(work, 22, &errors[1]);
    }
    EXPECT_TRUE(errors[0].empty()) << errors[0].front();
    EXPECT_TRUE(errors[1].empty()) << errors[1].front();
}

}  // namespace
