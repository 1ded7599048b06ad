// What one peer must not be able to do to a passive equipment, tried with a
// raw test peer: freeze the link by not reading, hold the only session
// without selecting, turn away its own reconnect, make the equipment hold
// an endless message. Times move on the manual clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "hsms_fixture.h"

using namespace tolva_test;

namespace {

// A passive driver, started, with a raw peer that selected it.
std::unique_ptr<RawPeer> Selected(Driver& driver, uint16_t port) {
    if (HSMS_SS_StartObject(driver.id) != 1)
        return nullptr;
    auto peer = RawPeer::Connect(port);
    if (!peer || !peer->Write(ControlFrame(Tolva::Hsms::kSelectReq, 1)))
        return nullptr;
    auto rsp = peer->ReadFrame();
    if (!rsp || rsp->first.header.sType != Tolva::Hsms::kSelectRsp)
        return nullptr;
    return peer;
}

// The log of the object, removed now and when the scope ends.
class ScopedLog {
  public:
    explicit ScopedLog(long id) : name_(Inspect(id).logFileName) {
        std::filesystem::remove(LogPath(name_));
    }
    ~ScopedLog() { std::filesystem::remove(LogPath(name_)); }
    std::string Text() const { return ReadLog(name_); }

  private:
    std::string name_;
};

}  // namespace

TEST(HsmsHostilePeer, APeerThatStopsReadingNeitherFreezesTheLinkNorHoldsItForever) {
    ManualClockScope clock;
    const uint16_t port = FreePort();
    Timers t;
    t.t8 = 2;
    Driver driver(0, port, t, true, /*log=*/true);
    ScopedLog log(driver.id);
    auto peer = Selected(driver, port);
    ASSERT_NE(peer, nullptr);
    // Far more than the socket buffers take while the peer reads nothing.
    std::vector<uint8_t> body(32 << 20, 0x5A);
    ASSERT_EQ(HSMS_SS_SendRawMessage(driver.id, 6, 11, 0, body.data(), body.size(), 0), 1);
    ASSERT_TRUE(WaitUntil([&] {
        const auto s = Inspect(driver.id);
        return s.queuedMessages == 0 && s.waitingOutput == 1;
    }));
    // The reading side goes on: a link test of the peer is taken and answered
    // (the answer waits behind the message), a second client is turned away.
    ASSERT_TRUE(peer->Write(ControlFrame(Tolva::Hsms::kLinktestReq, 7)));
    EXPECT_TRUE(driver.recorder.WaitCode(HSMS_EVENT_RECV_LINKTEST_REQ));
    EXPECT_TRUE(driver.recorder.WaitCode(HSMS_EVENT_SEND_LINKTEST_RSP));
    auto intruder = RawPeer::Connect(port);
    ASSERT_NE(intruder, nullptr);
    EXPECT_TRUE(intruder->WaitClosed());
    EXPECT_EQ(driver.recorder.CountCode(HSMS_EVENT_SEND_MSG), 0u);
    // Nothing taken for T8: the link is dropped, with a line in the log.
    ASSERT_TRUE(AdvanceUntil(clock, 1000, [&] { return driver.recorder.WaitLost(0).has_value(); }));
    EXPECT_EQ(driver.recorder.CountCode(HSMS_EVENT_SEND_MSG), 0u);  // never reported as sent
    EXPECT_NE(log.Text().find(" Nothing could be written for 2 s. Link dropped!\n"),
              std::string::npos);
}

TEST(HsmsHostilePeer, ALinkNotSelectedIsClosedAfterT7HoweverItBecameSo) {
    ManualClockScope clock;
    struct Case {
        const char* what;
        bool handler;
        std::vector<uint8_t> after_select;  // what the peer sends once selected
        bool stalled;                       // T8 must pass first
    } cases[] = {
        {"the peer's Separate.req", true, ControlFrame(Tolva::Hsms::kSeparateReq, 5), false},
        {"the peer's Separate.req, no handler", false, ControlFrame(Tolva::Hsms::kSeparateReq, 5),
         false},
        {"a frame cut short (T8), no handler", false, {0, 0, 0, 12, 0xFF}, true},
    };
    Timers t;
    t.t7 = 3;
    t.t8 = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t port = FreePort();
        Driver driver(0, port, t, c.handler);
        auto peer = Selected(driver, port);
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(peer->Write(c.after_select));
        if (c.stalled) {
            ASSERT_TRUE(WaitUntil([&] { return clock.Armed(1000) == 1; }));
            clock.Advance(1000);
        }
        ASSERT_TRUE(WaitUntil([&] {
            return Inspect(driver.id).linkState == Tolva::LinkState::NotSelected &&
                   clock.Armed(3000) == 1;
        }));
        EXPECT_EQ(HSMS_SS_SendRawMessage(driver.id, 1, 1, 0, nullptr, 0, 0), 0);
        clock.Advance(3000);
        EXPECT_TRUE(peer->WaitClosed());
        if (c.handler) {
            EXPECT_TRUE(driver.recorder.WaitCode(HSMS_EVENT_T7_TIMEOUT));
            EXPECT_TRUE(driver.recorder.WaitLost());
        } else {
            // Still listening: the next peer may select.
            auto next = RawPeer::Connect(port);
            ASSERT_NE(next, nullptr);
            ASSERT_TRUE(next->Write(ControlFrame(Tolva::Hsms::kSelectReq, 2)));
            auto rsp = next->ReadFrame();
            ASSERT_TRUE(rsp);
            EXPECT_EQ(rsp->first.header.sType, Tolva::Hsms::kSelectRsp);
        }
    }
}

