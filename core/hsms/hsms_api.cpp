// The HSMS_SS_ functions: every call names its object by identifier.
#include <tolva/hsms_ss.h>

#include <algorithm>
#include <limits>

#include "core/hsms/factory.h"
#include "core/link/guarded.h"

using Tolva::CHSMSX;
using Tolva::CHSMSXFactory;

namespace {

// The registry exists from the moment the library is loaded.
[[maybe_unused]] CHSMSXFactory& g_factory = CHSMSXFactory::Instance();

using Tolva::Link::Guarded;

template <typename Result, typename Body>
Result OnValid(long id, Result failure, Body body) noexcept {
    return Tolva::Link::OnValid<CHSMSXFactory::Hold>(id, failure, body);
}

}  // namespace

extern "C" {

long HSMS_SS_CreateObject(void) {
    return Guarded(0L, [] { return static_cast<long>(CHSMSXFactory::Instance().Create()); });
}

void HSMS_SS_InitialObject(long id, HSMS_SETTINGS* settings) {
    OnValid(id, 0, [&](CHSMSX& o) {
        if (settings != nullptr)
            o.Initialize(*settings);
        return 0;
    });
}

long HSMS_SS_StartObject(long id) {
    return OnValid(id, 0L, [](CHSMSX& o) { return static_cast<long>(o.Start()); });
}

long HSMS_SS_StopObject(long id) {
    return OnValid(id, 0L, [](CHSMSX& o) {
        o.Stop();
        return 1L;
    });
}

long HSMS_SS_DeleteObject(long id) {
    return Guarded(0L, [id] {
        {
            const CHSMSXFactory::Hold object(id);
            if (!object)
                return 0L;
            object->SendSeparateReq();
        }
        // Released: the deletion waits for the calls of other threads only.
        return CHSMSXFactory::Instance().Delete(id) ? 1L : 0L;
    });
}

long HSMS_SS_SetDeviceID(long id, long deviceId) {
    OnValid(id, 0, [&](CHSMSX& o) {
        o.SetDeviceID(deviceId);
        return 0;
    });
    return deviceId;
}

void HSMS_SS_SetTolvaID(long id, long tolvaId) {
    OnValid(id, 0, [&](CHSMSX& o) {
        o.SetTolvaID(tolvaId);
        return 0;
    });
}

long HSMS_SS_InstallHandler(long id, HSMS_HANDLER handler) {
    return OnValid(id, 0L, [&](CHSMSX& o) {
        o.InstallHandler(handler);
        return 1L;
    });
}

long HSMS_SS_InstallHandler2(long id, HSMS_HANDLER2 handler) {
    return OnValid(id, 0L, [&](CHSMSX& o) {
        o.InstallHandler2(handler);
        return 1L;
    });
}

void HSMS_SS_EnableLogFunc(long id, long flag) {
    OnValid(id, 0, [&](CHSMSX& o) {
        o.EnableLog(static_cast<int32_t>(flag));
        return 0;
    });
}

void HSMS_SS_EnableFlowControlFunc(long id, long flag) {
    OnValid(id, 0, [&](CHSMSX& o) {
        o.EnableFlowControl(flag);
        return 0;
    });
}

long HSMS_SS_SetLinkTestPeriod(long id, long seconds) {
    return OnValid(id, 0L, [&](CHSMSX& o) {
        o.SetLinkTestPeriod(seconds);
        return 1L;
    });
}

long HSMS_SS_SendLinkTestRequest(long id) {
    return OnValid(id, 0L, [](CHSMSX& o) { return static_cast<long>(o.SendLinktestReq()); });
}

void HSMS_SS_SetSystemBytes(long id, uint32_t systemBytes) {
    OnValid(id, 0, [&](CHSMSX& o) {
        o.SetSystemBytes(systemBytes);
        return 0;
    });
}

void HSMS_SS_GetSystemBytes(long id, uint32_t* systemBytes) {
    OnValid(id, 0, [&](CHSMSX& o) {
        if (systemBytes != nullptr)
            *systemBytes = o.GetSystemBytes();
        return 0;
    });
}

long HSMS_SS_SendDataMessage(long id, long stream, long function, long wbit, ITEM_NODE* tree,
                             uint32_t systemBytes) {
    return OnValid(id, 0L, [&](CHSMSX& o) {
        return static_cast<long>(o.SendDataMessage(stream, function, wbit, tree, systemBytes));
    });
}

long HSMS_SS_SendRawMessage(long id, long stream, long function, long wbit, unsigned char* body,
                            unsigned long length, uint32_t systemBytes) {
    return OnValid(id, 0L, [&](CHSMSX& o) {
        return static_cast<long>(
            o.SendRawMessage(stream, function, wbit, body, length, systemBytes));
    });
}

uint32_t HSMS_SS_SendRawMessage2(long id, long stream, long function, long wbit,
                                 unsigned char* body, unsigned long length, uint32_t systemBytes) {
    return OnValid(id, 0u, [&](CHSMSX& o) {
        return o.SendRawMessage2(stream, function, wbit, body, length, systemBytes);
    });
}

long HSMS_SS_SetMaxMessageLength(long id, unsigned long length) {
    return OnValid(id, 0L, [&](CHSMSX& o) {
        o.SetMaxMessageLength(static_cast<uint32_t>(
            std::min<unsigned long>(length, std::numeric_limits<uint32_t>::max())));
        return 1L;
    });
}

long HSMS_SS_FreeReceivedData(long, RECEIVE_DATA*) {
    return 1;
}

}  // extern "C"
