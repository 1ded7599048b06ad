// HSMS-SS between two driver objects over loopback, beside the raw TCP
// ping-pong of 14-byte frames (the floor): the round trip of S1F1 W / S1F2,
// and the one-way rate of 200-byte S6F11 W event reports with their S6F12,
// each with the communication log off and on; and the cost of the log measured
// with both links in the same benchmark, taking turns in short blocks so that
// a busy machine slows both alike.
#include <benchmark/benchmark.h>
#include <tolva/hsms_ss.h>
#include <tolva/platform/time.h>
#include <tolva/tolva.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "event_report.h"
#include "hsms_link.h"
#include "process_stats.h"
#include "tcp_ping_pong.h"

namespace {

using namespace Tolva::Platform;
using tolva_bench::Clock;
using tolva_bench::MedianMicros;
using tolva_bench::ProcessCpuSeconds;
using Link = tolva_bench::HsmsLink;

void BM_HsmsRoundTripS1F1(benchmark::State& state) {
    Link link(state.range(0) != 0);
    if (!link.Up()) {
        state.SkipWithError("no link");
        return;
    }
    tolva_bench::MeasureRoundTrips(state, [&] { return link.RoundTrip(); });
}
BENCHMARK(BM_HsmsRoundTripS1F1)->ArgName("log")->Arg(0)->Arg(1)->UseRealTime();

void BM_HsmsEventReportsWithReplies(benchmark::State& state) {
    Link link(state.range(0) != 0);
    if (!link.Up()) {
        state.SkipWithError("no link");
        return;
    }
    std::vector<uint8_t> body = tolva_bench::EventReport();
    constexpr uint64_t kBatch = 200;
    uint64_t sent = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < kBatch; ++i) {
            HSMS_SS_SendRawMessage2(link.equipment().id, 6, 11, 1, body.data(), body.size(), 0);
        }
        sent += kBatch;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (link.equipment().replies < sent && Clock::now() < deadline) {
            link.equipment().reply_arrived.Wait(100);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(sent * body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_HsmsEventReportsWithReplies)->ArgName("log")->Arg(0)->Arg(1)->UseRealTime();

// Sends a batch of event reports and waits for all their replies.
bool EventReportBatch(Link& link, std::vector<uint8_t>& body, uint64_t n) {
    const uint64_t target = link.equipment().replies + n;
    for (uint64_t i = 0; i < n; ++i)
        HSMS_SS_SendRawMessage2(link.equipment().id, 6, 11, 1, body.data(), body.size(), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (link.equipment().replies < target) {
        if (Clock::now() >= deadline)
            return false;
        link.equipment().reply_arrived.Wait(100);
    }
    return true;
}

// Runs block(link) on the log-off and the log-on link in turns; reports each
// side's rate, the CPU time per message of the whole process, and the ratio
// log on / log off (1.0 = logging costs nothing): the median of the ratios of
// neighbouring blocks, which a burst of load elsewhere on the machine moves
// less than the ratio of the totals.
template <typename Block>
void LogCost(benchmark::State& state, uint64_t per_block, Block block) {
    Link off(false), on(true);
    if (!off.Up() || !on.Up()) {
        state.SkipWithError("no link");
        return;
    }
    double seconds[2] = {0, 0}, cpu[2] = {0, 0};
    uint64_t messages[2] = {0, 0};
    std::vector<double> ratios;
    for (auto _ : state) {
        double block_seconds[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            Link& link = side == 0 ? off : on;
            // The writer of the other link has caught up (it writes every 10 ms;
            // blocks are long, so that most of a block's log is written within it).
            Sleep(20);
            const double cpu_start = ProcessCpuSeconds();
            const auto start = Clock::now();
            if (!block(link)) {
                state.SkipWithError("no reply");
                return;
            }
            block_seconds[side] = std::chrono::duration<double>(Clock::now() - start).count();
            seconds[side] += block_seconds[side];
            cpu[side] += ProcessCpuSeconds() - cpu_start;
            messages[side] += per_block;
        }
        ratios.push_back(block_seconds[0] / block_seconds[1]);
    }
    const double rate_off = static_cast<double>(messages[0]) / seconds[0];
    const double rate_on = static_cast<double>(messages[1]) / seconds[1];
    state.counters["per_s_log_off"] = rate_off;
    state.counters["per_s_log_on"] = rate_on;
    state.counters["on_vs_off"] = MedianMicros(ratios);
    state.counters["on_vs_off_total"] = rate_on / rate_off;
    state.counters["cpu_us_log_off"] = 1e6 * cpu[0] / static_cast<double>(messages[0]);
    state.counters["cpu_us_log_on"] = 1e6 * cpu[1] / static_cast<double>(messages[1]);
}

void BM_LogCostRoundTrip(benchmark::State& state) {
    constexpr uint64_t kBlock = 2000;
    LogCost(state, kBlock, [](Link& link) {
        for (uint64_t i = 0; i < kBlock; ++i) {
            if (!link.RoundTrip())
                return false;
        }
        return true;
    });
}
BENCHMARK(BM_LogCostRoundTrip)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_LogCostEventReports(benchmark::State& state) {
    constexpr uint64_t kBlock = 10000;
    std::vector<uint8_t> body = tolva_bench::EventReport();
    LogCost(state, kBlock, [&](Link& link) { return EventReportBatch(link, body, kBlock); });
}
BENCHMARK(BM_LogCostEventReports)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK(tolva_bench::BM_TcpPingPong14)->ArgName("spin_us")->Arg(0)->Arg(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