TEST(HsmsHostilePeer, ASelectAfterSeparateKeepsTheLinkWithoutT7) {
    ManualClockScope clock;
    const uint16_t port = FreePort();
    Timers t;
    t.t7 = 3;
    Driver driver(0, port, t);
    auto peer = Selected(driver, port);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->Write(ControlFrame(Tolva::Hsms::kSeparateReq, 5)));
    ASSERT_TRUE(WaitUntil([&] { return clock.Armed(3000) == 1; }));
    ASSERT_TRUE(peer->Write(ControlFrame(Tolva::Hsms::kSelectReq, 6)));
    auto rsp = peer->ReadFrame();
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->first.header.sType, Tolva::Hsms::kSelectRsp);
    EXPECT_EQ(clock.Armed(3000), 0u);  // T7 ended with the selection
    EXPECT_EQ(HSMS_SS_SendRawMessage(driver.id, 1, 1, 0, nullptr, 0, 0), 1);
    auto frame = peer->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first.header.sType, Tolva::Hsms::kDataMessage);
}

TEST(HsmsHostilePeer, AReconnectRightAfterACloseIsServed) {
    const uint16_t port = FreePort();
    // Without a handler a lost link does not stop the driver: it listens on.
    Driver driver(0, port, Timers{}, /*handler=*/false);
    ASSERT_EQ(HSMS_SS_StartObject(driver.id), 1);
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        auto peer = RawPeer::Connect(port);
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(peer->Write(ControlFrame(Tolva::Hsms::kSelectReq, attempt)));
        auto rsp = peer->ReadFrame();
        ASSERT_TRUE(rsp);  // turned away when the old close had not been served
        EXPECT_EQ(rsp->first.header.sType, Tolva::Hsms::kSelectRsp);
        EXPECT_EQ(rsp->first.header.systemBytes, static_cast<uint32_t>(attempt));
        peer->Close();  // and at once the next connect
    }
}

TEST(HsmsHostilePeer, AnAnnouncedLengthBeyondTheMaximumDropsTheLink) {
    struct Case {
        const char* what;
        unsigned long max;  // 0: the default
        bool then_default;  // set back with 0 afterwards
        uint32_t announced;
        bool dropped;
    } cases[] = {
        {"toward 4 GB under the default", 0, false, 0xFFFFFFFFu, true},
        {"one above a maximum of 1 MiB", 1 << 20, false, (1u << 20) + 1, true},
        {"just the maximum of 1 MiB", 1 << 20, false, 1u << 20, false},
        {"1 MiB + 1 once 0 restored the default", 1 << 20, true, (1u << 20) + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t port = FreePort();
        Driver driver(0, port, Timers{}, true, /*log=*/true);
        ScopedLog log(driver.id);
        EXPECT_EQ(HSMS_SS_SetMaxMessageLength(driver.id, c.max), 1);
        if (c.then_default) {
            EXPECT_EQ(HSMS_SS_SetMaxMessageLength(driver.id, 0), 1);
        }
        auto peer = Selected(driver, port);
        ASSERT_NE(peer, nullptr);
        std::vector<uint8_t> frame = DataFrame(1, 3, 0, 9);
        for (int i = 0; i < 4; ++i)
            frame[i] = static_cast<uint8_t>(c.announced >> (24 - 8 * i));
        if (!c.dropped)
            frame.resize(Tolva::Hsms::kLengthBytes + c.announced, 0x5A);
        ASSERT_TRUE(peer->Write(frame));
        if (!c.dropped) {
            auto got = driver.recorder.WaitCode(HSMS_EVENT_RECV_MSG);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->body.size(), c.announced - 10u);
            continue;
        }
        EXPECT_TRUE(peer->WaitClosed());
        ASSERT_TRUE(driver.recorder.WaitLost());  // the driver is stopped: the log is complete
        EXPECT_EQ(driver.recorder.CountCode(HSMS_EVENT_RECV_MSG), 0u);
        EXPECT_EQ(driver.recorder.CountCode(HSMS_EVENT_T8_TIMEOUT), 0u);
        const uint32_t max = c.max == 0 ? 64u << 20 : static_cast<uint32_t>(c.max);
        EXPECT_NE(
            log.Text().find(" Message length " + std::to_string(c.announced) +
                            " exceeds the maximum of " + std::to_string(max) + ". Link dropped!\n"),
            std::string::npos)
            << log.Text();
    }
}

TEST(HsmsReplyTimeout, NegativeT3SupervisesNothingAndZeroExpiresAtOnce) {
    ManualClockScope clock;
    struct Case {
        int32_t t3;
        uint64_t advance;
        bool expires;
    } cases[] = {
        {1, 1001, true},
        {0, 1, true},
        {-1, 10ull * 24 * 3600 * 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t3);
        const uint16_t port = FreePort();
        Timers t;
        t.t3 = c.t3;
        Driver driver(0, port, t);
        auto peer = Selected(driver, port);
        ASSERT_NE(peer, nullptr);
        const uint32_t sb = HSMS_SS_SendRawMessage2(driver.id, 1, 3, 1, nullptr, 0, 0);
        ASSERT_TRUE(driver.recorder.WaitCode(HSMS_EVENT_SEND_MSG));
        clock.Advance(c.advance);
        auto t3 = driver.recorder.WaitCode(HSMS_EVENT_T3_TIMEOUT, c.expires ? 10000 : 300);
        EXPECT_EQ(t3.has_value(), c.expires);
        if (t3) {
            EXPECT_EQ(t3->systemBytes, sb);
        }
        EXPECT_EQ(Inspect(driver.id).pendingReplies, c.expires ? 0u : 1u);
    }
}
