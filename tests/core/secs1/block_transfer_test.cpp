// The block transfer engine driven by scripts on a simulated clock: what it
// writes, which events it reports, and what it asks the line thread to do.
#include <gtest/gtest.h>
#include <tolva/secsi.h>

#include "core/secs1/block_transfer.h"
#include "support/bytes.h"

#include <string>
#include <vector>

using namespace Tolva::Secs1;
using tolva_test::Bytes;
using tolva_test::FromHex;
using tolva_test::Hex;

namespace {

// T1 bounds the gap between characters inside a block, and T2 the wait for the peer's reply or a
// block's length byte. Scripts wait one millisecond less than a limit to show that it has not yet
// passed.
constexpr uint32_t kT1 = 500;
constexpr uint32_t kT2 = 2000;

// The block this side sends: S1F1 W, header only.
Bytes OutBlock() {
    // Checksum 0105; thirteen characters on the wire, which the baud test below relies on.
    return FromHex("0A 00 01 81 01 80 01 00 00 00 01 01 05");
}

// A block from the peer: S1F2 with one data byte, system bytes n.
Bytes InBlock(uint32_t system_bytes = 1, bool ebit = true, uint16_t number = 1) {
    BlockHeader h;
    h.rbit = true;
    h.deviceId = 1;
    h.stream = 1;
    h.function = 2;
    h.ebit = ebit;
    h.blockNumber = number;
    h.systemBytes = system_bytes;
    Block b;
    // The result is not checked because one data byte always fits in a block.
    BuildBlock(h, FromHex("41"), &b);
    return Bytes(b.Bytes().begin(), b.Bytes().end());
}

Bytes BadChecksumBlock() {
    Bytes b = InBlock();
    // Flipping the low bit of the checksum's low byte makes the stored sum differ from the
    // computed one in that bit alone, which the record test below reads back.
    b.back() ^= 0x01;
    return b;
}

// "{B}" this side's block, "{R}" the peer's block, "{X}" the peer's block
// with a wrong checksum, "{2}" a second peer block (other system bytes).
Bytes Expand(const std::string& script) {
    // Each tag is three characters ('{', a letter, '}') and is replaced by the block's hex set off
    // by spaces; everything else is copied, so "05 {B}" becomes 05 followed by thirteen bytes. Any
    // letter other than B, R or X gives the second peer block.
    std::string hex;
    for (size_t i = 0; i < script.size();) {
        if (script[i] == '{') {
            // Assumes every '{' is followed by a letter and a '}'.
            const char tag = script[i + 1];
            const Bytes b = tag == 'B'   ? OutBlock()
                            : tag == 'R' ? InBlock()
                            : tag == 'X' ? BadChecksumBlock()
                                         : InBlock(2);
            hex += " " + Hex(b) + " ";
            i += 3;
        } else {
            hex += script[i++];
        }
    }
    return FromHex(hex);
}

const char* ActionName(LineAction a) {
    switch (a) {
        // kNone adds no suffix, so an event that asks nothing of the line thread shows as its bare
        // code.
        case LineAction::kNone:
            return "";
        case LineAction::kDeliver:
            return ":deliver";
        case LineAction::kDuplicate:
            return ":duplicate";
        case LineAction::kSent:
            return ":sent";
        case LineAction::kFailed:
            return ":failed";
        case LineAction::kPostponed:
            return ":postponed";
    }
    return ":?";
}

// Events as text: "1 6 16 7:sent"; a delivery during contention ends in '*'.
std::string Describe(const std::vector<LineEvent>& events) {
    std::string text;
    for (const LineEvent& e : events) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(e.code) + ActionName(e.action);
        if (e.contention)
            text += '*';
    }
    return text;
}

struct Harness {
    explicit Harness(LineConfig config, uint32_t start = 1000) : engine(config), now(start) {}

    void Send() { EXPECT_TRUE(engine.Send(OutBlock(), now, &out)); }
    // Expire runs at the same instant as the read, so a deadline that the read leaves already due
    // still fires; in the one-character mode this happens after every character.
    void In(const std::string& script) {
        const Bytes bytes = Expand(script);
        engine.Receive(bytes, now, &out);
        engine.Expire(now, &out);
    }
    // Time moves only here, and timers fire only through Expire.
    void Wait(uint32_t ms) {
        now += ms;
        engine.Expire(now, &out);
    }
    std::string Events() const { return Describe(out.events); }
    std::string Written() const { return Hex(out.write); }

    BlockTransfer engine;
    LineOutput out;
    uint32_t now;
};

// With no baud rate set, the deadlines include no transmission time, as the deadline test shows.
LineConfig Config(bool host, uint32_t rty = 3) {
    LineConfig c;
    c.t1Ms = kT1;
    c.t2Ms = kT2;
    c.retryLimit = rty;
    c.host = host;
    return c;
}

