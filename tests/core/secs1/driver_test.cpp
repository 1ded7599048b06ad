// The SECS-I driver over pseudo-terminals: two drivers through a line, and
// one driver against a raw peer that sends what a driver never would. Timers
// run on the manual clock, so T1 to T4 act when the test moves time.
#include <gtest/gtest.h>
#include <tolva/platform/file.h>
#include <tolva/platform/time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log/naming.h"
#include "secs1_fixture.h"
#include "support/line_simulator.h"
#include "support/manual_clock.h"

using namespace tolva_test;
using namespace tolva_test::secs1;
using namespace std::chrono_literals;
using Tolva::Secs1::kAck;
using Tolva::Secs1::kEnq;
using Tolva::Secs1::kEot;
using Tolva::Secs1::kNak;

namespace {

// Returns the system bytes the driver assigned to the request, which every test uses as the
// message's key. A result of 0 means the send was refused, as the tests of an unstarted object
// expect. The const_cast is there only because the C function takes a non-const pointer.
unsigned long SendRaw(long handle, long stream, long function, long wbit, const Bytes& body) {
    return SECSI_SendRequestRawMessage(handle, stream, function, wbit,
                                       const_cast<uint8_t*>(body.data()), body.size());
}

// Polls the recorder until a received message with these system bytes appears or the deadline
// passes. It returns that record, or nullopt on timeout.
std::optional<Rec> Received(Driver& d, uint32_t sb, std::chrono::milliseconds deadline = 10s) {
    std::optional<Rec> found;
    WaitUntil(
        [&] {
            // Every pass rescans all received messages, so a duplicate overwrites the earlier
            // match instead of being noticed. Duplicates are counted separately by ReceivedCount.
            for (const Rec& r : d.recorder.Of(SECSI_EVENT_RECV_MSG))
                if (r.systemBytes == sb)
                    found = r;
            return found.has_value();
        },
        deadline);
    return found;
}

// Counts the received-message events that carry these system bytes. Tests expect 1 for a message
// delivered once, and 0 for one that was dropped, such as a reply nobody waits for.
size_t ReceivedCount(Driver& d, uint32_t sb) {
    size_t n = 0;
    for (const Rec& r : d.recorder.Of(SECSI_EVENT_RECV_MSG))
        n += r.systemBytes == sb ? 1 : 0;
    return n;
}

}  // namespace

// ------------------------------------------------------------- two drivers

TEST(Secs1Line, MessagesBothWaysSingleAndMultiBlockDeliveredOnce) {
    // Default options give a line without faults between two pseudo-terminals. PathA goes to the
    // host driver and PathB to the equipment driver.
    LineSimulator line({});
    ASSERT_TRUE(line.ok());
    Driver host(line.PathA(), SECS_HOST_MODE);
    Driver equip(line.PathB(), SECS_EQUIP_MODE);

    // S1F1 W, header only, and its reply.
    const uint32_t sb = SendRaw(host.handle, 1, 1, 1, {});
    // A zero here would mean the request never left, and every later step would wait for nothing.
    ASSERT_NE(sb, 0u);
    const auto s1f1 = Received(equip, sb);
    ASSERT_TRUE(s1f1);
    EXPECT_EQ(s1f1->stream, 1);
    EXPECT_EQ(s1f1->function, 1);
    EXPECT_EQ(s1f1->wbit, 1);
    EXPECT_TRUE(s1f1->data.empty());
    // These are the same four bytes the driver produces for a two-character ASCII node in the raw
    // layout test.
    const Bytes reply = {0x41, 0x02, 'O', 'K'};
    // Passing the request's system bytes as the last argument makes this a reply, and the call
    // returns those same bytes.
    EXPECT_EQ(SECSI_SendRawMessage(equip.handle, 1, 2, 0, const_cast<uint8_t*>(reply.data()),
                                   reply.size(), sb),
              sb);
    const auto s1f2 = Received(host, sb);
    ASSERT_TRUE(s1f2);
    EXPECT_EQ(s1f2->function, 2);
    EXPECT_EQ(s1f2->data, reply);
    ASSERT_TRUE(host.recorder.WaitFor(SECSI_EVENT_SEND_MSG));
    // The host's own record of its sent S1F1 keeps the W-bit it was sent with.
    EXPECT_EQ(host.recorder.Of(SECSI_EVENT_SEND_MSG)[0].wbit, 1);

    // Two blocks one way, 100 kB the other.
    for (auto [from, to, size] :
         {std::tuple{&equip, &host, size_t{488}}, std::tuple{&host, &equip, size_t{100000}}}) {
        SCOPED_TRACE(size);
        const Bytes body = Body(size);
        const uint32_t s = SendRaw(from->handle, 6, 11, 0, body);
        const auto got = Received(*to, s, 30s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, body);
        EXPECT_EQ(got->stream, 6);
        EXPECT_EQ(got->function, 11);
    }
    // Nothing is delivered twice.
    for (Driver* d : {&host, &equip}) {
        // For every message a side received, its system bytes must occur exactly once among that
        // side's deliveries.
        for (const Rec& r : d->recorder.Of(SECSI_EVENT_RECV_MSG))
            EXPECT_EQ(ReceivedCount(*d, r.systemBytes), 1u);
    }
    // Once every message is complete, neither side may keep a half-assembled message.
    EXPECT_EQ(host.Inspect().partialMessages, 0u);
    EXPECT_EQ(equip.Inspect().partialMessages, 0u);
}

TEST(Secs1Line, ContentionFromBothSidesAtOnceEquipmentGoesFirst) {
    LineSimulator line({});
    ASSERT_TRUE(line.ok());
    Driver host(line.PathA(), SECS_HOST_MODE);
    Driver equip(line.PathB(), SECS_EQUIP_MODE);
    // Both sides queue a send in the same round, so their ENQs can cross on the line. Twenty
    // rounds give contention many chances to happen, and both messages of each round must still
    // arrive.
    for (int round = 0; round < 20; ++round) {
        const uint32_t a = SendRaw(host.handle, 1, 3, 0, Body(300));
        const uint32_t b = SendRaw(equip.handle, 6, 11, 0, Body(300));
        ASSERT_TRUE(Received(equip, a));
        ASSERT_TRUE(Received(host, b));
    }
    // A line with no faults never gives up a block.
    EXPECT_EQ(host.recorder.Count(SECSI_EVENT_RETRY_LIMIT), 0u);
    EXPECT_EQ(equip.recorder.Count(SECSI_EVENT_RETRY_LIMIT), 0u);
}

