// The Tolva_ functions: a session named by its handle. Each call holds the
// session while it works on it; nothing thrown inside leaves a function.
#include <tolva/tolva.h>

#include "core/session/sessions.h"
#include "core/session/tolva_app.h"
#include "core/session/tolva_session.h"

using Tolva::CTolva;

namespace {

// The hidden window is made when the library is loaded, on the loading thread.
[[maybe_unused]] Tolva::CTolvaApp& g_app = Tolva::CTolvaApp::Instance();

template <typename Result, typename Body>
Result Guarded(Result failure, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// The body runs on the live session of the handle; `failure` for any other handle.
template <typename Result, typename Body>
Result OnSession(long handle, Result failure, Body body) noexcept {
    return Guarded(failure, [&] {
        const std::shared_ptr<CTolva> session = Tolva::Sessions::Find(handle);
        return session ? body(*session) : failure;
    });
}

}  // namespace

extern "C" {

long Tolva_Initialize(TolvaSettings* settings, long, long* handle, long* errorCode) {
    if (handle == nullptr)
        return 0;  // a session nobody could name would only leak
    long registered = 0;
    try {
        // Apart from its control block: a session's memory goes back the
        // moment its last hold lets go, and a read after that is caught.
        std::shared_ptr<CTolva> session(new CTolva);
        registered = Tolva::Sessions::Register(session);
        const int code = session->Initialize(settings);
        if (errorCode != nullptr)
            *errorCode = code;
        *handle = registered;
        return code == 0 ? 1 : 0;
    } catch (...) {
        Guarded(0, [&] {
            if (const auto session = Tolva::Sessions::Unregister(registered))
                session->Destroy();
            return 0;
        });
        *handle = 0;
        return 0;
    }
}

long Tolva_Destroy(long handle) {
    return Guarded(0L, [&] {
        const std::shared_ptr<CTolva> session = Tolva::Sessions::Unregister(handle);
        if (!session)
            return 0L;
        session->Destroy();
        return 1L;
    });
}

long Tolva_Start(long handle) {
    return OnSession(handle, 0L, [](CTolva& s) { return s.Start() == 0 ? 1L : 0L; });
}

long Tolva_Stop(long handle) {
    return OnSession(handle, 0L, [](CTolva& s) { return static_cast<long>(s.Stop()); });
}

long Tolva_GetSettings(long handle, TolvaSettings* settings) {
    if (settings == nullptr)
        return 0;
    return OnSession(handle, 0L,
                     [&](CTolva& s) { return static_cast<long>(s.GetSettings(settings)); });
}

long Tolva_SendSECSIIMessage(long handle, long stream, long function, long wbit,
                             unsigned long* systemBytes, unsigned char* data,
                             unsigned long length) {
    unsigned long unused = 0;
    if (systemBytes == nullptr) {
        if ((function & 1) == 0)
            return 0;  // a reply without the system bytes of its primary
        systemBytes = &unused;
    }
    if (data == nullptr)
        length = 0;
    return OnSession(handle, 0L, [&](CTolva& s) {
        return s.SendSECSIIMessage2(stream, function, wbit, systemBytes, data, length);
    });
}

long Tolva_InstallActiveXCallback(long handle, long identifier, ActiveXEventProc callback) {
    return OnSession(handle, 0L,
                     [&](CTolva& s) { return s.InstallActiveXCallback(identifier, callback); });
}

void Tolva_SetSystemBtyes(long handle, unsigned long value) {
    OnSession(handle, 0, [&](CTolva& s) {
        s.SetSystemBtyes(value);
        return 0;
    });
}

void Tolva_GetSystemBtyes(long handle, unsigned long* value) {
    if (value == nullptr)
        return;
    OnSession(handle, 0, [&](CTolva& s) {
        *value = s.GetSystemBytes();
        return 0;
    });
}

void Tolva_SetLinkTestPeriod(long handle, long seconds) {
    OnSession(handle, 0, [&](CTolva& s) {
        s.SetLinkTestPeriod(seconds);
        return 0;
    });
}

void Tolva_DisableWndMsg(long handle) {
    OnSession(handle, 0, [](CTolva& s) {
        s.DisableWndMsg();
        return 0;
    });
}

}  // extern "C"