struct Step {
    enum Kind { kSend, kIn, kWait } kind;
    std::string hex;
    uint32_t ms = 0;
};
Step Send() {
    return {Step::kSend, "", 0};
}
Step In(std::string hex) {
    return {Step::kIn, std::move(hex), 0};
}
Step Wait(uint32_t ms) {
    return {Step::kWait, "", ms};
}

// written is given in Expand notation and compared after expansion; end is the state the engine
// must be in afterwards, which is idle unless set.
struct Script {
    const char* name;
    bool host;
    uint32_t rty;
    std::vector<Step> steps;
    const char* events;
    const char* written;
    BlockTransfer::State end = BlockTransfer::State::kIdle;
};

void RunScript(const Script& s, bool one_char_at_a_time = false) {
    SCOPED_TRACE(s.name);
    // Each script gets a fresh engine, so no state carries from one script to the next.
    Harness h(Config(s.host, s.rty));
    for (const Step& step : s.steps) {
        switch (step.kind) {
            case Step::kSend:
                h.Send();
                break;
            case Step::kIn:
                // Each byte is turned back into script text so that it passes through In alone.
                if (one_char_at_a_time) {
                    for (uint8_t c : Expand(step.hex))
                        h.In(Hex(Bytes{c}));
                } else {
                    h.In(step.hex);
                }
                break;
            case Step::kWait:
                h.Wait(step.ms);
                break;
        }
    }
    EXPECT_EQ(h.Events(), s.events);
    EXPECT_EQ(h.Written(), Hex(Expand(s.written)));
    // The end state catches scripts that stop mid-exchange, such as a stray character that starts
    // a new try.
    EXPECT_EQ(h.engine.GetState(), s.end);
}

const std::vector<Script>& Scripts() {
    using S = BlockTransfer::State;
    // Each script gives its name, whether this side is the host, the retry limit, the steps, the
    // events as Describe prints them, what was written, and the end state if not idle. A retry
    // limit of 3 allows four tries before the block fails. A peer's ENQ while sending is a stray
    // character for the equipment, but makes the host give way and take the peer's block first.
    static const std::vector<Script> scripts = {
        // Sending.
        {"block accepted", false, 3, {Send(), In("04"), In("06")}, "1 6 16 7:sent", "05 {B}"},
        {"no EOT within T2, RTY 0", false, 0, {Send(), Wait(kT2)}, "1 10 13:failed", "05"},
        {"T2 not yet over", false, 0, {Send(), Wait(kT2 - 1)}, "1", "05", S::kSendWaitEot},
        {"NAK after the block, RTY 0",
         false,
         0,
         {Send(), In("04"), In("15")},
         "1 6 16 8 13:failed",
         "05 {B}"},
        {"always refused, RTY 3: four tries",
         false,
         3,
         {Send(), In("04"), In("15"), In("04"), In("15"), In("04"), In("15"), In("04"), In("15")},
         "1 6 16 8 1 6 16 8 1 6 16 8 1 6 16 8 13:failed",
         "05 {B} 05 {B} 05 {B} 05 {B}"},
        {"no ACK within T2, then a retry that works",
         false,
         3,
         {Send(), In("04"), Wait(kT2), In("04"), In("06")},
         "1 6 16 10 1 6 16 7:sent",
         "05 {B} 05 {B}"},
        {"a stray character instead of ACK is a failed try",
         false,
         3,
         {Send(), In("04"), In("41")},
         "1 6 16 24 1",
         "05 {B} 05",
         S::kSendWaitEot},
        {"stray characters before EOT renew T2",
         false,
         0,
         {Send(), Wait(kT2 - 1), In("41"), Wait(kT2 - 1), In("04"), In("06")},
         "1 24 6 16 7:sent",
         "05 {B}"},
        {"equipment: the host's ENQ is a stray character",
         false,
         3,
         {Send(), In("05"), Wait(kT2 - 1), In("04"), In("06")},
         "1 24 6 16 7:sent",
         "05 {B}"},
        {"host: contention, the equipment's block first",
         true,
         3,
         {Send(), In("05"), In("{R}")},
         "1 5:postponed 2 17 3:deliver*",
         "05 04 06"},
        {"host: contention, then the equipment sends nothing",
         true,
         3,
         {Send(), In("05"), Wait(kT2)},
         "1 5:postponed 2 10 4",
         "05 04 15"},

        // Receiving.
        {"block received", false, 3, {In("05"), In("{R}")}, "5 2 17 3:deliver", "04 06"},
        {"length byte 10: a header-only block is valid",
         false,
         3,
         {In("05"), In("{B}")},
         "5 2 17 3:deliver",
         "04 06"},
        {"block in pieces, each within T1",
         false,
         3,
         {In("05"), In("0B 80 01"), Wait(kT1 - 1), In("01 02 80 01 00"), Wait(kT1 - 1),
          In("00 00 01 41 01 47")},
         "5 2 17 3:deliver",
         "04 06"},
        {"T1 passes inside the block",
         false,
         3,
         {In("05"), In("0B 80 01"), Wait(kT1)},
         "5 2 9 4",
         "04 15"},
        {"no length byte within T2", false, 3, {In("05"), Wait(kT2)}, "5 2 10 4", "04 15"},
        {"length byte 9: NAK after T1 of silence",
         false,
         3,
         {In("05"), In("09"), Wait(kT1 - 1), In("41 42"), Wait(kT1 - 1), In("43"), Wait(kT1 - 1)},
         "5 2 18 24 24 24",
         "04",
         S::kReceiveWaitQuiet},
        {"length byte 255, then silence",
         false,
         3,
         {In("05"), In("FF"), Wait(kT1)},
         "5 2 18 4",
         "04 15"},
        {"wrong checksum: NAK only after T1 of silence",
         false,
         3,
         {In("05"), In("{X}"), Wait(kT1 - 1), In("00"), Wait(kT1)},
         "5 2 17 19 24 4",
         "04 15"},
        {"garbage while idle", false, 3, {In("41 06 15 04")}, "24 24 24 24", ""},
        {"idle after a refused block: the next ENQ is served",
         false,
         3,
         {In("05 09"), Wait(kT1), In("05"), In("{R}")},
         "5 2 18 4 5 2 17 3:deliver",
         "04 15 04 06"},

        // The duplicate rule.
        {"a block sent again is acknowledged and dropped",
         false,
         3,
         {In("05"), In("{R}"), In("05"), In("{R}")},
         "5 2 17 3:deliver 5 2 17 3:duplicate",
         "04 06 04 06"},
        {"the same header after another block is not a repeat",
         false,
         3,
         {In("05"), In("{R}"), In("05"), In("{2}"), In("05"), In("{R}")},
         "5 2 17 3:deliver 5 2 17 3:deliver 5 2 17 3:deliver",
         "04 06 04 06 04 06"},
        {"a refused block does not count as the one before",
         false,
         3,
         {In("05"), In("{R}"), In("05"), In("{X}"), Wait(kT1), In("05"), In("{R}")},
         "5 2 17 3:deliver 5 2 17 19 4 5 2 17 3:duplicate",
         "04 06 04 15 04 06"},
    };
    return scripts;
}

}  // namespace

