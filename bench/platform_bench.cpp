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

using namespace Tolva::Platform;
using Clock = std::chrono::steady_clock;

namespace {

double MedianMicros(std::vector<double>& samples) {
    if (samples.empty()) return 0;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

void BM_EventWakeUp(benchmark::State& state) {
    Event ping(Event::Mode::Auto), pong(Event::Mode::Auto);
    std::atomic<bool> stop{false};
    Thread echo;
    echo.Start([&] {
        while (ping.Wait(kInfinite) && !stop) pong.Set();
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

// Reads exactly n bytes, waiting on the socket as the drivers do.
bool ReadExactly(Socket& s, unsigned char* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        const IoResult r = s.Receive(buffer + got, n - got);
        if (r.status == IoStatus::Ok) {
            got += r.bytes;
        } else if (r.status == IoStatus::WouldBlock) {
            if (WaitForAny({&s}, 5000) != 0) return false;
            NetworkEvents ignored;
            s.EnumNetworkEvents(&ignored);
        } else {
            return false;
        }
    }
    return true;
}

void BM_TcpPingPong14(benchmark::State& state) {
    auto listener = Socket::CreateTcp();
    listener->Bind("127.0.0.1", 0);
    listener->Listen();
    listener->SelectEvents(kNetAccept);
    auto client = Socket::CreateTcp();
    client->SelectEvents(kNetConnect | kNetRead | kNetClose);
    client->Connect("127.0.0.1", listener->LocalPort());
    WaitForAny({listener.get()}, 5000);
    auto server = listener->Accept();
    server->SelectEvents(kNetRead | kNetClose);
    WaitForAny({client.get()}, 5000);
    NetworkEvents ignored;
    client->EnumNetworkEvents(&ignored);

    Thread echo;
    echo.Start([&] {
        unsigned char frame[14];
        while (ReadExactly(*server, frame, sizeof frame)) {
            if (server->Send(frame, sizeof frame).status != IoStatus::Ok) break;
        }
    });
    unsigned char frame[14] = {0, 0, 0, 10, 0xFF, 0xFF, 0, 0, 0, 5, 0, 0, 0, 1};
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        client->Send(frame, sizeof frame);
        if (!ReadExactly(*client, frame, sizeof frame)) {
            state.SkipWithError("echo failed");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    client->Shutdown(ShutdownHow::Both);
    client->Close();
    echo.Join();
    state.SetItemsProcessed(state.iterations());
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["median_round_trip_us"] = MedianMicros(samples);
}
BENCHMARK(BM_TcpPingPong14)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
