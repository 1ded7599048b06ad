// Wrapper controls over live HSMS-SS sessions on 127.0.0.1: events to sinks in
// connection order, a reply from inside TolvaEvent, the lost link, the
// settings the session receives, the lifecycle results, and controls released
// or destroyed while events are on their way.
#include <tolva/platform/message.h>
#include <tolva/platform/serial.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/thread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "activex/wrapper/control.h"
#include "wrapper_fixture.h"

using namespace Tolva::Platform;
using namespace tolva_test;

namespace {

// Binding to port 0 lets the system choose an unused port on the loopback address. The tests then
// configure sessions with that number.
uint16_t FreePort() {
    auto probe = Socket::CreateTcp();
    probe->Bind("127.0.0.1", 0);
    return probe->LocalPort();
}

// Serves the events that sessions deliver to this (the loading) thread until
// the condition holds.
template <typename Condition>
bool PumpUntil(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    // When the deadline passes, the condition is checked one last time, so a condition met by the
    // final dispatch is still reported as true. Otherwise one pending message is dispatched per
    // pass, or the loop waits with WaitMessage(5) when none is queued.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        Message m;
        if (PeekMessage(&m))
            DispatchMessage(m);
        else
            WaitMessage(5);
    }
    return true;
}

// The cast assumes the control is a CTolvaWrapper, as the controls from NewControl are. The tests
// read 0 from GetID once the control has no session.
long SessionOf(ITolvaWrapper* control) {
    return static_cast<CTolvaWrapper*>(control)->GetID();
}

// One TolvaEvent as a sink received it.
struct Raised {
    int64_t id = 0;
    int32_t kind = 0, stream = 0, function = 0, wbit = 0, system_bytes = 0;
    Variant raw, head, text;
    ThreadId thread = 0;
};

// A TolvaEvent carries nine arguments in the event interface's parameter order: the session id as
// VT_I8, then kind, stream, function, W-bit, system bytes, raw body, header and text. On a wrong
// count the default Raised is returned, so the indexes below are never used out of range.
Raised Decode(const EventSink::Call& call) {
    Raised e;
    EXPECT_EQ(call.id, DISPID_TW_TolvaEvent);
    EXPECT_EQ(call.args.size(), 9u);
    if (call.args.size() != 9)
        return e;
    EXPECT_EQ(call.args[0].vt, VT_I8);
    e.id = call.args[0].llVal;
    e.kind = call.args[1].lVal;
    e.stream = call.args[2].lVal;
    e.function = call.args[3].lVal;
    e.wbit = call.args[4].lVal;
    e.system_bytes = call.args[5].lVal;
    e.raw = call.args[6];
    e.head = call.args[7];
    e.text = call.args[8];
    return e;
}

// A control with two event sinks, advised before anything starts.
struct Side {
    ComPtr<ITolvaWrapper> control = NewControl();
    ComPtr<EventSink> first = MakeObject<EventSink>(DIID__ITolvaWrapperEvents);
    ComPtr<EventSink> second = MakeObject<EventSink>(DIID__ITolvaWrapperEvents);
    std::mutex lock;
    std::vector<std::string> order;  // "first 3", "second 3", ... under lock
    std::vector<ThreadId> threads;   // under lock

    // The handlers are set before Advise, so no event can reach a sink that has no handler yet.
    Side() {
        first->on_call = [this](const EventSink::Call& c) { Note("first", c); };
        second->on_call = [this](const EventSink::Call& c) { Note("second", c); };
        Advise(control.get(), DIID__ITolvaWrapperEvents, first.get());
        Advise(control.get(), DIID__ITolvaWrapperEvents, second.get());
    }
    // args[1] is the event kind. "first 3" therefore records a connected event (kind 3) reaching
    // the first sink. The thread id is stored alongside it under the same lock.
    void Note(const char* who, const EventSink::Call& c) {
        std::lock_guard<std::mutex> hold(lock);
        order.push_back(std::string(who) + " " + std::to_string(c.args[1].lVal));
        threads.push_back(CurrentThreadId());
    }
    std::vector<Raised> Events(int32_t kind) const {
        std::vector<Raised> out;
        for (const EventSink::Call& c : first->Calls()) {
            Raised e = Decode(c);
            if (e.kind == kind)
                out.push_back(std::move(e));
        }
        return out;
    }
    size_t Count(int32_t kind) const { return Events(kind).size(); }
};

