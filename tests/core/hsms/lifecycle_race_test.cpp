// The lifecycle under the patterns applications use: stops and starts from
// several threads, a stop from inside a handler, a restart after a lost link,
// deletion while other threads still call, identifiers that name no object.
#include <gtest/gtest.h>
#include <tolva/platform/file.h>
#include <tolva/platform/sync.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/hsms/factory.h"
#include "core/log/naming.h"
#include "hsms_fixture.h"

using namespace tolva_test;
using namespace std::chrono_literals;

namespace {

bool IsCode(const Record& r, uint16_t code) {
    return !r.null && r.code == code;
}

uint32_t LostNotices(long id) {
    return Inspect(id).linkLostNotices;
}

bool WriterRunning(long id) {
    return Inspect(id).writerRunning;
}

// The driver is passive and started; a raw peer connects and selects.
std::unique_ptr<RawPeer> SelectedPeer(long id, uint16_t port, uint32_t systemBytes = 1) {
    auto peer = RawPeer::Connect(port);
    if (!peer || !peer->Write(ControlFrame(Tolva::Hsms::kSelectReq, systemBytes)))
        return nullptr;
    auto rsp = peer->ReadFrame();
    if (!rsp || rsp->first.header.sType != Tolva::Hsms::kSelectRsp)
        return nullptr;
    (void)id;
    return peer;
}

}  // namespace

TEST(HsmsLifecycleRace, StopAndStartFromTwoThreadsThenAFinalStopEndInTime) {
    for (bool log : {false, true}) {
        SCOPED_TRACE(log ? "log on" : "log off");
        const uint16_t port = FreePort();
        Driver driver(0, port, Timers{}, true, log);
        FinishesWithin(5000ms, [&] {
            // One thread starts as often as it can while the other stops: every
            // stop then meets a start at each of its steps.
            std::atomic<bool> stopping_done{false};
            std::thread starter([&] {
                while (!stopping_done.load())
                    HSMS_SS_StartObject(driver.id);
            });
            std::thread stopper([&] {
                for (int i = 0; i < 40; ++i) {
                    EXPECT_EQ(HSMS_SS_StopObject(driver.id), 1);
                    HSMS_SS_StartObject(driver.id);
                }
                stopping_done = true;
            });
            stopper.join();
            starter.join();
            EXPECT_EQ(HSMS_SS_StopObject(driver.id), 1);
        });
        EXPECT_FALSE(WriterRunning(driver.id));
        // The object is as good as new: it starts and a peer selects.
        ASSERT_EQ(HSMS_SS_StartObject(driver.id), 1);
        EXPECT_NE(SelectedPeer(driver.id, port), nullptr);
        EXPECT_EQ(HSMS_SS_StopObject(driver.id), 1);
        if (log) {
            HSMS_SETTINGS s = Settings(0, port);
            std::filesystem::remove(Tolva::Platform::ExecutableDirectory() + "/HSMS_Log/" +
                                    Tolva::HsmsLogFileName(s, Tolva::Platform::GetLocalTime()));
        }
    }
}