// A line that loses and corrupts characters: whatever gets through, each
// message arrives at most once and intact.
TEST(Secs1Line, FaultyLineDeliversEachMessageAtMostOnceAndIntact) {
    LineSimulator::Options options;
    options.rule = LineSimulator::SeededFaults(7, 0.002, 0.002, 0, 0);
    LineSimulator line(options);
    ASSERT_TRUE(line.ok());
    // Passing false leaves the drivers uninitialised, so T1 and T2 can be changed before
    // SECSI_InitialObject is called by hand.
    Driver host(line.PathA(), SECS_HOST_MODE, false);
    Driver equip(line.PathB(), SECS_EQUIP_MODE, false);
    // Short T1 and T2, so that each lost character costs little time.
    for (Driver* d : {&host, &equip}) {
        d->settings.T1 = 0.2f;
        d->settings.T2 = 0.5f;
        // Initialisation returns 1 on success; the API tests below show the other codes.
        ASSERT_EQ(SECSI_InitialObject(d->handle, &d->settings), 1);
        ASSERT_EQ(SECSI_StartObject(d->handle), 1);
    }
    std::vector<std::pair<uint32_t, Bytes>> sent;
    for (int i = 0; i < 10; ++i) {
        // Each body is 600 to 609 bytes, which needs three blocks. The sizes differ, so a message
        // delivered with the wrong content fails the equality check.
        Bytes body = Body(600 + i);
        sent.emplace_back(SendRaw(host.handle, 6, 11, 0, body), body);
    }
    // Each message ends as delivered or as a block given up.
    WaitUntil(
        [&] {
            // The wait ends once deliveries plus blocks given up cover all ten messages. If 60 s
            // pass first, the checks below still run on whatever arrived.
            return equip.recorder.Count(SECSI_EVENT_RECV_MSG) +
                       host.recorder.Count(SECSI_EVENT_RETRY_LIMIT) >=
                   sent.size();
        },
        60s);
    for (const auto& [sb, body] : sent) {
        // A faulty line may lose a message entirely, but it may never deliver one twice.
        EXPECT_LE(ReceivedCount(equip, sb), 1u);
        if (const auto r = Received(equip, sb, 0ms)) {
            EXPECT_EQ(r->data, body);
        }
    }
}

// --------------------------------------------------------------- raw peer

TEST(Secs1Raw, BlockLayoutOfOneAndTwoBlockMessages) {
    RawPeer peer;
    // The test plays the far end of the pseudo-terminal itself, character by character.
    Driver d(peer.pty.slave_path(), SECS_EQUIP_MODE);
    const uint32_t sb = SendRaw(d.handle, 1, 1, 1, {});
    const Bytes one = peer.TakeBlock();
    // A header-only block is 13 bytes: one length byte, ten header bytes and a two-byte checksum.
    ASSERT_EQ(one.size(), 13u);
    const Tolva::Secs1::Block b1(one);
    EXPECT_EQ(b1.LengthByte(), 10);
    // The R-bit is set because this driver runs as equipment.
    EXPECT_TRUE(b1.RBit());  // equipment
    EXPECT_TRUE(b1.WBit());
    EXPECT_TRUE(b1.EBit());
    EXPECT_EQ(b1.BlockNumber(), 1);
    EXPECT_EQ(b1.SystemBytes(), sb);
    EXPECT_TRUE(b1.IsValid());
    // The send counts as complete only after the peer's ACK, and only then is SEND_MSG recorded.
    peer.Put(kAck);
    const auto sent = d.recorder.WaitFor(SECSI_EVENT_SEND_MSG);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->systemBytes, sb);
    // The recorded header is bytes 1 to 10 of the block, without the length byte and the checksum.
    EXPECT_EQ(sent->header, Bytes(one.begin() + 1, one.begin() + 11));

    // 488 bytes: two full blocks, numbered 1 and 2, the E-bit on the second.
    const Bytes body = Body(488);
    const uint32_t sb2 = SendRaw(d.handle, 6, 11, 0, body);
    // The system bytes counter rises by one for each new request.
    EXPECT_EQ(sb2, sb + 1);
    for (uint16_t n : {1, 2}) {
        const Bytes block = peer.TakeBlock();
        // A full block is 257 bytes: the length byte, 10 header bytes, 244 data bytes and the
        // checksum. Block n carries body bytes from (n-1)*244 onwards, so 488 bytes fill blocks 1
        // and 2 exactly.
        ASSERT_EQ(block.size(), 257u);
        const Tolva::Secs1::Block b(block);
        EXPECT_EQ(b.BlockNumber(), n);
        EXPECT_EQ(b.EBit(), n == 2);
        EXPECT_FALSE(b.WBit());
        EXPECT_TRUE(std::equal(b.Data().begin(), b.Data().end(), body.begin() + (n - 1) * 244));
        peer.Put(kAck);
    }
    // The send is recorded once as a whole message after the second block's ACK, and it carries
    // the full body.
    const auto whole = d.recorder.WaitFor(SECSI_EVENT_SEND_MSG, 2);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->data, body);

    // A tree is encoded; a reply takes the given system bytes and no W-bit.
    char ok[] = {'O', 'K'};
    ITEM_NODE text{};
    // This builds a two-character ASCII node pointing at ok, which the driver encodes as the
    // type/length pair followed by the characters.
    SECSI_MakeNode(&text, 2, ASCII_TYPE, ok);
    EXPECT_EQ(SECSI_SendReplyMessage(d.handle, 1, 14, 0x0A0B0C0D, &text), 0x0A0B0C0Du);
    const Tolva::Secs1::Block reply(peer.TakeBlock());
    peer.Put(kAck);
    EXPECT_EQ(reply.SystemBytes(), 0x0A0B0C0Du);
    EXPECT_FALSE(reply.WBit());
    EXPECT_EQ(Bytes(reply.Data().begin(), reply.Data().end()), (Bytes{0x41, 0x02, 'O', 'K'}));
    ITEM_NODE list{};
    // This is a list of one element, the text node. It is encoded as its own list header followed
    // by the text item's bytes.
    SECSI_MakeNode(&list, 1, LIST_TYPE, &text);
    const uint32_t sb3 = SECSI_SendRequestMessage(d.handle, 2, 17, 1, &list);
    // The counter reads sb2 + 2 because the reply in between also advanced it, even though the
    // reply was sent with the caller's bytes.
    EXPECT_EQ(sb3, sb2 + 2);  // the reply advanced the counter too
    const Tolva::Secs1::Block primary(peer.TakeBlock());
    peer.Put(kAck);
    EXPECT_EQ(Bytes(primary.Data().begin(), primary.Data().end()),
              (Bytes{0x01, 0x01, 0x41, 0x02, 'O', 'K'}));
}

