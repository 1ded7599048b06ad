// Many HSMS-SS links in one process, as a factory host talking to its tools:
// pairs of a host object (active) and an equipment object (passive) on
// loopback. In every pair the host keeps one S1F1 W in flight (the equipment
// answers S1F2) and the equipment one S6F11 W (the host answers S6F12); each
// answer sends the next primary from inside the handler. Reported: messages
// per second over all links, the median and 99th percentile round trip, the
// threads, descriptors and resident memory each connection adds, the
// processor time the selected links take while idle, and the time to start
// (until every link is selected) and to stop all of them.
//
// Arguments: pairs (100 pairs = 200 connections), log (0 off, 1 on).
#include <benchmark/benchmark.h>
#include <tolva/hsms_ss.h>
#include <tolva/platform/file.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/time.h>
#include <tolva/tolva.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hsms_link.h"
#include "process_stats.h"

namespace {

using namespace Tolva::Platform;
using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// One object of a pair; its handler answers primaries and, for its own
// primaries' answers, records the round trip and sends the next one.
struct Side {
    long id = 0;
    long stream = 0, function = 0;  // the primary this side sends: S1F1 or S6F11
    std::atomic<bool> selected{false};
    std::atomic<bool>* running = nullptr;
    std::atomic<int64_t> sent_at{0};
    std::atomic<uint64_t> messages{0};  // data messages received
    std::mutex samples_mutex;
    std::vector<float> samples_us;  // round trips, under samples_mutex
    std::vector<uint8_t>* body = nullptr;

    void SendPrimary() {
        sent_at.store(NowNs());
        HSMS_SS_SendRawMessage2(id, stream, function, 1, body->empty() ? nullptr : body->data(),
                                body->size(), 0);
    }

    static long Handler(long tolvaId, RECEIVE_DATA* r, unsigned long) {
        Side& side = *reinterpret_cast<Side*>(tolvaId);
        if (r == nullptr)
            return 0;
        if (r->EventCode == HSMS_EVENT_CLIENT_CONNECTED ||
            r->EventCode == HSMS_EVENT_CONNECTION_SUCCESSFUL)
            side.selected = true;
        if (r->EventCode != HSMS_EVENT_RECV_MSG)
            return 0;
        side.messages.fetch_add(1, std::memory_order_relaxed);
        if (r->WBit == 1) {
            static uint8_t ack[3] = {0x21, 0x01, 0x00};
            HSMS_SS_SendRawMessage2(side.id, r->Stream, r->Function + 1, 0, ack,
                                    r->Stream == 6 ? 3 : 0, r->SystemBytes);
            return 0;
        }
        const int64_t rtt_ns = NowNs() - side.sent_at.load();
        {
            std::lock_guard lock(side.samples_mutex);
            side.samples_us.push_back(static_cast<float>(rtt_ns) / 1000.0f);
        }
        if (side.running->load())
            side.SendPrimary();
        return 0;
    }
};

std::vector<uint8_t> EventReportBody() {
    // L[3] U4 DATAID, U4 CEID, L[1] L[2] U4 RPTID, A "..." (about 60 bytes)
    std::vector<uint8_t> body = {0x01, 0x03, 0xB1, 0x04, 0,    0,    0,    1,    0xB1,
                                 0x04, 0,    0,    0x0F, 0xA1, 0x01, 0x01, 0x01, 0x02,
                                 0xB1, 0x04, 0,    0,    0,    7,    0x41, 0x20};
    for (int i = 0; i < 32; ++i)
        body.push_back(static_cast<uint8_t>('A' + i % 26));
    return body;
}

// n distinct free ports: the probes stay bound until all are chosen, so the
// system cannot hand out one port twice.
std::vector<uint16_t> FreePorts(int n) {
    std::vector<std::unique_ptr<Socket>> probes;
    std::vector<uint16_t> ports;
    for (int i = 0; i < n; ++i) {
        probes.push_back(Socket::CreateTcp());
        probes.back()->Bind("127.0.0.1", 0);
        ports.push_back(probes.back()->LocalPort());
    }
    return ports;
}

void Configure(Side& side, int mode, uint16_t port, bool log) {
    HSMS_SETTINGS s = tolva_bench::LoopbackSettings(mode, port);
    s.T5 = 1;
    side.id = HSMS_SS_CreateObject();
    HSMS_SS_SetTolvaID(side.id, reinterpret_cast<long>(&side));
    HSMS_SS_InstallHandler2(side.id, &Side::Handler);
    HSMS_SS_InitialObject(side.id, &s);
    HSMS_SS_EnableLogFunc(side.id, log ? 1 : 0);
    HSMS_SS_SetLinkTestPeriod(side.id, 0);
}

// Deletes the log files of these ports: a run writes gigabytes.
void RemoveLogs(const std::vector<uint16_t>& ports) {
    namespace fs = std::filesystem;
    std::set<std::string> names;
    for (uint16_t port : ports) {
        char text[16];
        std::snprintf(text, sizeof text, "_%05u_", static_cast<unsigned>(port));
        names.insert(text);
    }
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator(fs::path(ExecutableDirectory()) / "HSMS_Log", ignored)) {
        const std::string name = entry.path().filename().string();
        // AC_127_000_000_001_05000_20240507.log: the port follows the address.
        if (name.size() > 24 && names.count(name.substr(18, 7)) != 0)
            fs::remove(entry.path(), ignored);
    }
}

double Percentile(std::vector<float>& v, double p) {
    if (v.empty())
        return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
    return v[k];
}

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

