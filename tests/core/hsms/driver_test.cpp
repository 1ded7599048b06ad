// Two driver objects on loopback, and drivers against a raw-socket peer.
#include <gtest/gtest.h>
#include <tolva/platform/message.h>
#include <tolva/platform/time.h>

#include <atomic>

#include "core/hsms/factory.h"
#include "hsms_fixture.h"

using namespace tolva_test;
using Tolva::Hsms::SType;

namespace {

bool IsCode(const Record& r, uint16_t code) {
    return !r.null && r.code == code;
}

// A passive and an active driver, started and selected.
struct Pair {
    explicit Pair(Timers t = {}) : port(FreePort()), passive(0, port, t), active(1, port, t) {}
    bool Select() {
        if (HSMS_SS_StartObject(passive.id) != 1 || HSMS_SS_StartObject(active.id) != 1) {
            return false;
        }
        return passive.recorder.WaitCode(HSMS_EVENT_CLIENT_CONNECTED).has_value() &&
               active.recorder.WaitCode(HSMS_EVENT_CONNECTION_SUCCESSFUL).has_value();
    }
    uint16_t port;
    Driver passive, active;
};

// A driver selected with a raw peer on the other end.
struct AgainstPeer {
    // The driver is passive and the peer connects and selects.
    static void Passive(Driver& driver, std::unique_ptr<RawPeer>& peer, uint16_t port) {
        ASSERT_EQ(HSMS_SS_StartObject(driver.id), 1);
        peer = RawPeer::Connect(port);
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(peer->Write(ControlFrame(Tolva::Hsms::kSelectReq, 77)));
        auto rsp = peer->ReadFrame();
        ASSERT_TRUE(rsp.has_value());
        EXPECT_EQ(rsp->first.header.sType, Tolva::Hsms::kSelectRsp);
        EXPECT_EQ(rsp->first.header.systemBytes, 77u);
        ASSERT_TRUE(driver.recorder.WaitCode(HSMS_EVENT_CLIENT_CONNECTED));
    }
    // The driver is active and the peer listens; select status as given.
    static void Active(long id, RawPeer& peer, uint8_t status = 0) {
        ASSERT_EQ(HSMS_SS_StartObject(id), 1);
        ASSERT_TRUE(peer.Accept());
        auto req = peer.ReadFrame();
        ASSERT_TRUE(req.has_value());
        ASSERT_EQ(req->first.header.sType, Tolva::Hsms::kSelectReq);
        ASSERT_TRUE(peer.Write(
            ControlFrame(Tolva::Hsms::kSelectRsp, req->first.header.systemBytes, status)));
    }
};

}  // namespace

TEST(HsmsDriver, SelectAndDataBothWaysWithReplyMatching) {
    Pair pair;
    ASSERT_TRUE(pair.Select());
    // The passive side answers every primary with W with the same body.
    pair.passive.recorder.React([&](const Record& r) {
        if (r.code == HSMS_EVENT_RECV_MSG && r.wbit == 1) {
            std::vector<uint8_t> body = r.body;
            HSMS_SS_SendRawMessage2(pair.passive.id, r.stream, r.function + 1, 0, body.data(),
                                    body.size(), r.systemBytes);
        }
    });
    HSMS_SS_SetDeviceID(pair.active.id, 0x8005);  // bit 15 never reaches the wire
    std::vector<uint8_t> body = {0x41, 0x02, 'O', 'K'};
    const uint32_t sb =
        HSMS_SS_SendRawMessage2(pair.active.id, 1, 1, 1, body.data(), body.size(), 0);
    uint32_t next = 0;
    HSMS_SS_GetSystemBytes(pair.active.id, &next);
    EXPECT_EQ(next, sb + 1);

    auto sent = pair.active.recorder.WaitCode(HSMS_EVENT_SEND_MSG);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->systemBytes, sb);
    EXPECT_EQ(sent->text.substr(13), " Send S1F1(" + std::to_string(sb) + ").");
    auto primary = pair.passive.recorder.WaitCode(HSMS_EVENT_RECV_MSG);
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->stream, 1);
    EXPECT_EQ(primary->function, 1);
    EXPECT_EQ(primary->wbit, 1);
    EXPECT_EQ(primary->deviceId, 5);
    EXPECT_EQ(primary->header,
              (std::vector<uint8_t>{0x00, 0x05, 0x81, 0x01, 0, 0, static_cast<uint8_t>(sb >> 24),
                                    static_cast<uint8_t>(sb >> 16), static_cast<uint8_t>(sb >> 8),
                                    static_cast<uint8_t>(sb)}));
    EXPECT_EQ(primary->body, body);
    auto reply = pair.active.recorder.WaitFor(
        [](const Record& r) { return IsCode(r, HSMS_EVENT_RECV_MSG) && r.function == 2; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->systemBytes, sb);
    EXPECT_EQ(reply->wbit, 0);
    EXPECT_EQ(reply->body, body);

    // A header-only message arrives with no body at all.
    HSMS_SS_SendRawMessage(pair.passive.id, 6, 11, 0, nullptr, 0, 0);
    auto empty = pair.active.recorder.WaitFor(
        [](const Record& r) { return IsCode(r, HSMS_EVENT_RECV_MSG) && r.stream == 6; });
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->body.empty());
    // The reply ended the primary's T3 supervision before it was delivered.
    EXPECT_EQ(Inspect(pair.active.id).pendingReplies, 0u);
}

