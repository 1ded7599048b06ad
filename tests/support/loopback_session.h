// A session on 127.0.0.1 (both ports the same) with logging on, whose events
// come on the drivers' threads (no message loop needed).
#pragma once

#include <tolva/tolva.h>

#include <cstdint>
#include <cstring>

namespace tolva_test {

struct SessionTimers {
    int32_t t3 = 45, t5 = 1, t6 = 5, t7 = 10, t8 = 5;
};

// The handle, or 0 when the session could not be initialised.
inline long CreateLoopbackSession(int mode, uint16_t port, TolvaEventProc onEvent,
                                  SessionTimers timers = {}) {
    TolvaSettings s{};
    s.T3 = timers.t3;
    s.T5 = timers.t5;
    s.T6 = timers.t6;
    s.T7 = timers.t7;
    s.T8 = timers.t8;
    s.HSMS_Connect_Mode = mode;
    std::strcpy(s.szLocalIP, "127.0.0.1");
    std::strcpy(s.szRemoteIP, "127.0.0.1");
    s.nLocalPort = port;
    s.nRemotePort = port;
    s.lCOMM_Mode = HSMS_MODE;
    s.lLogEnable = 1;
    s.pfnEventProc = onEvent;
    long handle = 0, error = 0;
    if (Tolva_Initialize(&s, 0, &handle, &error) != 1)
        return 0;
    Tolva_DisableWndMsg(handle);
    return handle;
}

}  // namespace tolva_test
