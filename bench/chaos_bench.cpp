// The long run of two sessions across a hostile wire (tests/support/chaos.h),
// or with --secs1=1 of two SECS-I sessions across a faulty serial line
// (tests/support/secs1_chaos.h): ten minutes by default, or --seconds=N;
// --seed=N chooses the faults.
// Fails (reports an error) when a check fails; the counters say what happened.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "own_flags.h"
#include "support/chaos.h"
#include "support/secs1_chaos.h"

namespace {

int g_seconds = 600;
uint32_t g_seed = 20240507;

void BM_ChaosWire(benchmark::State& state) {
    for (auto _ : state) {
        tolva_test::ChaosCounts c;
        {
            tolva_test::ChaosRun run(g_seed);
            c = run.Run(g_seconds);
        }
        const std::pair<const char*, uint64_t> counters[] = {
            {"frames", c.frames},
            {"faults", c.faults},
            {"f_split", c.split},
            {"f_stalled_short", c.stalled_short},
            {"f_stalled_past_t8", c.stalled_past_t8},
            {"f_body_corrupted", c.corrupted_body},
            {"f_type_corrupted", c.corrupted_type},
            {"f_length_corrupted", c.corrupted_length},
            {"f_truncated", c.truncated},
            {"f_duplicated", c.duplicated},
            {"f_dropped", c.dropped},
            {"f_closed_mid_frame", c.closed_mid_frame},
            {"primaries", c.primaries},
            {"replies", c.replies},
            {"replies_late", c.late_replies},
            {"replies_extra", c.extra_replies},
            {"t3_events", c.t3_events},
            {"lost_with_link", c.lost_with_link},
            {"delivered", c.delivered},
            {"written_not_delivered", c.undelivered},
            {"links_lost", c.disconnects},
            {"selections", c.connects},
            {"errors", c.errors.size()},
        };
        for (const auto& [name, value] : counters)
            state.counters[name] = static_cast<double>(value);
        if (!c.errors.empty())
            state.SkipWithError(c.errors.front().c_str());
    }
}
BENCHMARK(BM_ChaosWire)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_Secs1ChaosLine(benchmark::State& state) {
    for (auto _ : state) {
        const tolva_test::Secs1ChaosCounts c =
            tolva_test::Secs1ChaosRun(g_seed).Run(std::chrono::seconds(g_seconds));
        const std::pair<const char*, uint64_t> counters[] = {
            {"characters", c.characters},
            {"faults", c.faults},
            {"f_dropped", c.dropped},
            {"f_corrupted", c.corrupted},
            {"f_delayed", c.delayed},
            {"f_stalls", c.stalls},
            {"primaries", c.primaries},
            {"multi_block", c.multi_block},
            {"refused", c.refused},
            {"replies", c.replies},
            {"t3_events", c.t3},
            {"answered_after_t3", c.answered_after_t3},
            {"lost_retry_limit", c.lost},
            {"lost_but_answered", c.lost_but_answered},
            {"retry_limits_host", c.host_retry_limits},
            {"retry_limits_equipment", c.equipment_retry_limits},
            {"delivered", c.delivered_primaries},
            {"errors", c.errors.size()},
        };
        for (const auto& [name, value] : counters)
            state.counters[name] = static_cast<double>(value);
        if (!c.errors.empty())
            state.SkipWithError(c.errors.front().c_str());
    }
}

// One run at a time: the SECS-I line replaces the wire.
void UseSecs1Line(const char* value) {
    if (std::atoi(value) == 0)
        return;
    benchmark::ClearRegisteredBenchmarks();
    benchmark::RegisterBenchmark("BM_Secs1ChaosLine", BM_Secs1ChaosLine)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
}

}  // namespace

int main(int argc, char** argv) {
    return tolva_bench::RunWithOwnFlags(
        argc, argv,
        {{"seconds", [](const char* v) { g_seconds = std::atoi(v); }},
         {"secs1", UseSecs1Line},
         {"seed",
          [](const char* v) { g_seed = static_cast<uint32_t>(std::strtoul(v, nullptr, 10)); }}});
}
