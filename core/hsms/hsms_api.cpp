// The HSMS_SS_ functions: every call names its object by identifier.
#include <tolva/hsms_ss.h>

#include "core/hsms/factory.h"

using Tolva::CHSMSX;
using Tolva::CHSMSXFactory;

namespace {

// The registry exists from the moment the library is loaded.
[[maybe_unused]] CHSMSXFactory& g_factory = CHSMSXFactory::Instance();

CHSMSX& Lookup(long id) {
    return CHSMSXFactory::Instance().Lookup(id);
}

// No exception leaves an exported function: it becomes the failure result.
template <typename Result, typename Body>
Result Guarded(Result failure, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename Body>
void Guarded(Body body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

extern "C" {

long HSMS_SS_CreateObject(void) {
    return Guarded(0L, [] { return static_cast<long>(CHSMSXFactory::Instance().Create()); });
}

void HSMS_SS_InitialObject(long id, HSMS_SETTINGS* settings) {
    Guarded([&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() != 0 && settings != nullptr)
            object.Initialize(*settings);
    });
}

long HSMS_SS_StartObject(long id) {
    return Guarded(0L, [&] {
        CHSMSX& object = Lookup(id);
        return object.Id() != 0 ? static_cast<long>(object.Start()) : 0L;
    });
}

long HSMS_SS_StopObject(long id) {
    return Guarded(0L, [&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() == 0)
            return 0L;
        object.Stop();
        return 1L;
    });
}

long HSMS_SS_DeleteObject(long id) {
    return Guarded(0L, [&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() == 0)
            return 0L;
        object.SendSeparateReq();
        return CHSMSXFactory::Instance().Delete(id) ? 1L : 0L;
    });
}

long HSMS_SS_SetDeviceID(long id, long deviceId) {
    Guarded([&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() != 0)
            object.SetDeviceID(deviceId);
    });
    return deviceId;
}

void HSMS_SS_SetTolvaID(long id, long tolvaId) {
    Guarded([&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() != 0 && CHSMSXFactory::Instance().IsReady())
            object.SetTolvaID(tolvaId);
    });
}

long HSMS_SS_InstallHandler(long id, HSMS_HANDLER handler) {
    return Guarded(0L, [&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() == 0)
            return 0L;
        object.InstallHandler(handler);
        return 1L;
    });
}

long HSMS_SS_InstallHandler2(long id, HSMS_HANDLER2 handler) {
    return Guarded(0L, [&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() == 0)
            return 0L;
        object.InstallHandler2(handler);
        return 1L;
    });
}

void HSMS_SS_EnableLogFunc(long id, long flag) {
    Guarded([&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() != 0)
            object.EnableLog(static_cast<int32_t>(flag));
    });
}

void HSMS_SS_EnableFlowControlFunc(long id, long flag) {
    Guarded([&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() != 0)
            object.EnableFlowControl(flag);
    });
}

long HSMS_SS_SetLinkTestPeriod(long id, long seconds) {
    return Guarded(0L, [&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() == 0)
            return 0L;
        object.SetLinkTestPeriod(seconds);
        return 1L;
    });
}

long HSMS_SS_SendLinkTestRequest(long id) {
    return Guarded(0L, [&] {
        CHSMSX& object = Lookup(id);
        return object.Id() != 0 ? static_cast<long>(object.SendLinktestReq()) : 0L;
    });
}

void HSMS_SS_SetSystemBytes(long id, uint32_t systemBytes) {
    Guarded([&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() != 0)
            object.SetSystemBytes(systemBytes);
    });
}

void HSMS_SS_GetSystemBytes(long id, uint32_t* systemBytes) {
    Guarded([&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() != 0 && systemBytes != nullptr)
            *systemBytes = object.GetSystemBytes();
    });
}

long HSMS_SS_SendDataMessage(long id, long stream, long function, long wbit, ITEM_NODE* tree,
                             uint32_t systemBytes) {
    return Guarded(0L, [&] {
        return static_cast<long>(
            Lookup(id).SendDataMessage(stream, function, wbit, tree, systemBytes));
    });
}

long HSMS_SS_SendRawMessage(long id, long stream, long function, long wbit, unsigned char* body,
                            unsigned long length, uint32_t systemBytes) {
    return Guarded(0L, [&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() == 0)
            return 0L;
        return static_cast<long>(
            object.SendRawMessage(stream, function, wbit, body, length, systemBytes));
    });
}

uint32_t HSMS_SS_SendRawMessage2(long id, long stream, long function, long wbit,
                                 unsigned char* body, unsigned long length, uint32_t systemBytes) {
    return Guarded(0u, [&] {
        CHSMSX& object = Lookup(id);
        if (object.Id() == 0)
            return 0u;
        return object.SendRawMessage2(stream, function, wbit, body, length, systemBytes);
    });
}

long HSMS_SS_FreeReceivedData(long, RECEIVE_DATA*) {
    return 1;
}

}  // extern "C"
