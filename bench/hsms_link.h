// Two HSMS-SS driver objects on loopback, an equipment and a host, each
// answering every primary with W from inside its handler: the bare driver's
// round trip, which the benchmarks above the drivers compare with.
#pragma once

#include <benchmark/benchmark.h>
#include <tolva/hsms_ss.h>
#include <tolva/platform/file.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tcp_ping_pong.h"

namespace tolva_bench {

// One side of the link: answers every primary with W by the same stream and
// function + 1, and counts what it receives.
struct HsmsSide {
    long id = 0;
    std::atomic<uint64_t> replies{0};
    std::atomic<bool> selected{false};
    Event reply_arrived{Event::Mode::Auto};

    static long Handler(long tolvaId, RECEIVE_DATA* r, unsigned long) {
        HsmsSide& side = *reinterpret_cast<HsmsSide*>(tolvaId);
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

// The settings of one side of a link on 127.0.0.1 (both ports the same).
inline HSMS_SETTINGS LoopbackSettings(int mode, uint16_t port) {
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
    return s;
}

class HsmsLink {
  public:
    explicit HsmsLink(bool log) : log_(log) {
        port_ = [] {
            auto probe = Socket::CreateTcp();
            probe->Bind("127.0.0.1", 0);
            return probe->LocalPort();
        }();
        Create(equipment_, HSMS_PASSIVE_MODE, port_, log);
        Create(host_, HSMS_ACTIVE_MODE, port_, log);
        HSMS_SS_StartObject(equipment_.id);
        HSMS_SS_StartObject(host_.id);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(equipment_.selected && host_.selected) &&
               std::chrono::steady_clock::now() < deadline)
            Sleep(1);
    }
    ~HsmsLink() {
        HSMS_SS_DeleteObject(host_.id);
        HSMS_SS_DeleteObject(equipment_.id);
        if (log_)
            RemoveLogs();
    }
    bool Up() const { return equipment_.selected && host_.selected; }
    // The host's S1F1 W and the equipment's S1F2.
    bool RoundTrip() {
        HSMS_SS_SendRawMessage2(host_.id, 1, 1, 1, nullptr, 0, 0);
        return host_.reply_arrived.Wait(5000);
    }
    // Deletes this link's log files: a run writes hundreds of megabytes.
    void RemoveLogs() const {
        namespace fs = std::filesystem;
        char port[16];
        std::snprintf(port, sizeof port, "_%05u_", static_cast<unsigned>(port_));
        std::error_code ignored;
        const fs::path directory = fs::path(ExecutableDirectory()) / "HSMS_Log";
        for (const auto& entry : fs::directory_iterator(directory, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("127_000_000_001", 3) == 3 && name.find(port) != std::string::npos)
                fs::remove(entry.path(), ignored);
        }
    }
    HsmsSide& host() { return host_; }
    HsmsSide& equipment() { return equipment_; }

  private:
    static void Create(HsmsSide& side, int mode, uint16_t port, bool log) {
        HSMS_SETTINGS s = LoopbackSettings(mode, port);
        side.id = HSMS_SS_CreateObject();
        HSMS_SS_SetTolvaID(side.id, reinterpret_cast<long>(&side));
        HSMS_SS_InstallHandler2(side.id, &HsmsSide::Handler);
        HSMS_SS_InitialObject(side.id, &s);
        HSMS_SS_EnableLogFunc(side.id, log ? 1 : 0);
        HSMS_SS_SetLinkTestPeriod(side.id, 0);
    }

    HsmsSide equipment_, host_;
    bool log_;
    uint16_t port_ = 0;
};

// Times one round trip per iteration; reports the rate and the median.
template <typename RoundTrip>
void MeasureRoundTrips(benchmark::State& state, RoundTrip roundTrip) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!roundTrip()) {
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

}  // namespace tolva_bench
