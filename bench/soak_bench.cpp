// Soak and cycles over two sessions on loopback (HSMS-SS, events on the
// drivers' threads, logging on): a long run of S1F1 W / S1F2 round trips, then
// stop/start cycles and create/delete cycles with traffic in between. Resident
// memory, open descriptors and threads are sampled before, during and after:
// none of them may grow.
//
//   soak_bench [--round_trips=N] [--cycles=N] [benchmark flags]
// (defaults 1,000,000 round trips and 1,000 cycles of each kind).
#include <benchmark/benchmark.h>
#include <tolva/platform/file.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/time.h>
#include <tolva/tolva.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "own_flags.h"
#include "process_stats.h"
#include "support/loopback_session.h"

namespace {

using namespace Tolva::Platform;
using Clock = std::chrono::steady_clock;

uint64_t g_round_trips = 1000000;
uint64_t g_cycles = 1000;

struct Side {
    std::atomic<long> handle{0};
    std::atomic<uint64_t> connected{0};
    std::atomic<uint64_t> replies{0};
    Event reply_arrived{Event::Mode::Auto};
    Event changed{Event::Mode::Auto};
};

Side g_sides[2];  // equipment, host

Side* SideOf(long handle) {
    for (Side& side : g_sides) {
        if (side.handle.load() == handle)
            return &side;
    }
    return nullptr;
}

long OnEvent(long session, long event, EventData* d, void*) {
    Side* side = SideOf(session);
    if (side == nullptr)
        return 0;
    if (event == TOLVA_EVENT_CONNECTED) {
        ++side->connected;
        side->changed.Set();
    }
    if (event != TOLVA_EVENT_RECV_MSG || d == nullptr)
        return 0;
    if (d->WBit == 1) {
        unsigned long sb = d->SystemBytes;
        Tolva_SendSECSIIMessage(session, d->Stream, d->Function + 1, 0, &sb, nullptr, 0);
    } else {
        ++side->replies;
        side->reply_arrived.Set();
    }
    return 0;
}

uint16_t FreePort() {
    auto probe = Socket::CreateTcp();
    probe->Bind("127.0.0.1", 0);
    return probe->LocalPort();
}

// Two sessions on one port; the equipment listens, the host connects.
class Sessions {
  public:
    explicit Sessions(uint16_t port) : port_(port) {}

    bool Create() {
        return Create(g_sides[0], HSMS_PASSIVE_MODE) && Create(g_sides[1], HSMS_ACTIVE_MODE);
    }
    // Starts both and waits until both are selected once more.
    bool Start() {
        const uint64_t e = g_sides[0].connected, h = g_sides[1].connected;
        Tolva_Start(g_sides[0].handle);
        Tolva_Start(g_sides[1].handle);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (g_sides[0].connected == e || g_sides[1].connected == h) {
            if (Clock::now() >= deadline)
                return false;
            g_sides[0].changed.Wait(5);
        }
        return true;
    }
    void Stop() {
        Tolva_Stop(g_sides[1].handle);
        Tolva_Stop(g_sides[0].handle);
    }
    void Destroy() {
        for (Side& side : g_sides) {
            Tolva_Destroy(side.handle);
            side.handle = 0;
        }
    }
    bool RoundTrip() {
        const uint64_t before = g_sides[1].replies;
        unsigned long sb = 0;
        if (Tolva_SendSECSIIMessage(g_sides[1].handle, 1, 1, 1, &sb, nullptr, 0) != 1)
            return false;
        while (g_sides[1].replies == before) {
            if (!g_sides[1].reply_arrived.Wait(5000))
                return false;
        }
        return true;
    }
    bool RoundTrips(uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) {
            if (!RoundTrip())
                return false;
        }
        return true;
    }
    // Deletes the log files of this port: a soak writes gigabytes.
    void RemoveLogs() const {
        namespace fs = std::filesystem;
        char port[16];
        std::snprintf(port, sizeof port, "_%05u_", static_cast<unsigned>(port_));
        std::error_code ignored;
        for (const auto& entry :
             fs::directory_iterator(fs::path(ExecutableDirectory()) / "HSMS_Log", ignored)) {
            if (entry.path().filename().string().find(port) != std::string::npos)
                fs::remove(entry.path(), ignored);
        }
    }

  private:
    bool Create(Side& side, int mode) {
        side.handle = tolva_test::CreateLoopbackSession(mode, port_, &OnEvent);
        return side.handle != 0;
    }

    uint16_t port_;
};

void Report(benchmark::State& state, const char* when, const tolva_bench::ProcessStats& s) {
    state.counters[std::string("rss_kib_") + when] = s.rss_kib;
    state.counters[std::string("fds_") + when] = s.fds;
    state.counters[std::string("threads_") + when] = s.threads;
}

