// Sessions of this process on loopback, the host sending primaries back to
// back and the equipment answering every W from inside its callback: with
// events through the hidden window on this (the loading) thread's message
// loop, or on the drivers' threads after Tolva_DisableWndMsg. The host may
// instead connect to an equipment of another process.
#pragma once

#include <tolva/platform/message.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>
#include <tolva/platform/time.h>
#include <tolva/tolva.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

namespace tolva_bench {

struct SessionSide {
    long handle = 0;
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> replies{0};
    Tolva::Platform::Event reply_arrived{Tolva::Platform::Event::Mode::Auto};
    Tolva::Platform::ThreadId waiter = 0;  // woken by a thread message in window mode
};

inline SessionSide g_equipment, g_host;

inline long OnSessionEvent(long session, long event, EventData* d, void*) {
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
            Tolva::Platform::PostThreadMessage(side.waiter, Tolva::Platform::kUserMessage, 0, 0);
    }
    return 0;
}

class SessionLink {
  public:
    // equipmentPort 0: both sessions here; otherwise only the host, which
    // connects to that port.
    explicit SessionLink(bool window, uint16_t equipmentPort = 0)
        : window_(window), local_(equipmentPort == 0) {
        using namespace Tolva::Platform;
        uint16_t port = equipmentPort;
        if (local_) {
            auto probe = Socket::CreateTcp();
            probe->Bind("127.0.0.1", 0);
            port = probe->LocalPort();
            Create(g_equipment, HSMS_PASSIVE_MODE, port);
        }
        Create(g_host, HSMS_ACTIVE_MODE, port);
        g_host.waiter = window ? CurrentThreadId() : 0;
        if (local_)
            Tolva_Start(g_equipment.handle);
        Tolva_Start(g_host.handle);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Up() && std::chrono::steady_clock::now() < deadline) {
            if (window_)
                TolvaPlatform_PumpMessages(1);
            else
                Sleep(1);
        }
    }
    ~SessionLink() {
        Tolva_Destroy(g_host.handle);
        if (local_)
            Tolva_Destroy(g_equipment.handle);
        TolvaPlatform_PumpMessages(0);
    }
    SessionLink(const SessionLink&) = delete;
    SessionLink& operator=(const SessionLink&) = delete;

    bool Up() const { return g_host.connected && (!local_ || g_equipment.connected); }

    // The host's primary with W and the equipment's reply.
    bool RoundTrip(long stream = 1, long function = 1, std::vector<uint8_t>* body = nullptr) {
        using namespace Tolva::Platform;
        const uint64_t before = g_host.replies;
        unsigned long sb = 0;
        const bool empty = body == nullptr || body->empty();
        Tolva_SendSECSIIMessage(g_host.handle, stream, function, 1, &sb,
                                empty ? nullptr : body->data(), empty ? 0 : body->size());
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
        s.pfnEventProc = &OnSessionEvent;
        long error = 0;
        Tolva_Initialize(&s, 0, &side.handle, &error);
        if (!window_)
            Tolva_DisableWndMsg(side.handle);
    }

    bool window_;
    bool local_;
};

}  // namespace tolva_bench