// A passive (equipment) control listens on the local address and port, and an active (host)
// control connects to the remote ones. Logging is switched off, and T3 and T5 to T8 are set to 2.
void Configure(ITolvaWrapper* control, int32_t mode, uint16_t port) {
    EXPECT_EQ(Put(control, u"lLogEnable", Variant::I4(0)), S_OK);
    EXPECT_EQ(Put(control, u"HSMS_Connect_Mode", Variant::I4(mode)), S_OK);
    EXPECT_EQ(Put(control, mode == HSMS_PASSIVE_MODE ? u"szLocalIP" : u"szRemoteIP",
                  Variant::CodePageString("127.0.0.1")),
              S_OK);
    EXPECT_EQ(
        Put(control, mode == HSMS_PASSIVE_MODE ? u"nLocalPort" : u"nRemotePort", Variant::I4(port)),
        S_OK);
    for (const std::u16string timer : {u"T3", u"T5", u"T6", u"T7", u"T8"})
        EXPECT_EQ(Put(control, timer, Variant::I4(2)), S_OK);
}

// Calls the method through the dispatch path, as a script does. -99 marks a result that is not
// VT_I4.
int32_t RunMethod(ITolvaWrapper* control, const std::u16string& method) {
    Variant result;
    EXPECT_EQ(Call(control, method, DISPATCH_METHOD, {}, &result), S_OK);
    return result.vt == VT_I4 ? result.lVal : -99;
}

// The reference does not own its target, so the target must outlive every use of the returned
// Variant.
Variant RefTo(VARIANT* target) {
    Variant ref;
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = target;
    return ref;
}

// Sends as a script does; the system bytes come back through the reference.
int32_t Send(ITolvaWrapper* control, int32_t s, int32_t f, int32_t w, Variant body,
             int32_t system_bytes = 0) {
    Variant sb = Variant::I4(system_bytes);
    EXPECT_EQ(Call(control, u"SendSECSIIMessage", DISPATCH_METHOD,
                   {Variant::I4(s), Variant::I4(f), Variant::I4(w), RefTo(&sb), body}),
              S_OK);
    return sb.lVal;
}

// Builds an ASCII item of strlen(text) characters. For "hi" the result is the bytes 0x41 0x02 'h'
// 'i', which the first Pair test expects on the wire. DataItemOut's return value is not checked.
Variant Text(ITolvaWrapper* control, const char* text) {
    Variant raw;
    Variant data = Variant::CodePageString(text);
    int32_t appended = 0;
    control->DataItemOut(&raw, static_cast<int32_t>(strlen(text)), ASCII_TYPE, &data, &appended);
    return raw;
}

// An equipment (passive) and a host (active) connected to each other.
class Pair : public testing::Test {
  protected:
    // Both controls use the same free port. The equipment initializes and starts before the host,
    // so the listener exists when the host connects. SetUp returns only after each side's first
    // sink has seen exactly one connected event.
    void SetUp() override {
        const uint16_t port = FreePort();
        Configure(equipment.control.get(), HSMS_PASSIVE_MODE, port);
        Configure(host.control.get(), HSMS_ACTIVE_MODE, port);
        ASSERT_EQ(RunMethod(equipment.control.get(), u"Initialize"), 0);
        ASSERT_EQ(RunMethod(equipment.control.get(), u"Start"), 1);
        ASSERT_EQ(RunMethod(host.control.get(), u"Initialize"), 0);
        ASSERT_EQ(RunMethod(host.control.get(), u"Start"), 1);
        ASSERT_TRUE(PumpUntil([&] {
            return equipment.Count(TOLVA_EVENT_CONNECTED) == 1 &&
                   host.Count(TOLVA_EVENT_CONNECTED) == 1;
        }));
    }
    // The host is destroyed first. A side whose control a test has already reset is skipped.
    void TearDown() override {
        for (Side* side : {&host, &equipment}) {
            if (side->control)
                RunMethod(side->control.get(), u"Destroy");
        }
    }