TEST(Secs1Raw, RetryLimitDropsTheRestOfTheMessageAndGoesOnWithTheNext) {
    // RTY 0 means a single try; RTY 3 means four tries.
    for (int rty : {0, 3}) {
        SCOPED_TRACE(rty);
        RawPeer peer;
        Driver d(peer.pty.slave_path(), SECS_HOST_MODE, true, rty);
        // The 600-byte body is three blocks of 244, 244 and 112 data bytes.
        const uint32_t first = SendRaw(d.handle, 6, 11, 0, Body(600));  // three blocks
        const uint32_t next = SendRaw(d.handle, 1, 3, 0, {});
        // The first block is refused every time: RTY + 1 tries, each with its ENQ.
        for (int attempt = 0; attempt <= rty; ++attempt) {
            const Bytes block = peer.TakeBlock();
            ASSERT_EQ(block.size(), 257u) << attempt;
            EXPECT_EQ(Tolva::Secs1::Block(block).BlockNumber(), 1);
            peer.Put(kNak);
        }
        // The retry limit is reported under the failed message's system bytes, and the number also
        // appears in the event text.
        const auto limit = d.recorder.WaitFor(SECSI_EVENT_RETRY_LIMIT);
        ASSERT_TRUE(limit);
        EXPECT_EQ(limit->systemBytes, first);
        EXPECT_NE(limit->text.find("Exceed Retry Limit.(" + std::to_string(first) + ")"),
                  std::string::npos);
        EXPECT_EQ(d.recorder.Count(SECSI_EVENT_RECV_NAK), static_cast<size_t>(rty + 1));
        // Blocks 2 and 3 are never sent: the next block is the next message.
        const Bytes block = peer.TakeBlock();
        ASSERT_EQ(block.size(), 13u);
        EXPECT_EQ(Tolva::Secs1::Block(block).SystemBytes(), next);
        peer.Put(kAck);
        ASSERT_TRUE(d.recorder.WaitFor(SECSI_EVENT_SEND_MSG));
    }
}

