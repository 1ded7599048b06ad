// HSMS-SS between two driver objects over loopback, beside the raw TCP
// ping-pong of 14-byte frames (the floor): the round trip of S1F1 W / S1F2,
// and the one-way rate of 200-byte S6F11 W event reports with their S6F12,
// each with the communication log off and on.
#include <benchmark/benchmark.h>
#include <tolva/hsms_ss.h>
#include <tolva/platform/time.h>
#include <tolva/tolva.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "hsms_link.h"
#include "tcp_ping_pong.h"

namespace {

using namespace Tolva::Platform;
using tolva_bench::Clock;
using tolva_bench::MedianMicros;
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

// An S6F11 body of about 200 bytes: DATAID, CEID and reports of mixed items.
std::vector<uint8_t> EventReport() {
    std::vector<uint8_t> body;
    auto put = [&](unsigned long count, long format, const void* data) {
        unsigned char item[256];
        const long n = Tolva_DataItemOut(item, count, format, const_cast<void*>(data));
        body.insert(body.end(), item, item + n);
    };
    const uint32_t ids[2] = {1, 4001};
    put(3, LIST_TYPE, nullptr);
    put(1, UINT_4_TYPE, &ids[0]);
    put(1, UINT_4_TYPE, &ids[1]);
    put(4, LIST_TYPE, nullptr);
    for (uint32_t report = 0; report < 4; ++report) {
        const float temperature = 21.5f + static_cast<float>(report);
        const int16_t offsets[2] = {-3, 7};
        const bool flags[1] = {true};
        put(2, LIST_TYPE, nullptr);
        put(1, UINT_4_TYPE, &report);
        put(5, LIST_TYPE, nullptr);
        put(12, ASCII_TYPE, "LOT-0042-W07");
        put(1, FT_4_TYPE, &temperature);
        put(2, INT_2_TYPE, offsets);
        put(1, BOOLEAN_TYPE, flags);
        put(4, BINARY_TYPE, "\x01\x02\x03\x04");
    }
    return body;  // 196 bytes
}

void BM_HsmsEventReportsWithReplies(benchmark::State& state) {
    Link link(state.range(0) != 0);
    if (!link.Up()) {
        state.SkipWithError("no link");
        return;
    }
    std::vector<uint8_t> body = EventReport();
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

BENCHMARK(tolva_bench::BM_TcpPingPong14)->ArgName("spin_us")->Arg(0)->Arg(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
