// S1F1 W / S1F2 round trips through two sessions, the equipment answering
// from inside its callback: with events delivered through the hidden window
// on this (the loading) thread's message loop, and on the drivers' threads
// after Tolva_DisableWndMsg; beside the bare HSMS-SS driver's round trip.
#include <benchmark/benchmark.h>

#include "hsms_link.h"
#include "session_link.h"

namespace {

using tolva_bench::SessionLink;

void BM_SessionRoundTripS1F1(benchmark::State& state) {
    SessionLink link(state.range(0) != 0);
    if (!link.Up()) {
        state.SkipWithError("no link");
        return;
    }
    tolva_bench::MeasureRoundTrips(state, [&] { return link.RoundTrip(); });
}
BENCHMARK(BM_SessionRoundTripS1F1)->ArgName("window")->Arg(1)->Arg(0)->UseRealTime();

// The same exchange on the bare drivers, in the same run.
void BM_HsmsRoundTripS1F1(benchmark::State& state) {
    tolva_bench::HsmsLink link(false);
    if (!link.Up()) {
        state.SkipWithError("no link");
        return;
    }
    tolva_bench::MeasureRoundTrips(state, [&] { return link.RoundTrip(); });
}
BENCHMARK(BM_HsmsRoundTripS1F1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