// A block with a bad length or checksum is refused only after T1 of silence.
TEST(Secs1Raw, LengthAndChecksumErrorsNakAfterT1OfSilence) {
    // With the manual clock, T1 to T4 fire only when clock.Advance moves time, so real waits below
    // cannot trigger them.
    ManualClockScope clock;
    struct Case {
        const char* name;
        Bytes bytes;
        // These are events that must be recorded before the manual clock moves.
        std::vector<uint16_t> codes;  // reported before the NAK
        // This is an event expected exactly once when T1 runs out. Zero means the case checks
        // none.
        uint16_t atT1 = 0;            // reported with the NAK
    };
    // This is a single 13-byte block for a header-only S1F1 W with system bytes 77.
    Bytes bad = Blocks(1, 1, true, 77, {})[0];
    // The correct checksum is read from the last two bytes, high byte first.
    const uint16_t good = static_cast<uint16_t>(bad[11] << 8 | bad[12]);
    // Flipping the lowest bit makes the received checksum good ^ 1, the value the message text
    // below must show.
    bad[12] ^= 0x01;
    // A length of 9 is shorter than the 10-byte header, and the three bytes after it are then bad
    // characters. A length of 255 is more than the 254 of a full block. A length of 20 followed by
    // only three bytes raises no error until T1 ends the wait.
    const Case cases[] = {
        {"length 9", {9, 1, 2, 3}, {SECSI_EVENT_LENGTH_ERROR, SECSI_EVENT_BAD_CHAR}},
        {"length 255", {255}, {SECSI_EVENT_LENGTH_ERROR}},
        {"checksum", bad, {SECSI_EVENT_RECV_BLOCK, SECSI_EVENT_CHECKSUM_ERROR}},
        {"block stops half way", {20, 1, 2, 3}, {}, SECSI_EVENT_T1_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        Driver d(peer.pty.slave_path(), SECS_EQUIP_MODE);
        peer.Put(kEnq);
        // The driver must grant the ENQ with EOT before a block may follow.
        ASSERT_EQ(peer.Get(), kEot);
        peer.Put(c.bytes);
        for (uint16_t code : c.codes)
            ASSERT_TRUE(d.recorder.WaitFor(code)) << code;
        // No NAK may appear during 100 ms of real time, because the manual clock has not moved and
        // T1 has not run out.
        EXPECT_TRUE(peer.pty.QuietFor(100ms));  // no NAK while T1 has not passed
        // 1000 ms of manual time is enough to end the T1 wait with the settings these drivers use.
        clock.Advance(1000);
        EXPECT_EQ(peer.Get(), kNak);
        ASSERT_TRUE(d.recorder.WaitFor(SECSI_EVENT_SEND_NAK));
        if (c.atT1 != 0) {
            EXPECT_EQ(d.recorder.Count(c.atT1), 1u);
        }
        // No message may be delivered from any of the broken blocks.
        EXPECT_EQ(d.recorder.Count(SECSI_EVENT_RECV_MSG), 0u);
    }
    // A fresh driver sends the corrupted block again, this time to check the wording of the
    // events.
    RawPeer peer;
    Driver d(peer.pty.slave_path(), SECS_EQUIP_MODE);
    peer.Put(kEnq);
    ASSERT_EQ(peer.Get(), kEot);
    peer.Put(bad);
    const auto error = d.recorder.WaitFor(SECSI_EVENT_CHECKSUM_ERROR);
    ASSERT_TRUE(error);
    char expected[64];
    // The received value good ^ 1 comes first and the correct one second, both as four hex digits.
    std::snprintf(expected, sizeof expected, " Check Sum Error. Receive %04X instead of %04X.",
                  good ^ 1, good);
    EXPECT_NE(error->text.find(expected), std::string::npos) << error->text;
    // The block event names the system bytes in decimal, here 77.
    EXPECT_NE(d.recorder.Of(SECSI_EVENT_RECV_BLOCK)[0].text.find(" Received a Block (77)."),
              std::string::npos);
}

// Blocks out of turn are dropped; a last block with the wrong number
// completes the message without its own data.
TEST(Secs1Raw, OutOfTurnBlocksAndAWrongLastBlockNumber) {
    RawPeer peer;
    Driver d(peer.pty.slave_path(), SECS_EQUIP_MODE);
    const Bytes body = Body(1000);
    // 1000 bytes need five blocks: four of 244 bytes and one of 24.
    const auto blocks = Blocks(6, 11, false, 321, body);  // five blocks
    ASSERT_EQ(blocks.size(), 5u);
    // The blocks go in the order 1, 3, 2. Block 3 arrives out of turn and is acknowledged but
    // dropped, while block 2 is still accepted as the next one. Block 4 is never sent.
    for (size_t i : {0, 2, 1})
        EXPECT_EQ(peer.SendBlock(blocks[i]), kAck);
    // The last block, numbered 7 instead of 3.
    Bytes last = blocks[4];
    // Byte 6 holds the low byte of the block number. The E-bit block keeps its other bits, so it
    // still ends the message.
    last[6] = 7;
    // The checksum covers the bytes the length byte counts and is stored high byte first. Without
    // this recalculation the block would be refused as a checksum error and never complete the
    // message.
    const uint16_t sum = Tolva::Secs1::Checksum({last.data() + 1, last[0]});
    last[last.size() - 2] = static_cast<uint8_t>(sum >> 8);
    last[last.size() - 1] = static_cast<uint8_t>(sum);
    EXPECT_EQ(peer.SendBlock(last), kAck);
    const auto got = Received(d, 321);
    ASSERT_TRUE(got);
    // Only blocks 1 and 2 contribute data, so the message holds the first 488 bytes.
    EXPECT_EQ(got->data, Bytes(body.begin(), body.begin() + 488));
    // Completing the message must also clear its partial entry and its T4 timer.
    EXPECT_EQ(d.Inspect().partialMessages, 0u);
    EXPECT_EQ(d.Inspect().t4Entries, 0u);
}

// The ACK got lost: the sender repeats the block, which is acknowledged and
// dropped; a one-block message and the last block of a longer one alike.
TEST(Secs1Raw, RepeatedBlockIsAcknowledgedAndDeliveredOnce) {
    RawPeer peer;
    Driver d(peer.pty.slave_path(), SECS_HOST_MODE);
    const Bytes one = Blocks(1, 1, true, 500, {})[0];
    // The same one-block message arrives twice, as after a lost ACK. Both copies are acknowledged.
    EXPECT_EQ(peer.SendBlock(one), kAck);
    EXPECT_EQ(peer.SendBlock(one), kAck);
    const auto two = Blocks(6, 11, false, 501, Body(300));
    // Each block of the two-block message arrives twice in a row, and every copy gets an ACK.
    for (const Bytes& b : {two[0], two[0], two[1], two[1]})
        EXPECT_EQ(peer.SendBlock(b), kAck);
    ASSERT_TRUE(Received(d, 501));
    ASSERT_TRUE(Received(d, 500));
    EXPECT_EQ(Received(d, 501)->data, Body(300));
    // The driver adds nothing on the line after the repeats, such as a NAK.
    EXPECT_TRUE(peer.pty.QuietFor(50ms));
    EXPECT_EQ(ReceivedCount(d, 500), 1u);
    EXPECT_EQ(ReceivedCount(d, 501), 1u);
}

TEST(Secs1Raw, ReplyNobodyWaitsForIsAcknowledgedAndDropped) {
    RawPeer peer;
    Driver d(peer.pty.slave_path(), SECS_HOST_MODE);
    // This S1F2 carries system bytes 0x1234, which appears in decimal as 4660 in the event text.
    // No request with those bytes was sent.
    EXPECT_EQ(peer.SendBlock(Blocks(1, 2, false, 0x1234, {0x41, 0x00})[0]), kAck);
    const auto block = d.recorder.WaitFor(SECSI_EVENT_RECV_BLOCK);
    ASSERT_TRUE(block);
    EXPECT_NE(block->text.find("Received a Block (4660).(Unexpected Block!!)"), std::string::npos)
        << block->text;
    // The next message still arrives; the dropped one never does.
    EXPECT_EQ(peer.SendBlock(Blocks(1, 1, true, 9, {})[0]), kAck);
    // A header-only S1F1 W arriving afterwards shows the driver still accepts messages after
    // dropping the reply.
    ASSERT_TRUE(Received(d, 9));
    EXPECT_EQ(ReceivedCount(d, 0x1234), 0u);
}

TEST(Secs1Raw, T3ExpiresAndTheLateReplyIsDropped) {
    ManualClockScope clock;
    RawPeer peer;
    Driver d(peer.pty.slave_path(), SECS_HOST_MODE);
    const uint32_t sb = SendRaw(d.handle, 1, 1, 1, {});
    ASSERT_EQ(peer.TakeBlock().size(), 13u);
    peer.Put(kAck);
    ASSERT_TRUE(d.recorder.WaitFor(SECSI_EVENT_SEND_MSG));
    // Moving the clock before the reply timer exists could let T3 start late. The test therefore
    // waits until one reply is pending.
    ASSERT_TRUE(WaitUntil([&] { return d.Inspect().pendingReplies == 1; }));
    // At 4999 ms no T3 may fire within 300 ms of real waiting. Two more milliseconds, 5001 in all,
    // must fire it, so the limit lies between these values.
    clock.Advance(4999);
    EXPECT_FALSE(d.recorder.WaitFor(SECSI_EVENT_T3_TIMEOUT, 1, 300ms));
    clock.Advance(2);
    const auto t3 = d.recorder.WaitFor(SECSI_EVENT_T3_TIMEOUT);
    ASSERT_TRUE(t3);
    EXPECT_EQ(t3->systemBytes, sb);
    EXPECT_EQ(t3->stream, 1);
    EXPECT_EQ(t3->wbit, 1);
    EXPECT_NE(t3->text.find(" T3 Timeout. (" + std::to_string(sb) + ")"), std::string::npos);
    // The reply now arrives with the right system bytes. It is acknowledged but logged as
    // unexpected and never delivered.
    EXPECT_EQ(peer.SendBlock(Blocks(1, 2, false, sb, {})[0]), kAck);
    const auto late = d.recorder.WaitFor(SECSI_EVENT_RECV_BLOCK);
    ASSERT_TRUE(late);
    EXPECT_NE(late->text.find("(Unexpected Block!!)"), std::string::npos);
    EXPECT_TRUE(peer.pty.QuietFor(50ms));
    EXPECT_EQ(ReceivedCount(d, sb), 0u);
}

TEST(Secs1Raw, T4ExpiresThenTheLateLastBlockCompletesTheMessage) {
    ManualClockScope clock;
    RawPeer peer;
    Driver d(peer.pty.slave_path(), SECS_EQUIP_MODE);
    const Bytes body = Body(488);
    // 488 bytes with the W-bit make two blocks, and only the first is sent before T4.
    const auto blocks = Blocks(6, 11, true, 42, body);
    EXPECT_EQ(peer.SendBlock(blocks[0]), kAck);
    // The test waits until the driver has started T4 for this message before the clock moves.
    ASSERT_TRUE(WaitUntil([&] { return d.Inspect().t4Entries == 1; }));
    // 5001 ms of manual time is enough to fire T4.
    clock.Advance(5001);
    const auto t4 = d.recorder.WaitFor(SECSI_EVENT_T4_TIMEOUT);
    ASSERT_TRUE(t4);
    EXPECT_EQ(t4->systemBytes, 42u);
    EXPECT_NE(t4->text.find(" T4 Timeout. (42)"), std::string::npos);
    // The T4 event did not discard the partial message: the late second block still completes it
    // with the full body.
    EXPECT_EQ(peer.SendBlock(blocks[1]), kAck);
    const auto whole = Received(d, 42);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->data, body);
    EXPECT_EQ(whole->wbit, 1);
}