TEST(HsmsDriver, AnyActiveModeSelectsAndSends) {
    const uint16_t port = FreePort();
    Driver passive(0, port), active(2, port);  // 2: active, though not the documented 1
    ASSERT_EQ(HSMS_SS_StartObject(passive.id), 1);
    ASSERT_EQ(HSMS_SS_StartObject(active.id), 1);
    ASSERT_TRUE(active.recorder.WaitCode(HSMS_EVENT_CONNECTION_SUCCESSFUL));
    EXPECT_EQ(HSMS_SS_SendRawMessage(active.id, 1, 1, 0, nullptr, 0, 0), 1);
    EXPECT_TRUE(passive.recorder.WaitCode(HSMS_EVENT_RECV_MSG));
}

TEST(HsmsDriver, ReplyTimeoutThenLateReplyIsDeliveredAsAnOrdinaryReply) {
    Timers t;
    t.t3 = 1;
    Pair pair(t);
    ASSERT_TRUE(pair.Select());
    uint8_t body[3] = {0xA5, 0x01, 0x07};
    const uint32_t sb = HSMS_SS_SendRawMessage2(pair.active.id, 1, 3, 1, body, 3, 0);
    auto timeout = pair.active.recorder.WaitCode(HSMS_EVENT_T3_TIMEOUT);
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->systemBytes, sb);
    EXPECT_EQ(timeout->stream, 1);
    EXPECT_EQ(timeout->function, 3);
    EXPECT_EQ(timeout->wbit, 1);
    EXPECT_EQ(timeout->body, std::vector<uint8_t>(body, body + 3));
    EXPECT_EQ(timeout->text.substr(13), " T3 Timeout. (" + std::to_string(sb) + ")");
    EXPECT_EQ(HSMS_SS_SendRawMessage2(pair.passive.id, 1, 4, 0, nullptr, 0, sb), sb);
    auto late = pair.active.recorder.WaitFor(
        [](const Record& r) { return IsCode(r, HSMS_EVENT_RECV_MSG) && r.function == 4; });
    ASSERT_TRUE(late);
    EXPECT_EQ(late->systemBytes, sb);
    EXPECT_EQ(pair.active.recorder.CountCode(HSMS_EVENT_T3_TIMEOUT), 1u);
}

