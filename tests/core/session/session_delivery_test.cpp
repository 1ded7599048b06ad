// Which records become events, on which thread the callbacks run, and what a
// callback may do: reply from inside, throw, or name the ActiveX callback.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <tolva/secsi.h>

#include "core/session/sessions.h"
#include "core/session/tolva_app.h"
#include "core/session/tolva_session.h"
#include "session_fixture.h"

using namespace tolva_test;
using Tolva::SessionEventFor;

// SessionEventFor maps a driver record code to the public event for the given mode; 0 means the
// record raises no event, including codes of the other mode or an unknown mode.
TEST(SessionEvents, RecordCodesMapToEventsByMode) {
    struct Case {
        int32_t mode;
        uint16_t code;
        long event;
    } cases[] = {
        {HSMS_MODE, HSMS_EVENT_RECV_MSG, TOLVA_EVENT_RECV_MSG},
        {HSMS_MODE, HSMS_EVENT_SEND_MSG, TOLVA_EVENT_SEND_MSG},
        {HSMS_MODE, HSMS_EVENT_CLIENT_CONNECTED, TOLVA_EVENT_CONNECTED},
        {HSMS_MODE, HSMS_EVENT_CONNECTION_SUCCESSFUL, TOLVA_EVENT_CONNECTED},
        {HSMS_MODE, HSMS_EVENT_T3_TIMEOUT, TOLVA_EVENT_REPLY_TIMEOUT},
        {HSMS_MODE, HSMS_EVENT_T5_TIMEOUT, 0},
        {HSMS_MODE, 3, 0},
        {HSMS_MODE, HSMS_EVENT_T7_TIMEOUT, 0},
        {HSMS_MODE, HSMS_EVENT_T8_TIMEOUT, 0},
        {HSMS_MODE, HSMS_EVENT_RECV_LINKTEST_REQ, 0},
        {HSMS_MODE, HSMS_EVENT_RECV_LINKTEST_RSP, 0},
        {HSMS_MODE, HSMS_EVENT_SEND_LINKTEST_RSP, 0},
        {HSMS_MODE, HSMS_EVENT_SEND_LINKTEST_REQ, 0},
        {SECS_MODE, SECSI_EVENT_RECV_MSG, TOLVA_EVENT_RECV_MSG},
        {SECS_MODE, SECSI_EVENT_SEND_MSG, TOLVA_EVENT_SEND_MSG},
        {SECS_MODE, SECSI_EVENT_T3_TIMEOUT, TOLVA_EVENT_REPLY_TIMEOUT},
        {SECS_MODE, SECSI_EVENT_RETRY_LIMIT, 0},  // a lost link, not a record event
        {SECS_MODE, SECSI_EVENT_RECV_BLOCK, 0},
        {SECS_MODE, HSMS_EVENT_RECV_MSG, 0},
        {2, HSMS_EVENT_RECV_MSG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << "/" << c.code);
        // Each row is traced with its mode and code, so a failing row can be told apart.
        EXPECT_EQ(SessionEventFor(c.mode, c.code), c.event);
    }
}

