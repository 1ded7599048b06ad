// Sessions in SECS-I mode over a pseudo-terminal: results of the lifecycle
// functions, the flow control of the session against a raw peer on the line,
// and which driver records become events.
#include <gtest/gtest.h>
#include <tolva/platform/serial.h>

#include <atomic>
#include <latch>
#include <optional>
#include <thread>

#include "core/secs1/secs1_fixture.h"
#include "core/secs1/testing.h"
#include "core/session/sessions.h"
#include "core/session/tolva_session.h"
#include "session_fixture.h"
#include "support/manual_clock.h"

using namespace tolva_test;
using Tolva::Secs1::kAck;
using Tolva::Secs1::kNak;
using LinePeer = tolva_test::secs1::RawPeer;

namespace {

struct SecsOptions {
    int role = SECS_HOST_MODE;
    int32_t flowControl = 1;
    int32_t t3 = 1;
    int32_t rty = 3;
};

TolvaSettings SecsSettings(long com, const SecsOptions& o) {
    TolvaSettings s{};
    s.lCOMPort = static_cast<int32_t>(com);
    s.lDeviceID_SECS = 1;
    s.T1 = 1.0f;
    s.T2 = 2.0f;
    s.T3_SECS = o.t3;
    s.T4 = 2;
    s.RTY = o.rty;
    s.lBaudRate = 115200;
    s.SECS_Connect_Mode = o.role;
    s.lCOMM_Mode = SECS_MODE;
    s.lFlowControlEnable = o.flowControl;
    s.pfnEventProc = &EventLog::Proc;
    return s;
}

// A SECS-I session on one end of a pty, the raw peer on the other; events on
// the driver's threads.
struct SecsLink {
    explicit SecsLink(const SecsOptions& o = {}, bool windowMessages = false)
        : com(tolva_test::secs1::NextComPort()) {
        TolvaPlatform_MapComPort(com, peer.pty.slave_path().c_str());
        TolvaSettings s = SecsSettings(com, o);
        long error = -1;
        EXPECT_EQ(Tolva_Initialize(&s, 0, &handle, &error), 1);
        EXPECT_EQ(error, 0);
        log.Attach(handle);
        if (!windowMessages)
            Tolva_DisableWndMsg(handle);
    }
    ~SecsLink() {
        Tolva_Destroy(handle);
        TolvaPlatform_MapComPort(com, nullptr);
    }
    Tolva::CTolva& Object() { return *Tolva::Sessions::Find(handle); }
    long Send(long stream, long function, long wbit, unsigned long* sb,
              std::vector<uint8_t> body = {}) {
        return Tolva_SendSECSIIMessage(handle, stream, function, wbit, sb,
                                       body.empty() ? nullptr : body.data(), body.size());
    }
    // The peer takes the next message of one block and acknowledges it.
    Tolva::Secs1::Block Take() {
        const auto bytes = peer.TakeBlock();
        peer.Put(kAck);
        return Tolva::Secs1::Block(bytes);
    }

    long com;
    LinePeer peer;
    long handle = 0;
    EventLog log;
};

}  // namespace

