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

#include "tcp_ping_pong.h"

namespace {

using namespace Tolva::Platform;
using tolva_bench::Clock;
using tolva_bench::MedianMicros;

// One side of the link: answers every primary with W by the same stream and
// function + 1, and counts what it receives.
struct Side {
    long id = 0;
    std::atomic<uint64_t> replies{0};
    std::atomic<bool> selected{false};
    Event reply_arrived{Event::Mode::Auto};

    static long Handler(long tolvaId, RECEIVE_DATA* r, unsigned long) {
        Side& side = *reinterpret_cast<Side*>(tolvaId);
        if (r == nullptr)
            return 0;
        if (r->EventCode == HSMS_EVENT_CLIENT_CONNECTED ||
            r->EventCode == HSMS_EVENT_CONNECTION_SUCCESSFUL) {
            side.selected = true;
        }
        if (r->EventCode != HSMS_EVENT_RECV_MSG)
            return 0;
        if (r->WBit == 1) {
            uint8_t ack[3] = {0x21, 0x01, 0x00};
            HSMS_SS_SendRawMessage2(side.id, r->Stream, r->Function + 1, 0, ack,
                                    r->Stream == 6 ? 3 : 0, r->SystemBytes);
        } else {
            ++side.replies;
            side.reply_arrived.Set();
        }
        return 0;
    }
};

class Link {
  public:
    explicit Link(bool log) {
        const uint16_t port = [] {
            auto probe = Socket::CreateTcp();
            probe->Bind("127.0.0.1", 0);
            return probe->LocalPort();
        }();
        Create(equipment_, HSMS_PASSIVE_MODE, port, log);
        Create(host_, HSMS_ACTIVE_MODE, port, log);
        HSMS_SS_StartObject(equipment_.id);
        HSMS_SS_StartObject(host_.id);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!(equipment_.selected && host_.selected) && Clock::now() < deadline)
            Sleep(1);
    }
    ~Link() {
        HSMS_SS_DeleteObject(host_.id);
        HSMS_SS_DeleteObject(equipment_.id);
    }
    bool Up() const { return equipment_.selected && host_.selected; }
    Side& host() { return host_; }
    Side& equipment() { return equipment_; }

  private:
    static void Create(Side& side, int mode, uint16_t port, bool log) {
        HSMS_SETTINGS s{};
        s.T3 = 45;
        s.T6 = 5;
        s.T7 = 10;
        s.T8 = 5;
        s.nConnectMode = mode;
        std::strcpy(s.szLocalIP, "127.0.0.1");
        std::strcpy(s.szRemoteIP, "127.0.0.1");
        s.nLocalPort = port;
        s.nRemotePort = port;
        s.nEventMsg = 1;
        s.nDisconnectMsg = 2;
        side.id = HSMS_SS_CreateObject();
        HSMS_SS_SetTolvaID(side.id, reinterpret_cast<long>(&side));
        HSMS_SS_InstallHandler2(side.id, &Side::Handler);
        HSMS_SS_InitialObject(side.id, &s);
        HSMS_SS_EnableLogFunc(side.id, log ? 1 : 0);
        HSMS_SS_SetLinkTestPeriod(side.id, 0);
    }

    Side equipment_, host_;
};

void BM_HsmsRoundTripS1F1(benchmark::State& state) {
    Link link(state.range(0) != 0);
    if (!link.Up()) {
        state.SkipWithError("no link");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        HSMS_SS_SendRawMessage2(link.host().id, 1, 1, 1, nullptr, 0, 0);
        if (!link.host().reply_arrived.Wait(5000)) {
            state.SkipWithError("no reply");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["median_round_trip_us"] = MedianMicros(samples);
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
