// Two block transfer engines joined back to back on a simulated clock, each
// with a queue handled the way the line thread will handle it.
#include <gtest/gtest.h>
#include <tolva/secsi.h>

#include "core/secs1/block_transfer.h"
#include "support/bytes.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <vector>

using namespace Tolva::Secs1;
using tolva_test::Bytes;

namespace {

struct Side {
    explicit Side(const LineConfig& config) : engine(config) {}

    void Queue(const MessageHeader& header, const Bytes& body) {
        ASSERT_TRUE(SplitMessage(header, body, [&](const Block& b) { queue.push_back(b); }));
    }

    // What the line thread does with the engine's events.
    void Act() {
        for (const LineEvent& e : out.events) {
            codes.push_back(e.code);
            switch (e.action) {
                case LineAction::kDeliver: {
                    Bytes& message = assembling[e.block.SystemBytes()];
                    message.insert(message.end(), e.block.Data().begin(), e.block.Data().end());
                    if (e.block.EBit()) {
                        delivered.push_back(message);
                        assembling.erase(e.block.SystemBytes());
                    }
                    break;
                }
                case LineAction::kDuplicate:
                    ++duplicates;
                    break;
                case LineAction::kSent:
                    ++sent;
                    break;
                case LineAction::kFailed: {
                    ++failed;
                    const uint32_t sb = e.block.SystemBytes();
                    while (!queue.empty() && queue.front().SystemBytes() == sb)
                        queue.pop_front();
                    break;
                }
                case LineAction::kPostponed:
                    ++postponed;
                    queue.push_front(e.block);
                    break;
                case LineAction::kNone:
                    break;
            }
        }
        out.events.clear();
    }

    // Input first, then a queued block if the line is free.
    void MaybeSend(uint32_t now) {
        if (engine.IsIdle() && !queue.empty()) {
            ASSERT_TRUE(engine.Send(queue.front().Bytes(), now, &out));
            queue.pop_front();
        }
    }

    bool Done() const { return engine.IsIdle() && queue.empty() && out.write.empty(); }

    BlockTransfer engine;
    LineOutput out;
    std::deque<Block> queue;
    std::map<uint32_t, Bytes> assembling;
    std::vector<Bytes> delivered;
    std::vector<uint16_t> codes;
    int duplicates = 0, sent = 0, failed = 0, postponed = 0;
};

// Filters a character on its way from one side to the other (true: it arrives).
using Wire = std::function<bool(const Side& from, uint8_t c)>;

// Runs until both sides are idle with empty queues; time jumps to the next
// deadline whenever nothing is on the wire. Returns the simulated time taken.
uint32_t RunLine(Side& host, Side& equipment, const Wire& wire = {}) {
    uint32_t now = 0;
    for (int round = 0; round < 10000; ++round) {
        host.MaybeSend(now);
        equipment.MaybeSend(now);
        bool moved = false;
        for (auto [from, to] : {std::pair{&host, &equipment}, std::pair{&equipment, &host}}) {
            if (from->out.write.empty())
                continue;
            Bytes arriving;
            for (uint8_t c : from->out.write)
                if (!wire || wire(*from, c))
                    arriving.push_back(c);
            from->out.write.clear();
            to->engine.Receive(arriving, now, &to->out);
            moved = true;
        }
        host.Act();
        equipment.Act();
        if (moved)
            continue;
        if (host.Done() && equipment.Done())
            return now;
        // Nothing on the wire: the next thing to happen is a timer.
        uint32_t wait = std::min(host.engine.WaitTime(now), equipment.engine.WaitTime(now));
        if (wait == BlockTransfer::kNoDeadline)
            wait = 0;
        now += wait;
        host.engine.Expire(now, &host.out);
        equipment.engine.Expire(now, &equipment.out);
        host.Act();
        equipment.Act();
    }
    ADD_FAILURE() << "the line never came to rest";
    return now;
}

LineConfig Config(bool host) {
    LineConfig c;
    c.t1Ms = 500;
    c.t2Ms = 2000;
    c.retryLimit = 3;
    c.host = host;
    return c;
}

Bytes Body(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(i * 13 + seed);
    return b;
}

MessageHeader Message(uint8_t stream, uint8_t function, uint32_t system_bytes, bool rbit) {
    MessageHeader h;
    h.rbit = rbit;
    h.deviceId = 1;
    h.stream = stream;
    h.function = function;
    h.wbit = (function & 1) != 0;
    h.systemBytes = system_bytes;
    return h;
}

int Count(const std::vector<uint16_t>& codes, uint16_t code) {
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}

}  // namespace

