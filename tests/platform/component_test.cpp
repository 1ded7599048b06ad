// The component layer end to end through the demonstration control: created
// by ProgID from a temporary registry, dispatched by name, with events,
// property notifications, type information, persistence, a property page, an
// about box and drawing.
#include <gtest/gtest.h>
#include <tolva/platform/connection.h>
#include <tolva/platform/dispatch.h>
#include <tolva/platform/persist.h>
#include <tolva/platform/registry.h>
#include <tolva/platform/ui_model.h>

#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "platform/demo_component.h"
#include "support/com_sinks.h"

using namespace Tolva::Platform;
using namespace tolva_test;

namespace {

// Returns how many demonstration objects the module reports alive: 0 when the module is not loaded
// at all, -1 when it lacks the counting export. The handle opened here is closed before the export
// is called; the function pointer stays usable because the module remains loaded through the
// handle that loaded it first.
int LiveDemos() {
    // RTLD_NOLOAD only looks up a module that is already mapped and never loads it, so asking the
    // question cannot itself keep a module alive.
    void* module = ::dlopen(TOLVA_DEMO_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr)
        return 0;
    auto live = reinterpret_cast<int (*)()>(::dlsym(module, "TolvaDemo_LiveObjects"));
    ::dlclose(module);
    return live ? live() : -1;
}

// Each test registers the demonstration module into a temporary registry and creates one control
// by ProgID. The member order matters: members are destroyed in reverse, so `object` is released
// before `registry` goes away.
class Demo : public testing::Test {
  protected:
    void SetUp() override {
        // An ASSERT in SetUp ends the test here, so no test body runs against an unregistered
        // module.
        ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVA_DEMO_MODULE), S_OK);
        object = Create();
        ASSERT_TRUE(object);
    }

    // The HRESULT is dropped, so a failed creation shows up only as an empty pointer; callers must
    // check it.
    static ComPtr<IDispatch> Create() {
        ComPtr<IDispatch> d;
        TolvaPlatform_CreateInstanceByProgID("TolvaDemo.Demo.1", &IDispatch::iid,
                                             reinterpret_cast<void**>(d.Receive()));
        return d;
    }

    // Arguments are listed in declaration order, for example Subtract(a, b) as {a, b}; an index
    // reported through `arg_error` is counted in rgvarg order, last argument first. A missing
    // `result` is replaced by a local Variant, so InvokeByName always has somewhere to write.
    HRESULT Call(const char16_t* name, uint16_t flags, std::vector<Variant> args,
                 Variant* result = nullptr, uint32_t* arg_error = nullptr,
                 HRESULT* member_error = nullptr) {
        std::vector<VARIANT> raw(args.begin(), args.end());
        Variant ignored;
        return InvokeByName(object.get(), name, flags, raw, result ? result : &ignored, arg_error,
                            member_error);
    }
    // Converts whatever type the property comes back as to VT_I4, so tests compare plain integers.
    // EXPECT does not stop the test, so on failure this returns whatever `i4` holds.
    int32_t GetI4(const char16_t* name) {
        Variant v;
        EXPECT_EQ(Call(name, DISPATCH_PROPERTYGET, {}, &v), S_OK);
        Variant i4;
        EXPECT_EQ(TolvaPlatform_VariantChangeType(&i4, &v, 0, VT_I4), S_OK);
        return i4.lVal;
    }

    // Returns the connection cookie, or 0 when the advise fails, since `cookie` starts at 0 and
    // the failure is only recorded.
    template <typename Sink>
    uint32_t Advise(const IID& point_iid, Sink* sink) {
        ComPtr<IConnectionPoint> point = FindPoint(point_iid);
        uint32_t cookie = 0;
        EXPECT_EQ(point->Advise(sink->Identity(), &cookie), S_OK);
        return cookie;
    }
    // Returns an empty pointer when the container has no point for `iid`. Advise dereferences the
    // result without checking.
    ComPtr<IConnectionPoint> FindPoint(const IID& iid) {
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(object.template As<IConnectionPointContainer>()->FindConnectionPoint(
                      iid, point.Receive()),
                  S_OK);
        return point;
    }

    // Declared before `object` so that it outlives the control created from it.
    TempRegistry registry;
    ComPtr<IDispatch> object;
};

}  // namespace

TEST(Guids, TextRoundTripAndRefusals) {
    // Parsed at compile time; the later comparisons show the constexpr parser and the C runtime
    // parser agree.
    constexpr GUID parsed = ParseGuid("{a4fbec02-4b23-4946-9fe8-dba1c8f06a02}");
    // Hex digits come back upper case whatever case they were written in.
    EXPECT_EQ(GuidToString(parsed), "{A4FBEC02-4B23-4946-9FE8-DBA1C8F06A02}");
    GUID g{};
    ASSERT_EQ(TolvaPlatform_GUIDFromString("{A4FBEC02-4B23-4946-9FE8-DBA1C8F06A02}", &g), S_OK);
    EXPECT_TRUE(g == parsed);
    // This text is the demonstration class's GUID.
    EXPECT_TRUE(g == kDemoClass);
    // Refused in turn: empty text, a last group one digit short, missing braces, a trailing
    // character, a wrong separator, and a non-hex digit.
    for (const char* bad :
         {"", "{A4FBEC02-4B23-4946-9FE8-DBA1C8F06A0}", "A4FBEC02-4B23-4946-9FE8-DBA1C8F06A02",
          "{A4FBEC02-4B23-4946-9FE8-DBA1C8F06A02}x", "{A4FBEC02-4B23-4946-9FE8+DBA1C8F06A02}",
          "{G4FBEC02-4B23-4946-9FE8-DBA1C8F06A02}"}) {
        EXPECT_EQ(TolvaPlatform_GUIDFromString(bad, &g), E_INVALIDARG) << bad;
    }
    // Null text is refused the same way as malformed text.
    EXPECT_EQ(TolvaPlatform_GUIDFromString(nullptr, &g), E_INVALIDARG);
}