TEST(HsmsDriver, PeriodicAndRequestedLinkTests) {
    ManualClockScope clock;
    Pair pair;
    ASSERT_TRUE(pair.Select());
    HSMS_SS_SetLinkTestPeriod(pair.active.id, 1);
    ASSERT_TRUE(AdvanceUntil(clock, 1000, [&] {
        return pair.active.recorder.CountCode(HSMS_EVENT_SEND_LINKTEST_REQ) > 0;
    }));
    ASSERT_TRUE(pair.passive.recorder.WaitCode(HSMS_EVENT_RECV_LINKTEST_REQ));
    ASSERT_TRUE(pair.passive.recorder.WaitCode(HSMS_EVENT_SEND_LINKTEST_RSP));
    ASSERT_TRUE(pair.active.recorder.WaitCode(HSMS_EVENT_RECV_LINKTEST_RSP));
    HSMS_SS_SetLinkTestPeriod(pair.active.id, 0);
    // Requested: the record of the request is delivered on the caller's thread.
    const size_t before = pair.passive.recorder.Size();
    EXPECT_EQ(HSMS_SS_SendLinkTestRequest(pair.passive.id), 1);
    auto req = pair.passive.recorder.WaitFor(
        [](const Record& r) { return IsCode(r, HSMS_EVENT_SEND_LINKTEST_REQ); }, 5000, before);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->thread, Tolva::Platform::CurrentThreadId());
    EXPECT_TRUE(pair.passive.recorder.WaitFor(
        [](const Record& r) { return IsCode(r, HSMS_EVENT_RECV_LINKTEST_RSP); }, 5000, before));
    EXPECT_EQ(HSMS_SS_SendLinkTestRequest(0), 0);
}

TEST(HsmsDriver, UnansweredLinkTestBlocksASecondAndEndsTheLinkAfterT6) {
    ManualClockScope clock;
    uint16_t port;
    auto peer = RawPeer::Listen(&port);
    Timers t;
    t.t6 = 1;
    Driver driver(1, port, t);
    AgainstPeer::Active(driver.id, *peer);
    ASSERT_TRUE(driver.recorder.WaitCode(HSMS_EVENT_CONNECTION_SUCCESSFUL));
    EXPECT_EQ(HSMS_SS_SendLinkTestRequest(driver.id), 1);
    EXPECT_EQ(HSMS_SS_SendLinkTestRequest(driver.id), 0);  // one is still open
    auto req = peer->ReadFrame();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->first.header.sType, Tolva::Hsms::kLinktestReq);
    // No answer: T6 ends the link; the handler learns it with the null record.
    ASSERT_TRUE(AdvanceUntil(clock, 1000, [&] { return driver.recorder.WaitLost(0).has_value(); }));
    auto lost = driver.recorder.WaitLost();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->message, kDisconnectMsg);
    EXPECT_EQ(driver.recorder.CountCode(HSMS_EVENT_SEND_LINKTEST_REQ), 1u);
}

TEST(HsmsDriver, StalledFramesEndWithT8) {
    ManualClockScope clock;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"stalled header", {0, 0, 0, 12, 0xFF}},
        {"stalled body", {0, 0, 0, 20, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0xA5, 0x01}},
        {"body that never began", {0, 0, 0, 20, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1}},
        {"large announced length", {0x01, 0x00, 0x00, 0x00, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t port = FreePort();
        Driver driver(0, port);
        std::unique_ptr<RawPeer> peer;
        AgainstPeer::Passive(driver, peer, port);
        ASSERT_TRUE(peer->Write(c.bytes));
        ASSERT_TRUE(AdvanceUntil(
            clock, 1000, [&] { return driver.recorder.CountCode(HSMS_EVENT_T8_TIMEOUT) > 0; }));
        auto t8 = driver.recorder.WaitCode(HSMS_EVENT_T8_TIMEOUT, 5000);
        ASSERT_TRUE(t8);
        EXPECT_EQ(t8->text.substr(13), " T8 Timeout.");
        EXPECT_TRUE(driver.recorder.WaitLost());
        EXPECT_EQ(driver.recorder.CountCode(HSMS_EVENT_RECV_MSG), 0u);
    }
}

TEST(HsmsDriver, FrameArrivingInPiecesWithinT8IsDelivered) {
    const uint16_t port = FreePort();
    Driver driver(0, port);
    std::unique_ptr<RawPeer> peer;
    AgainstPeer::Passive(driver, peer, port);
    const std::vector<uint8_t> frame = DataFrame(2, 41, 1, 9, {0x41, 0x03, 'a', 'b', 'c'}, 3);
    for (size_t cut : {size_t{3}, size_t{14}, size_t{16}}) {
        ASSERT_TRUE(peer->Write(std::vector<uint8_t>(frame.begin(), frame.begin() + cut)));
        // Most likely the driver reads this part alone and waits for the rest
        // under T8 (1 s); the outcome is the same if it reads both at once.
        Tolva::Platform::Sleep(50);
        ASSERT_TRUE(peer->Write(std::vector<uint8_t>(frame.begin() + cut, frame.end())));
    }
    ASSERT_TRUE(WaitUntil([&] { return driver.recorder.CountCode(HSMS_EVENT_RECV_MSG) == 3; }));
    auto msg = driver.recorder.WaitCode(HSMS_EVENT_RECV_MSG);
    EXPECT_EQ(msg->body, (std::vector<uint8_t>{0x41, 0x03, 'a', 'b', 'c'}));
    EXPECT_EQ(msg->deviceId, 3);
    EXPECT_EQ(driver.recorder.CountCode(HSMS_EVENT_T8_TIMEOUT), 0u);
}