TEST(HsmsLifecycleRace, NothingIsSentOrReportedAfterStopReturns) {
    struct Case {
        const char* what;
        bool from_handler;  // else another thread stops while the handler is busy
    } cases[] = {{"stop from the receive thread's handler", true},
                 {"stop whose wait for the receive thread runs out", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t port = FreePort();
        Driver driver(0, port);
        HSMS_SS_EnableFlowControlFunc(driver.id, 1);
        ASSERT_EQ(HSMS_SS_StartObject(driver.id), 1);
        auto peer = SelectedPeer(driver.id, port);
        ASSERT_NE(peer, nullptr);
        std::atomic<bool> in_handler{false}, stopped{false};
        Tolva::Platform::Event release(Tolva::Platform::Event::Mode::Manual);
        driver.recorder.React([&](const Record& r) {
            if (!IsCode(r, HSMS_EVENT_RECV_MSG) || r.stream != 1)
                return;
            // Queued while selected; the receive thread would send them as
            // soon as the handler returns. A W primary opens a transaction.
            EXPECT_EQ(HSMS_SS_SendRawMessage(driver.id, 7, 1, 1, nullptr, 0, 0), 1);
            EXPECT_EQ(HSMS_SS_SendRawMessage(driver.id, 7, 3, 0, nullptr, 0, 0), 1);
            in_handler = true;
            if (c.from_handler) {
                EXPECT_EQ(HSMS_SS_StopObject(driver.id), 1);
                stopped = true;
            } else {
                release.Wait(10000);
            }
        });
        ASSERT_TRUE(peer->Write(DataFrame(1, 1, 0, 500)));
        ASSERT_TRUE(WaitUntil([&] { return in_handler.load(); }));
        if (!c.from_handler) {
            EXPECT_EQ(HSMS_SS_StopObject(driver.id), 1);
            stopped = true;
            release.Set();
        }
        ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
        driver.recorder.React(nullptr);
        // The next run's first W primary leaves at once: no transaction of
        // the old run is still open.
        ASSERT_TRUE(WaitUntil([&] { return HSMS_SS_StartObject(driver.id) == 1; }));
        auto next = SelectedPeer(driver.id, port);
        ASSERT_NE(next, nullptr);
        HSMS_SS_SendRawMessage2(driver.id, 2, 1, 1, nullptr, 0, 0);
        auto frame = next->ReadFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->first.header.Stream(), 2);
        EXPECT_EQ(driver.recorder.Count([](const Record& r) {
            return IsCode(r, HSMS_EVENT_SEND_MSG) && r.stream == 7;
        }),
                  0u);
    }
}

TEST(HsmsLifecycleRace, ALossNoticeNeverStopsALaterRun) {
    const uint16_t port = FreePort();
    Driver driver(0, port);
    Tolva::Platform::Event release(Tolva::Platform::Event::Mode::Manual);
    std::atomic<int> nulls{0};
    // The first lost-link record keeps the handler busy until released.
    driver.recorder.React([&](const Record& r) {
        if (r.null && nulls.fetch_add(1) == 0)
            release.Wait(10000);
    });
    ASSERT_EQ(HSMS_SS_StartObject(driver.id), 1);
    auto first = SelectedPeer(driver.id, port);
    ASSERT_NE(first, nullptr);
    first->Close();  // run 1 lost: stopped, and its record keeps the handler busy
    ASSERT_TRUE(WaitUntil([&] { return nulls.load() == 1; }));

    ASSERT_EQ(HSMS_SS_StartObject(driver.id), 1);
    auto second = SelectedPeer(driver.id, port);
    ASSERT_NE(second, nullptr);
    second->Close();  // run 2 lost while the handler is still busy
    ASSERT_TRUE(WaitUntil([&] { return LostNotices(driver.id) == 2; }));

    // The application restarts on its own: run 3.
    EXPECT_EQ(HSMS_SS_StopObject(driver.id), 1);
    ASSERT_EQ(HSMS_SS_StartObject(driver.id), 1);
    auto third = SelectedPeer(driver.id, port);
    ASSERT_NE(third, nullptr);
    release.Set();
    // Run 2's notice may still be delivered; it must not touch run 3.
    ASSERT_TRUE(WaitUntil([&] { return nulls.load() == 2; }));
    ASSERT_TRUE(third->Write(ControlFrame(Tolva::Hsms::kLinktestReq, 33)));
    auto answer = third->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first.header.sType, Tolva::Hsms::kLinktestRsp);
    EXPECT_EQ(HSMS_SS_SendRawMessage(driver.id, 1, 1, 0, nullptr, 0, 0), 1);
}

