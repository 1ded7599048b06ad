// The line simulator test tool itself: relaying, pacing and seeded faults.
#include <gtest/gtest.h>
#include <tolva/platform/serial.h>

#include "support/line_simulator.h"
#include "support/wait.h"

#include <chrono>
#include <vector>

using namespace Tolva::Platform;
using tolva_test::LineSimulator;
using Direction = LineSimulator::Direction;
using Kind = LineSimulator::Fate::Kind;

namespace {

constexpr char kSettings[] = "baud=9600 parity=N data=8 stop=1";

struct Ends {
    std::unique_ptr<SerialPort> a, b;
};

Ends Open(const LineSimulator& line) {
    Ends ends{SerialPort::OpenDevice(line.PathA(), kSettings),
              SerialPort::OpenDevice(line.PathB(), kSettings)};
    EXPECT_NE(ends.a, nullptr);
    EXPECT_NE(ends.b, nullptr);
    return ends;
}

// Everything that arrives until count bytes came or the line stays quiet.
std::vector<uint8_t> Collect(SerialPort& port, size_t count,
                             std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::vector<uint8_t> bytes;
    tolva_test::WaitUntil(
        [&] {
            uint8_t buffer[512];
            const IoResult r = port.Read(buffer, sizeof buffer);
            if (r.status == IoStatus::Ok)
                bytes.insert(bytes.end(), buffer, buffer + r.bytes);
            return bytes.size() >= count;
        },
        deadline);
    return bytes;
}

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

}  // namespace

TEST(LineSimulator, RelaysBothWaysUnchanged) {
    LineSimulator line({});
    ASSERT_TRUE(line.ok());
    Ends ends = Open(line);
    ASSERT_NE(ends.b, nullptr);
    const std::vector<uint8_t> there = Pattern(3000), back = Pattern(700);
    ASSERT_EQ(ends.a->Write(there.data(), there.size(), 5000).status, IoStatus::Ok);
    ASSERT_EQ(ends.b->Write(back.data(), back.size(), 5000).status, IoStatus::Ok);
    EXPECT_EQ(Collect(*ends.b, there.size()), there);
    EXPECT_EQ(Collect(*ends.a, back.size()), back);
    // Counted just after the write, so the reader can be first.
    EXPECT_TRUE(tolva_test::WaitUntil([&] {
        return line.GetStats(Direction::AToB).passed == there.size() &&
               line.GetStats(Direction::BToA).passed == back.size();
    }));
}

TEST(LineSimulator, ReleasesOneCharacterPerCharacterTime) {
    LineSimulator::Options options;
    options.baud = 9600;
    options.record = true;
    LineSimulator line(options);
    ASSERT_TRUE(line.ok());
    Ends ends = Open(line);
    ASSERT_NE(ends.b, nullptr);
    const std::vector<uint8_t> bytes = Pattern(96);  // 100 ms at 9600 baud
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ends.a->Write(bytes.data(), bytes.size(), 5000).status, IoStatus::Ok);
    EXPECT_EQ(Collect(*ends.b, bytes.size()), bytes);
    // Loosely, by the test's clock: never faster than the line.
    EXPECT_GE(std::chrono::steady_clock::now() - start, bytes.size() * line.CharTime());

    // Exactly, by the simulator's own clock. The relay records a release just
    // after writing it, so the reader can be first.
    ASSERT_TRUE(tolva_test::WaitUntil(
        [&] { return line.Releases(Direction::AToB).size() >= bytes.size(); }));
    const auto releases = line.Releases(Direction::AToB);
    ASSERT_EQ(releases.size(), bytes.size());
    for (size_t i = 0; i < releases.size(); ++i) {
        EXPECT_GE(releases[i].written, releases[i].scheduled);
        if (i > 0) {
            EXPECT_GE(releases[i].scheduled - releases[i - 1].scheduled, line.CharTime());
        }
    }
}

TEST(LineSimulator, SeededFaultsDependOnlyOnSeedDirectionAndIndex) {
    const auto rule = LineSimulator::SeededFaults(42, 0.1, 0.1, 0.1, 5000);
    const auto same = LineSimulator::SeededFaults(42, 0.1, 0.1, 0.1, 5000);
    const auto other = LineSimulator::SeededFaults(43, 0.1, 0.1, 0.1, 5000);
    int counts[4] = {};
    bool differs = false;
    for (uint64_t i = 0; i < 4000; ++i) {
        const auto fate = rule(Direction::AToB, i, 0x00);
        const auto again = same(Direction::AToB, i, 0xFF);
        ASSERT_EQ(fate.kind, again.kind);
        ASSERT_EQ(fate.mask, again.mask);
        if (fate.kind == Kind::Corrupt) {
            ASSERT_NE(fate.mask, 0);
        }
        ++counts[static_cast<int>(fate.kind)];
        differs = differs || other(Direction::AToB, i, 0).kind != fate.kind ||
                  rule(Direction::BToA, i, 0).kind != fate.kind;
    }
    EXPECT_TRUE(differs);
    // About 10% each; loose bounds, the draws are fixed for this seed anyway.
    for (Kind kind : {Kind::Drop, Kind::Corrupt, Kind::Delay})
        EXPECT_NEAR(counts[static_cast<int>(kind)], 400, 120);
}

TEST(LineSimulator, AppliesTheRuleToEachCharacter) {
    LineSimulator::Options options;
    options.record = true;
    // Drop the second character, corrupt the third, hold the fourth back 30 ms.
    options.rule = [](Direction direction, uint64_t index, uint8_t) {
        LineSimulator::Fate fate;
        if (direction != Direction::AToB)
            return fate;
        if (index == 1)
            fate.kind = Kind::Drop;
        if (index == 2) {
            fate.kind = Kind::Corrupt;
            fate.mask = 0xFF;
        }
        if (index == 3) {
            fate.kind = Kind::Delay;
            fate.delay_us = 30000;
        }
        return fate;
    };
    LineSimulator line(options);
    ASSERT_TRUE(line.ok());
    Ends ends = Open(line);
    ASSERT_NE(ends.b, nullptr);
    const uint8_t sent[] = {0x05, 0x04, 0x06, 0x15, 0x10};
    ASSERT_EQ(ends.a->Write(sent, sizeof sent, 5000).status, IoStatus::Ok);
    EXPECT_EQ(Collect(*ends.b, 4), (std::vector<uint8_t>{0x05, 0xF9, 0x15, 0x10}));
    const auto stats = line.GetStats(Direction::AToB);
    EXPECT_EQ(stats.read, 5u);
    EXPECT_EQ(stats.dropped, 1u);
    EXPECT_EQ(stats.corrupted, 1u);
    EXPECT_EQ(stats.delayed, 1u);
    // The relay records a release just after writing it, so the reader can be first.
    ASSERT_TRUE(tolva_test::WaitUntil([&] { return line.Releases(Direction::AToB).size() >= 4u; }));
    const auto releases = line.Releases(Direction::AToB);
    ASSERT_EQ(releases.size(), 4u);
    EXPECT_GE(releases[2].scheduled - releases[1].scheduled, std::chrono::milliseconds(30));
    // The other direction is untouched.
    ASSERT_EQ(ends.b->Write(sent, sizeof sent, 5000).status, IoStatus::Ok);
    EXPECT_EQ(Collect(*ends.a, sizeof sent), std::vector<uint8_t>(sent, sent + sizeof sent));
}
