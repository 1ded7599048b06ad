// The physical floor: how fast one thread can wake another, and a raw TCP
// ping-pong of 14-byte frames (an HSMS header-only frame) over loopback.
#include <benchmark/benchmark.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "tcp_ping_pong.h"

using namespace Tolva::Platform;
using Clock = std::chrono::steady_clock;

namespace {

using tolva_bench::MedianMicros;

void BM_EventWakeUp(benchmark::State& state) {
    Event ping(Event::Mode::Auto), pong(Event::Mode::Auto);
    std::atomic<bool> stop{false};
    Thread echo;
    echo.Start([&] {
        while (ping.Wait(kInfinite) && !stop)
            pong.Set();
    });
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        ping.Set();
        pong.Wait(kInfinite);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    stop = true;
    ping.Set();
    echo.Join();
    state.SetItemsProcessed(state.iterations());
    state.counters["median_round_trip_us"] = MedianMicros(samples);
}
BENCHMARK(BM_EventWakeUp)->UseRealTime();

BENCHMARK(tolva_bench::BM_TcpPingPong14)->ArgName("spin_us")->Arg(0)->Arg(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