TEST(Secs1BlockTransfer, Scripts) {
    for (const Script& s : Scripts())
        RunScript(s);
}

// A line delivers characters in any grouping: one read or one per character
// must give the same story.
TEST(Secs1BlockTransfer, ScriptsOneCharacterAtATime) {
    for (const Script& s : Scripts())
        RunScript(s, true);
}

// Three runs: a send that fails on T2 after EOT with no retries, three refused receives, and a
// stray character followed by a good block. The indexes below count events from zero.
TEST(Secs1BlockTransfer, EventsCarryWhatTheRecordsNeed) {
    Harness h(Config(false, 0));
    h.Send();
    h.In("04");
    h.Wait(kT2);
    ASSERT_EQ(h.Events(), "1 6 16 10 13:failed");
    const auto& e = h.out.events;
    EXPECT_EQ(Hex(e[2].block.Bytes()), Hex(OutBlock()));  // 16: the block written
    EXPECT_TRUE(e[3].senderForm);                         // 10, sender form
    EXPECT_EQ(e[3].block.SystemBytes(), 1u);
    EXPECT_EQ(Hex(e[4].block.Bytes()), Hex(OutBlock()));  // 13: the block given up

    // Receives a block with a wrong sum, then a length byte of 7, then an ENQ followed by T2 of
    // silence.
    Harness r(Config(false));
    r.In("05 {X}");
    r.Wait(kT1);
    r.In("05 07");
    r.Wait(kT1);
    r.In("05");
    r.Wait(kT2);
    ASSERT_EQ(r.Events(), "5 2 17 19 4 5 2 18 4 5 2 10 4");
    const auto& v = r.out.events;
    EXPECT_FALSE(v[2].checksumOk);
    EXPECT_EQ(Hex(v[2].block.Bytes()), Hex(BadChecksumBlock()));
    const Bytes bad = BadChecksumBlock();
    // The received checksum is the block's last two bytes, high byte first.
    EXPECT_EQ(v[3].receivedChecksum, bad[bad.size() - 2] << 8 | bad.back());
    EXPECT_EQ(v[3].computedChecksum, v[3].receivedChecksum ^ 0x01);
    EXPECT_EQ(v[7].character, 0x07);  // 18 with the length byte
    EXPECT_FALSE(v[11].senderForm);   // 10, receiver form

    Harness g(Config(false));
    // A stray character while idle is reported but changes nothing, so the following ENQ starts a
    // normal receive.
    g.In("41");
    g.In("05 {R}");
    ASSERT_EQ(g.Events(), "24 5 2 17 3:deliver");
    EXPECT_EQ(g.out.events[0].character, 0x41);
    EXPECT_TRUE(g.out.events[3].checksumOk);
    EXPECT_EQ(Hex(g.out.events[4].block.Bytes()), Hex(InBlock()));
}

