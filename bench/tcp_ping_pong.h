// The raw TCP ping-pong of 14-byte frames over loopback between two threads:
// the physical floor of a round trip, shared by the benchmarks that compare with it.
#pragma once

#include <benchmark/benchmark.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace tolva_bench {

using namespace Tolva::Platform;
using Clock = std::chrono::steady_clock;

inline double MedianMicros(std::vector<double>& samples) {
    if (samples.empty())
        return 0;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// Reads exactly n bytes, waiting on the socket as the drivers do.
// spin_us > 0 looks for the answer that long before sleeping, as the HSMS-SS
// receive thread does after traffic: the floor under equal wake-up costs.
inline bool ReadExactly(Socket& s, unsigned char* buffer, size_t n, uint32_t spin_us = 0) {
    size_t got = 0;
    while (got < n) {
        const IoResult r = s.Receive(buffer + got, n - got);
        if (r.status == IoStatus::Ok) {
            got += r.bytes;
        } else if (r.status == IoStatus::WouldBlock) {
            Waitable* one[1] = {&s};
            if (WaitForAnySpinning(one, 5000, spin_us) != 0)
                return false;
            NetworkEvents ignored;
            s.EnumNetworkEvents(&ignored);
        } else {
            return false;
        }
    }
    return true;
}

// Argument: microseconds both threads look for the answer before sleeping.
inline void BM_TcpPingPong14(benchmark::State& state) {
    const auto spin_us = static_cast<uint32_t>(state.range(0));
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
        while (ReadExactly(*server, frame, sizeof frame, spin_us)) {
            if (server->Send(frame, sizeof frame).status != IoStatus::Ok)
                break;
        }
    });
    unsigned char frame[14] = {0, 0, 0, 10, 0xFF, 0xFF, 0, 0, 0, 5, 0, 0, 0, 1};
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        client->Send(frame, sizeof frame);
        if (!ReadExactly(*client, frame, sizeof frame, spin_us)) {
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
}  // namespace tolva_bench