    // Members are constructed in declaration order, so the equipment's Side exists before the
    // host's, and the two are destroyed in reverse order.
    Side equipment;
    Side host;
};

}  // namespace

TEST_F(Pair, EventsReachBothSinksInConnectionOrderOnTheDeliveringThread) {
    const int32_t sb = Send(host.control.get(), 1, 1, 1, Text(host.control.get(), "hi"));
    ASSERT_TRUE(PumpUntil([&] { return equipment.Count(TOLVA_EVENT_RECV_MSG) == 1; }));

    const Raised e = equipment.Events(TOLVA_EVENT_RECV_MSG)[0];
    EXPECT_EQ(e.id, SessionOf(equipment.control.get()));
    EXPECT_NE(e.id, 0);
    EXPECT_EQ(e.stream, 1);
    EXPECT_EQ(e.function, 1);
    EXPECT_EQ(e.wbit, 1);
    EXPECT_EQ(e.system_bytes, sb);
    EXPECT_EQ(e.raw.vt, VT_ARRAY | VT_UI1);
    // The received body is exactly the ASCII item that Text built on the host.
    EXPECT_EQ(BytesOf(e.raw), (std::vector<uint8_t>{0x41, 0x02, 'h', 'i'}));
    EXPECT_EQ(e.head.vt, VT_ARRAY | VT_I4);
    // The header is ten numbers: device id 0 in two bytes, 0x81 (stream 1 with the W-bit 0x80
    // set), function 1, two zero type bytes, then the system bytes most significant first. For
    // example, sb = 5 gives the last four as 0, 0, 0, 5.
    const auto u = static_cast<uint32_t>(sb);
    EXPECT_EQ(NumbersOf(e.head),
              (std::vector<double>{0, 0, 0x81, 1, 0, 0, double(u >> 24), double((u >> 16) & 0xFF),
                                   double((u >> 8) & 0xFF), double(u & 0xFF)}));
    EXPECT_EQ(e.text.vt, VT_BSTR);

    // The host reports its own send with the same system bytes it returned from Send.
    ASSERT_TRUE(PumpUntil([&] { return host.Count(TOLVA_EVENT_SEND_MSG) == 1; }));
    EXPECT_EQ(host.Events(TOLVA_EVENT_SEND_MSG)[0].system_bytes, sb);

    // Every event went to the first sink, then to the second, on this thread.
    std::lock_guard<std::mutex> hold(equipment.lock);
    EXPECT_EQ(equipment.order,
              (std::vector<std::string>{"first 3", "second 3", "first 1", "second 1"}));
    EXPECT_EQ(equipment.second->Count(), equipment.first->Count());
    for (ThreadId t : equipment.threads)
        EXPECT_EQ(t, CurrentThreadId());
}

// The first sink reads the primary message and sends its reply from inside TolvaEvent. The host
// must receive a reply that matches its primary.
TEST_F(Pair, ASinkRepliesFromInsideTolvaEvent) {
    ITolvaWrapper* equipment_control = equipment.control.get();
    equipment.first->on_call = [equipment_control](const EventSink::Call& call) {
        const Raised e = Decode(call);
        // Only a received primary whose W-bit asks for a reply is answered.
        if (e.kind != TOLVA_EVENT_RECV_MSG || e.wbit == 0)
            return;
        // Read the primary and answer it, all inside the event.
        Variant raw(e.raw);
        Variant text;
        int32_t len = 0, next = 0;
        // Parses the ASCII item at offset 0. For "abc", len becomes 3.
        equipment_control->DataItemIn(&raw, 0, ASCII_TYPE, &len, &text, &next);
        Variant reply;
        // A one-element BINARY item holding len, so "abc" produces the reply body 0x21 0x01 0x03
        // that the host checks.
        Variant ack = Variant::VectorOf<int32_t>(VT_I4, std::vector<int32_t>{len});
        int32_t appended = 0;
        equipment_control->DataItemOut(&reply, 1, BINARY_TYPE, &ack, &appended);
        int32_t sb = e.system_bytes;
        // Keeping the primary's system bytes, adding one to the function and sending with W-bit 0
        // is what ties this reply to the host's S1F1.
        equipment_control->SendSECSIIMessage(e.stream, e.function + 1, 0, &sb, reply);
    };
    const int32_t sb = Send(host.control.get(), 1, 1, 1, Text(host.control.get(), "abc"));
    ASSERT_TRUE(PumpUntil([&] { return host.Count(TOLVA_EVENT_RECV_MSG) == 1; }));
    const Raised reply = host.Events(TOLVA_EVENT_RECV_MSG)[0];
    EXPECT_EQ(reply.function, 2);
    EXPECT_EQ(reply.wbit, 0);
    EXPECT_EQ(reply.system_bytes, sb);
    EXPECT_EQ(BytesOf(reply.raw), (std::vector<uint8_t>{0x21, 0x01, 0x03}));
    ASSERT_TRUE(PumpUntil([&] { return equipment.Count(TOLVA_EVENT_SEND_MSG) == 1; }));
    EXPECT_EQ(equipment.Events(TOLVA_EVENT_SEND_MSG)[0].system_bytes, sb);
}