TEST(HsmsDriver, PeerClosingMidFrameLosesTheLink) {
    const uint16_t port = FreePort();
    Driver driver(0, port);
    std::unique_ptr<RawPeer> peer;
    AgainstPeer::Passive(driver, peer, port);
    ASSERT_TRUE(peer->Write({0, 0, 0, 30, 0, 0, 1, 1, 0, 0}));
    peer->Close();
    EXPECT_TRUE(driver.recorder.WaitLost());
    EXPECT_EQ(driver.recorder.CountCode(HSMS_EVENT_RECV_MSG), 0u);
}

TEST(HsmsDriver, SecondClientIsTurnedAwayWhileTheFirstLinkStaysUp) {
    Pair pair;
    ASSERT_TRUE(pair.Select());
    auto intruder = RawPeer::Connect(pair.port);
    ASSERT_NE(intruder, nullptr);
    EXPECT_TRUE(intruder->WaitClosed());
    EXPECT_EQ(HSMS_SS_SendRawMessage(pair.active.id, 1, 1, 0, nullptr, 0, 0), 1);
    EXPECT_TRUE(pair.passive.recorder.WaitCode(HSMS_EVENT_RECV_MSG));
    EXPECT_FALSE(pair.passive.recorder.WaitLost(0));
}

TEST(HsmsDriver, ControlMessagesTheDriverDoesNotServeAreIgnored) {
    const uint16_t port = FreePort();
    Driver driver(0, port);
    std::unique_ptr<RawPeer> peer;
    AgainstPeer::Passive(driver, peer, port);
    const size_t before = driver.recorder.Size();
    for (uint8_t type : {3, 4, 7, 8, 10, 200, 255}) {
        ASSERT_TRUE(peer->Write(ControlFrame(static_cast<SType>(type), 500 + type)));
    }
    // An ignored frame with a body is read completely too.
    std::vector<uint8_t> with_body = ControlFrame(static_cast<SType>(8), 600);
    with_body[3] = 14;
    with_body.insert(with_body.end(), {1, 2, 3, 4});
    ASSERT_TRUE(peer->Write(with_body));
    ASSERT_TRUE(peer->Write(ControlFrame(Tolva::Hsms::kLinktestReq, 42)));
    // The first answer is the link test's: nothing was said to the others.
    auto answer = peer->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first.header.sType, Tolva::Hsms::kLinktestRsp);
    EXPECT_EQ(answer->first.header.systemBytes, 42u);
    ASSERT_TRUE(driver.recorder.WaitCode(HSMS_EVENT_SEND_LINKTEST_RSP));
    EXPECT_EQ(driver.recorder.Count([](const Record& r) {
        return r.null ||
               (r.code != HSMS_EVENT_RECV_LINKTEST_REQ && r.code != HSMS_EVENT_SEND_LINKTEST_RSP &&
                r.code != HSMS_EVENT_CLIENT_CONNECTED);
    }),
              0u);
    EXPECT_EQ(driver.recorder.Size(), before + 2);
    // Still selected.
    EXPECT_EQ(HSMS_SS_SendRawMessage(driver.id, 1, 1, 0, nullptr, 0, 0), 1);
}

// Without a handler, records reach a window of this thread as sent messages
// (processed in its message loop) and a lost link is posted.
class WindowSink {
  public:
    WindowSink() {
        current_ = this;
        window_ = Tolva::Platform::CreateMessageWindow(&WindowSink::Proc);
    }
    ~WindowSink() {
        Tolva::Platform::DestroyMessageWindow(window_);
        current_ = nullptr;
    }
    TolvaWnd window() const { return window_; }

