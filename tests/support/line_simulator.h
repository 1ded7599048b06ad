// A serial line between two pseudo-terminal pairs, for tests and benchmarks.
//
// Whoever opens PathA() and whoever opens PathB() talk to each other through a
// relay thread that passes each character on no earlier than one character
// time (10 bits: start, 8 data, stop) after the one before it in the same
// direction, and that can drop, corrupt or delay characters by a rule. With
// baud 0 characters pass as soon as they are read.
#pragma once

#include "support/pty.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolva_test {

class LineSimulator {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Direction { AToB = 0, BToA = 1 };

    // What happens to one character.
    struct Fate {
        enum class Kind { Pass, Drop, Corrupt, Delay };
        Kind kind = Kind::Pass;
        uint8_t mask = 0;       // Corrupt: the character is XORed with it (0 changes nothing)
        uint32_t delay_us = 0;  // Delay: the line is idle this long before the character
    };
    // Decides the fate of the index-th character (from 0, per direction).
    using Rule = std::function<Fate(Direction, uint64_t index, uint8_t byte)>;

    // Drops, corrupts or delays each character with the given probabilities,
    // drawn from a hash of (seed, direction, index): the same seed gives the
    // same fates to the same characters, whatever the timing.
    static Rule SeededFaults(uint64_t seed, double drop, double corrupt, double delay,
                             uint32_t delay_us);

    struct Options {
        uint32_t baud = 0;    // 0: no pacing
        Rule rule;            // empty: every character passes
        bool record = false;  // keep a log of releases (Releases())
        // Run the relay at real-time priority (best effort: needs the
        // privilege), so a busy machine does not stretch the line's timing.
        bool realtime = false;
    };

    struct Stats {
        uint64_t read = 0;    // characters taken from the sending end
        uint64_t passed = 0;  // characters written to the receiving end
        uint64_t dropped = 0;
        uint64_t corrupted = 0;
        uint64_t delayed = 0;
    };

    struct Release {
        Clock::time_point scheduled;  // one character time after the one before, at least
        Clock::time_point written;    // when the relay wrote it (never before scheduled)
        uint8_t byte;
    };

    explicit LineSimulator(Options options);
    ~LineSimulator();
    LineSimulator(const LineSimulator&) = delete;
    LineSimulator& operator=(const LineSimulator&) = delete;

    bool ok() const { return running_; }
    const std::string& PathA() const { return a_.slave_path(); }
    const std::string& PathB() const { return b_.slave_path(); }

    // One character time of the line, zero without pacing.
    std::chrono::nanoseconds CharTime() const { return char_time_; }

    Stats GetStats(Direction direction) const;
    std::vector<Release> Releases(Direction direction) const;

  private:
    struct Pending {
        Clock::time_point due;
        uint8_t byte;
    };
    struct Lane {
        std::vector<Pending> queue;     // relay thread only
        size_t head = 0;                // relay thread only
        uint64_t next_index = 0;        // relay thread only
        Clock::time_point last_due{};   // relay thread only
        Stats stats;                    // guarded by mutex_
        std::vector<Release> releases;  // guarded by mutex_
    };

    void Run();
    void Take(int from, Direction direction, Lane& lane);
    // Writes what is due; true when the receiving end refused more for now.
    bool Flush(int to, Lane& lane);

    Options options_;
    std::chrono::nanoseconds char_time_{0};
    PtyPair a_, b_;
    int wake_ = -1;  // eventfd that ends the relay
    Lane lanes_[2];
    mutable std::mutex mutex_;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace tolva_test