namespace {

// Knows its own destruction: a table entry that tries to take a reference
// from the destructor must be refused.
class Counted final : public Object<Counted, IPropertyNotifySink> {
  public:
    // `retaken` points to a flag owned by the test, which outlives the object, so the destructor
    // may write through it.
    explicit Counted(bool* retaken) : retaken_(retaken) {}
    // TryAddRef runs when the count has already reached zero, so it must answer false.
    ~Counted() override { *retaken_ = TryAddRef(); }
    HRESULT OnChanged(DISPID) override { return S_OK; }
    HRESULT OnRequestEdit(DISPID) override { return S_OK; }

  private:
    bool* retaken_;
};

}  // namespace

// `retaken` starts true, so the test passes only if the destructor actually ran and wrote false.
TEST(Objects, TryAddRefTakesAReferenceOnlyFromALiveObject) {
    bool retaken = true;
    ComPtr<Counted> object = MakeObject<Counted>(&retaken);
    // On a live object TryAddRef succeeds and raises the count from 1 to 2.
    ASSERT_TRUE(object->TryAddRef());
    // Release returns the count left after it: the ComPtr's own reference, 1.
    EXPECT_EQ(object->Release(), 1u);
    // Dropping the last reference runs the destructor, which tries and fails to take a reference
    // back.
    object.Reset();
    EXPECT_FALSE(retaken);
}

// IUnknown reached through two different interfaces must be the same pointer. The demo's dual
// interface is the IDispatch pointer itself, and the module counts one live object until every
// reference is gone.
TEST_F(Demo, InterfacesShareOneIdentityAndOneCount) {
    ComPtr<IUnknown> a = object.As<IUnknown>();
    ComPtr<IUnknown> b = object.As<ITolvaPersistStream>().As<IUnknown>();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_TRUE(object.As<ITolvaControl>());
    EXPECT_TRUE(object.As<IConnectionPointContainer>());
    ComPtr<IDispatch> dual;
    EXPECT_EQ(object->QueryInterface(kDemoInterface, reinterpret_cast<void**>(dual.Receive())),
              S_OK);
    EXPECT_EQ(dual.get(), object.get());
    // Starts non-null so the test can see QueryInterface clear the out pointer on failure.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(IClassFactory::iid, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // Only the fixture's object exists while the four references above are held.
    EXPECT_EQ(LiveDemos(), 1);
    a.Reset();
    b.Reset();
    dual.Reset();
    object.Reset();
    // All four pointers were reset, so the count returns to zero only if none of them leaked a
    // reference.
    EXPECT_EQ(LiveDemos(), 0);
}

