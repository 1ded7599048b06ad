// S1F1 W / S1F2 round trips through two sessions, the equipment answering
// from inside its callback: with events delivered through the hidden window
// on this (the loading) thread's message loop, and on the drivers' threads
// after Tolva_DisableWndMsg; beside the bare HSMS-SS driver's round trip.
#include <benchmark/benchmark.h>
#include <tolva/platform/message.h>
#include <tolva/tolva.h>

#include <atomic>
#include <cstring>

#include "hsms_link.h"

namespace {

using namespace Tolva::Platform;

struct SessionSide {
    long handle = 0;
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> replies{0};
    Event reply_arrived{Event::Mode::Auto};
    ThreadId waiter = 0;  // woken by a thread message in window mode
};

SessionSide g_equipment, g_host;

long OnEvent(long session, long event, EventData* d, void*) {
    SessionSide& side = session == g_equipment.handle ? g_equipment : g_host;
    if (event == TOLVA_EVENT_CONNECTED)
        side.connected = true;
    if (event != TOLVA_EVENT_RECV_MSG || d == nullptr)
        return 0;
    if (d->WBit == 1) {
        unsigned long sb = d->SystemBytes;
        Tolva_SendSECSIIMessage(side.handle, d->Stream, d->Function + 1, 0, &sb, nullptr, 0);
    } else {
        ++side.replies;
        side.reply_arrived.Set();
        if (side.waiter != 0)
            PostThreadMessage(side.waiter, kUserMessage, 0, 0);
    }
    return 0;
}

class SessionLink {
  public:
    explicit SessionLink(bool window) : window_(window) {
        const uint16_t port = [] {
            auto probe = Socket::CreateTcp();
            probe->Bind("127.0.0.1", 0);
            return probe->LocalPort();
        }();
        Create(g_equipment, HSMS_PASSIVE_MODE, port);
        Create(g_host, HSMS_ACTIVE_MODE, port);
        g_host.waiter = window ? CurrentThreadId() : 0;
        Tolva_Start(g_equipment.handle);
        Tolva_Start(g_host.handle);
        const auto deadline = tolva_bench::Clock::now() + std::chrono::seconds(10);
        while (!Up() && tolva_bench::Clock::now() < deadline) {
            if (window_)
                TolvaPlatform_PumpMessages(1);
            else
                Sleep(1);
        }
    }
    ~SessionLink() {
        Tolva_Destroy(g_host.handle);
        Tolva_Destroy(g_equipment.handle);
        TolvaPlatform_PumpMessages(0);
    }
    bool Up() const { return g_equipment.connected && g_host.connected; }

    bool RoundTrip() {
        const uint64_t before = g_host.replies;
        unsigned long sb = 0;
        Tolva_SendSECSIIMessage(g_host.handle, 1, 1, 1, &sb, nullptr, 0);
        if (!window_)
            return g_host.reply_arrived.Wait(5000);
        // Every event of both sessions runs here, inside this loop.
        while (g_host.replies == before) {
            Message m;
            if (GetMessage(&m, 5000) != GetResult::Message)
                return false;
            DispatchMessage(m);
        }
        return true;
    }

  private:
    void Create(SessionSide& side, int mode, uint16_t port) {
        side.connected = false;
        side.replies = 0;
        side.reply_arrived.Reset();
        TolvaSettings s{};
        s.T3 = 45;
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
        if (!window_)
            Tolva_DisableWndMsg(side.handle);
    }

    bool window_;
};

void BM_SessionRoundTripS1F1(benchmark::State& state) {
    SessionLink link(state.range(0) != 0);
    if (!link.Up()) {
        state.SkipWithError("no link");
        return;
    }
    tolva_bench::MeasureRoundTrips(state, [&] { return link.RoundTrip(); });
}
BENCHMARK(BM_SessionRoundTripS1F1)->ArgName("window")->Arg(1)->Arg(0)->UseRealTime();

// The same exchange on the bare drivers, in the same run.
void BM_HsmsRoundTripS1F1(benchmark::State& state) {
    tolva_bench::HsmsLink link(false);
    if (!link.Up()) {
        state.SkipWithError("no link");
        return;
    }
    tolva_bench::MeasureRoundTrips(state, [&] { return link.RoundTrip(); });
}
BENCHMARK(BM_HsmsRoundTripS1F1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