// Sends four header-only or script-built bodies and checks what the equipment receives for each.
TEST_F(Pair, HeaderOnlyMessagesAndBodiesAScriptBuilt) {
    Send(host.control.get(), 1, 3, 0, Variant());
    Variant null;
    null.vt = VT_NULL;
    Send(host.control.get(), 1, 5, 0, null);
    // A script's array of variants converts to bytes.
    Variant script = Variant::Vector(VT_VARIANT, 2);
    // Detach moves each element into the array, which then owns it.
    static_cast<VARIANT*>(script.parray->pvData)[0] = Variant::I4(0x41).Detach();
    static_cast<VARIANT*>(script.parray->pvData)[1] = Variant::I4(0).Detach();
    Send(host.control.get(), 1, 7, 0, script);
    // A string is no body: the header goes alone.
    Send(host.control.get(), 1, 9, 0, Variant::CodePageString("no body"));
    // The four messages arrive in the order they were sent. A missing body still arrives as an
    // empty VT_UI1 array.
    ASSERT_TRUE(PumpUntil([&] { return equipment.Count(TOLVA_EVENT_RECV_MSG) == 4; }));
    const std::vector<Raised> received = equipment.Events(TOLVA_EVENT_RECV_MSG);
    const std::vector<uint8_t> none;
    EXPECT_EQ(received[0].function, 3);
    EXPECT_EQ(BytesOf(received[0].raw), none);
    EXPECT_EQ(received[0].raw.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(BytesOf(received[1].raw), none);
    EXPECT_EQ(BytesOf(received[2].raw), (std::vector<uint8_t>{0x41, 0x00}));
    EXPECT_EQ(BytesOf(received[3].raw), none);
}

// Destroying the host returns 1 and clears its session id. The equipment's sinks then get a
// disconnected event whose numbers are zero, whose arrays are empty and whose text is an empty
// BSTR.
TEST_F(Pair, ALostLinkReachesTheSinksWithZerosAndEmptyArrays) {
    EXPECT_EQ(RunMethod(host.control.get(), u"Destroy"), 1);
    EXPECT_EQ(SessionOf(host.control.get()), 0);
    ASSERT_TRUE(PumpUntil([&] { return equipment.Count(TOLVA_EVENT_DISCONNECTED) == 1; }));
    const Raised e = equipment.Events(TOLVA_EVENT_DISCONNECTED)[0];
    EXPECT_EQ(e.id, SessionOf(equipment.control.get()));
    EXPECT_EQ(e.stream, 0);
    EXPECT_EQ(e.function, 0);
    EXPECT_EQ(e.wbit, 0);
    EXPECT_EQ(e.system_bytes, 0);
    EXPECT_EQ(e.raw.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(e.raw.parray->rgsabound[0].cElements, 0u);
    EXPECT_EQ(e.head.vt, VT_ARRAY | VT_I4);
    EXPECT_EQ(e.head.parray->rgsabound[0].cElements, 0u);
    EXPECT_EQ(e.text.vt, VT_BSTR);
    EXPECT_EQ(TolvaPlatform_SysStringLen(e.text.bstrVal), 0u);
}

// Checks that Initialize hands the session a copy of the control's settings, with defaults for
// those never set, and that a later Initialize replaces the session.
TEST(Session, TheSessionGetsTheSettingsAsTheyStoodAtInitialize) {
    const uint16_t port = FreePort();
    ComPtr<ITolvaWrapper> control = NewControl();
    Configure(control.get(), HSMS_PASSIVE_MODE, port);
    EXPECT_EQ(Put(control.get(), u"T3", Variant::I4(30)), S_OK);
    EXPECT_EQ(Put(control.get(), u"lDeviceID", Variant::I4(7)), S_OK);
    EXPECT_EQ(Put(control.get(), u"T1", Variant::R4(1.5f)), S_OK);
    EXPECT_EQ(Put(control.get(), u"lFlowControlEnable", Variant::I4(1)), S_OK);
    int32_t code = -1;
    // This call uses the interface method directly, not dispatch. Tolva_GetSettings returns 1 for
    // a live session.
    ASSERT_EQ(control->Initialize(&code), S_OK);
    EXPECT_EQ(code, 0);
    const long first = SessionOf(control.get());
    TolvaSettings s{};
    ASSERT_EQ(Tolva_GetSettings(first, &s), 1);
    EXPECT_EQ(s.T3, 30);
    // T3 and lDeviceID are copied into both the HSMS field and the _SECS field.
    EXPECT_EQ(s.T3_SECS, 30);
    EXPECT_EQ(s.lDeviceID, 7);
    EXPECT_EQ(s.lDeviceID_SECS, 7);
    EXPECT_EQ(s.T1, 1.5f);
    // These values were never put, so they show the defaults the session receives.
    EXPECT_EQ(s.T2, 10.0f);
    EXPECT_EQ(s.T4, 45);
    EXPECT_EQ(s.RTY, 3);
    EXPECT_EQ(s.lBaudRate, 9600);
    EXPECT_EQ(s.lLinkTestPeriod, 60);
    EXPECT_STREQ(s.szLocalIP, "127.0.0.1");
    EXPECT_EQ(s.lFlowControlEnable, 1);
    EXPECT_EQ(s.lLogEnable, 0);
    EXPECT_EQ(s.pfnEventProc, nullptr);

    // Later puts change the control's copy only, until the next Initialize,
    // which replaces the session: the listener of the first one goes.
    EXPECT_EQ(RunMethod(control.get(), u"Start"), 1);
    EXPECT_EQ(Put(control.get(), u"T3", Variant::I4(40)), S_OK);
    // The put of 40 has not reached the running session, which still reports 30.
    ASSERT_EQ(Tolva_GetSettings(first, &s), 1);
    EXPECT_EQ(s.T3, 30);
    ASSERT_EQ(control->Initialize(&code), S_OK);
    const long second = SessionOf(control.get());
    EXPECT_NE(second, 0);
    ASSERT_EQ(Tolva_GetSettings(second, &s), 1);
    // The new session carries the later T3 value of 40.
    EXPECT_EQ(s.T3_SECS, 40);
    auto probe = Socket::CreateTcp();
    // The bind succeeding shows that the first session's listener is gone. The second session was
    // never started, so it is not listening either.
    EXPECT_TRUE(probe->Bind("127.0.0.1", port));
}

// Runs the lifecycle methods through their return codes: a port already taken, repeated Stop,
// Start after Destroy, and SECS-I settings that are refused or whose port is missing.
TEST(Session, LifecycleResultsAndAFailedInitialize) {
    const uint16_t port = FreePort();
    ComPtr<ITolvaWrapper> control = NewControl();
    Configure(control.get(), HSMS_PASSIVE_MODE, port);
    EXPECT_EQ(RunMethod(control.get(), u"Initialize"), 0);
    EXPECT_EQ(RunMethod(control.get(), u"Start"), 1);
    EXPECT_EQ(Put(control.get(), u"SystemBytes", Variant::I4(1000)), S_OK);
    EXPECT_EQ(GetNumber(control.get(), u"SystemBytes"), 1000);

    // A second equipment on the same port cannot start.
    ComPtr<ITolvaWrapper> rival = NewControl();
    Configure(rival.get(), HSMS_PASSIVE_MODE, port);
    EXPECT_EQ(RunMethod(rival.get(), u"Initialize"), 0);
    // Initialize succeeds, but Start returns 0 because the first control still listens on the
    // port.
    EXPECT_EQ(RunMethod(rival.get(), u"Start"), 0);

    EXPECT_EQ(RunMethod(control.get(), u"Stop"), 1);
    // A second Stop still returns 1.
    EXPECT_EQ(RunMethod(control.get(), u"Stop"), 1);
    EXPECT_EQ(RunMethod(rival.get(), u"Start"), 1);  // the port is free again
    EXPECT_EQ(RunMethod(control.get(), u"Destroy"), 1);
    EXPECT_EQ(SessionOf(control.get()), 0);
    int32_t rc = 42;
    // With no session, Start returns S_OK and leaves rc at the 42 the caller put there.
    EXPECT_EQ(control->Start(&rc), S_OK);
    EXPECT_EQ(rc, 42);

    // SECS-I settings the driver refuses: Initialize fails with 3 and no
    // session stays behind. (The port is opened by Start, below.)
    ASSERT_EQ(TolvaPlatform_MapComPort(9, "/nonexistent/tolva-tty"), 1);
    EXPECT_EQ(Put(control.get(), u"lCOMM_Mode", Variant::I4(SECS_MODE)), S_OK);
    EXPECT_EQ(Put(control.get(), u"lCOMPort", Variant::I4(9)), S_OK);
    EXPECT_EQ(Put(control.get(), u"RTY", Variant::I4(32)), S_OK);
    Variant result;
    // Through dispatch, the refused settings give S_FALSE, and the result variant holds 3 as
    // VT_I4.
    EXPECT_EQ(Call(control.get(), u"Initialize", DISPATCH_METHOD, {}, &result), S_FALSE);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 3);
    EXPECT_EQ(SessionOf(control.get()), 0);
    int32_t code = 0;
    // The direct interface call reports the same result: S_FALSE with code 3.
    EXPECT_EQ(control->Initialize(&code), S_FALSE);
    EXPECT_EQ(code, 3);
    // Settings in range: a session, whose start fails on the missing port.
    EXPECT_EQ(Put(control.get(), u"RTY", Variant::I4(3)), S_OK);
    EXPECT_EQ(RunMethod(control.get(), u"Initialize"), 0);
    EXPECT_NE(SessionOf(control.get()), 0);
    EXPECT_EQ(RunMethod(control.get(), u"Start"), 0);
    EXPECT_EQ(RunMethod(control.get(), u"Destroy"), 1);
    // Passing nullptr removes the port mapping made above.
    TolvaPlatform_MapComPort(9, nullptr);
}

// Releasing the last reference to a started control ends its session. Tolva_GetSettings then
// returns 0 for the old id, and the port can be bound again.
TEST(Session, AControlDestroyedWithASessionDestroysTheSession) {
    const uint16_t port = FreePort();
    ComPtr<ITolvaWrapper> control = NewControl();
    Configure(control.get(), HSMS_PASSIVE_MODE, port);
    ASSERT_EQ(RunMethod(control.get(), u"Initialize"), 0);
    ASSERT_EQ(RunMethod(control.get(), u"Start"), 1);
    const long session = SessionOf(control.get());
    control.Reset();
    TolvaSettings s{};
    EXPECT_EQ(Tolva_GetSettings(session, &s), 0);
    auto probe = Socket::CreateTcp();
    EXPECT_TRUE(probe->Bind("127.0.0.1", port));  // the listener is gone
}

// Two threads interleave Initialize, Start, Stop and Destroy on one control. Seeds 0 and 2 put
// them two steps apart, so at i=0 one thread initializes while the other stops.
TEST(Session, TheLifecycleFromTwoThreadsAtOnce) {
    const uint16_t port = FreePort();
    ComPtr<ITolvaWrapper> control = NewControl();
    Configure(control.get(), HSMS_PASSIVE_MODE, port);
    constexpr int kRounds = 30;
    std::atomic<int> done{0};
    std::vector<long> seen;
    std::mutex seen_lock;
    auto worker = [&](int seed) {
        for (int i = 0; i < kRounds; ++i) {
            int32_t rc = 0;
            switch ((i + seed) % 4) {
                case 0:
                    control->Initialize(&rc);
                    break;
                case 1:
                    control->Start(&rc);
                    break;
                case 2:
                    control->Stop(&rc);
                    break;
                case 3:
                    control->Destroy(&rc);
                    break;
            }
            // The session id is recorded after each call, so every session created along the way
            // can be checked at the end.
            std::lock_guard<std::mutex> hold(seen_lock);
            seen.push_back(SessionOf(control.get()));
        }
        ++done;
    };
    std::thread a(worker, 0), b(worker, 2);
    // This thread pumps while the workers run, because sessions deliver their events through its
    // messages. The deadline of 60 seconds allows for 30 rounds on each thread.
    EXPECT_TRUE(PumpUntil([&] { return done == 2; }, std::chrono::seconds(60)));
    a.join();
    b.join();
    int32_t rc = 0;
    control->Destroy(&rc);
    EXPECT_EQ(SessionOf(control.get()), 0);
    // No session made on the way is left behind.
    TolvaSettings s{};
    // Each recorded id, 0 included, must be unknown to Tolva_GetSettings once the final Destroy
    // has run.
    for (long session : seen)
        EXPECT_EQ(Tolva_GetSettings(session, &s), 0) << session;
    auto probe = Socket::CreateTcp();
    EXPECT_TRUE(probe->Bind("127.0.0.1", port));
}

TEST_F(Pair, AControlReleasedInsideItsOwnEventLivesUntilTheEventEnds) {
    ITolvaWrapper* raw = equipment.control.get();
    std::atomic<int32_t> device_id{-1};
    // The event drops the last outside reference and then reads a property through the raw
    // pointer. lDeviceID was never set, so 0 shows that the read worked.
    equipment.first->on_call = [&](const EventSink::Call& call) {
        if (Decode(call).kind != TOLVA_EVENT_RECV_MSG)
            return;
        equipment.control.Reset();  // the last reference outside the event
        int32_t value = -1;
        raw->get_lDeviceID(&value);  // still there for the rest of the event
        device_id = value;
    };
    // W-bit 0, so the equipment has no reply to send.
    Send(host.control.get(), 1, 1, 0, Variant());
    ASSERT_TRUE(PumpUntil([&] { return device_id == 0; }));
    // Gone afterwards, its session with it: the host loses the link.
    ASSERT_TRUE(PumpUntil([&] { return host.Count(TOLVA_EVENT_DISCONNECTED) == 1; }));
}

TEST_F(Pair, AControlReleasedOnAnotherThreadDuringAnEventLivesUntilTheEventEnds) {
    ITolvaWrapper* raw = equipment.control.get();
    std::atomic<int32_t> device_id{-1};
    equipment.first->on_call = [&](const EventSink::Call& call) {
        if (Decode(call).kind != TOLVA_EVENT_RECV_MSG)
            return;
        // The release runs on another thread and is joined before the read, so the reference is
        // already gone when get_lDeviceID runs.
        std::thread release([&] { equipment.control.Reset(); });
        release.join();
        int32_t value = -1;
        raw->get_lDeviceID(&value);
        device_id = value;
    };
    Send(host.control.get(), 1, 1, 0, Variant());
    ASSERT_TRUE(PumpUntil([&] { return device_id == 0; }));
    ASSERT_TRUE(PumpUntil([&] { return host.Count(TOLVA_EVENT_DISCONNECTED) == 1; }));
}

// A sender thread streams 200 header-only messages. Once 20 have arrived, another thread destroys
// and releases the equipment's control while this thread keeps pumping.
TEST_F(Pair, DestroyedAndReleasedFromAnotherThreadWhileEventsStream) {
    constexpr int kMessages = 200;
    std::atomic<bool> finished{false};
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i)
            Send(host.control.get(), 1, 1, 0, Variant());
    });
    ASSERT_TRUE(PumpUntil([&] { return equipment.Count(TOLVA_EVENT_RECV_MSG) >= 20; }));
    std::thread destroyer([&] {
        int32_t rc = 0;
        equipment.control->Destroy(&rc);
        equipment.control.Reset();
        finished = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return finished.load(); }));
    destroyer.join();
    sender.join();
    // The count is taken after the destroyer has finished. It must not grow while the host's
    // disconnect is awaited.
    const size_t received = equipment.first->Count();
    EXPECT_TRUE(PumpUntil([&] { return host.Count(TOLVA_EVENT_DISCONNECTED) == 1; }));
    EXPECT_EQ(equipment.first->Count(), received);  // nothing after the destroy
}

