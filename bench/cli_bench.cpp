// A `tolva sim` equipment answering S1F3 W with a 100-variable S1F4 built
// from tag values, against a host session here that sends back to back;
// beside two bare sessions of this process exchanging S1F1/S1F2 (events on
// the drivers' threads), in the same run. The simulator runs from the
// example equipment file, quiet or printing every message as JSON lines
// (read here and thrown away).
#include <benchmark/benchmark.h>
#include <tolva/tolva.h>

#include <csignal>
#include <string>
#include <vector>

#include "hsms_link.h"
#include "session_link.h"
#include "support/process.h"

namespace {

using tolva_bench::SessionLink;

// S1F3 W asking for variables 1 to 100.
std::vector<uint8_t> StatusRequest() {
    std::vector<uint8_t> body(4 + 100 * 6);
    size_t at = static_cast<size_t>(Tolva_DataItemOut(body.data(), 100, LIST_TYPE, nullptr));
    for (uint32_t id = 1; id <= 100; ++id)
        at += static_cast<size_t>(Tolva_DataItemOut(body.data() + at, 1, UINT_4_TYPE, &id));
    body.resize(at);
    return body;
}

void BM_SimStatusReplies(benchmark::State& state) {
    const bool quiet = state.range(0) != 0;
    std::vector<std::string> args = {"sim",      TOLVA_SIM_EXAMPLES "/equipment.sml",
                                     "--role",   "equipment",
                                     "--listen", "127.0.0.1:0",
                                     "--json"};
    if (quiet)
        args.push_back("--quiet");
    tolva_test::Process sim(TOLVA_CLI, args);
    const int port = tolva_test::ListeningPort(sim.WaitForLine("\"event\":\"listening\""));
    if (port <= 0) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    {
        SessionLink link(false, static_cast<uint16_t>(port));
        if (!link.Up()) {
            state.SkipWithError("no link");
            return;
        }
        std::vector<uint8_t> request = StatusRequest();
        tolva_bench::MeasureRoundTrips(state, [&] { return link.RoundTrip(1, 3, &request); });
        state.counters["replies_per_s"] = state.counters["round_trips_per_s"];
    }
    sim.Signal(SIGINT);
    sim.Wait();
}
BENCHMARK(BM_SimStatusReplies)->ArgName("quiet")->Arg(1)->Arg(0)->UseRealTime();

// The bare sessions' S1F1/S1F2, answered in the equipment's callback.
void BM_SessionS1F1Replies(benchmark::State& state) {
    SessionLink link(false);
    if (!link.Up()) {
        state.SkipWithError("no link");
        return;
    }
    tolva_bench::MeasureRoundTrips(state, [&] { return link.RoundTrip(); });
    state.counters["replies_per_s"] = state.counters["round_trips_per_s"];
}
BENCHMARK(BM_SessionS1F1Replies)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
