// The connection log: message dumps per second (the S6F11 example body, a 1 MB
// body and a 2 MB body of nested lists, whose dump is bounded), and how long a
// producer waits to queue a line while the writer is busy writing large dumps,
// beside how long one such dump takes to write (what a producer would wait if
// the writer held the queue while writing).
#include <benchmark/benchmark.h>
#include <tolva/platform/thread.h>
#include <tolva/platform/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/log/connection.h"
#include "event_report.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes into /dev/null: the figures are the formatting, not the disk.
class NullConnection : public Tolva::CConnection {
  public:
    ~NullConnection() override { StopLogging(); }
    std::string GetLogFileName() override { return "null"; }
    std::string GetLogDirectory() override { return "/dev"; }
    std::string GetBaseDirectory() override { return "/"; }
    std::string GetLogFilePrefix() override { return "tolva-bench-none-"; }
};

const uint8_t kHeader[10] = {0x80, 0x00, 0x86, 0x0B, 0x80, 0x01, 0x00, 0x00, 0x00, 0x2A};

std::vector<uint8_t> ExampleBody() {
    return {0x01, 0x02, 0xB1, 0x04, 0x00, 0x00, 0x00, 0x07, 0x41, 0x02, 0x4F, 0x4B};
}

std::vector<uint8_t> MegabyteBody() {
    std::vector<uint8_t> body(4 + (1 << 20));
    body[0] = 0x23;  // B with three length bytes: 0x100000
    body[1] = 0x10;
    for (size_t i = 4; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i);
    return body;
}

// A million lists, each the only member of the one before: unbounded, its dump
// would be about 2x10^12 bytes.
std::vector<uint8_t> NestedListsBody() {
    std::vector<uint8_t> body;
    while (body.size() < (2u << 20) - 2) {
        body.push_back(0x01);
        body.push_back(0x01);
    }
    body.push_back(0xA5);
    body.push_back(0x00);
    return body;
}

RECEIVE_DATA Record(std::vector<uint8_t>& body) {
    RECEIVE_DATA r{};
    r.Stream = 6;
    r.Function = 11;
    r.WBit = 1;
    std::memcpy(r.Header, kHeader, sizeof kHeader);
    r.DataLength = static_cast<uint32_t>(body.size());
    r.pData = body.data();
    return r;
}

void Dumps(benchmark::State& state, std::vector<uint8_t> body, int per_iteration) {
    NullConnection connection;
    RECEIVE_DATA record = Record(body);
    for (auto _ : state) {
        connection.StartLogging();
        for (int i = 0; i < per_iteration; ++i)
            connection.LogMessage(record);
        connection.StopLogging();  // writes out everything queued
    }
    state.SetItemsProcessed(state.iterations() * per_iteration);
    state.SetBytesProcessed(state.iterations() * per_iteration * static_cast<int64_t>(body.size()));
}

void BM_DumpEventReport(benchmark::State& state) {
    Dumps(state, ExampleBody(), 1000);
}
BENCHMARK(BM_DumpEventReport)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The 196-byte event report of the link benchmarks: the writer's share of
// the cost of logging one message.
void BM_DumpEventReport200(benchmark::State& state) {
    Dumps(state, tolva_bench::EventReport(), 1000);
}
BENCHMARK(BM_DumpEventReport200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What a driver thread spends to queue one message's three jobs (the header
// line, the record text and the dump) while the writer runs.
void BM_QueueMessageJobs(benchmark::State& state) {
    NullConnection connection;
    std::vector<uint8_t> body = tolva_bench::EventReport();
    RECEIVE_DATA record = Record(body);
    std::snprintf(record.Text, sizeof record.Text, "09:05:03.042: Receive S6F11(42).");
    connection.StartLogging();
    for (auto _ : state) {
        connection.Log("09:05:03.042: Receive Data Message.\n80 00 86 0B 80 01 00 00 00 2A \n");
        connection.LogRecordText(record);
        connection.LogMessage(record);
    }
    connection.StopLogging();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueMessageJobs)->Unit(benchmark::kNanosecond);

void BM_DumpMegabyteBody(benchmark::State& state) {
    Dumps(state, MegabyteBody(), 1);
}
BENCHMARK(BM_DumpMegabyteBody)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DumpNestedListsTwoMegabytes(benchmark::State& state) {
    Dumps(state, NestedListsBody(), 1);
}
BENCHMARK(BM_DumpNestedListsTwoMegabytes)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProducerWaitWhileWriterBusy(benchmark::State& state) {
    NullConnection connection;
    std::vector<uint8_t> big = MegabyteBody();
    RECEIVE_DATA record = Record(big);
    double longest_us = 0, longest_dump_ms = 0;
    for (auto _ : state) {
        connection.StartLogging();
        // Keep the writer busy with large dumps while a producer queues lines.
        for (int i = 0; i < 4; ++i)
            connection.LogMessage(record);
        const auto busy_from = Clock::now();
        std::atomic<bool> done{false};
        Tolva::Platform::Thread producer;
        double worst = 0;
        producer.Start([&] {
            // A busy driver: a line every 100 microseconds.
            while (!done) {
                const auto start = Clock::now();
                connection.Log("09:05:03.042: Receive S6F11(42).\n");
                worst = std::max(
                    worst, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        connection.StopLogging();
        const double drain_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - busy_from).count();
        done = true;
        producer.Join();
        longest_us = std::max(longest_us, worst);
        longest_dump_ms = std::max(longest_dump_ms, drain_ms / 4);
    }
    state.counters["longest_producer_wait_us"] = longest_us;
    state.counters["one_1MB_dump_ms"] = longest_dump_ms;
}
BENCHMARK(BM_ProducerWaitWhileWriterBusy)
    ->UseRealTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