void BM_SoakRoundTrips(benchmark::State& state) {
    for (auto _ : state) {
        const tolva_bench::ProcessStats before = tolva_bench::TakeProcessStats();
        Sessions sessions(FreePort());
        if (!sessions.Create() || !sessions.Start() || !sessions.RoundTrips(1000)) {
            state.SkipWithError("no link");
            return;
        }
        const tolva_bench::ProcessStats up = tolva_bench::TakeProcessStats();
        tolva_bench::ProcessStats most = up, first_tenth;
        const uint64_t sample = std::max<uint64_t>(1, g_round_trips / 10);
        const auto from = Clock::now();
        for (uint64_t done = 0; done < g_round_trips; done += sample) {
            if (!sessions.RoundTrips(std::min(sample, g_round_trips - done))) {
                state.SkipWithError("no reply");
                return;
            }
            const tolva_bench::ProcessStats now = tolva_bench::TakeProcessStats();
            if (done == 0)
                first_tenth = now;
            most.rss_kib = std::max(most.rss_kib, now.rss_kib);
            most.fds = std::max(most.fds, now.fds);
            most.threads = std::max(most.threads, now.threads);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        const tolva_bench::ProcessStats end = tolva_bench::TakeProcessStats();
        sessions.Destroy();
        sessions.RemoveLogs();
        const tolva_bench::ProcessStats after = tolva_bench::TakeProcessStats();
        state.counters["round_trips"] = static_cast<double>(g_round_trips);
        state.counters["round_trips_per_s"] = static_cast<double>(g_round_trips) / seconds;
        Report(state, "0_before", before);
        Report(state, "1_link_up", up);
        Report(state, "2_after_first_tenth", first_tenth);
        Report(state, "2_most_during", most);
        Report(state, "3_end", end);
        Report(state, "4_after", after);
    }
}
BENCHMARK(BM_SoakRoundTrips)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Each cycle stops both sessions, starts them again, waits until both are
// selected and runs ten round trips.
void BM_StopStartCycles(benchmark::State& state) {
    for (auto _ : state) {
        Sessions sessions(FreePort());
        if (!sessions.Create() || !sessions.Start() || !sessions.RoundTrips(10)) {
            state.SkipWithError("no link");
            return;
        }
        const tolva_bench::ProcessStats before = tolva_bench::TakeProcessStats();
        tolva_bench::ProcessStats middle;
        const auto from = Clock::now();
        for (uint64_t cycle = 0; cycle < g_cycles; ++cycle) {
            sessions.Stop();
            if (!sessions.Start() || !sessions.RoundTrips(10)) {
                state.SkipWithError(("cycle " + std::to_string(cycle) + " failed").c_str());
                return;
            }
            if (cycle == g_cycles / 2)
                middle = tolva_bench::TakeProcessStats();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        const tolva_bench::ProcessStats after = tolva_bench::TakeProcessStats();
        sessions.Destroy();
        sessions.RemoveLogs();
        state.counters["cycles"] = static_cast<double>(g_cycles);
        state.counters["ms_per_cycle"] = 1000 * seconds / static_cast<double>(g_cycles);
        Report(state, "0_before", before);
        Report(state, "1_middle", middle);
        Report(state, "2_after", after);
    }
}
BENCHMARK(BM_StopStartCycles)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Each cycle creates both sessions, starts them, runs ten round trips and
// destroys them.
void BM_CreateDeleteCycles(benchmark::State& state) {
    for (auto _ : state) {
        Sessions sessions(FreePort());
        const tolva_bench::ProcessStats before = tolva_bench::TakeProcessStats();
        tolva_bench::ProcessStats middle;
        const auto from = Clock::now();
        for (uint64_t cycle = 0; cycle < g_cycles; ++cycle) {
            if (!sessions.Create() || !sessions.Start() || !sessions.RoundTrips(10)) {
                state.SkipWithError(("cycle " + std::to_string(cycle) + " failed").c_str());
                return;
            }
            sessions.Destroy();
            if (cycle == g_cycles / 2)
                middle = tolva_bench::TakeProcessStats();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        const tolva_bench::ProcessStats after = tolva_bench::TakeProcessStats();
        sessions.RemoveLogs();
        state.counters["cycles"] = static_cast<double>(g_cycles);
        state.counters["ms_per_cycle"] = 1000 * seconds / static_cast<double>(g_cycles);
        Report(state, "0_before", before);
        Report(state, "1_middle", middle);
        Report(state, "2_after", after);
    }
}
BENCHMARK(BM_CreateDeleteCycles)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Takes --round_trips=N and --cycles=N out of the arguments.
}  // namespace

int main(int argc, char** argv) {
    return tolva_bench::RunWithOwnFlags(
        argc, argv,
        {{"round_trips", [](const char* v) { g_round_trips = std::strtoull(v, nullptr, 10); }},
         {"cycles", [](const char* v) { g_cycles = std::strtoull(v, nullptr, 10); }}});
}