TEST_F(Pair, AStartInsideTheDisconnectedEventListensAgain) {
    ITolvaWrapper* equipment_control = equipment.control.get();
    std::atomic<int32_t> restarted{-1};
    // Start is called from inside the equipment's own disconnected event. It must return 1,
    // meaning the equipment listens again.
    equipment.first->on_call = [&](const EventSink::Call& call) {
        if (Decode(call).kind != TOLVA_EVENT_DISCONNECTED)
            return;
        int32_t rc = -1;
        equipment_control->Start(&rc);
        restarted = rc;
    };
    // Stopping the host is what makes the equipment see a disconnected event.
    EXPECT_EQ(RunMethod(host.control.get(), u"Stop"), 1);
    ASSERT_TRUE(PumpUntil([&] { return restarted != -1; }));
    EXPECT_EQ(restarted, 1);
    // The host's restart reaches the listener that was started inside the event, so each side sees
    // a second connected event.
    EXPECT_EQ(RunMethod(host.control.get(), u"Start"), 1);
    ASSERT_TRUE(PumpUntil([&] {
        return equipment.Count(TOLVA_EVENT_CONNECTED) == 2 &&
               host.Count(TOLVA_EVENT_CONNECTED) == 2;
    }));
}

TEST(Session, WithoutAMessageLoopEventsComeOnTheDriverThreads) {
    // Sessions told to deliver on their own threads need no loop on this one.
    const uint16_t port = FreePort();
    Side equipment, host;
    Configure(equipment.control.get(), HSMS_PASSIVE_MODE, port);
    Configure(host.control.get(), HSMS_ACTIVE_MODE, port);
    ITolvaWrapper* equipment_control = equipment.control.get();
    // Replacing on_call drops Side's recording, so Note is called here to keep the thread ids.
    equipment.first->on_call = [&](const EventSink::Call& call) {
        equipment.Note("first", call);
        const Raised e = Decode(call);
        if (e.kind != TOLVA_EVENT_RECV_MSG)
            return;
        int32_t sb = e.system_bytes;
        equipment_control->SendSECSIIMessage(e.stream, e.function + 1, 0, &sb, Variant());
    };
    // Tolva_DisableWndMsg needs the session that Initialize creates, and it comes before Start so
    // that no event is ever posted to this thread. The waits below use WaitUntil, which does not
    // pump messages.
    for (Side* side : {&equipment, &host}) {
        ASSERT_EQ(RunMethod(side->control.get(), u"Initialize"), 0);
        Tolva_DisableWndMsg(SessionOf(side->control.get()));
        ASSERT_EQ(RunMethod(side->control.get(), u"Start"), 1);
    }
    ASSERT_TRUE(WaitUntil([&] { return host.Count(TOLVA_EVENT_CONNECTED) == 1; }));
    const int32_t sb = Send(host.control.get(), 1, 1, 1, Variant());
    ASSERT_TRUE(WaitUntil([&] { return host.Count(TOLVA_EVENT_RECV_MSG) == 1; }));
    EXPECT_EQ(host.Events(TOLVA_EVENT_RECV_MSG)[0].system_bytes, sb);
    {
        std::lock_guard<std::mutex> hold(equipment.lock);
        // Every event ran on a thread other than this one.
        for (ThreadId t : equipment.threads)
            EXPECT_NE(t, CurrentThreadId());
    }
    // There is no fixture in this test, so both controls are destroyed here.
    for (Side* side : {&host, &equipment})
        EXPECT_EQ(RunMethod(side->control.get(), u"Destroy"), 1);
}
