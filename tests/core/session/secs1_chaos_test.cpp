// Two SECS-I sessions across a faulty serial line for 20 s (the long run is
// chaos_bench --secs1=1).
#include <gtest/gtest.h>

#include <cstdio>

#include "support/secs1_chaos.h"

using namespace std::chrono_literals;

TEST(Secs1Chaos, SessionsAcrossAFaultyLineLoseNothingAndCarryOn) {
    // The run is a temporary that lives only for this statement, and the counts come back by
    // value.
    tolva_test::Secs1ChaosCounts c = tolva_test::Secs1ChaosRun(20261216).Run(20s);
    std::printf(
        "characters %llu, faults %llu (dropped %llu, corrupted %llu, delayed %llu, of which "
        "stalls past T1/T2 %llu)\n"
        "primaries %llu (multi-block %llu, refused %llu): replies %llu (late %llu), T3 %llu, "
        "answered after T3 and dropped %llu, lost with the host's retry limit %llu (answered all "
        "the same %llu); "
        "retry limits host %llu, equipment %llu; primaries delivered %llu; "
        "answered in a row after the faults %llu\n",
        (unsigned long long)c.characters, (unsigned long long)c.faults,
        (unsigned long long)c.dropped, (unsigned long long)c.corrupted,
        (unsigned long long)c.delayed, (unsigned long long)c.stalls,
        (unsigned long long)c.primaries, (unsigned long long)c.multi_block,
        (unsigned long long)c.refused, (unsigned long long)c.replies,
        (unsigned long long)c.late_replies, (unsigned long long)c.t3,
        (unsigned long long)c.answered_after_t3, (unsigned long long)c.lost,
        (unsigned long long)c.lost_but_answered, (unsigned long long)c.host_retry_limits,
        (unsigned long long)c.equipment_retry_limits, (unsigned long long)c.delivered_primaries,
        (unsigned long long)c.answered_after_faults);
    // Each collected error is reported as a separate non-fatal failure, and the checks below still
    // run.
    for (const std::string& e : c.errors)
        ADD_FAILURE() << e;
    // Without these the run could pass without exercising faults, stalls, replies or messages that
    // span more than one block.
    EXPECT_GT(c.faults, 0u);
    EXPECT_GT(c.stalls, 0u);
    EXPECT_GT(c.replies, 0u);
    EXPECT_GT(c.multi_block, 0u);
}