TEST(SessionEvents, LinkTestsRaiseNoEventAndMessagesCarryTheirRecord) {
    const uint16_t port = FreePort();
    // With window messages off, events arrive on driver threads, so WaitEvent can wait without a
    // loop.
    Session session(port, {}, false);
    auto peer = SelectPassive(session, port, false);
    ASSERT_NE(peer, nullptr);
    // The link test request carries system bytes 5; the session must answer it but raise no event.
    ASSERT_TRUE(peer->Write(ControlFrame(Tolva::Hsms::kLinktestReq, 5)));
    auto rsp = peer->ReadFrame();
    ASSERT_TRUE(rsp.has_value());
    EXPECT_EQ(rsp->first.header.sType, Tolva::Hsms::kLinktestRsp);
    // An S1F1 with the W bit and system bytes 0x1234 arrives from the peer.
    ASSERT_TRUE(peer->Write(DataFrame(1, 1, 1, 0x1234, {0x41, 0x02, 'O', 'K'}, 1)));
    auto received = session.log.WaitEvent(TOLVA_EVENT_RECV_MSG);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->stream, 1u);
    EXPECT_EQ(received->function, 1u);
    EXPECT_EQ(received->wbit, 1);
    EXPECT_EQ(received->systemBytes, 0x1234u);
    EXPECT_EQ(received->body, (std::vector<uint8_t>{0x41, 0x02, 'O', 'K'}));
    EXPECT_EQ(received->header,
              (std::vector<uint8_t>{0x00, 0x01, 0x81, 0x01, 0, 0, 0x00, 0x00, 0x12, 0x34}));
    // The record text gives the system bytes in decimal: 0x1234 is 4660.
    EXPECT_NE(received->text.find(" Receive S1F1(4660)."), std::string::npos);
    // Only the connection and the message: the link test was silent.
    const std::vector<Event> events = session.log.Events();
    // A link-test event would make this three.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, TOLVA_EVENT_CONNECTED);
    // The connection event carries EventData but no body.
    EXPECT_TRUE(events[0].hasData);
    EXPECT_TRUE(events[0].body.empty());
    EXPECT_NE(events[0].text.find(" Client Connected."), std::string::npos);
    EXPECT_EQ(events[0].session, session.handle);
}

namespace {

// An equipment that answers every primary with W from inside its callback,
// and a host, both sessions; events in window mode or on driver threads.
struct Pair {
    // The equipment is passive and the host active on the same port; the host copies the
    // equipment's options, so both share the flow control value.
    explicit Pair(bool windowMessages, int32_t flowControl = 0)
        : port(FreePort()), window(windowMessages) {
        SessionOptions eo;
        eo.flowControl = flowControl;
        SessionOptions h = eo;
        h.connectMode = HSMS_ACTIVE_MODE;
        equipment = std::make_unique<Session>(port, eo, windowMessages);
        host = std::make_unique<Session>(port, h, windowMessages);
        const long eq = equipment->handle;
        // The handle is captured by value. The reaction runs inside the callback, before the event
        // is recorded, and replies with function plus one, the primary's system bytes and W bit 0.
        equipment->log.React([eq](const Event& e) {
            if (e.event == TOLVA_EVENT_RECV_MSG && e.wbit == 1) {
                unsigned long sb = e.systemBytes;
                unsigned char ack[3] = {0x21, 0x01, 0x00};
                Tolva_SendSECSIIMessage(eq, e.stream, e.function + 1, 0, &sb, ack, 3);
            }
            return 0L;
        });
    }
    // Succeeds only when each side has seen exactly one connection.
    bool Connect() {
        if (Tolva_Start(equipment->handle) != 1 || Tolva_Start(host->handle) != 1)
            return false;
        return Until([&] {
            return equipment->log.Count(TOLVA_EVENT_CONNECTED) == 1 &&
                   host->log.Count(TOLVA_EVENT_CONNECTED) == 1;
        });
    }
    template <typename Condition>
    bool Until(Condition c) {
        // In window mode callbacks run only when this thread pumps its loop, so plain waiting
        // would never see them.
        return window ? PumpUntil(c) : WaitUntil(c);
    }

    uint16_t port;
    bool window;
    std::unique_ptr<Session> equipment, host;
};

}  // namespace