TEST(Secs1BackToBack, MessagesOfOneAndSeveralBlocksBothWays) {
    struct Case {
        size_t host_body, equipment_body;
    };
    const Case cases[] = {{0, 0}, {1, 244}, {488, 245}, {3000, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host_body);
        Side host(Config(true)), equipment(Config(false));
        const Bytes to_equipment = Body(c.host_body, 1), to_host = Body(c.equipment_body, 2);
        host.Queue(Message(6, 11, 100, false), to_equipment);
        RunLine(host, equipment);  // one direction at a time
        equipment.Queue(Message(6, 12, 100, true), to_host);
        RunLine(host, equipment);
        ASSERT_EQ(equipment.delivered.size(), 1u);
        EXPECT_EQ(equipment.delivered[0], to_equipment);
        ASSERT_EQ(host.delivered.size(), 1u);
        EXPECT_EQ(host.delivered[0], to_host);
        EXPECT_EQ(host.sent, static_cast<int>(BlockCount(c.host_body)));
        EXPECT_EQ(equipment.sent, static_cast<int>(BlockCount(c.equipment_body)));
        EXPECT_EQ(host.failed + equipment.failed + host.duplicates + equipment.duplicates, 0);
    }
}

TEST(Secs1BackToBack, ContentionFromBothSidesTheEquipmentWins) {
    Side host(Config(true)), equipment(Config(false));
    const Bytes from_host = Body(600, 3), from_equipment = Body(300, 4);
    host.Queue(Message(1, 3, 7, false), from_host);
    equipment.Queue(Message(6, 11, 9, true), from_equipment);
    RunLine(host, equipment);  // both send ENQ in the same instant
    // Each time both sides begin together the host gives way and the
    // equipment reports the host's ENQ as a stray character.
    EXPECT_GE(host.postponed, 1);
    EXPECT_EQ(Count(equipment.codes, SECSI_EVENT_BAD_CHAR), host.postponed);
    ASSERT_EQ(host.delivered.size(), 1u);
    EXPECT_EQ(host.delivered[0], from_equipment);
    ASSERT_EQ(equipment.delivered.size(), 1u);
    EXPECT_EQ(equipment.delivered[0], from_host);
    EXPECT_EQ(host.failed + equipment.failed, 0);
    // The postponed block was neither lost nor written twice.
    EXPECT_EQ(Count(host.codes, SECSI_EVENT_SEND_BLOCK), 3);
}

TEST(Secs1BackToBack, ABlockRepeatedForALostAckIsDeliveredOnce) {
    // The k-th ACK from the equipment is lost: the host times out, sends the
    // block again, and the equipment acknowledges and drops the repeat.
    for (int lost : {1, 2, 3}) {
        SCOPED_TRACE(lost);
        Side host(Config(true)), equipment(Config(false));
        const Bytes body = Body(600, 5);  // three blocks; the one lost is first, middle, last
        host.Queue(Message(6, 11, 42, false), body);
        int acks = 0;
        RunLine(host, equipment, [&](const Side& from, uint8_t c) {
            return !(&from == &equipment && c == kAck && ++acks == lost);
        });
        EXPECT_EQ(Count(host.codes, SECSI_EVENT_T2_TIMEOUT), 1);
        EXPECT_EQ(equipment.duplicates, 1);
        ASSERT_EQ(equipment.delivered.size(), 1u);
        EXPECT_EQ(equipment.delivered[0], body);
        EXPECT_EQ(host.sent, 3);
    }
    // A message of one block: without the rule it would arrive twice.
    Side host(Config(true)), equipment(Config(false));
    host.Queue(Message(1, 1, 43, false), {});
    bool dropped = false;
    RunLine(host, equipment, [&](const Side& from, uint8_t c) {
        if (&from == &equipment && c == kAck && !dropped)
            return !(dropped = true);
        return true;
    });
    EXPECT_EQ(equipment.duplicates, 1);
    EXPECT_EQ(equipment.delivered.size(), 1u);
}

TEST(Secs1BackToBack, RetryLimitDropsTheRestOfThatMessageOnly) {
    Side host(Config(true)), equipment(Config(false));
    host.Queue(Message(6, 11, 1, false), Body(700, 6));  // three blocks
    host.Queue(Message(1, 1, 2, false), {});
    // The equipment's answers are lost until the first block has failed
    // RTY + 1 times; from then on the line works.
    int enqs = 0;
    RunLine(host, equipment, [&](const Side& from, uint8_t c) {
        if (&from == &host && c == kEnq)
            ++enqs;
        return !(&from == &equipment && enqs <= 4);
    });
    EXPECT_EQ(host.failed, 1);
    EXPECT_EQ(Count(host.codes, SECSI_EVENT_SEND_ENQ), 5);
    ASSERT_EQ(equipment.delivered.size(), 1u);  // the second message only
    EXPECT_TRUE(equipment.delivered[0].empty());
}