// A send is refused while another send runs, once an ENQ has started a receive, and for 258 bytes.
// The oversized case writes nothing and leaves the engine idle.
TEST(Secs1BlockTransfer, OnlyAnIdleEngineStartsASend) {
    Harness h(Config(false));
    h.Send();
    EXPECT_FALSE(h.engine.Send(OutBlock(), h.now, &h.out));
    Harness r(Config(false));
    r.In("05");
    EXPECT_FALSE(r.engine.Send(OutBlock(), r.now, &r.out));
    Harness big(Config(false));
    EXPECT_FALSE(big.engine.Send(Bytes(258), big.now, &big.out));
    EXPECT_TRUE(big.out.write.empty());
    EXPECT_TRUE(big.engine.IsIdle());
}

// With no timer running, Deadline is empty and WaitTime returns kNoDeadline; once past a deadline,
// WaitTime returns 0 rather than wrapping.
TEST(Secs1BlockTransfer, DeadlinesFollowTheRunningTimer) {
    Harness h(Config(false));
    EXPECT_FALSE(h.engine.Deadline().has_value());
    EXPECT_EQ(h.engine.WaitTime(h.now), BlockTransfer::kNoDeadline);
    h.Send();
    EXPECT_EQ(h.engine.Deadline(), h.now + kT2);
    EXPECT_EQ(h.engine.WaitTime(h.now + 500), kT2 - 500);
    EXPECT_EQ(h.engine.WaitTime(h.now + kT2 + 10), 0u);
    // EOT starts T2 again while the block awaits ACK, and ACK ends all timing.
    h.In("04");
    EXPECT_EQ(h.engine.Deadline(), h.now + kT2);
    h.In("06");
    EXPECT_FALSE(h.engine.Deadline().has_value());

    Harness r(Config(false));
    r.In("05");
    EXPECT_EQ(r.engine.Deadline(), r.now + kT2);  // length byte
    r.In("0B");
    EXPECT_EQ(r.engine.Deadline(), r.now + kT1);  // T1 from the length byte
    r.Wait(100);
    r.In("80");
    EXPECT_EQ(r.engine.Deadline(), r.now + kT1);  // and from every read after
}

// Starting 300 ms before the 32-bit tick counter wraps puts the deadline at 1699, after the wrap.
// WaitTime still reports the full 2000 ms, and expiry comes only after exactly 2000 ms.
TEST(Secs1BlockTransfer, TimersSurviveTheTickWrap) {
    Harness h(Config(false, 0), 0xFFFFFFFFu - 300);
    h.Send();
    EXPECT_EQ(*h.engine.Deadline(), static_cast<uint32_t>(0xFFFFFFFFu - 300 + kT2));
    EXPECT_EQ(h.engine.WaitTime(h.now), kT2);
    h.Wait(kT2 - 1);  // across the wrap, not yet expired
    EXPECT_EQ(h.Events(), "1");
    EXPECT_EQ(h.engine.WaitTime(h.now), 1u);
    h.Wait(1);
    EXPECT_EQ(h.Events(), "1 10 13:failed");
}

// The deadline is the write's transmission time, rounded up to a whole millisecond, plus the
// timer.
TEST(Secs1BlockTransfer, TimersStartOnceWhatIsWrittenHasLeft) {
    LineConfig config = Config(false);
    config.baud = 9600;  // 10 bits a character: 1.04 ms
    Harness h(config);
    h.Send();
    EXPECT_EQ(*h.engine.Deadline(), h.now + 2 + kT2);  // ENQ, rounded up
    h.In("04");
    EXPECT_EQ(*h.engine.Deadline(), h.now + 14 + kT2);  // 13 characters: 13.5 ms
    // A full block at 9600 baud is longer than the shortest T2.
    LineConfig slow = Config(false);
    slow.baud = 9600;
    slow.t2Ms = 200;
    Harness s(slow);
    BlockHeader header;
    Block full;
    BuildBlock(header, Bytes(244), &full);
    ASSERT_TRUE(s.engine.Send(full.Bytes(), s.now, &s.out));
    s.In("04");
    // Without the added 268 ms, T2 would run out while the block was still leaving.
    EXPECT_EQ(*s.engine.Deadline(), s.now + 268 + 200);  // 257 characters: 267.7 ms
}