void BM_ManyLinks(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    const bool log = state.range(1) != 0;
    const double traffic_s = 5.0;
    tolva_bench::RaiseDescriptorLimit();
    std::vector<uint8_t> empty, report = EventReportBody();

    for (auto _ : state) {
        std::atomic<bool> running{false};
        std::vector<std::unique_ptr<Side>> hosts, equipments;
        const tolva_bench::ProcessStats before = tolva_bench::TakeProcessStats();
        const std::vector<uint16_t> ports = FreePorts(pairs);
        for (int i = 0; i < pairs; ++i) {
            auto e = std::make_unique<Side>();
            auto h = std::make_unique<Side>();
            e->running = h->running = &running;
            e->stream = 6;
            e->function = 11;
            e->body = &report;
            h->stream = 1;
            h->function = 1;
            h->body = &empty;
            Configure(*e, HSMS_PASSIVE_MODE, ports[i], log);
            Configure(*h, HSMS_ACTIVE_MODE, ports[i], log);
            equipments.push_back(std::move(e));
            hosts.push_back(std::move(h));
        }
        const tolva_bench::ProcessStats created = tolva_bench::TakeProcessStats();

        const auto start_from = Clock::now();
        for (int i = 0; i < pairs; ++i)
            HSMS_SS_StartObject(equipments[i]->id);
        for (int i = 0; i < pairs; ++i)
            HSMS_SS_StartObject(hosts[i]->id);
        auto allSelected = [&] {
            for (int i = 0; i < pairs; ++i) {
                if (!equipments[i]->selected || !hosts[i]->selected)
                    return false;
            }
            return true;
        };
        while (!allSelected() && Seconds(start_from) < 60)
            Sleep(1);
        const double start_s = Seconds(start_from);
        if (!allSelected()) {
            state.SkipWithError("not every link was selected within 60 s");
            for (int i = 0; i < pairs; ++i) {
                HSMS_SS_DeleteObject(hosts[i]->id);
                HSMS_SS_DeleteObject(equipments[i]->id);
            }
            break;
        }
        const tolva_bench::ProcessStats started = tolva_bench::TakeProcessStats();
        // What the selected links cost while nothing is sent: timers and polls.
        const double idle_from = tolva_bench::ProcessCpuSeconds();
        Sleep(2000);
        const double idle_cpu = (tolva_bench::ProcessCpuSeconds() - idle_from) / 2.0;

        running = true;
        const double cpu_from = tolva_bench::ProcessCpuSeconds();
        const auto traffic_from = Clock::now();
        for (int i = 0; i < pairs; ++i) {
            hosts[i]->SendPrimary();
            equipments[i]->SendPrimary();
        }
        Sleep(static_cast<uint32_t>(traffic_s * 1000));
        const tolva_bench::ProcessStats during = tolva_bench::TakeProcessStats();
        uint64_t messages = 0;
        for (int i = 0; i < pairs; ++i)
            messages += hosts[i]->messages + equipments[i]->messages;
        const double elapsed = Seconds(traffic_from);
        const double cpu = tolva_bench::ProcessCpuSeconds() - cpu_from;
        running = false;
        Sleep(200);  // the last answers arrive and send nothing more

        const auto stop_from = Clock::now();
        for (int i = 0; i < pairs; ++i) {
            HSMS_SS_StopObject(hosts[i]->id);
            HSMS_SS_StopObject(equipments[i]->id);
        }
        const double stop_s = Seconds(stop_from);
        const auto delete_from = Clock::now();
        for (int i = 0; i < pairs; ++i) {
            HSMS_SS_DeleteObject(hosts[i]->id);
            HSMS_SS_DeleteObject(equipments[i]->id);
        }
        const double delete_s = Seconds(delete_from);
        const tolva_bench::ProcessStats after = tolva_bench::TakeProcessStats();
        if (log)
            RemoveLogs(ports);

        std::vector<float> s1, s6;
        for (int i = 0; i < pairs; ++i) {
            s1.insert(s1.end(), hosts[i]->samples_us.begin(), hosts[i]->samples_us.end());
            s6.insert(s6.end(), equipments[i]->samples_us.begin(), equipments[i]->samples_us.end());
        }
        const double connections = 2.0 * pairs;
        state.counters["connections"] = connections;
        state.counters["msgs_per_s"] = static_cast<double>(messages) / elapsed;
        state.counters["s1f1_rtt_p50_us"] = Percentile(s1, 0.50);
        state.counters["s1f1_rtt_p99_us"] = Percentile(s1, 0.99);
        state.counters["s6f11_rtt_p50_us"] = Percentile(s6, 0.50);
        state.counters["s6f11_rtt_p99_us"] = Percentile(s6, 0.99);
        state.counters["cpu_us_per_msg"] = 1e6 * cpu / static_cast<double>(messages);
        state.counters["threads_per_conn"] = (started.threads - before.threads) / connections;
        state.counters["fds_per_conn"] = (started.fds - before.fds) / connections;
        state.counters["rss_kib_per_conn_idle"] = (started.rss_kib - before.rss_kib) / connections;
        state.counters["rss_kib_per_conn_busy"] = (during.rss_kib - before.rss_kib) / connections;
        state.counters["threads_created_not_started"] = created.threads - before.threads;
        state.counters["idle_cpu_percent"] = 100 * idle_cpu;
        state.counters["start_all_s"] = start_s;
        state.counters["stop_all_s"] = stop_s;
        state.counters["delete_all_s"] = delete_s;
        state.counters["threads_left"] = after.threads - before.threads;
        state.counters["fds_left"] = after.fds - before.fds;
    }
}
BENCHMARK(BM_ManyLinks)
    ->ArgNames({"pairs", "log"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({500, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