// Every spelling of a member name maps to the same DISPID, including the stock AboutBox member.
TEST_F(Demo, NamesAreFoundWithoutRegardToCase) {
    struct Case {
        std::u16string name;
        DISPID id;
    } cases[] = {{u"Count", kCount},
                 {u"count", kCount},
                 {u"COUNT", kCount},
                 {u"sUbTrAcT", kSubtract},
                 {u"aboutbox", DISPID_ABOUTBOX}};
    for (Case& c : cases) {
        OLECHAR* names[] = {c.name.data()};
        DISPID id = 0;
        EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
        EXPECT_EQ(id, c.id);
    }
    // `ids` is pre-filled with 7 so that each slot the call writes is visible.
    std::u16string unknown = u"Counts", param = u"a";
    OLECHAR* one[] = {unknown.data()};
    DISPID ids[2] = {7, 7};
    // An unknown name fails the call and leaves DISPID_UNKNOWN in its slot.
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, one, 1, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    std::u16string subtract = u"Subtract";
    OLECHAR* two[] = {subtract.data(), param.data()};
    // With a member and a parameter name, the member's id is still filled in while the name "a"
    // gets DISPID_UNKNOWN and the call as a whole fails.
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, two, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], kSubtract);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    // A riid other than IID_NULL is refused before any name is looked up.
    EXPECT_EQ(object->GetIDsOfNames(kDemoInterface, one, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
}

// Arguments are coerced to the declared types. Worked cases: 10 - 3 = 7; 2.5 rounds to 2 and true
// is -1, so 2 - (-1) = 3; a by-reference VT_I2 holding 40 is read through its pointer, and an
// empty variant counts as 0, so 40 - 0 = 40.
TEST_F(Demo, InvokeTakesArgumentsLastFirstAndConvertsThem) {
    Variant result;
    // Subtract(a, b): rgvarg[1] is a, rgvarg[0] is b.
    EXPECT_EQ(Call(u"Subtract", DISPATCH_METHOD, {Variant::I4(10), Variant::I4(3)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 7);
    // METHOD combined with PROPERTYGET is accepted for a method.
    EXPECT_EQ(Call(u"Subtract", DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                   {Variant::R8(2.5), Variant::Bool(true)}, &result),
              S_OK);
    EXPECT_EQ(result.lVal, 3);  // 2.5 rounds to 2, true is -1
    int16_t by_ref = 40;
    Variant ref;
    ref.vt = VT_BYREF | VT_I2;
    ref.piVal = &by_ref;
    EXPECT_EQ(Call(u"Subtract", DISPATCH_METHOD, {ref, Variant()}, &result), S_OK);
    EXPECT_EQ(result.lVal, 40);  // through the reference; empty is 0

    // A VT_R8 of 12.0 converts to the integer property without loss.
    EXPECT_EQ(Call(u"Count", DISPATCH_PROPERTYPUT, {Variant::R8(12.0)}), S_OK);
    EXPECT_EQ(GetI4(u"Count"), 12);
    EXPECT_EQ(Call(u"Ratio", DISPATCH_PROPERTYPUT, {Variant::R8(1.25)}), S_OK);
    Variant ratio;
    EXPECT_EQ(Call(u"Ratio", DISPATCH_PROPERTYGET, {}, &ratio), S_OK);
    // Ratio is stored and returned as VT_R4 even though it was set from a VT_R8.
    EXPECT_EQ(ratio.vt, VT_R4);
    EXPECT_EQ(ratio.fltVal, 1.25f);
    // A byte above 0x7F survives the trip from the code page to a BSTR and back.
    EXPECT_EQ(Call(u"Label", DISPATCH_PROPERTYPUT, {Variant::CodePageString("caf\xE9")}), S_OK);
    Variant label;
    EXPECT_EQ(Call(u"Label", DISPATCH_PROPERTYGET, {}, &label), S_OK);
    EXPECT_EQ(BstrToCodePage(label.bstrVal), "caf\xE9");
}

// Each case names the HRESULT and the argument blamed. 99 means the call must not set `arg_error`
// at all, as for count errors and unknown members.
TEST_F(Demo, InvokeRefusesWrongCallsWithTheOffendingArgument) {
    struct Case {
        const char* what;
        const char16_t* name;
        uint16_t flags;
        std::vector<Variant> args;
        HRESULT hr;
        uint32_t arg_error;  // index in rgvarg (last argument first); 99: not set
    };
    Variant null;
    null.vt = VT_NULL;
    Variant array = Variant::Vector(VT_I4, 1);
    int16_t small = 0;
    Variant short_ref;
    short_ref.vt = VT_BYREF | VT_I2;
    short_ref.piVal = &small;
    Variant null_ref;
    null_ref.vt = VT_BYREF | VT_VARIANT;
    // Notable refusals: the numeric string "1" is not converted for a number, 3e9 does not fit a
    // 32-bit integer and overflows, and a number is not converted to a string for Label. Append's
    // last parameter, `appended`, is an out parameter: a plain value or a reference of another
    // width is rejected at index 0. A data reference with no target assigned is blamed at index 3,
    // the first argument.
    const Case cases[] = {
        {"too few", u"Subtract", DISPATCH_METHOD, {Variant::I4(1)}, DISP_E_BADPARAMCOUNT, 99},
        {"too many",
         u"Subtract",
         DISPATCH_METHOD,
         {Variant::I4(1), Variant::I4(1), Variant::I4(1)},
         DISP_E_BADPARAMCOUNT,
         99},
        {"string for a",
         u"Subtract",
         DISPATCH_METHOD,
         {Variant::CodePageString("1"), Variant::I4(1)},
         DISP_E_TYPEMISMATCH,
         1},
        {"null for b",
         u"Subtract",
         DISPATCH_METHOD,
         {Variant::I4(1), null},
         DISP_E_TYPEMISMATCH,
         0},
        {"array for b",
         u"Subtract",
         DISPATCH_METHOD,
         {Variant::I4(1), array},
         DISP_E_TYPEMISMATCH,
         0},
        {"too large for a",
         u"Subtract",
         DISPATCH_METHOD,
         {Variant::R8(3e9), Variant::I4(1)},
         DISP_E_OVERFLOW,
         1},
        {"number for a string",
         u"Label",
         DISPATCH_PROPERTYPUT,
         {Variant::I4(5)},
         DISP_E_TYPEMISMATCH,
         0},
        {"put of a method",
         u"Subtract",
         DISPATCH_PROPERTYPUT,
         {Variant::I4(5)},
         DISP_E_MEMBERNOTFOUND,
         99},
        {"get of a method", u"Fire", DISPATCH_PROPERTYGET, {}, DISP_E_MEMBERNOTFOUND, 99},
        {"value out by value",
         u"Append",
         DISPATCH_METHOD,
         {Variant(), Variant::I4(1), Variant::I4(1), Variant::I4(0)},
         DISP_E_TYPEMISMATCH,
         0},
        {"out of another type",
         u"Append",
         DISPATCH_METHOD,
         {Variant(), Variant::I4(1), Variant::I4(1), short_ref},
         DISP_E_TYPEMISMATCH,
         0},
        {"reference to nothing",
         u"Append",
         DISPATCH_METHOD,
         {null_ref, Variant::I4(1), Variant::I4(1), Variant::I4(0)},
         DISP_E_TYPEMISMATCH,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for every case so a value left by an earlier case cannot pass for the sentinel.
        uint32_t arg_error = 99;
        EXPECT_EQ(Call(c.name, c.flags, c.args, nullptr, &arg_error), c.hr);
        EXPECT_EQ(arg_error, c.arg_error);
    }

    // Named arguments and unknown members, below the convenience.
    VARIANT args[1] = {Variant::I4(1)};
    // Below this point the raw DISPPARAMS are built by hand, because InvokeByName cannot express
    // these calls.
    DISPID named = 0;
    // A method given one named argument is refused with DISP_E_NONAMEDARGS.
    DISPPARAMS with_name{args, &named, 1, 1};
    EXPECT_EQ(
        object->Invoke(kFire, IID_NULL, 0, DISPATCH_METHOD, &with_name, nullptr, nullptr, nullptr),
        DISP_E_NONAMEDARGS);
    // A property put whose value does not carry the DISPID_PROPERTYPUT name is refused as a
    // missing parameter.
    DISPPARAMS put_without_name{args, nullptr, 1, 0};
    EXPECT_EQ(object->Invoke(kCount, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put_without_name, nullptr,
                             nullptr, nullptr),
              DISP_E_PARAMNOTOPTIONAL);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(object->Invoke(999, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // With no DISPPARAMS at all, even Fail is refused with E_INVALIDARG before its body could
    // raise anything.
    EXPECT_EQ(
        object->Invoke(kFail, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
        E_INVALIDARG);
    // Count is still at its starting 0, so none of the refused calls above reached a member.
    EXPECT_EQ(GetI4(u"Count"), 0);  // nothing ran
}

// A failing member is reported as DISP_E_EXCEPTION, with the member's own code passed out through
// `member_error` or EXCEPINFO.
TEST_F(Demo, MemberFailuresComeBackAsExceptions) {
    HRESULT member = S_OK;
    EXPECT_EQ(Call(u"Fail", DISPATCH_METHOD, {}, nullptr, nullptr, &member), DISP_E_EXCEPTION);
    EXPECT_EQ(member, static_cast<HRESULT>(0x8000470D));
    EXCEPINFO info;
    // Filling with 0xAB makes any field the call leaves unwritten show up as garbage rather than
    // as a plausible zero.
    std::memset(&info, 0xAB, sizeof info);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(object->Invoke(kFail, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, &info, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(info.scode, static_cast<HRESULT>(0x8000470D));
    // The failure carries no description text, and the field is set to null rather than left as
    // filler.
    EXPECT_EQ(info.bstrDescription, nullptr);
}

// Append takes data, count and byte, adds `count` copies of `byte` to the data's byte array, and
// writes the number added this call to `appended`.
TEST_F(Demo, OutParametersThroughReferences) {
    // A reference of the declared type is written in place.
    int32_t appended = -5;
    Variant count_ref;
    count_ref.vt = VT_BYREF | VT_I4;
    count_ref.plVal = &appended;
    // Left empty, so the first call must create the byte array itself.
    Variant data;  // empty: the method makes the array
    Variant data_ref;
    data_ref.vt = VT_BYREF | VT_VARIANT;
    data_ref.pvarVal = &data;
    EXPECT_EQ(
        Call(u"Append", DISPATCH_METHOD, {data_ref, Variant::I4(2), Variant::I4(0x41), count_ref}),
        S_OK);
    // Two bytes were added, so the old value -5 is overwritten with 2.
    EXPECT_EQ(appended, 2);
    ASSERT_EQ(data.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(data.parray->rgsabound[0].cElements, 2u);

    // A reference to a variant receives the declared type afterwards.
    Variant out_holder = Variant::CodePageString("replaced");
    Variant out_ref;
    out_ref.vt = VT_BYREF | VT_VARIANT;
    out_ref.pvarVal = &out_holder;
    EXPECT_EQ(
        Call(u"Append", DISPATCH_METHOD, {data_ref, Variant::I4(3), Variant::I4(0x42), out_ref}),
        S_OK);
    // The value is 3, the bytes added by this call, not the running total.
    EXPECT_EQ(out_holder.vt, VT_I4);
    EXPECT_EQ(out_holder.lVal, 3);
    const uint8_t* bytes = static_cast<const uint8_t*>(data.parray->pvData);
    // The second call extends the existing array: two 0x41 bytes, then three 0x42.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5),
              (std::vector<uint8_t>{0x41, 0x41, 0x42, 0x42, 0x42}));

    // A VARIANT* parameter given a value works on the argument itself.
    std::vector<VARIANT> raw = {Variant::Vector(VT_UI1, 1).Detach(), Variant::I4(1), Variant::I4(9),
                                count_ref};
    Variant ignored;
    EXPECT_EQ(InvokeByName(object.get(), u"Append", DISPATCH_METHOD, raw, &ignored), S_OK);
    EXPECT_EQ(raw[0].parray->rgsabound[0].cElements, 2u);
    // `raw` holds plain VARIANTs, and Detach handed over the array, so it has to be cleared by
    // hand.
    TolvaPlatform_VariantClear(&raw[0]);
}

// Both sinks are asked before each put. Count's DISPID is 1 and Color's is 4. A put refused either
// for range (-1) or by a sink returns S_FALSE, not an error. The request is still logged in both
// cases, but no change is announced and the value stays 4.
TEST_F(Demo, RefusedPutsAnswerFalseAndChangeNothing) {
    ComPtr<PropertySink> first = MakeObject<PropertySink>();
    ComPtr<PropertySink> second = MakeObject<PropertySink>();
    Advise(IPropertyNotifySink::iid, first.get());
    Advise(IPropertyNotifySink::iid, second.get());

    EXPECT_EQ(Call(u"Count", DISPATCH_PROPERTYPUT, {Variant::I4(4)}), S_OK);
    EXPECT_EQ(Call(u"Count", DISPATCH_PROPERTYPUT, {Variant::I4(-1)}), S_FALSE);  // range
    // Only `second` refuses. The identical logs show `first` was asked as well, and neither sink
    // saw a change.
    second->refuse = kCount;
    EXPECT_EQ(Call(u"Count", DISPATCH_PROPERTYPUT, {Variant::I4(9)}), S_FALSE);  // a sink says no
    EXPECT_EQ(GetI4(u"Count"), 4);
    EXPECT_EQ(Call(u"Color", DISPATCH_PROPERTYPUT, {Variant::I4(1)}), S_OK);
    EXPECT_EQ(first->Log(), (std::vector<std::string>{"request 1", "changed 1", "request 1",
                                                      "request 1", "request 4", "changed 4"}));
    EXPECT_EQ(second->Log(), (std::vector<std::string>{"request 1", "changed 1", "request 1",
                                                       "request 1", "request 4", "changed 4"}));
}

// Sinks are called in the order they connected, not the order they were created. Cookies count up
// from 1 and are never reused.
TEST_F(Demo, EventsReachSinksInConnectionOrder) {
    std::vector<std::string> order;
    std::mutex order_lock;
    ComPtr<EventSink> a = MakeObject<EventSink>(kDemoEvents);
    ComPtr<EventSink> b = MakeObject<EventSink>(kDemoEvents);
    ComPtr<EventSink> c = MakeObject<EventSink>(kDemoEvents);
    for (auto [sink, name] : {std::pair{a.get(), "a"}, {b.get(), "b"}, {c.get(), "c"}}) {
        // Each callback appends its sink's name under the lock. `name` is captured as a string
        // copy so it does not depend on the loop variable.
        sink->on_call = [&, name = std::string(name)](const EventSink::Call&) {
            std::lock_guard<std::mutex> hold(order_lock);
            order.push_back(name);
        };
    }
    // `ca` holds b's cookie and `cb` holds a's, because b connects first.
    const uint32_t ca = Advise(kDemoEvents, b.get());
    const uint32_t cb = Advise(kDemoEvents, a.get());
    EXPECT_EQ(ca, 1u);
    EXPECT_EQ(cb, 2u);
    ASSERT_EQ(Call(u"Fire", DISPATCH_METHOD, {Variant::I4(7), Variant::CodePageString("hi")}),
              S_OK);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
    ASSERT_EQ(a->Count(), 1u);
    const EventSink::Call call = a->Calls()[0];
    EXPECT_EQ(call.id, kHappened);
    // Fire is given two arguments, but sinks receive three, in declaration order; the third is a
    // byte array the control adds itself.
    ASSERT_EQ(call.args.size(), 3u);  // declaration order
    EXPECT_EQ(call.args[0].lVal, 7);
    EXPECT_EQ(BstrToCodePage(call.args[1].bstrVal), "hi");
    EXPECT_EQ(call.args[2].vt, VT_ARRAY | VT_UI1);

    ComPtr<IConnectionPoint> point = FindPoint(kDemoEvents);
    EXPECT_EQ(point->Unadvise(ca), S_OK);
    // A cookie already disconnected, or the never-issued cookie 0, is reported as no connection.
    EXPECT_EQ(point->Unadvise(ca), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(0), CONNECT_E_NOCONNECTION);
    // c gets cookie 3 even though 1 was freed.
    EXPECT_EQ(Advise(kDemoEvents, c.get()), 3u);  // cookies are not reused
    order.clear();
    // Firing an empty string is allowed; only the delivery order is checked.
    Call(u"Fire", DISPATCH_METHOD, {Variant::I4(8), Variant::CodePageString("")});
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));

    // Who does not answer the outgoing interface cannot connect.
    ComPtr<PropertySink> wrong = MakeObject<PropertySink>();
    uint32_t cookie = 5;
    // A PropertySink does not answer the events interface, so the advise fails and the out cookie
    // is zeroed from 5.
    EXPECT_EQ(point->Advise(wrong->Identity(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    ComPtr<IConnectionPoint> missing;
    // Only the outgoing interfaces the control declares have connection points; plain IDispatch
    // has none.
    EXPECT_EQ(object.As<IConnectionPointContainer>()->FindConnectionPoint(IDispatch::iid,
                                                                          missing.Receive()),
              CONNECT_E_NOCONNECTION);
    IID iid{};
    point->GetConnectionInterface(&iid);
    EXPECT_TRUE(iid == kDemoEvents);
}

// Inside an event the sink calls back into the control, disconnects itself and drops the fixture's
// reference. The event must finish without the control being destroyed under it.
TEST_F(Demo, ASinkMayCallBackAndDisconnectFromInsideAnEvent) {
    ComPtr<EventSink> sink = MakeObject<EventSink>(kDemoEvents);
    ComPtr<IConnectionPoint> point = FindPoint(kDemoEvents);
    uint32_t cookie = Advise(kDemoEvents, sink.get());
    sink->on_call = [&](const EventSink::Call&) {
        // `object` is still set at this point, because the Reset comes after it.
        EXPECT_EQ(Call(u"Count", DISPATCH_PROPERTYPUT, {Variant::I4(33)}), S_OK);
        EXPECT_EQ(point->Unadvise(cookie), S_OK);
        object.Reset();  // the caller lets go too: the object stays until the event is done
    };
    // `keep` holds the reference the callback does not drop. The call goes through it rather than
    // through Call, which uses `object`.
    ComPtr<IDispatch> keep = object;
    Variant ignored;
    Variant empty = Variant::String(u"");
    std::vector<VARIANT> args = {Variant::I4(1), empty};
    EXPECT_EQ(InvokeByName(keep.get(), u"Fire", DISPATCH_METHOD, args, &ignored), S_OK);
    EXPECT_EQ(sink->Count(), 1u);
    // Restored so that GetI4, which reads `object`, can see the put made from inside the event.
    object = keep;
    EXPECT_EQ(GetI4(u"Count"), 33);
}

// Two threads fire 200 events each while a third connects and disconnects throwaway sinks. The
// steadily connected sink must receive exactly 400 events, neither losing nor duplicating any.
TEST_F(Demo, AdviseUnadviseAndFireFromSeveralThreads) {
    ComPtr<IConnectionPoint> point = FindPoint(kDemoEvents);
    ComPtr<EventSink> steady = MakeObject<EventSink>(kDemoEvents);
    Advise(kDemoEvents, steady.get());
    std::atomic<bool> stop{false};
    // Runs until both firing loops are done, because `stop` is set only after `firing` joins.
    std::thread churn([&] {
        while (!stop) {
            ComPtr<EventSink> passing = MakeObject<EventSink>(kDemoEvents);
            uint32_t cookie = 0;
            // ASSERT inside the lambda only returns from the thread's function, but it still
            // records the failure.
            ASSERT_EQ(point->Advise(passing->Identity(), &cookie), S_OK);
            ASSERT_EQ(point->Unadvise(cookie), S_OK);
        }
    });
    std::thread firing([&] {
        for (int i = 0; i < 200; ++i) {
            Variant text = Variant::String(u"x");
            std::vector<VARIANT> args = {Variant::I4(i), text};
            Variant ignored;
            ASSERT_EQ(InvokeByName(object.get(), u"Fire", DISPATCH_METHOD, args, &ignored), S_OK);
        }
    });
    for (int i = 0; i < 200; ++i)
        Call(u"Fire", DISPATCH_METHOD, {Variant::I4(i), Variant::String(u"y")});
    firing.join();
    stop = true;
    churn.join();
    EXPECT_EQ(steady->Count(), 400u);
}

// GetTypeInfo(0, 0) describes the dual dispatch interface. Each function is rendered as "memid
// name invkind params doc", and every BSTR the calls return is the caller's to free.
TEST_F(Demo, TypeInformationFromTheDescription) {
    ComPtr<ITolvaTypeInfo> info;
    ASSERT_EQ(object->GetTypeInfo(0, 0, info.Receive()), S_OK);
    TOLVA_TYPEATTR attr{};
    info->GetTypeAttr(&attr);
    EXPECT_TRUE(attr.guid == kDemoInterface);
    EXPECT_EQ(attr.typekind, TKIND_DISPATCH);
    EXPECT_EQ(attr.wTypeFlags, TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE);
    EXPECT_EQ(attr.cFuncs, 13);

    std::vector<std::string> members;
    for (uint32_t i = 0; i < attr.cFuncs; ++i) {
        TOLVA_FUNCDESC f{};
        ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
        members.push_back(std::to_string(f.memid) + " " + BstrToCodePage(f.name) + " " +
                          std::to_string(f.invkind) + " " + std::to_string(f.cParams) + " \"" +
                          BstrToCodePage(f.docString) + "\"");
        TolvaPlatform_SysFreeString(f.name);
        TolvaPlatform_SysFreeString(f.docString);
    }
    // Count appears twice with one memid: invkind 2, a get taking nothing, and invkind 4, a put
    // taking one value.
    EXPECT_EQ(members[0], "1 Count 2 0 \"property Count\"");
    EXPECT_EQ(members[1], "1 Count 4 1 \"property Count\"");
    // Subtract lists three parameters although Invoke takes two; the third is the out/retval
    // `difference`.
    EXPECT_EQ(members[8], "10 Subtract 1 3 \"method Subtract\"");
    // AboutBox carries the stock DISPID_ABOUTBOX, -552.
    EXPECT_EQ(members[12], "-552 AboutBox 1 0 \"method AboutBox\"");

    // Rows give function index, parameter index, type, flags, name and, for user-defined types,
    // the type's name. The first row is the put of the Color property, whose value is typed
    // DEMO_COLOR.
    struct Param {
        uint32_t func, index;
        VARTYPE vt;
        uint16_t flags;
        std::string name, type;
    } params[] = {
        {7, 0, VT_I4, PARAMFLAG_FIN, "value", "DEMO_COLOR"},
        {8, 2, VT_BYREF | VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, "difference", ""},
        {9, 0, VT_BYREF | VT_VARIANT, PARAMFLAG_FIN | PARAMFLAG_FOUT, "data", ""},
        {9, 3, VT_BYREF | VT_I4, PARAMFLAG_FOUT, "appended", ""},
    };
    for (const Param& p : params) {
        TOLVA_PARAMDESC d{};
        ASSERT_EQ(info->GetParamDesc(p.func, p.index, &d), S_OK);
        EXPECT_EQ(d.vt, p.vt);
        EXPECT_EQ(d.wParamFlags, p.flags);
        EXPECT_EQ(BstrToCodePage(d.name), p.name);
        EXPECT_EQ(BstrToCodePage(d.typeName), p.type);
        TolvaPlatform_SysFreeString(d.name);
        TolvaPlatform_SysFreeString(d.typeName);
    }
    TOLVA_PARAMDESC d{};
    // Subtract has three parameters, indexes 0 to 2, so index 3 is out of range.
    EXPECT_EQ(info->GetParamDesc(8, 3, &d), TYPE_E_ELEMENTNOTFOUND);

    ComPtr<ITolvaTypeLib> lib;
    uint32_t index = 99;
    ASSERT_EQ(info->GetContainingTypeLib(lib.Receive(), &index), S_OK);
    EXPECT_EQ(index, 1u);
    TOLVA_TLIBATTR lib_attr{};
    lib->GetLibAttr(&lib_attr);
    EXPECT_TRUE(lib_attr.guid == kDemoLibrary);
    EXPECT_EQ(lib_attr.lcid, 0x409u);
    EXPECT_EQ(lib_attr.wMajorVerNum, 1);
    Bstr name, help;
    BSTR n = nullptr, h = nullptr;
    // Index -1 asks for the library's own documentation. Bstr::Attach takes ownership of the
    // returned strings.
    lib->GetDocumentation(-1, &n, &h, nullptr);
    name = Bstr::Attach(n);
    help = Bstr::Attach(h);
    EXPECT_EQ(name.ToCodePage(), "DEMOLib");
    EXPECT_EQ(help.ToCodePage(), "Demo 1.0 Type Library");

    ComPtr<ITolvaTypeInfo> colours;
    // Found although the enumeration is named DEMO_COLOR, so lookup ignores case.
    ASSERT_EQ(lib->FindTypeInfo(u"demo_color", colours.Receive()), S_OK);
    std::vector<std::string> values;
    // Walks the values until the first index that is not S_OK.
    for (uint32_t i = 0;; ++i) {
        TOLVA_VARDESC v{};
        if (colours->GetVarDesc(i, &v) != S_OK)
            break;
        values.push_back(BstrToCodePage(v.name) + "=" + std::to_string(v.value) + " " +
                         BstrToCodePage(v.docString));
        TolvaPlatform_SysFreeString(v.name);
        TolvaPlatform_SysFreeString(v.docString);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"DEMO_RED=0 Red", "DEMO_GREEN=1 Green"}));

    ComPtr<ITolvaProvideClassInfo> provide = object.As<ITolvaProvideClassInfo>();
    GUID source{};
    EXPECT_EQ(provide->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_TRUE(source == kDemoEvents);
    ComPtr<ITolvaTypeInfo> coclass;
    ASSERT_EQ(provide->GetClassInfo(coclass.Receive()), S_OK);
    IID implemented{};
    int32_t flags = 0;
    // Implementation type 1 of the coclass is the events interface, marked default and source.
    EXPECT_EQ(coclass->GetImplType(1, &implemented, &flags), S_OK);
    EXPECT_TRUE(implemented == kDemoEvents);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    // Index 2 is past the coclass's last implementation type.
    EXPECT_EQ(coclass->GetImplType(2, &implemented, &flags), TYPE_E_ELEMENTNOTFOUND);
}

// A fresh control is not dirty; puts and SetExtent make it dirty; saving with 1 clears it. The
// saved bytes must then load into a new instance, and any truncated or inconsistent stream must be
// refused.
TEST_F(Demo, PersistenceRoundTripInOrder) {
    ComPtr<ITolvaPersistStream> persist = object.As<ITolvaPersistStream>();
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    Call(u"Count", DISPATCH_PROPERTYPUT, {Variant::I4(42)});
    Call(u"Label", DISPATCH_PROPERTYPUT, {Variant::CodePageString("a\"b\\")});
    Call(u"Ratio", DISPATCH_PROPERTYPUT, {Variant::R4(2.5f)});
    const TOLVA_SIZE extent{320, 240};
    object.As<ITolvaControl>()->SetExtent(&extent);
    EXPECT_EQ(persist->IsDirty(), S_OK);
    Variant saved;
    // After this Save call, IsDirty is back to S_FALSE.
    ASSERT_EQ(persist->Save(&saved, 1), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(VariantBytes(saved, &bytes), S_OK);
    // _cx, _cy, then Count (VT_I4), Label (VT_BSTR), Ratio (VT_R4), Color (VT_I4).
    const std::vector<uint8_t> expected = {0x40, 1, 0,    0, 0xF0, 0, 0,   0,  // 320, 240
                                           3,    0, 42,   0, 0,    0,          // I4 42
                                           8,    0, 8,    0, 0,    0, 'a', 0, '"',  0,
                                           'b',  0, '\\', 0, 4,    0, 0,   0, 0x20, 0x40,  // R4 2.5
                                           3,    0, 0,    0, 0,    0};                     // I4 0
    // Layout in little-endian order: extent 320 (0x140) and 240 as 4 bytes each, then per property
    // a 2-byte VARTYPE and its value. The BSTR's 4-byte length counts bytes (4 UTF-16 characters,
    // 8 bytes), and the quote and backslash are stored unescaped. 2.5f is 0x40200000. Color is
    // still 0.
    EXPECT_EQ(bytes, expected);

    ComPtr<IDispatch> copy = Create();
    ASSERT_EQ(copy.As<ITolvaPersistStream>()->Load(&saved), S_OK);
    // The fixture now points at the loaded copy, so GetI4 reads from it.
    object = copy;
    EXPECT_EQ(GetI4(u"Count"), 42);
    TOLVA_SIZE loaded{};
    copy.As<ITolvaControl>()->GetExtent(&loaded);
    EXPECT_EQ(loaded.cx, 320);

    // Streams cut short or lying about a string's length are refused.
    for (size_t cut : {size_t{0}, size_t{7}, size_t{12}, size_t{20}, expected.size() - 1}) {
        Variant shorter;
        BytesToVariant(std::span(expected).first(cut), &shorter);
        EXPECT_EQ(copy.As<ITolvaPersistStream>()->Load(&shorter), STG_E_READFAULT) << cut;
    }
    std::vector<uint8_t> lying = expected;
    // Byte 16 is the low byte of the string length, so the length becomes 255 and runs past the
    // data.
    lying[16] = 0xFF;  // the string claims 255 bytes
    Variant liar;
    BytesToVariant(lying, &liar);
    EXPECT_EQ(copy.As<ITolvaPersistStream>()->Load(&liar), STG_E_READFAULT);
    Variant not_bytes = Variant::I4(3);
    // A variant that is not a byte array is refused as a bad argument rather than as a read fault.
    EXPECT_EQ(copy.As<ITolvaPersistStream>()->Load(&not_bytes), E_INVALIDARG);
}

// Field ids: 301 is Color (a dropdown), 302 Count, 303 Label and 304 Ratio. The page shows the
// first object's values, and Apply puts every field to each object in turn.
TEST_F(Demo, PropertyPageLoadsFromTheFirstObjectAndAppliesInOrder) {
    ComPtr<ITolvaPropertyPage> page;
    ASSERT_EQ(TolvaPlatform_CreateInstanceByProgID("TolvaDemo.DemoPage.1", &ITolvaPropertyPage::iid,
                                                   reinterpret_cast<void**>(page.Receive())),
              S_OK);
    // -0 is simply 0, so Count is at its default.
    Call(u"Count", DISPATCH_PROPERTYPUT, {Variant::I4(-0)});
    Call(u"Color", DISPATCH_PROPERTYPUT, {Variant::I4(1)});
    ComPtr<IDispatch> other = Create();
    ComPtr<PropertySink> seen_first = MakeObject<PropertySink>();
    ComPtr<PropertySink> seen_other = MakeObject<PropertySink>();
    Advise(IPropertyNotifySink::iid, seen_first.get());
    uint32_t cookie = 0;
    ComPtr<IConnectionPoint> other_point;
    other.As<IConnectionPointContainer>()->FindConnectionPoint(IPropertyNotifySink::iid,
                                                               other_point.Receive());
    other_point->Advise(seen_other->Identity(), &cookie);

    IUnknown* objects[] = {object.get(), other.get()};
    ASSERT_EQ(page->SetObjects(2, objects), S_OK);
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
    auto field = [&](int32_t id) {
        BSTR text = nullptr;
        EXPECT_EQ(page->GetFieldText(id, &text), S_OK);
        return Bstr::Attach(text).ToCodePage();
    };
    EXPECT_EQ(field(302), "0");
    EXPECT_EQ(field(303), "");
    EXPECT_EQ(field(304), "0.5");
    int32_t selection = -1;
    EXPECT_EQ(page->GetSelection(301, &selection), S_OK);
    // Selection 1 comes from the first object; the second object's Color was never set.
    EXPECT_EQ(selection, 1);

    Bstr ratio = Bstr::FromCodePage("1.25");
    EXPECT_EQ(page->SetFieldText(304, ratio.get()), S_OK);
    EXPECT_EQ(page->IsPageDirty(), S_OK);
    // Parsed despite the leading space. The resulting -17 is later refused by the control's range
    // check, not by the page.
    Bstr count = Bstr::FromCodePage(" -17");
    page->SetFieldText(302, count.get());
    EXPECT_EQ(page->SetSelection(301, 2), E_INVALIDARG);  // two entries only
    EXPECT_EQ(page->SetFieldText(999, count.get()), E_INVALIDARG);
    // Apply clears the dirty state even though one of its puts was refused.
    ASSERT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
    // Ratio, Count (refused: negative), Label, Color, to both objects.
    const std::vector<std::string> log = {"request 3", "changed 3", "request 1", "request 2",
                                          "changed 2", "request 4", "changed 4"};
    EXPECT_EQ(seen_first->Log(), log);
    EXPECT_EQ(seen_other->Log(), log);
    Variant applied;
    GetProperty(other.get(), kRatio, &applied);
    EXPECT_EQ(applied.fltVal, 1.25f);

    TOLVA_PAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(BstrToCodePage(info.title), "Demo Settings");
    EXPECT_EQ(info.size.cx, 200);
    // The caller frees all three strings in the page info.
    TolvaPlatform_SysFreeString(info.title);
    TolvaPlatform_SysFreeString(info.helpFile);
    TolvaPlatform_SysFreeString(info.docString);
    TOLVA_PAGECONTROL control{};
    // Control index 1 is the Color dropdown, with its two enumeration values as items.
    ASSERT_EQ(page->GetControl(1, &control), S_OK);
    EXPECT_EQ(control.id, 301);
    EXPECT_EQ(control.kind, TOLVA_CONTROL_DROPDOWN);
    EXPECT_EQ(control.property, kColor);
    EXPECT_EQ(control.itemCount, 2u);
    TolvaPlatform_SysFreeString(control.caption);
    BSTR item = nullptr;
    EXPECT_EQ(page->GetListItem(301, 1, &item), S_OK);
    EXPECT_EQ(Bstr::Attach(item).ToCodePage(), "Green");
    // Zero objects with a null array is accepted and clears the page's set.
    EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
}

TEST_F(Demo, AboutBoxGoesToTheSiteAndDrawingToTheSurface) {
    Variant ignored;
    // With no site set, AboutBox still succeeds but has nowhere to show anything.
    EXPECT_EQ(Call(u"AboutBox", DISPATCH_METHOD, {}), S_OK);  // no site: nothing shown
    ComPtr<RecordingSite> site = MakeObject<RecordingSite>();
    ComPtr<ITolvaControl> control = object.As<ITolvaControl>();
    ASSERT_EQ(control->SetSite(site.get()), S_OK);
    EXPECT_EQ(Call(u"AboutBox", DISPATCH_METHOD, {}), S_OK);
    // The site records exactly one dialog shown with the caption, width, font and items checked
    // below.
    ASSERT_EQ(site->shown.size(), 1u);
    const RecordingSite::Shown& about = site->shown[0];
    EXPECT_EQ(about.caption, "About Demo");
    EXPECT_EQ(about.cx, 158);
    EXPECT_EQ(about.font, "System");
    EXPECT_EQ(about.items,
              (std::vector<std::string>{"2 -1 102", "1 -1 Demo Control 1.0", "3 1 OK"}));
    // Detaches the site again before drawing.
    control->SetSite(nullptr);

    RecordingSurface surface;
    const TOLVA_RECT bounds{0, 0, 100, 60};
    ASSERT_EQ(control->Draw(&surface, &bounds), S_OK);
    // The text is anchored at 50,30, the centre of the 100 by 60 bounds.
    EXPECT_EQ(surface.calls,
              (std::vector<std::string>{"rectangle 0,0,100,60", "text 50,30 align 3 \"Demo\""}));
    uint32_t count = 0;
    CLSID page{};
    // The control names one property page, the demonstration page class.
    EXPECT_EQ(control->GetPages(&count, &page, 1), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(page == kDemoPage);
    // Ratio is not tied to a particular page, so the call answers S_FALSE.
    EXPECT_EQ(control->MapPropertyToPage(kRatio, &page), S_FALSE);
}