TEST(Secs1Raw, ContentionHostGivesWayEquipmentKeepsWaiting) {
    {
        SCOPED_TRACE("driver is host");
        RawPeer peer;
        Driver d(peer.pty.slave_path(), SECS_HOST_MODE);
        const uint32_t sb = SendRaw(d.handle, 1, 1, 1, {});
        // The driver as host asks for the line first.
        ASSERT_EQ(peer.Get(), kEnq);
        // The equipment wants to send too: the host answers with EOT.
        EXPECT_EQ(peer.SendBlock(Blocks(6, 11, false, 7, Body(10), true)[0]), kAck);
        ASSERT_TRUE(Received(d, 7));
        // Afterwards the host tries its own request again, and the peer takes it as a whole
        // 13-byte block.
        const Bytes block = peer.TakeBlock();  // the host's block, tried again
        ASSERT_EQ(block.size(), 13u);
        EXPECT_EQ(Tolva::Secs1::Block(block).SystemBytes(), sb);
        peer.Put(kAck);
        ASSERT_TRUE(d.recorder.WaitFor(SECSI_EVENT_SEND_MSG));
    }
    {
        SCOPED_TRACE("driver is equipment");
        RawPeer peer;
        Driver d(peer.pty.slave_path(), SECS_EQUIP_MODE);
        const uint32_t sb = SendRaw(d.handle, 1, 1, 1, {});
        ASSERT_EQ(peer.Get(), kEnq);
        // The peer sends an ENQ while the equipment is waiting for EOT.
        peer.Put(kEnq);
        // The equipment does not give way. It reports the ENQ as a bad character, 0x05 in the
        // text.
        const auto bad = d.recorder.WaitFor(SECSI_EVENT_BAD_CHAR);
        ASSERT_TRUE(bad);
        EXPECT_NE(bad->text.find(" Received Bad Char(0x05)."), std::string::npos);
        EXPECT_TRUE(peer.pty.QuietFor(50ms));  // no EOT: it keeps waiting
        // The peer's EOT grants the line. Because the ENQ has already gone, the next 13 bytes on
        // the line are the block itself.
        peer.Put(kEot);
        const Bytes rest = peer.GetN(13);
        ASSERT_EQ(rest.size(), 13u);
        EXPECT_EQ(Tolva::Secs1::Block(rest).SystemBytes(), sb);
        peer.Put(kAck);
        ASSERT_TRUE(d.recorder.WaitFor(SECSI_EVENT_SEND_MSG));
    }
}

TEST(Secs1Raw, T2WithoutEotSendsEnqAgain) {
    ManualClockScope clock;
    RawPeer peer;
    Driver d(peer.pty.slave_path(), SECS_EQUIP_MODE);
    const uint32_t sb = SendRaw(d.handle, 1, 1, 1, {});
    ASSERT_EQ(peer.Get(), kEnq);
    EXPECT_TRUE(peer.pty.QuietFor(50ms));
    // 2100 ms covers T2 and the time the ENQ spends on the line. After the T2 event the driver
    // sends a new ENQ.
    clock.Advance(2100);  // T2 and the ENQ's time on the line
    const auto t2 = d.recorder.WaitFor(SECSI_EVENT_T2_TIMEOUT);
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->systemBytes, sb);
    EXPECT_NE(t2->text.find(" T2 Timeout. (" + std::to_string(sb) + ")"), std::string::npos);
    EXPECT_EQ(peer.Get(), kEnq);
}