    // Runs this thread's message loop until the condition holds.
    bool PumpUntil(std::function<bool()> condition, int timeout_ms = 10000) {
        return WaitUntil(
            [&] {
                Tolva::Platform::Message m;
                while (Tolva::Platform::PeekMessage(&m))
                    Tolva::Platform::DispatchMessage(m);
                Tolva::Platform::WaitMessage(5);
                return condition();
            },
            std::chrono::milliseconds(timeout_ms));
    }

    bool HasCode(uint16_t code) const {
        for (const Record& r : records) {
            if (r.code == code)
                return true;
        }
        return false;
    }

    std::vector<Record> records;
    int lost = 0;

  private:
    static intptr_t Proc(TolvaWnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
        EXPECT_EQ(lparam, 0);
        if (message == kDisconnectMsg) {
            EXPECT_EQ(wparam, 0u);
            ++current_->lost;
        } else if (message == kEventMsg) {
            const auto* r = reinterpret_cast<const RECEIVE_DATA*>(wparam);
            Record rec;
            rec.code = r->EventCode;
            rec.stream = r->Stream;
            rec.function = r->Function;
            if (r->pData != nullptr)
                rec.body.assign(r->pData, r->pData + r->DataLength);
            rec.thread = Tolva::Platform::CurrentThreadId();
            current_->records.push_back(rec);
        }
        return 0;
    }
    static inline WindowSink* current_ = nullptr;
    TolvaWnd window_;
};

long WindowDriver(int mode, uint16_t port, TolvaWnd window) {
    const long id = HSMS_SS_CreateObject();
    HSMS_SETTINGS s = Settings(mode, port);
    s.hWnd = window;
    HSMS_SS_InitialObject(id, &s);
    HSMS_SS_EnableLogFunc(id, 0);
    HSMS_SS_SetLinkTestPeriod(id, 0);
    return id;
}

TEST(HsmsDriverWindow, RecordsAreProcessedInTheOwnersMessageLoop) {
    WindowSink sink;
    const uint16_t port = FreePort();
    Driver passive(0, port);
    ASSERT_EQ(HSMS_SS_StartObject(passive.id), 1);
    const long id = WindowDriver(1, port, sink.window());
    ASSERT_EQ(HSMS_SS_StartObject(id), 1);
    ASSERT_TRUE(sink.PumpUntil([&] { return sink.HasCode(HSMS_EVENT_CONNECTION_SUCCESSFUL); }));
    ASSERT_TRUE(passive.recorder.WaitCode(HSMS_EVENT_CLIENT_CONNECTED));
    uint8_t body[2] = {0x21, 0x00};
    HSMS_SS_SendRawMessage(passive.id, 5, 1, 0, body, 2, 0);
    ASSERT_TRUE(sink.PumpUntil([&] { return sink.HasCode(HSMS_EVENT_RECV_MSG); }));
    for (const Record& r : sink.records)
        EXPECT_EQ(r.thread, Tolva::Platform::CurrentThreadId());
    EXPECT_EQ(sink.records.back().body, std::vector<uint8_t>(body, body + 2));
    // Stopping from the loop's own thread while the driver may be sending to it.
    EXPECT_EQ(HSMS_SS_DeleteObject(id), 1);
}

TEST(HsmsDriverWindow, RefusedSelectArmsT5AndPostsTheLoss) {
    ManualClockScope clock;
    WindowSink sink;
    uint16_t port;
    auto peer = RawPeer::Listen(&port);
    const long id = WindowDriver(1, port, sink.window());
    AgainstPeer::Active(id, *peer, 1);
    ASSERT_TRUE(sink.PumpUntil([&] { return sink.lost == 1 && clock.Armed(1000) == 1; }));
    EXPECT_FALSE(sink.HasCode(HSMS_EVENT_T5_TIMEOUT));
    clock.Advance(1000);
    ASSERT_TRUE(sink.PumpUntil([&] { return sink.HasCode(HSMS_EVENT_T5_TIMEOUT); }));
    EXPECT_FALSE(sink.HasCode(HSMS_EVENT_CONNECTION_SUCCESSFUL));
    // The window path does not stop the driver: the application does.
    EXPECT_EQ(HSMS_SS_StopObject(id), 1);
    EXPECT_EQ(HSMS_SS_DeleteObject(id), 1);
}