TEST(SessionSecs1, StartStopAndDestroyResults) {
    SecsLink link;
    EXPECT_EQ(Tolva_Stop(link.handle), 0);  // never started
    EXPECT_EQ(Tolva_Start(link.handle), 1);
    EXPECT_EQ(Tolva_Start(link.handle), 0);  // the driver is already started
    EXPECT_EQ(Tolva_Stop(link.handle), 1);
    EXPECT_EQ(Tolva_Stop(link.handle), 1);  // stops again
    EXPECT_EQ(Tolva_Start(link.handle), 1);

    // A port that cannot be opened: Start fails, nothing runs.
    const long com = tolva_test::secs1::NextComPort();
    TolvaPlatform_MapComPort(com, "/dev/tolva-no-such-port");
    TolvaSettings s = SecsSettings(com, {});
    long handle = 0, error = -1;
    EXPECT_EQ(Tolva_Initialize(&s, 0, &handle, &error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Tolva_Start(handle), 0);
    EXPECT_EQ(Tolva_Destroy(handle), 1);
    EXPECT_EQ(Tolva_Destroy(handle), 0);
    TolvaPlatform_MapComPort(com, nullptr);

    // Settings the driver refuses: code 3, a session all the same.
    s.RTY = 32;
    EXPECT_EQ(Tolva_Initialize(&s, 0, &handle, &error), 0);
    EXPECT_EQ(error, 3);
    ASSERT_NE(handle, 0);
    EXPECT_EQ(Tolva::Sessions::Find(handle)->GetConnectionID(), 0);
    EXPECT_EQ(Tolva_Destroy(handle), 1);
}

TEST(SessionSecs1, HeldPrimaryGoesOutWithItsReservedSystemBytesWhenTheReplyArrives) {
    SecsLink link;
    ASSERT_EQ(Tolva_Start(link.handle), 1);
    unsigned long first = 0, held = 0, plain = 0;
    ASSERT_EQ(link.Send(1, 1, 1, &first), 1);
    EXPECT_EQ(link.Take().SystemBytes(), first);
    ASSERT_EQ(link.Send(1, 3, 1, &held, {0x21, 0x01, 0x07}), 1);
    EXPECT_EQ(held, first + 1);
    EXPECT_EQ(link.Object().IsPrimaryMessageQueueEmpty(), 0);
    // Without W it goes at once, with the next value.
    ASSERT_EQ(link.Send(6, 11, 0, &plain), 1);
    EXPECT_EQ(plain, held + 1);
    const auto s6f11 = link.Take();
    EXPECT_EQ(s6f11.SystemBytes(), plain);
    EXPECT_EQ(s6f11.Function(), 11);

    // The reply closes the transaction and releases the held one, as reserved.
    EXPECT_EQ(link.peer.SendBlock(tolva_test::secs1::Blocks(1, 2, false, first, {}, true)[0]),
              kAck);
    const auto released = link.Take();
    EXPECT_EQ(released.Function(), 3);
    EXPECT_TRUE(released.WBit());
    EXPECT_EQ(released.SystemBytes(), held);
    EXPECT_EQ(std::vector<uint8_t>(released.Data().begin(), released.Data().end()),
              (std::vector<uint8_t>{0x21, 0x01, 0x07}));
    ASSERT_TRUE(link.log.WaitFor([&](const Event& e) {
        return e.event == TOLVA_EVENT_RECV_MSG && e.systemBytes == first && e.function == 2;
    }));
    EXPECT_EQ(link.Object().IsPrimaryMessageQueueEmpty(), 1);
}

TEST(SessionSecs1, T3ClosesTheTransactionAndReleasesTheNextPrimary) {
    ManualClockScope clock;
    SecsLink link;
    ASSERT_EQ(Tolva_Start(link.handle), 1);
    unsigned long first = 0, second = 0;
    ASSERT_EQ(link.Send(1, 1, 1, &first), 1);
    EXPECT_EQ(link.Take().SystemBytes(), first);
    ASSERT_EQ(link.Send(1, 3, 1, &second), 1);
    ASSERT_TRUE(link.log.WaitEvent(TOLVA_EVENT_SEND_MSG));
    ASSERT_TRUE(WaitUntil([&] {
        return Tolva::Secs1::Testing::Inspect(link.Object().GetConnectionID())->pendingReplies == 1;
    }));
    clock.Advance(1001);
    const auto timeout = link.log.WaitEvent(TOLVA_EVENT_REPLY_TIMEOUT);
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->systemBytes, first);
    EXPECT_EQ(link.Take().SystemBytes(), second);
}

// Line records (blocks, characters) raise no event; the retry limit is a lost link.
TEST(SessionSecs1, OnlyMessagesTimeoutsAndTheRetryLimitBecomeEvents) {
    SecsOptions o;
    o.rty = 0;
    o.flowControl = 0;
    SecsLink link(o);
    ASSERT_EQ(Tolva_Start(link.handle), 1);
    unsigned long sb = 0;
    ASSERT_EQ(link.Send(1, 1, 1, &sb), 1);
    ASSERT_EQ(link.peer.TakeBlock().size(), 13u);
    link.peer.Put(kNak);
    ASSERT_TRUE(link.log.WaitEvent(TOLVA_EVENT_DISCONNECTED));
    EXPECT_EQ(link.peer.SendBlock(tolva_test::secs1::Blocks(6, 11, false, 9, {}, true)[0]), kAck);
    ASSERT_TRUE(link.log.WaitEvent(TOLVA_EVENT_RECV_MSG));
    for (const Event& e : link.log.Events())
        EXPECT_TRUE(e.event == TOLVA_EVENT_RECV_MSG || e.event == TOLVA_EVENT_DISCONNECTED)
            << e.event;
    EXPECT_EQ(link.log.Count(TOLVA_EVENT_DISCONNECTED), 1u);
}