// The driver's own flow control: after a primary with W has gone, only
// replies and stream-9 messages leave until the transaction closes (its reply,
// T3, or a stream-9 message either way); a primary with W received opens one
// that this side's reply closes.
TEST(Secs1Raw, FlowControlHoldsPrimariesWhileATransactionIsOpen) {
    ManualClockScope clock;
    RawPeer peer;
    // The driver is not started yet, so flow control is switched on before the protocol runs.
    Driver d(peer.pty.slave_path(), SECS_HOST_MODE, false);
    SECSI_EnableFlowControlFunc(d.handle, 1);
    ASSERT_EQ(SECSI_StartObject(d.handle), 1);
    // This counts the transactions the driver's flow control holds open.
    const auto open = [&] { return d.Inspect().openTransactions; };
    // This takes one block from the line, acknowledges it so the driver's send completes, and
    // returns the parsed block.
    const auto takeAndAck = [&] {
        const Bytes b = peer.TakeBlock();
        peer.Put(kAck);
        return Tolva::Secs1::Block(b);
    };

    // Each run sends S1F1 W and waits until its transaction is open. It then queues S1F3 W, which
    // must stay off the line until close(a) ends the first transaction. The released S1F3 opens
    // its own transaction, which the peer's S1F4 closes, so every run leaves zero open.
    const auto closedBy = [&](const char* how, auto close) {
        SCOPED_TRACE(how);
        const uint32_t a = SendRaw(d.handle, 1, 1, 1, {});
        EXPECT_EQ(takeAndAck().SystemBytes(), a);
        ASSERT_TRUE(WaitUntil([&] { return open() == 1; }));
        const uint32_t held = SendRaw(d.handle, 1, 3, 1, {});
        EXPECT_TRUE(peer.pty.QuietFor(100ms));  // held back
        close(a);
        EXPECT_EQ(takeAndAck().SystemBytes(), held);
        // The held one opened a transaction of its own: its reply closes it.
        ASSERT_TRUE(WaitUntil([&] { return open() == 1; }));
        EXPECT_EQ(peer.SendBlock(Blocks(1, 4, false, held, {})[0]), kAck);
        ASSERT_TRUE(WaitUntil([&] { return open() == 0; }));
    };
    closedBy("reply",
             [&](uint32_t a) { EXPECT_EQ(peer.SendBlock(Blocks(1, 2, false, a, {})[0]), kAck); });
    closedBy("stream 9 received",
             [&](uint32_t) { EXPECT_EQ(peer.SendBlock(Blocks(9, 7, false, 900, {})[0]), kAck); });
    closedBy("T3", [&](uint32_t) {
        // 5001 ms passes T3 for the open request.
        clock.Advance(5001);
        ASSERT_TRUE(d.recorder.WaitFor(SECSI_EVENT_T3_TIMEOUT));
    });
    closedBy("stream 9 sent", [&](uint32_t) {
        // A stream-9 message goes while the transaction is open, and closes it.
        SendRaw(d.handle, 9, 1, 0, {});
        EXPECT_EQ(takeAndAck().Stream(), 9);
    });

    // The peer's primary with W opens a transaction; this side's reply closes it.
    EXPECT_EQ(peer.SendBlock(Blocks(1, 13, true, 700, {})[0]), kAck);
    ASSERT_TRUE(WaitUntil([&] { return open() == 1; }));
    const uint32_t held = SendRaw(d.handle, 1, 1, 1, {});
    EXPECT_TRUE(peer.pty.QuietFor(100ms));
    // The reply takes the primary's system bytes 700 and has no body. It closes the transaction,
    // and only then does the held S1F1 follow.
    SECSI_SendReplyRawMessage(d.handle, 1, 14, 700, nullptr, 0);
    const auto reply = takeAndAck();
    EXPECT_EQ(reply.Function(), 14);
    EXPECT_EQ(reply.SystemBytes(), 700u);
    EXPECT_EQ(takeAndAck().SystemBytes(), held);
}

// A peer that opens more messages than the bound: the oldest go.
TEST(Secs1Raw, PartialMessagesOfOnePeerAreBounded) {
    RawPeer peer;
    Driver d(peer.pty.slave_path(), SECS_EQUIP_MODE);
    // The peer opens four more messages than the driver keeps.
    const size_t opened = Tolva::CSECS1X::kMaxPartialMessages + 4;
    // Each message sends only block 1 of two, so every one stays partial with 244 bytes.
    for (uint32_t sb = 1; sb <= opened; ++sb)
        ASSERT_EQ(peer.SendBlock(Blocks(6, 11, false, sb, Body(300))[0]), kAck);
    ASSERT_TRUE(WaitUntil(
        [&] { return d.Inspect().partialMessages == Tolva::CSECS1X::kMaxPartialMessages; }));
    EXPECT_EQ(d.Inspect().t4Entries, Tolva::CSECS1X::kMaxPartialMessages);
    // The surviving entries each hold one full block, so the bound times 244 bytes.
    EXPECT_EQ(d.Inspect().partialBytes, Tolva::CSECS1X::kMaxPartialMessages * 244);
    // The newest still completes.
    EXPECT_EQ(peer.SendBlock(Blocks(6, 11, false, opened, Body(300))[1]), kAck);
    ASSERT_TRUE(Received(d, static_cast<uint32_t>(opened)));
}

// ----------------------------------------------------- functions and port

