// When a session is freed, reconnecting after a lost link, and the lifecycle
// driven from two threads at once.
#include <gtest/gtest.h>
#include <tolva/platform/time.h>

#include <atomic>
#include <latch>

#include "core/session/sessions.h"
#include "core/session/tolva_app.h"
#include "core/session/tolva_session.h"
#include "session_fixture.h"

using namespace tolva_test;

namespace {

// Reports how many packets are posted to the app's queue and not yet pumped; the tests read 1
// while a lost link waits for delivery and 0 once this thread's loop has handled it.
size_t PostedEvents() {
    return Tolva::CTolvaApp::Instance().PostedPackets();
}

// Serves what driver threads send to this thread, but leaves posted messages queued.
template <typename Condition>
bool ServeSentUntil(Condition condition) {
    // The dispatch runs before every check, so the condition already sees whatever the served
    // messages changed on this thread.
    return WaitUntil([&] {
        Tolva::Platform::DispatchSentMessages();
        return condition();
    });
}

}  // namespace

// Destroy while the lost link is still queued: the queued packet keeps the object alive, pumping
// it frees the object, and the DISCONNECTED callback never runs for the destroyed session.
TEST(SessionLifetime, ALostLinkQueuedForADestroyedSessionFreesItWithoutACallback) {
    const uint16_t port = FreePort();
    auto session = std::make_unique<Session>(port);
    auto peer = SelectPassive(*session, port, true);
    ASSERT_NE(peer, nullptr);
    peer->Close();
    // Exactly one posted packet, the lost link; serving only sent messages leaves it queued for
    // the steps below.
    ASSERT_TRUE(ServeSentUntil([] { return PostedEvents() == 1; }));

    std::weak_ptr<Tolva::CTolva> object = Tolva::Sessions::Find(session->handle);
    EXPECT_EQ(Tolva_Destroy(session->handle), 1);
    session->handle = 0;
    EXPECT_FALSE(object.expired());  // the queued event holds it

    // Pumping delivers the queued packet; with the session already destroyed, delivering it only
    // lets go of the last reference, so the weak pointer expires.
    ASSERT_TRUE(PumpUntil([] { return PostedEvents() == 0; }));
    EXPECT_TRUE(object.expired());
    EXPECT_EQ(session->log.Count(TOLVA_EVENT_DISCONNECTED), 0u);
}

TEST(SessionLifetime, ALostLinkReachesTheLoadingThreadLaterThroughItsLoop) {
    const uint16_t port = FreePort();
    Session session(port);
    auto peer = SelectPassive(session, port, true);
    ASSERT_NE(peer, nullptr);
    peer->Close();
    // The disconnect is posted but not yet logged, so the callback has not run; it runs only once
    // this thread pumps, and on this thread.
    ASSERT_TRUE(ServeSentUntil([] { return PostedEvents() == 1; }));
    EXPECT_EQ(session.log.Count(TOLVA_EVENT_DISCONNECTED), 0u);
    ASSERT_TRUE(PumpUntil([&] { return session.log.Count(TOLVA_EVENT_DISCONNECTED) == 1; }));
    EXPECT_EQ(session.log.Events().back().thread, Tolva::Platform::CurrentThreadId());
    EXPECT_EQ(PostedEvents(), 0u);
}

// For 100 cycles a raw peer connects, selects and drops the link, while the callback restarts the
// session from inside DISCONNECTED each time; refused must stay 0, so every restart has to
// succeed.
TEST(SessionLifetime, StartingAgainInsideTheDisconnectedCallbackWorksEveryTime) {
    constexpr int kCycles = 100;
    const uint16_t port = FreePort();
    Session session(port);
    std::atomic<int> restarted{0}, refused{0};
    const long handle = session.handle;
    session.log.React([&](const Event& e) {
        if (e.event == TOLVA_EVENT_DISCONNECTED)
            (Tolva_Start(handle) == 1 ? restarted : refused)++;
        return 0L;
    });
    ASSERT_EQ(Tolva_Start(handle), 1);
    for (int i = 1; i <= kCycles; ++i) {
        SCOPED_TRACE(i);
        auto peer = RawPeer::Connect(port);
        ASSERT_NE(peer, nullptr);
        // The Select.req carries i as its system bytes; reading one frame waits for the session's
        // answer before CONNECTED is checked.
        ASSERT_TRUE(peer->Write(ControlFrame(Tolva::Hsms::kSelectReq, i)));
        ASSERT_TRUE(peer->ReadFrame());
        ASSERT_TRUE(
            PumpUntil([&] { return session.log.Count(TOLVA_EVENT_CONNECTED) == size_t(i); }));
        peer->Close();
        // Cycle i ends once i callbacks have run, so the next connect finds the session listening
        // again.
        ASSERT_TRUE(PumpUntil([&] { return restarted + refused == i; }));
        ASSERT_EQ(refused, 0);
    }
}