// Window mode: events arrive on this (the loading) thread through its message
// loop, and a reply sent from the callback goes out.
TEST(SessionSecs1, EventsOnTheLoadingThreadAndAReplyFromTheCallback) {
    SecsOptions o;
    o.flowControl = 0;
    SecsLink link(o, true);
    ASSERT_EQ(Tolva_Start(link.handle), 1);
    const long handle = link.handle;
    link.log.React([handle](const Event& e) {
        if (e.event == TOLVA_EVENT_RECV_MSG && e.wbit != 0) {
            unsigned long sb = e.systemBytes;
            unsigned char body[] = {0x21, 0x01, 0x00};
            Tolva_SendSECSIIMessage(handle, e.stream, e.function + 1, 0, &sb, body, 3);
        }
        return 0;
    });
    EXPECT_EQ(link.peer.SendBlock(tolva_test::secs1::Blocks(1, 13, true, 0x600, {}, true)[0]),
              kAck);
    ASSERT_TRUE(PumpUntil([&] { return link.log.Count(TOLVA_EVENT_RECV_MSG) > 0; }));
    const auto event =
        link.log.Find([](const Event& e) { return e.event == TOLVA_EVENT_RECV_MSG; });
    EXPECT_EQ(event->thread, Tolva::Platform::CurrentThreadId());
    EXPECT_EQ(event->systemBytes, 0x600u);
    // The peer reads the reply while this thread keeps its loop going.
    std::optional<Tolva::Secs1::Block> reply;
    std::thread reader([&] { reply = link.Take(); });
    PumpUntil([&] { return link.log.Count(TOLVA_EVENT_SEND_MSG) > 0; });
    reader.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Function(), 14);
    EXPECT_EQ(reply->SystemBytes(), 0x600u);
}

// Every pair of Start, Stop, Destroy and a send, from two threads at once, on
// a SECS-I session stopped or started.
TEST(SessionSecs1, StartStopDestroyAndSendFromTwoThreadsAtOnce) {
    enum class Op { Start, Stop, Destroy, Send };
    const auto run = [](Op op, long handle) {
        unsigned long sb = 0;
        switch (op) {
            case Op::Start:
                return Tolva_Start(handle);
            case Op::Stop:
                return Tolva_Stop(handle);
            case Op::Destroy:
                return Tolva_Destroy(handle);
            case Op::Send:
                return Tolva_SendSECSIIMessage(handle, 1, 1, 1, &sb, nullptr, 0);
        }
        return -1L;
    };
    const Op ops[] = {Op::Start, Op::Stop, Op::Destroy, Op::Send};
    for (const Op a : ops) {
        for (const Op b : ops) {
            for (const bool started : {false, true}) {
                SCOPED_TRACE(testing::Message() << static_cast<int>(a) << " + "
                                                << static_cast<int>(b) << " started " << started);
                SecsLink link;
                if (started) {
                    ASSERT_EQ(Tolva_Start(link.handle), 1);
                }
                std::latch go(2);
                std::atomic<long> ra{-1}, rb{-1};
                std::thread ta([&] {
                    go.arrive_and_wait();
                    ra = run(a, link.handle);
                });
                std::thread tb([&] {
                    go.arrive_and_wait();
                    rb = run(b, link.handle);
                });
                ta.join();
                tb.join();
                if (a == Op::Destroy && b == Op::Destroy) {
                    EXPECT_EQ(ra + rb, 1);
                }
                if (a == Op::Start && b == Op::Start) {
                    EXPECT_EQ(ra + rb, started ? 0 : 1);
                }
                if (a == Op::Destroy || b == Op::Destroy) {
                    EXPECT_EQ(Tolva_Start(link.handle), 0);
                    link.handle = 0;
                } else {
                    // Whatever the pair did, the session still starts and stops.
                    Tolva_Stop(link.handle);
                    EXPECT_EQ(Tolva_Start(link.handle), 1);
                    EXPECT_EQ(Tolva_Stop(link.handle), 1);
                }
            }
        }
    }
}