TEST(Secs1Api, InitialObjectChecksInOrderAndKeepsWhatPassed) {
    // A handle of 0 would mean no object was created.
    const long h = SECSI_CreateObject();
    ASSERT_NE(h, 0);
    struct Case {
        const char* name;
        void (*change)(SECSI_SETTINGS&);
        long result;
    };
    // The result codes are 3 for the device ID, 4 for T1, 5 for T2, 6 for T3, 7 for T4, 8 for RTY
    // and 1 for success. The T1 cases show that 0.1 and 10 are accepted while 0.05 and 10.5 are
    // not. For RTY, 31 is accepted while 32 and -1 are not.
    const Case cases[] = {
        {"device -1", [](SECSI_SETTINGS& s) { s.nDeviceID = -1; }, 3},
        {"device 32768", [](SECSI_SETTINGS& s) { s.nDeviceID = 32768; }, 3},
        {"T1 0.05", [](SECSI_SETTINGS& s) { s.T1 = 0.05f; }, 4},
        {"T1 10.5", [](SECSI_SETTINGS& s) { s.T1 = 10.5f; }, 4},
        {"T1 0.1", [](SECSI_SETTINGS& s) { s.T1 = 0.1f; }, 1},
        {"T1 10", [](SECSI_SETTINGS& s) { s.T1 = 10.0f; }, 1},
        {"T2 0.1", [](SECSI_SETTINGS& s) { s.T2 = 0.1f; }, 5},
        {"T2 25.5", [](SECSI_SETTINGS& s) { s.T2 = 25.5f; }, 5},
        {"T3 0", [](SECSI_SETTINGS& s) { s.T3 = 0; }, 6},
        {"T3 121", [](SECSI_SETTINGS& s) { s.T3 = 121; }, 6},
        {"T4 0", [](SECSI_SETTINGS& s) { s.T4 = 0; }, 7},
        {"RTY 32", [](SECSI_SETTINGS& s) { s.RTY = 32; }, 8},
        {"RTY 31", [](SECSI_SETTINGS& s) { s.RTY = 31; }, 1},
        {"RTY -1", [](SECSI_SETTINGS& s) { s.RTY = -1; }, 8},
        // The first failing check decides.
        {"device and RTY",
         [](SECSI_SETTINGS& s) {
             // The device ID is checked before RTY, so 40000 alone decides the result.
             s.nDeviceID = 40000;
             s.RTY = 99;
         },
         3},
        {"T2 and T4",
         [](SECSI_SETTINGS& s) {
             // T2 is checked before T4, so the result is 5.
             s.T2 = 30;
             s.T4 = 0;
         },
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from fresh settings, so only its own changes are wrong.
        SECSI_SETTINGS s = LineSettings(1, SECS_EQUIP_MODE);
        c.change(s);
        EXPECT_EQ(SECSI_InitialObject(h, &s), c.result);
    }
    // Two successful initialisations as host add 131072 in all.
    SECSI_SetSystemBytes(h, 1000);
    SECSI_SETTINGS host = LineSettings(1, SECS_HOST_MODE);
    EXPECT_EQ(SECSI_InitialObject(h, &host), 1);
    EXPECT_EQ(SECSI_InitialObject(h, &host), 1);
    uint32_t sb = 0;
    _SECSI_GetSystemBytes(h, &sb);
    EXPECT_EQ(sb, 1000u + 131072u);
    // Handle 0 names no object, and the call returns 0.
    EXPECT_EQ(SECSI_InitialObject(0, &host), 0);
    SECSI_DeleteObject(h);
    EXPECT_EQ(SECSI_InitialObject(h, &host), 0);  // a deleted handle names nothing
}

TEST(Secs1Api, StartOnMissingPortThenOnAnExistingOne) {
    const long com = NextComPort();
    // Mapping this COM number to a path with no device makes the later start fail to open a port.
    TolvaPlatform_MapComPort(com, "/dev/tolva-no-such-port");
    const long h = SECSI_CreateObject();
    SECSI_SETTINGS s = LineSettings(com, SECS_HOST_MODE);
    // Initialisation succeeds even though the port is missing. The port is only opened on start.
    ASSERT_EQ(SECSI_InitialObject(h, &s), 1);
    EXPECT_EQ(SECSI_SendRequestRawMessage(h, 1, 1, 1, nullptr, 0), 0u);  // not started
    // The start fails, and the object stays not running.
    EXPECT_EQ(SECSI_StartObject(h), 0);
    EXPECT_FALSE(Tolva::Secs1::Testing::Inspect(h)->running);
    EXPECT_EQ(SECSI_SendRequestRawMessage(h, 1, 1, 1, nullptr, 0), 0u);
    // A reply with given system bytes returns them, 77 here, even though the object is not
    // running.
    EXPECT_EQ(SECSI_SendRawMessage(h, 1, 2, 0, nullptr, 0, 77), 77u);

    PtyPair pty;
    TolvaPlatform_MapComPort(com, pty.slave_path().c_str());
    // After the number is mapped to a real pseudo-terminal, the first start returns 1 and a second
    // returns 2.
    EXPECT_EQ(SECSI_StartObject(h), 1);
    EXPECT_EQ(SECSI_StartObject(h), 2);
    // Initialising a running object returns 10.
    EXPECT_EQ(SECSI_InitialObject(h, &s), 10);
    // An unsupported rate fails like a missing port.
    SECSI_StopObject(h);
    s.nBaudRate = 12345;
    // A baud rate of 12345 passes initialisation; only opening the port at start rejects it.
    ASSERT_EQ(SECSI_InitialObject(h, &s), 1);
    EXPECT_EQ(SECSI_StartObject(h), 0);
    SECSI_DeleteObject(h);
    // The mapping is removed so that nothing else uses the number.
    TolvaPlatform_MapComPort(com, nullptr);
    EXPECT_EQ(SECSI_StartObject(0), 0);
}

TEST(Secs1Api, ComPortParametersReachThePort) {
    PtyPair pty;
    Driver d(pty.slave_path(), SECS_EQUIP_MODE, false);
    // 6 data bits, 3 stop bits and parity 'M' are each rejected with 0. 7 data bits, 2 stop bits
    // and even parity are accepted with 1.
    EXPECT_EQ(SECSI_SetComPortParam(d.handle, 6, 1, 'N'), 0);
    EXPECT_EQ(SECSI_SetComPortParam(d.handle, 8, 3, 'N'), 0);
    EXPECT_EQ(SECSI_SetComPortParam(d.handle, 8, 1, 'M'), 0);
    EXPECT_EQ(SECSI_SetComPortParam(d.handle, 7, 2, 'E'), 1);
    // The rate and the port parameters take effect at the start that follows.
    d.settings.nBaudRate = 9600;
    ASSERT_EQ(SECSI_InitialObject(d.handle, &d.settings), 1);
    ASSERT_EQ(SECSI_StartObject(d.handle), 1);
    // A pseudo-terminal keeps the rate and the stop bits; it forces 8 data
    // bits without parity (the platform's tests show the rest of the text).
    const termios t = pty.SlaveSettings();
    // Two stop bits show up as CSTOPB on the slave side.
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST(Secs1Api, SingleCharactersBesideTheProtocol) {
    RawPeer peer;
    Driver d(peer.pty.slave_path(), SECS_EQUIP_MODE, false);
    unsigned char c = 0;
    // Reading with a 10 ms wait returns 0 while the object is not started.
    EXPECT_EQ(SECSI_ReadCharFromComPort(d.handle, &c, 10), 0);  // not started
    SECSI_StopObject(d.handle);
    // A stopped protocol: characters pass as they are.
    ASSERT_EQ(SECSI_StartObject(d.handle), 1);
    // Only the low eight bits of the value reach the line, so 0x141 arrives as 0x41.
    SECSI_SendCharToComPort(d.handle, 0x141);
    EXPECT_EQ(peer.Get(), 0x41);
}

TEST(Secs1Api, LogFileNamesAndTheBlockDump) {
    // The log directory is SECS_Log beside the executable.
    const std::string dir = Tolva::Platform::ExecutableDirectory() + "/SECS_Log";
    RawPeer peer;
    Driver d(peer.pty.slave_path(), SECS_EQUIP_MODE, false, 3, true);
    char name[64];
    const Tolva::Platform::LocalTime now = Tolva::Platform::GetLocalTime();
    // The expected name is EQ_COM, the two-digit COM number and today's date.
    std::snprintf(name, sizeof name, "EQ_COM%02ld_%04d%02d%02d.log", d.com, now.year, now.month,
                  now.day);
    EXPECT_EQ(d.Inspect().logFileName, name);
    EXPECT_EQ(d.Inspect().logDirectory, dir);
    const std::string path = dir + "/" + name;
    // Removing an earlier file means the text read below can come only from this run.
    std::filesystem::remove(path);

    ASSERT_EQ(SECSI_StartObject(d.handle), 1);
    EXPECT_TRUE(d.Inspect().writerRunning);
    // 0x01020304 is 16909060 in decimal, the number the log lines name.
    SECSI_SetSystemBytes(d.handle, 0x01020304);
    SendRaw(d.handle, 1, 1, 1, {});
    ASSERT_EQ(peer.TakeBlock().size(), 13u);
    peer.Put(kAck);
    ASSERT_TRUE(d.recorder.WaitFor(SECSI_EVENT_SEND_MSG));
    SECSI_LogToFile(d.handle, "a line of the application\n");
    // The test waits for both the recorded send and the received ACK before stopping.
    ASSERT_TRUE(WaitUntil([&] {
        return d.recorder.Count(SECSI_EVENT_SEND_MSG) == 1 &&
               d.recorder.Count(SECSI_EVENT_RECV_ACK);
    }));
    // Stopping ends the writer thread before the file is read.
    SECSI_StopObject(d.handle);
    EXPECT_FALSE(d.Inspect().writerRunning);

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find(" Tolva (SECS-I Mode) Ver."), std::string::npos);
    EXPECT_NE(log.find(" Send a Block.(16909060)\n"), std::string::npos);
    // 13 bytes: two more blanks before the eleventh.
    EXPECT_NE(log.find("\n0A 80 01 81 01 80 01 01 02 03   04 01 8E \n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Send S1F1(16909060).\n"), std::string::npos);
    EXPECT_NE(log.find("a line of the application\n"), std::string::npos);
    std::filesystem::remove(path);
}

// ---------------------------------------------------------------- lifecycle

TEST(Secs1Lifecycle, StartStopSendAndDeleteFromTwoThreads) {
    PtyPair pty;
    Driver d(pty.slave_path(), SECS_HOST_MODE, false);
    // FinishesWithin fails the test if the threads deadlock instead of finishing.
    FinishesWithin(20s, [&] {
        std::atomic<bool> done{false};
        // This thread keeps starting the object and sending while the main thread stops and
        // restarts it. A start can therefore find the object already running.
        std::thread starter([&] {
            while (!done.load()) {
                SECSI_StartObject(d.handle);
                SendRaw(d.handle, 1, 1, 1, Body(300));
            }
        });
        for (int i = 0; i < 50; ++i) {
            SECSI_StopObject(d.handle);
            const long r = SECSI_StartObject(d.handle);
            // 1 means this call started the object; 2 means the other thread got there first.
            EXPECT_TRUE(r == 1 || r == 2);
        }
        done = true;
        starter.join();
        SECSI_StopObject(d.handle);
    });
    // After the final stop the object is idle, and it can still be started normally.
    EXPECT_FALSE(d.Inspect().running);
    ASSERT_EQ(SECSI_StartObject(d.handle), 1);
    SECSI_StopObject(d.handle);

    // Delete while another thread still calls: the call ends, then the object goes.
    for (int i = 0; i < 10; ++i) {
        PtyPair line;
        // Each round gets its own COM number mapped to a fresh pseudo-terminal.
        const long com = NextComPort();
        TolvaPlatform_MapComPort(com, line.slave_path().c_str());
        const long h = SECSI_CreateObject();
        SECSI_SETTINGS s = LineSettings(com, SECS_EQUIP_MODE);
        ASSERT_EQ(SECSI_InitialObject(h, &s), 1);
        ASSERT_EQ(SECSI_StartObject(h), 1);
        FinishesWithin(10s, [&] {
            // Sends, stops and starts keep running on h while two other threads delete it. Calls
            // after the deletion find no object.
            std::thread caller([&] {
                for (int k = 0; k < 200; ++k) {
                    SendRaw(h, 1, 1, 1, {});
                    SECSI_StopObject(h);
                    SECSI_StartObject(h);
                }
            });
            // Two deletions at once: one deletes, the other finds nothing.
            std::thread deleter([&] { SECSI_DeleteObject(h); });
            std::thread second([&] { SECSI_DeleteObject(h); });
            deleter.join();
            second.join();
            caller.join();
        });
        // When all three threads are done, the handle names no object.
        EXPECT_FALSE(Tolva::Secs1::Testing::Inspect(h).has_value());
        // A third deletion of the same handle does nothing.
        SECSI_DeleteObject(h);  // once more: nothing
        TolvaPlatform_MapComPort(com, nullptr);
    }
}

// A handler that replies, deletes and stops its own driver.
namespace {
// The handler reads its own driver's handle from here. The variable is atomic because the test
// writes it while the handler runs on another thread.
std::atomic<long> g_self{0};
long StoppingHandler(long, RECEIVE_DATA* r, unsigned long) {
    // Only a received message triggers the reply with the same system bytes, the deletion and the
    // stop, all on the handler's own handle.
    if (r != nullptr && r->EventCode == SECSI_EVENT_RECV_MSG) {
        SECSI_SendRawMessage(g_self, 1, 2, 0, nullptr, 0, r->SystemBytes);
        SECSI_DeleteObject(g_self);
        SECSI_StopObject(g_self);
    }
    // The event data is freed for every event, not only received messages.
    SECSI_FreeReceivedData(0, r);
    return 0;
}
}  // namespace

TEST(Secs1Lifecycle, HandlerRepliesDeletesAndStopsItsOwnDriver) {
    RawPeer peer;
    Driver d(peer.pty.slave_path(), SECS_EQUIP_MODE);
    // The handle is stored before the handler is installed, so the first event already sees it.
    g_self = d.handle;
    SECSI_InstallHandler2(d.handle, &StoppingHandler);
    peer.Put(kEnq);
    ASSERT_EQ(peer.Get(), kEot);
    // The ACK is not awaited: the stop discards what the port has not sent yet.
    peer.Put(Blocks(1, 1, true, 5, {})[0]);
    // The object goes after the handler has returned.
    ASSERT_TRUE(WaitUntil([&] { return !Tolva::Secs1::Testing::Inspect(d.handle).has_value(); }));
    // Starting a handle that names no object returns 0.
    EXPECT_EQ(SECSI_StartObject(d.handle), 0);
}