// In active mode the session connects out to the listening peer; Start returns 1 on every cycle,
// so each dropped link leaves the session stopped rather than started.
TEST(SessionLifetime, AnActiveSessionReconnectsAfterEveryDroppedLink) {
    constexpr int kCycles = 100;
    uint16_t port = 0;
    auto peer = RawPeer::Listen(&port);
    SessionOptions o;
    o.connectMode = HSMS_ACTIVE_MODE;
    Session session(port, o, false);
    for (int i = 1; i <= kCycles; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Tolva_Start(session.handle), 1);
        ASSERT_TRUE(peer->Accept());
        auto req = peer->ReadFrame();
        ASSERT_TRUE(req.has_value());
        ASSERT_EQ(req->first.header.sType, Tolva::Hsms::kSelectReq);
        // The Select.rsp echoes the system bytes of the request it answers.
        ASSERT_TRUE(
            peer->Write(ControlFrame(Tolva::Hsms::kSelectRsp, req->first.header.systemBytes)));
        ASSERT_TRUE(
            WaitUntil([&] { return session.log.Count(TOLVA_EVENT_CONNECTED) == size_t(i); }));
        peer->Close();
        ASSERT_TRUE(
            WaitUntil([&] { return session.log.Count(TOLVA_EVENT_DISCONNECTED) == size_t(i); }));
    }
}

namespace {

enum class Op { Start, Stop, Destroy, Send };

// Every result the tests check is 0 or 1, so -1, the threads' start value, marks a call that has
// not returned.
long RunOp(Op op, long handle) {
    switch (op) {
        case Op::Start:
            return Tolva_Start(handle);
        case Op::Stop:
            return Tolva_Stop(handle);
        case Op::Destroy:
            return Tolva_Destroy(handle);
        case Op::Send: {
            unsigned long sb = 0;
            // A primary S1F1 with W and no body.
            return Tolva_SendSECSIIMessage(handle, 1, 1, 1, &sb, nullptr, 0);
        }
    }
    return -1;
}

// The table is indexed by the enum's order, so it must list the names in the order Op declares
// them.
const char* Name(Op op) {
    static const char* names[] = {"Start", "Stop", "Destroy", "Send"};
    return names[static_cast<int>(op)];
}

}  // namespace

// Every ordered pair of the four calls, on a stopped and a started session, with and without
// window messages: 2 × 4 × 4 × 2 = 64 runs.
TEST(SessionLifetime, StartStopAndDestroyFromTwoThreadsAtOnce) {
    const Op ops[] = {Op::Start, Op::Stop, Op::Destroy, Op::Send};
    for (const bool window : {true, false}) {
        for (const Op a : ops) {
            for (const Op b : ops) {
                for (const bool started : {false, true}) {
                    SCOPED_TRACE(testing::Message() << Name(a) << " + " << Name(b) << " started "
                                                    << started << " window " << window);
                    SessionOptions o;
                    o.flowControl = 1;
                    auto session = std::make_unique<Session>(FreePort(), o, window);
                    const long handle = session->handle;
                    if (started) {
                        ASSERT_EQ(Tolva_Start(handle), 1);
                    }
                    // The latch of 2 releases both threads together, so the two calls overlap as
                    // closely as possible.
                    std::latch go(2);
                    std::atomic<long> ra{-1}, rb{-1};
                    Tolva::Platform::Thread ta, tb;
                    ta.Start([&] {
                        go.arrive_and_wait();
                        ra = RunOp(a, handle);
                    });
                    tb.Start([&] {
                        go.arrive_and_wait();
                        rb = RunOp(b, handle);
                    });
                    // The loading thread keeps its loop running meanwhile.
                    ASSERT_TRUE(PumpUntil([&] { return ra != -1 && rb != -1; }));
                    ta.Join();
                    tb.Join();
                    // Of two destroys exactly one succeeds, so the results sum to 1.
                    if (a == Op::Destroy && b == Op::Destroy) {
                        EXPECT_EQ(ra + rb, 1);
                    }
                    // On a stopped session exactly one of two starts wins (sum 1); on a started
                    // one both return 0.
                    if (a == Op::Start && b == Op::Start) {
                        EXPECT_EQ(ra + rb, started ? 0 : 1);
                    }
                    // After any destroy the handle is gone, so Start must return 0.
                    if (a == Op::Destroy || b == Op::Destroy) {
                        EXPECT_EQ(Tolva_Start(handle), 0);
                        session->handle = 0;
                    }
                }
            }
        }
    }
}

// Twenty rounds race a destroy on another thread against the restart the DISCONNECTED callback
// makes; the sleep of round % 4 ms, 0 to 3, shifts how the two overlap.
TEST(SessionLifetime, ReconnectingInsideTheCallbackWhileAnotherThreadDestroys) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const uint16_t port = FreePort();
        auto session = std::make_unique<Session>(port);
        const long handle = session->handle;
        std::weak_ptr<Tolva::CTolva> object = Tolva::Sessions::Find(handle);
        session->log.React([handle](const Event& e) {
            if (e.event == TOLVA_EVENT_DISCONNECTED)
                Tolva_Start(handle);
            return 0L;
        });
        auto peer = SelectPassive(*session, port, true);
        ASSERT_NE(peer, nullptr);
        std::atomic<long> destroyed{-1};
        Tolva::Platform::Thread destroyer;
        peer->Close();
        // The lost link is on its way to this thread while the other destroys.
        destroyer.Start([&] {
            Tolva::Platform::Sleep(static_cast<uint32_t>(round % 4));
            destroyed = Tolva_Destroy(handle);
        });
        // Waits for both the destroy's result and the queued lost link to be pumped, so no event
        // is left behind.
        ASSERT_TRUE(PumpUntil([&] { return destroyed != -1 && PostedEvents() == 0; }));
        destroyer.Join();
        // Destroy must succeed even when the callback has just restarted the session.
        EXPECT_EQ(destroyed, 1);
        session->handle = 0;
        // Pumping continues until the last reference is dropped and the object is freed.
        EXPECT_TRUE(PumpUntil([&] { return object.expired(); }));
    }
}
