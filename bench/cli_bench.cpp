// A `tolva sim` equipment answering S1F3 W with a 100-variable S1F4 built
// from tag values, against a host session here that sends back to back;
// beside two bare sessions of this process exchanging S1F1/S1F2, in the
// same run. The simulator runs from the example equipment file, quiet or
// printing every message as JSON lines (read here and thrown away).
#include <benchmark/benchmark.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/sync.h>
#include <tolva/tolva.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hsms_link.h"
#include "support/process.h"

namespace {

using namespace Tolva::Platform;

// One session of this process; events on the driver's threads.
struct Side {
    long handle = 0;
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> replies{0};
    Event replyArrived{Event::Mode::Auto};
};

Side g_host, g_equipment;

long OnEvent(long session, long event, EventData* d, void*) {
    Side& side = session == g_equipment.handle ? g_equipment : g_host;
    if (event == TOLVA_EVENT_CONNECTED)
        side.connected = true;
    if (event != TOLVA_EVENT_RECV_MSG || d == nullptr)
        return 0;
    if (d->WBit == 1) {
        unsigned long sb = d->SystemBytes;
        Tolva_SendSECSIIMessage(side.handle, d->Stream, d->Function + 1, 0, &sb, nullptr, 0);
    } else {
        ++side.replies;
        side.replyArrived.Set();
    }
    return 0;
}

void Create(Side& side, int mode, uint16_t port) {
    side.connected = false;
    side.replies = 0;
    side.replyArrived.Reset();
    TolvaSettings s{};
    s.T3 = 45;
    s.T5 = 10;
    s.T6 = 5;
    s.T7 = 10;
    s.T8 = 5;
    s.HSMS_Connect_Mode = mode;
    std::strcpy(s.szLocalIP, "127.0.0.1");
    std::strcpy(s.szRemoteIP, "127.0.0.1");
    s.nLocalPort = port;
    s.nRemotePort = port;
    s.lCOMM_Mode = HSMS_MODE;
    s.pfnEventProc = &OnEvent;
    long error = 0;
    Tolva_Initialize(&s, 0, &side.handle, &error);
    Tolva_DisableWndMsg(side.handle);
    Tolva_Start(side.handle);
}

bool WaitUp(const std::vector<Side*>& sides) {
    const auto deadline = tolva_bench::Clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool up = true;
        for (const Side* s : sides)
            up = up && s->connected;
        if (up)
            return true;
        if (tolva_bench::Clock::now() >= deadline)
            return false;
        Sleep(1);
    }
}

bool RoundTrip(long stream, long function, std::vector<uint8_t>& body) {
    unsigned long sb = 0;
    Tolva_SendSECSIIMessage(g_host.handle, stream, function, 1, &sb,
                            body.empty() ? nullptr : body.data(), body.size());
    return g_host.replyArrived.Wait(5000);
}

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
    const std::string listening = sim.WaitForLine("\"event\":\"listening\"");
    const int port = tolva_test::ListeningPort(listening);
    if (port <= 0) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    Create(g_host, HSMS_ACTIVE_MODE, static_cast<uint16_t>(port));
    if (!WaitUp({&g_host})) {
        Tolva_Destroy(g_host.handle);
        state.SkipWithError("no link");
        return;
    }
    std::vector<uint8_t> request = StatusRequest();
    tolva_bench::MeasureRoundTrips(state, [&] { return RoundTrip(1, 3, request); });
    state.counters["replies_per_s"] = state.counters["round_trips_per_s"];
    Tolva_Destroy(g_host.handle);
    sim.Signal(SIGINT);
    sim.Wait();
}
BENCHMARK(BM_SimStatusReplies)->ArgName("quiet")->Arg(1)->Arg(0)->UseRealTime();

// The bare sessions' S1F1/S1F2, answered in the equipment's callback.
void BM_SessionS1F1Replies(benchmark::State& state) {
    const uint16_t port = [] {
        auto probe = Socket::CreateTcp();
        probe->Bind("127.0.0.1", 0);
        return probe->LocalPort();
    }();
    Create(g_equipment, HSMS_PASSIVE_MODE, port);
    Create(g_host, HSMS_ACTIVE_MODE, port);
    if (WaitUp({&g_host, &g_equipment})) {
        std::vector<uint8_t> empty;
        tolva_bench::MeasureRoundTrips(state, [&] { return RoundTrip(1, 1, empty); });
        state.counters["replies_per_s"] = state.counters["round_trips_per_s"];
    } else {
        state.SkipWithError("no link");
    }
    Tolva_Destroy(g_host.handle);
    Tolva_Destroy(g_equipment.handle);
}
BENCHMARK(BM_SessionS1F1Replies)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