TEST(SessionDelivery, WindowModeRunsEveryCallbackOnTheLoadingThreadInItsMessageLoop) {
    Pair pair(true);
    ASSERT_TRUE(pair.Connect());
    unsigned long sb = 0;
    // sb starts at 0 and receives the system bytes the send used, which the reply must echo.
    ASSERT_EQ(pair.host->Send(1, 1, 1, {}, &sb), 1);
    // Nothing reaches the callbacks while this thread runs no loop; the
    // drivers wait meanwhile.
    ASSERT_TRUE(PumpUntil([&] { return pair.host->log.Count(TOLVA_EVENT_RECV_MSG) == 1; }));
    auto reply =
        pair.host->log.Find([](const Event& e) { return e.event == TOLVA_EVENT_RECV_MSG; });
    EXPECT_EQ(reply->function, 2u);
    EXPECT_EQ(reply->systemBytes, sb);
    EXPECT_EQ(reply->body, (std::vector<uint8_t>{0x21, 0x01, 0x00}));
    // Every event of both sessions, callbacks from either driver, ran on this very thread.
    const Tolva::Platform::ThreadId self = Tolva::Platform::CurrentThreadId();
    for (Session* s : {pair.equipment.get(), pair.host.get()}) {
        for (const Event& e : s->log.Events())
            EXPECT_EQ(e.thread, self) << e.event;
    }
    // One send each: the host's primary and the equipment's reply.
    EXPECT_EQ(pair.host->log.Count(TOLVA_EVENT_SEND_MSG), 1u);
    EXPECT_EQ(pair.equipment->log.Count(TOLVA_EVENT_SEND_MSG), 1u);
}

TEST(SessionDelivery, AfterDisableWndMsgCallbacksRunOnDriverThreads) {
    Pair pair(false);
    ASSERT_TRUE(pair.Connect());
    unsigned long sb = 0;
    ASSERT_EQ(pair.host->Send(1, 1, 1, {}, &sb), 1);
    // No message loop runs here.
    ASSERT_TRUE(pair.host->log.WaitEvent(TOLVA_EVENT_RECV_MSG));
    const Tolva::Platform::ThreadId self = Tolva::Platform::CurrentThreadId();
    for (Session* s : {pair.equipment.get(), pair.host.get()}) {
        for (const Event& e : s->log.Events())
            EXPECT_NE(e.thread, self) << e.event;
    }
    // The lost link comes on a thread of the driver as well.
    ASSERT_EQ(Tolva_Stop(pair.equipment->handle), 1);
    auto lost = pair.host->log.WaitEvent(TOLVA_EVENT_DISCONNECTED);
    ASSERT_TRUE(lost.has_value());
    EXPECT_NE(lost->thread, self);
    // A lost link comes with no EventData.
    EXPECT_FALSE(lost->hasData);
}

TEST(SessionDelivery, CallbacksThatReplyNeverDeadlock) {
    struct Case {
        bool window;
        int32_t flowControl;
    } cases[] = {{true, 0}, {true, 1}, {false, 0}, {false, 1}};
    // Every combination of window mode and flow control is run.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.window << " flow " << c.flowControl);
        Pair pair(c.window, c.flowControl);
        ASSERT_TRUE(pair.Connect());
        // Primaries from two threads at once; the host's wait under flow control.
        constexpr int kEach = 40;
        auto sendMany = [&](long stream) {
            for (int i = 0; i < kEach; ++i) {
                unsigned long sb = 0;
                // The send result is not checked; what counts is the number of replies the host
                // receives.
                pair.host->Send(stream, 1, 1, {}, &sb);
            }
        };
        Tolva::Platform::Thread other;
        other.Start([&] { sendMany(2); });
        sendMany(1);
        // Until is where this thread runs its loop in window mode, so it comes before the join.
        ASSERT_TRUE(
            pair.Until([&] { return pair.host->log.Count(TOLVA_EVENT_RECV_MSG) == 2 * kEach; }));
        other.Join();
        // The equipment answered every one of the 80 primaries.
        EXPECT_EQ(pair.equipment->log.Count(TOLVA_EVENT_SEND_MSG), 2u * kEach);
    }
}

TEST(SessionDelivery, ACallbackThatThrowsStopsNothing) {
    Pair pair(true);
    // Replaces only the host's reaction; the equipment keeps replying from its own.
    pair.host->log.React([](const Event& e) -> long {
        if (e.event == TOLVA_EVENT_RECV_MSG)
            throw std::runtime_error("application fault");
        return 0;
    });
    ASSERT_TRUE(pair.Connect());
    for (int i = 0; i < 3; ++i) {
        unsigned long sb = 0;
        ASSERT_EQ(pair.host->Send(1, 1, 1, {}, &sb), 1);
    }
    ASSERT_TRUE(PumpUntil([&] { return pair.equipment->log.Count(TOLVA_EVENT_SEND_MSG) == 3; }));
    // The throwing callback did not get to record; the link goes on.
    ASSERT_TRUE(PumpUntil([&] { return pair.host->log.Count(TOLVA_EVENT_SEND_MSG) == 3; }));
    // EventLog::Add records after the reaction returns, so a throw leaves no received event in the
    // log.
    EXPECT_EQ(pair.host->log.Count(TOLVA_EVENT_RECV_MSG), 0u);
}