// Two threads ask for a link test at the same moment while the receive
// thread reads the answers: one Linktest.req at a time, and the record of
// each answer after the record of its request.
TEST(HsmsLifecycleRace, LinkTestsAskedFromTwoThreadsAtOnceGoOneAtATime) {
    const uint16_t port = FreePort();
    Driver driver(0, port);
    std::mutex mutex;
    std::string order;  // "q" request sent, "a" answer received
    driver.recorder.React([&](const Record& r) {
        if (IsCode(r, HSMS_EVENT_SEND_LINKTEST_REQ) || IsCode(r, HSMS_EVENT_RECV_LINKTEST_RSP)) {
            std::lock_guard lock(mutex);
            order += r.code == HSMS_EVENT_SEND_LINKTEST_REQ ? 'q' : 'a';
        }
    });
    ASSERT_EQ(HSMS_SS_StartObject(driver.id), 1);
    auto peer = SelectedPeer(driver.id, port);
    ASSERT_NE(peer, nullptr);
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> go{false};
        std::atomic<int> sent{0};
        auto ask = [&] {
            while (!go.load()) {
            }
            sent += static_cast<int>(HSMS_SS_SendLinkTestRequest(driver.id));
        };
        std::thread first(ask), second(ask);
        go = true;
        first.join();
        second.join();
        EXPECT_EQ(sent.load(), 1);
        auto req = peer->ReadFrame();
        ASSERT_TRUE(req);
        ASSERT_EQ(req->first.header.sType, Tolva::Hsms::kLinktestReq);
        ASSERT_TRUE(
            peer->Write(ControlFrame(Tolva::Hsms::kLinktestRsp, req->first.header.systemBytes)));
        ASSERT_TRUE(WaitUntil([&] {
            return driver.recorder.CountCode(HSMS_EVENT_RECV_LINKTEST_RSP) ==
                   static_cast<size_t>(round + 1);
        }));
    }
    std::string expected;
    for (int round = 0; round < kRounds; ++round)
        expected += "qa";
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, expected);
}

TEST(HsmsLifecycleRace, DeleteWhileAnotherThreadCallsTouchesNoFreedObject) {
    for (int round = 0; round < 200; ++round) {
        const long id = HSMS_SS_CreateObject();
        ASSERT_GT(id, 0);
        HSMS_SETTINGS s = Settings(0, 0);
        HSMS_SS_InitialObject(id, &s);
        std::atomic<bool> calling{false}, done{false};
        std::thread caller([&] {
            while (!done.load()) {
                HSMS_SS_SendRawMessage(id, 1, 1, 0, nullptr, 0, 0);
                HSMS_SS_SetLinkTestPeriod(id, 0);
                uint32_t sb = 0;
                HSMS_SS_GetSystemBytes(id, &sb);
                HSMS_SS_SetDeviceID(id, 1);
                calling = true;
            }
        });
        ASSERT_TRUE(WaitUntil([&] { return calling.load(); }));
        EXPECT_EQ(HSMS_SS_DeleteObject(id), 1);
        done = true;
        caller.join();
    }
}

TEST(HsmsRegistry, IdentifiersBeyondThirtyTwoBitsAndNeverIssuedOnesChangeNothing) {
    Driver driver(0, FreePort());
    HSMS_SS_SetSystemBytes(driver.id, 4242);
    const long never_issued = driver.id + 100000;
    for (long other :
         {driver.id + (1L << 32), driver.id - (1L << 32), LONG_MAX, LONG_MIN, -1L, never_issued}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(HSMS_SS_StartObject(other), 0);
        EXPECT_EQ(HSMS_SS_StopObject(other), 0);
        EXPECT_EQ(HSMS_SS_SetLinkTestPeriod(other, 5), 0);
        EXPECT_EQ(HSMS_SS_InstallHandler2(other, nullptr), 0);
        EXPECT_EQ(HSMS_SS_InstallHandler(other, nullptr), 0);
        HSMS_SS_SetSystemBytes(other, 1);
        HSMS_SS_EnableLogFunc(other, 1);
        EXPECT_EQ(HSMS_SS_SetMaxMessageLength(other, 100), 0);
        EXPECT_EQ(HSMS_SS_SendLinkTestRequest(other), 0);
        EXPECT_EQ(HSMS_SS_DeleteObject(other), 0);
    }
    uint32_t sb = 0;
    HSMS_SS_GetSystemBytes(driver.id, &sb);
    EXPECT_EQ(sb, 4242u);
    EXPECT_FALSE(WriterRunning(driver.id));
    // The object itself is untouched and still registered.
    EXPECT_EQ(HSMS_SS_StartObject(driver.id), 1);
    EXPECT_FALSE(WriterRunning(driver.id));  // logging stayed off
    EXPECT_EQ(HSMS_SS_StopObject(driver.id), 1);
}
