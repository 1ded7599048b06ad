// The session's flow control against a raw peer: what goes on the wire, when,
// and with which system bytes.
#include <gtest/gtest.h>

#include "core/session/sessions.h"
#include "core/session/tolva_session.h"
#include "session_fixture.h"

using namespace tolva_test;
using Tolva::Hsms::kDataMessage;

namespace {

struct FlowLink {
    explicit FlowLink(int32_t flowControl = 1, int32_t t3 = 2) : port(FreePort()) {
        SessionOptions o;
        o.flowControl = flowControl;
        o.t3 = t3;
        session = std::make_unique<Session>(port, o, false);
        peer = SelectPassive(*session, port, false);
    }
    Tolva::CTolva& Object() { return *Tolva::Sessions::Find(session->handle); }
    // The peer's next data message must be this one.
    void ExpectData(long stream, long function, bool wbit, uint32_t systemBytes) {
        auto frame = NextData(*peer);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->first.header.Stream(), stream);
        EXPECT_EQ(frame->first.header.Function(), function);
        EXPECT_EQ(frame->first.header.WBit(), wbit);
        EXPECT_EQ(frame->first.header.systemBytes, systemBytes);
    }
    // Waits until the session has handed out everything it took.
    void ExpectNothingHeldBack() { EXPECT_EQ(Object().IsPrimaryMessageQueueEmpty(), 1); }

    uint16_t port;
    std::unique_ptr<Session> session;
    std::unique_ptr<RawPeer> peer;
};

}  // namespace

TEST(SessionFlow, HeldPrimariesGoOutOneByOneWithTheirReservedSystemBytes) {
    FlowLink link;
    ASSERT_NE(link.peer, nullptr);
    unsigned long first = 0, second = 0, third = 0;
    ASSERT_EQ(link.session->Send(1, 1, 1, {}, &first), 1);
    link.ExpectData(1, 1, true, static_cast<uint32_t>(first));
    EXPECT_EQ(link.Object().IsTransactionQueueEmpty(), 0);

    // Held back: the system bytes are reserved now, in order.
    ASSERT_EQ(link.session->Send(1, 3, 1, {0x21, 0x01, 0x07}, &second), 1);
    ASSERT_EQ(link.session->Send(1, 5, 1, {}, &third), 1);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(third, second + 1);
    EXPECT_EQ(link.Object().IsPrimaryMessageQueueEmpty(), 0);
    // A primary without W does not wait, and takes the next value.
    unsigned long plain = 0;
    ASSERT_EQ(link.session->Send(6, 11, 0, {}, &plain), 1);
    EXPECT_EQ(plain, third + 1);
    link.ExpectData(6, 11, false, static_cast<uint32_t>(plain));

    // The reply to the first closes it and releases the second, exactly as reserved.
    ASSERT_TRUE(link.peer->Write(DataFrame(1, 2, 0, static_cast<uint32_t>(first))));
    auto frame = NextData(*link.peer);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->first.header.Function(), 3);
    EXPECT_EQ(frame->first.header.systemBytes, second);
    EXPECT_EQ(frame->second, (std::vector<uint8_t>{0x21, 0x01, 0x07}));
    ASSERT_TRUE(link.peer->Write(DataFrame(1, 4, 0, static_cast<uint32_t>(second))));
    link.ExpectData(1, 5, true, static_cast<uint32_t>(third));
    link.ExpectNothingHeldBack();
    ASSERT_TRUE(link.peer->Write(DataFrame(1, 6, 0, static_cast<uint32_t>(third))));
    ASSERT_TRUE(WaitUntil([&] { return link.Object().IsTransactionQueueEmpty() == 1; }));

    // The counter goes on from the last reserved value.
    unsigned long next = 0;
    ASSERT_EQ(link.session->Send(1, 1, 1, {}, &next), 1);
    EXPECT_EQ(next, third + 1);
}

TEST(SessionFlow, RepliesNeedTheTransactionTheyCloseAndNeverCarryW) {
    FlowLink link;
    ASSERT_NE(link.peer, nullptr);
    unsigned long sb = 0x42;
    EXPECT_EQ(link.session->Send(1, 2, 0, {}, &sb), 0);  // nothing open

    // The peer's primary opens a transaction that this side's reply closes.
    ASSERT_TRUE(link.peer->Write(DataFrame(1, 13, 1, 0x300)));
    ASSERT_TRUE(link.session->log.WaitFor(
        [](const Event& e) { return e.event == TOLVA_EVENT_RECV_MSG && e.function == 13; }));
    EXPECT_EQ(link.Object().IsTransactionQueueEmpty(), 0);
    sb = 0x300;
    EXPECT_EQ(link.session->Send(1, 14, 1, {}, &sb), 0);  // a reply with W
    EXPECT_EQ(link.session->Send(1, 14, 0, {0x21, 0x01, 0x00}, &sb), 1);
    link.ExpectData(1, 14, false, 0x300);
    EXPECT_EQ(link.Object().IsTransactionQueueEmpty(), 1);
    EXPECT_EQ(link.session->Send(1, 14, 0, {}, &sb), 0);  // nothing open any more

    // While the peer's transaction is open, this side's primary with W waits.
    ASSERT_TRUE(link.peer->Write(DataFrame(2, 17, 1, 0x301)));
    ASSERT_TRUE(link.session->log.WaitFor(
        [](const Event& e) { return e.event == TOLVA_EVENT_RECV_MSG && e.function == 17; }));
    unsigned long held = 0;
    EXPECT_EQ(link.session->Send(1, 1, 1, {}, &held), 1);
    EXPECT_EQ(link.Object().IsPrimaryMessageQueueEmpty(), 0);
    sb = 0x301;
    EXPECT_EQ(link.session->Send(2, 18, 0, {}, &sb), 1);
    link.ExpectData(2, 18, false, 0x301);
    link.ExpectData(1, 1, true, static_cast<uint32_t>(held));
}