namespace {

// The identifier given at installation is this sink's address, and Proc turns it back into the
// sink. The fields are atomic because Proc runs on a driver thread.
struct ActiveXSink {
    std::atomic<int> calls{0};
    std::atomic<long> session{0};
    std::atomic<unsigned long> lastEvent{0};
    static long Proc(long identifier, long session, unsigned long event, EventData*, void* user) {
        auto* sink = reinterpret_cast<ActiveXSink*>(identifier);
        EXPECT_EQ(user, nullptr);
        sink->session = session;
        sink->lastEvent = event;
        ++sink->calls;
        // The value 1 is returned to the caller and not checked here.
        return 1;
    }
};

}  // namespace

TEST(SessionDelivery, TheActiveXCallbackTakesThePlaceOfTheSettingsCallback) {
    const uint16_t port = FreePort();
    Session session(port, {}, false);
    ActiveXSink sink;
    EXPECT_EQ(Tolva_InstallActiveXCallback(session.handle, reinterpret_cast<long>(&sink),
                                           &ActiveXSink::Proc),
              1);
    ASSERT_EQ(Tolva_Start(session.handle), 1);
    auto peer = RawPeer::Connect(port);
    ASSERT_NE(peer, nullptr);
    // The select request is what makes the passive session report a connection.
    ASSERT_TRUE(peer->Write(ControlFrame(Tolva::Hsms::kSelectReq, 1)));
    ASSERT_TRUE(WaitUntil([&] { return sink.calls == 1; }));
    EXPECT_EQ(sink.session, session.handle);
    EXPECT_EQ(sink.lastEvent, static_cast<unsigned long>(TOLVA_EVENT_CONNECTED));
    // The settings callback, EventLog::Proc, was never called once the ActiveX callback was
    // installed.
    EXPECT_EQ(session.log.Size(), 0u);
}

TEST(SessionDelivery, DestroyInsideAWindowCallbackIsFinishedByTheLoop) {
    Pair pair(true);
    ASSERT_TRUE(pair.Connect());
    const long eq = pair.equipment->handle;
    // A weak pointer shows when the session object goes away without keeping it alive.
    std::weak_ptr<Tolva::CTolva> object = Tolva::Sessions::Find(eq);
    // -1 marks that the callback has not run yet; Tolva_Destroy returns 0 or 1.
    std::atomic<long> destroyed{-1};
    pair.equipment->log.React([&](const Event& e) {
        if (e.event == TOLVA_EVENT_RECV_MSG)
            destroyed = Tolva_Destroy(eq);  // the receive thread waits for this callback
        return 0L;
    });
    unsigned long sb = 0;
    ASSERT_EQ(pair.host->Send(1, 1, 1, {}, &sb), 1);
    ASSERT_TRUE(PumpUntil([&] { return destroyed != -1; }));
    EXPECT_EQ(destroyed, 1);
    // Cleared so the Session destructor does not destroy the handle a second time.
    pair.equipment->handle = 0;
    // The driver goes on the next turn of the loop; the host loses its link.
    ASSERT_TRUE(PumpUntil([&] { return pair.host->log.Count(TOLVA_EVENT_DISCONNECTED) == 1; }));
    // The object expires only after the loop has finished the teardown.
    ASSERT_TRUE(PumpUntil([&] { return object.expired(); }));
    EXPECT_EQ(Tolva::CTolvaApp::Instance().PostedPackets(), 0u);
    // The equipment's reaction destroyed the session instead of replying, so it sent nothing.
    EXPECT_EQ(pair.equipment->log.Count(TOLVA_EVENT_SEND_MSG), 0u);
}
