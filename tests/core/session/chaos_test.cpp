// Two sessions across a hostile wire for 30 s (the long run is chaos_bench).
#include <gtest/gtest.h>
#include <tolva/platform/time.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "support/chaos.h"
#include "support/wait.h"

namespace {

// Every entry counts, so for /proc/self/fd the descriptor the iterator itself holds open is
// included, the same in each count.
int Count(const char* directory) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory))
        ++n;
    return n;
}

}  // namespace

TEST(Chaos, SessionsAcrossAHostileWireLoseNothingAndCarryOn) {
    // Threads that live as long as the process (the timer service, a
    // sanitizer's own) start before the count is taken.
    Tolva::Platform::GetTickCount();
    // The lambda does nothing; starting and joining one thread is enough to bring up any
    // thread-related service before the baseline.
    std::thread([] {}).join();
    // Baseline of open descriptors and live threads, taken from procfs, against which the leak
    // check at the end compares.
    const int fds = Count("/proc/self/fd"), threads = Count("/proc/self/task");
    tolva_test::ChaosCounts c;
    {
        // The run lives only inside this block, so all it opened is released before the counts are
        // compared.
        tolva_test::ChaosRun run(20240507);
        c = run.Run(30);
    }
    // Every field is cast to unsigned long long so that each %llu matches whatever type the count
    // has.
    std::printf(
        "frames %llu, faults %llu (split %llu, stalled short %llu, stalled past T8 %llu, body "
        "corrupted %llu, type corrupted %llu, length corrupted %llu, truncated %llu, duplicated "
        "%llu, dropped %llu, closed mid-frame %llu)\n"
        "primaries %llu: replies %llu (late %llu, extra %llu), T3 %llu, lost with the link %llu, "
        "delivered %llu, written and not delivered %llu; lost links %llu, selections %llu\n",
        (unsigned long long)c.frames, (unsigned long long)c.faults, (unsigned long long)c.split,
        (unsigned long long)c.stalled_short, (unsigned long long)c.stalled_past_t8,
        (unsigned long long)c.corrupted_body, (unsigned long long)c.corrupted_type,
        (unsigned long long)c.corrupted_length, (unsigned long long)c.truncated,
        (unsigned long long)c.duplicated, (unsigned long long)c.dropped,
        (unsigned long long)c.closed_mid_frame, (unsigned long long)c.primaries,
        (unsigned long long)c.replies, (unsigned long long)c.late_replies,
        (unsigned long long)c.extra_replies, (unsigned long long)c.t3_events,
        (unsigned long long)c.lost_with_link, (unsigned long long)c.delivered,
        (unsigned long long)c.undelivered, (unsigned long long)c.disconnects,
        (unsigned long long)c.connects);
    // Each error the run collected becomes its own failure, without stopping the test, so the
    // checks below still run.
    for (const std::string& e : c.errors)
        ADD_FAILURE() << e;
    // Guards against a run that passes only because no fault, lost link or primary happened at
    // all.
    EXPECT_GT(c.faults, 0u);
    EXPECT_GT(c.disconnects, 0u);
    EXPECT_GT(c.primaries, 0u);
    // Everything the run opened is closed again.
    EXPECT_TRUE(tolva_test::WaitUntil([&] {
        // Uses <= so that descriptors or threads closed below the baseline do not fail the test;
        // WaitUntil gives teardown on other threads time to finish.
        return Count("/proc/self/fd") <= fds && Count("/proc/self/task") <= threads;
    })) << Count("/proc/self/fd")
        << " fds (" << fds << " before), " << Count("/proc/self/task") << " threads (" << threads
        << " before)";
}