TEST(SessionFlow, T3ClosesTheTransactionAndReleasesTheNextPrimary) {
    FlowLink link(1, 1);
    ASSERT_NE(link.peer, nullptr);
    unsigned long first = 0, second = 0;
    ASSERT_EQ(link.session->Send(1, 1, 1, {}, &first), 1);
    link.ExpectData(1, 1, true, static_cast<uint32_t>(first));
    ASSERT_EQ(link.session->Send(1, 3, 1, {}, &second), 1);
    // No reply: after T3 the timeout closes the first and the second goes out.
    auto timeout = link.session->log.WaitEvent(TOLVA_EVENT_REPLY_TIMEOUT, 5000);
    ASSERT_TRUE(timeout.has_value());
    EXPECT_EQ(timeout->systemBytes, first);
    EXPECT_EQ(timeout->function, 1u);
    link.ExpectData(1, 3, true, static_cast<uint32_t>(second));
}

TEST(SessionFlow, WithoutFlowControlEverythingGoesOutAtOnce) {
    FlowLink link(0);
    ASSERT_NE(link.peer, nullptr);
    unsigned long a = 0, b = 0, reply = 0x77;
    ASSERT_EQ(link.session->Send(1, 1, 1, {}, &a), 1);
    ASSERT_EQ(link.session->Send(1, 3, 1, {}, &b), 1);
    ASSERT_EQ(link.session->Send(1, 2, 0, {}, &reply), 1);  // a reply nobody asked for
    EXPECT_EQ(b, a + 1);
    link.ExpectData(1, 1, true, static_cast<uint32_t>(a));
    link.ExpectData(1, 3, true, static_cast<uint32_t>(b));
    link.ExpectData(1, 2, false, 0x77);
    EXPECT_EQ(link.Object().IsTransactionQueueEmpty(), 1);
    EXPECT_EQ(link.Object().IsPrimaryMessageQueueEmpty(), 1);
}

TEST(SessionFlow, StopAndALostLinkDropTransactionsAndHeldPrimaries) {
    FlowLink link;
    ASSERT_NE(link.peer, nullptr);
    unsigned long sb = 0;
    ASSERT_EQ(link.session->Send(1, 1, 1, {}, &sb), 1);
    ASSERT_EQ(link.session->Send(1, 3, 1, {}, &sb), 1);
    EXPECT_EQ(Tolva_Stop(link.session->handle), 1);
    EXPECT_EQ(link.Object().IsTransactionQueueEmpty(), 1);
    EXPECT_EQ(link.Object().IsPrimaryMessageQueueEmpty(), 1);

    link.peer = SelectPassive(*link.session, link.port, false);
    ASSERT_NE(link.peer, nullptr);
    ASSERT_EQ(link.session->Send(1, 1, 1, {}, &sb), 1);
    ASSERT_EQ(link.session->Send(1, 3, 1, {}, &sb), 1);
    link.peer->Close();
    ASSERT_TRUE(link.session->log.WaitEvent(TOLVA_EVENT_DISCONNECTED));
    EXPECT_EQ(link.Object().IsTransactionQueueEmpty(), 1);
    EXPECT_EQ(link.Object().IsPrimaryMessageQueueEmpty(), 1);
}

TEST(SessionFlow, FlowControlIsOnForAnyNonZeroValue) {
    for (const int32_t value : {0, 1, 5, -1}) {
        SCOPED_TRACE(value);
        FlowLink link(value);
        ASSERT_NE(link.peer, nullptr);
        // A reply with no transaction open is refused only under flow control.
        unsigned long sb = 9;
        EXPECT_EQ(link.session->Send(1, 2, 0, {}, &sb), value != 0 ? 0 : 1);
    }
}

TEST(SessionFlow, APrimaryTheDriverDropsIsRefusedAndHoldsNothingBack) {
    FlowLink link;
    ASSERT_NE(link.peer, nullptr);
    EXPECT_EQ(Tolva_Stop(link.session->handle), 1);
    // No link: the driver drops it, so no transaction may wait for its reply.
    unsigned long sb = 0;
    EXPECT_EQ(link.session->Send(1, 1, 1, {}, &sb), 0);
    EXPECT_EQ(link.session->Send(1, 3, 1, {}, &sb), 0);
    EXPECT_EQ(link.Object().IsTransactionQueueEmpty(), 1);
    EXPECT_EQ(link.Object().IsPrimaryMessageQueueEmpty(), 1);

    link.peer = SelectPassive(*link.session, link.port, false);
    ASSERT_NE(link.peer, nullptr);
    ASSERT_EQ(link.session->Send(1, 13, 1, {}, &sb), 1);
    link.ExpectData(1, 13, true, static_cast<uint32_t>(sb));
}
