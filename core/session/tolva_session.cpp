#include "core/session/tolva_session.h"

#include <tolva/hsms_ss.h>
#include <tolva/platform/time.h>
#include <tolva/secsi.h>

#include <algorithm>
#include <cstring>

#include "core/session/sessions.h"
#include "core/session/tolva_app.h"

namespace Tolva {

namespace {

// SECS-I record codes the session reads.
constexpr uint16_t kSecsT3Timeout = 11;
constexpr uint16_t kSecsRetryLimit = 13;  // the line gave up: the link is lost
constexpr uint16_t kSecsReceived = 21;
constexpr uint16_t kSecsSent = 22;

// The event's own copy of a record: what the application sees, valid for
// the callback only.
struct EventCopy {
    EventData data{};
    uint8_t header[10] = {};
    char text[sizeof RECEIVE_DATA::Text + 1] = {};
    std::vector<uint8_t> body;

    explicit EventCopy(const RECEIVE_DATA& r) {
        data.Stream = r.Stream;
        data.Function = r.Function;
        data.WBit = r.WBit;
        data.SystemBytes = r.SystemBytes;
        if (r.pData != nullptr && r.DataLength > 0) {
            body.assign(r.pData, r.pData + r.DataLength);
            data.BodyLength = r.DataLength;
            data.Body = body.data();
        }
        std::memcpy(header, r.Header, sizeof header);
        data.Header = header;
        const size_t n = strnlen(r.Text, sizeof r.Text);
        if (n > 0) {
            std::memcpy(text, r.Text, n);
            data.Text = text;
        }
    }
};

// A wait for the lifecycle lock. On the window's thread it keeps serving
// the messages sent to it: the holder may be waiting for a driver thread that
// waits for this thread to process an event.
std::unique_lock<std::recursive_mutex> LockServing(std::recursive_mutex& mutex) {
    if (Platform::CurrentThreadId() != CTolvaApp::Instance().WindowThread())
        return std::unique_lock(mutex);
    std::unique_lock lock(mutex, std::try_to_lock);
    while (!lock.owns_lock()) {
        Platform::DispatchSentMessages();
        Platform::Sleep(1);
        lock.try_lock();
    }
    return lock;
}

// The sessions whose callbacks run on this thread for an event that a
// driver thread sent and waits for, innermost first.
struct SentDispatch {
    const CTolva* session;
    const SentDispatch* outer;
};
thread_local const SentDispatch* t_sentDispatch = nullptr;

bool InSentDispatch(const CTolva* session) {
    for (const SentDispatch* d = t_sentDispatch; d != nullptr; d = d->outer) {
        if (d->session == session)
            return true;
    }
    return false;
}

}  // namespace

long SessionEventFor(int32_t commMode, uint16_t eventCode) {
    if (commMode == HSMS_MODE) {
        switch (eventCode) {
            case HSMS_EVENT_RECV_MSG:
                return TOLVA_EVENT_RECV_MSG;
            case HSMS_EVENT_SEND_MSG:
                return TOLVA_EVENT_SEND_MSG;
            case HSMS_EVENT_CLIENT_CONNECTED:
            case HSMS_EVENT_CONNECTION_SUCCESSFUL:
                return TOLVA_EVENT_CONNECTED;
            case HSMS_EVENT_T3_TIMEOUT:
                return TOLVA_EVENT_REPLY_TIMEOUT;
            default:
                return 0;
        }
    }
    if (commMode == SECS_MODE) {
        switch (eventCode) {
            case kSecsReceived:
                return TOLVA_EVENT_RECV_MSG;
            case kSecsSent:
                return TOLVA_EVENT_SEND_MSG;
            case kSecsT3Timeout:
                return TOLVA_EVENT_REPLY_TIMEOUT;
            default:
                return 0;
        }
    }
    return 0;
}

// ---------------------------------------------------------- per-mode driver calls

long CTolva::DriverCreate(int32_t mode, const TolvaSettings& s, int* error) {
    *error = 0;
    if (mode == SECS_MODE) {
        SECSI_SETTINGS c{};
        c.nCOMPort = s.lCOMPort;
        c.nDeviceID = s.lDeviceID_SECS;
        c.T1 = s.T1;
        c.T2 = s.T2;
        c.T3 = s.T3_SECS;
        c.T4 = s.T4;
        c.RTY = s.RTY;
        c.nBaudRate = s.lBaudRate;
        c.nWndMsg = kSecsEventMsg;
        c.nRole = s.SECS_Connect_Mode;
        c.nReserved3 = 1;
        c.nReserved4 = 1;
        const long handle = SECSI_CreateObject();
        SECSI_SetTolvaID(handle, reinterpret_cast<long>(this));
        SECSI_EnableLogFunc(handle, s.lLogEnable != 0 ? 1 : 0);
        // The session's own flow control takes the driver's place.
        SECSI_EnableFlowControlFunc(handle, 0);
        SECSI_InstallHandler2(handle, &CTolva::HandleCallbak);
        if (SECSI_InitialObject(handle, &c) != 1) {
            SECSI_DeleteObject(handle);
            *error = 3;
            return 0;
        }
        return handle;
    }
    if (mode != HSMS_MODE) {
        *error = 4;
        return 0;
    }
    HSMS_SETTINGS h{};
    h.T3 = s.T3;
    h.T5 = s.T5;
    h.T6 = s.T6;
    h.T7 = s.T7;
    h.T8 = s.T8;
    h.nConnectMode = s.HSMS_Connect_Mode;
    std::memcpy(h.szLocalIP, s.szLocalIP, sizeof h.szLocalIP);
    h.nLocalPort = s.nLocalPort;
    std::memcpy(h.szRemoteIP, s.szRemoteIP, sizeof h.szRemoteIP);
    h.nRemotePort = s.nRemotePort;
    h.nEventMsg = kSessionEventMsg;
    h.nDisconnectMsg = kSessionDisconnectMsg;
    h.hWnd = nullptr;
    // A failed creation gives identifier 0, and Start then fails.
    const long id = HSMS_SS_CreateObject();
    HSMS_SS_SetTolvaID(id, reinterpret_cast<long>(this));
    HSMS_SS_InstallHandler2(id, &CTolva::HandleCallbak);
    HSMS_SS_InitialObject(id, &h);
    HSMS_SS_SetDeviceID(id, s.lDeviceID);
    HSMS_SS_SetLinkTestPeriod(id, s.lLinkTestPeriod);
    HSMS_SS_EnableLogFunc(id, s.lLogEnable != 0 ? 1 : 0);
    // The session's own flow control takes the driver's place.
    HSMS_SS_EnableFlowControlFunc(id, 0);
    return id;
}

long CTolva::DriverStart(int32_t mode, long driver) {
    if (mode == SECS_MODE)
        return SECSI_StartObject(driver);
    return mode == HSMS_MODE ? HSMS_SS_StartObject(driver) : 0;
}

void CTolva::DriverStop(int32_t mode, long driver) {
    if (mode == HSMS_MODE)
        HSMS_SS_StopObject(driver);
    else if (mode == SECS_MODE)
        SECSI_StopObject(driver);
}

void CTolva::DriverDelete(int32_t mode, long driver) {
    if (mode == HSMS_MODE) {
        HSMS_SS_StopObject(driver);
        HSMS_SS_DeleteObject(driver);
    } else if (mode == SECS_MODE) {
        SECSI_StopObject(driver);
        SECSI_DeleteObject(driver);
    }
}

uint32_t CTolva::DriverSend(int32_t mode, long driver, long stream, long function, long wbit,
                            const unsigned char* data, unsigned long length, uint32_t systemBytes) {
    if (mode == SECS_MODE) {
        auto* body = const_cast<unsigned char*>(data);
        if ((function & 1) != 0)
            return static_cast<uint32_t>(
                SECSI_SendRequestRawMessage(driver, stream, function, wbit, body, length));
        SECSI_SendReplyRawMessage(driver, stream, function, systemBytes, body, length);
        return systemBytes;
    }
    if (mode != HSMS_MODE)
        return systemBytes;
    return HSMS_SS_SendRawMessage2(driver, stream, function, wbit, const_cast<unsigned char*>(data),
                                   length, systemBytes);
}

void CTolva::DriverSetSystemBytes(int32_t mode, long driver, uint32_t value) {
    if (mode == HSMS_MODE)
        HSMS_SS_SetSystemBytes(driver, value);
    else if (mode == SECS_MODE)
        SECSI_SetSystemBytes(driver, value);
}

uint32_t CTolva::DriverGetSystemBytes(int32_t mode, long driver) {
    uint32_t value = 0;
    if (mode == HSMS_MODE)
        HSMS_SS_GetSystemBytes(driver, &value);
    else if (mode == SECS_MODE)
        _SECSI_GetSystemBytes(driver, &value);
    return value;
}

// HSMS-SS records belong to the driver; SECS-I ones are given back here.
void CTolva::DriverRelease(int32_t mode, long driver, RECEIVE_DATA* record) {
    if (mode == SECS_MODE)
        SECSI_FreeReceivedData(driver, record);
}

// ------------------------------------------------------------------ lifecycle

int CTolva::Initialize(const TolvaSettings* settings) {
    auto lifecycle = LockServing(lifecycle_lock_);
    TolvaSettings s;
    {
        std::lock_guard lock(settings_mutex_);
        if (settings != nullptr)
            settings_ = *settings;
        s = settings_;
    }
    // A driver made by an earlier Initialize would run on unreachable.
    DeleteDriver();
    comm_mode_.store(s.lCOMM_Mode);
    event_proc_.store(s.pfnEventProc);
    flow_control_.store(s.lFlowControlEnable != 0);
    int error = 0;
    const long driver = DriverCreate(s.lCOMM_Mode, s, &error);
    std::lock_guard lock(lock_);
    driver_.store(driver);
    return error;
}

int CTolva::Start() {
    auto lifecycle = LockServing(lifecycle_lock_);
    const long driver = driver_.load();
    if (driver == 0 || destroyed_.load())
        return 1;
    if (DriverStart(comm_mode_.load(), driver) != 1)
        return 1;
    started_.store(true);
    return 0;
}

int CTolva::Stop() {
    auto lifecycle = LockServing(lifecycle_lock_);
    if (!started_.load())
        return 0;
    if (const long driver = driver_.load())
        DriverStop(comm_mode_.load(), driver);
    EndAllTransactions();
    ClearPrimaryMessageQueue();
    return 1;
}

int CTolva::Destroy() {
    destroyed_.store(true);
    if (InSentDispatch(this)) {
        // Deleting now would wait for the driver thread that waits for us.
        auto packet = std::make_unique<SessionEventPacket>();
        packet->session = this;
        packet->event = kDeferredDestroy;
        packet->hold = shared_from_this();
        CTolvaApp::Instance().Post(std::move(packet));
        return 0;
    }
    auto lifecycle = LockServing(lifecycle_lock_);
    DeleteDriver();
    return 0;
}

// The identifier is taken away under the session lock: a send that still
// names it has returned by then, before the driver registry can give the
// identifier to another object.
void CTolva::DeleteDriver() {
    long driver;
    {
        std::lock_guard lock(lock_);
        driver = driver_.exchange(0);
    }
    if (driver != 0)
        DriverDelete(comm_mode_.load(), driver);
}

int CTolva::GetSettings(TolvaSettings* out) const {
    std::lock_guard lock(settings_mutex_);
    *out = settings_;
    return 1;
}

TolvaSettings CTolva::GetSettings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

long CTolva::InstallActiveXCallback(long identifier, ActiveXEventProc callback) {
    std::lock_guard lock(callback_mutex_);
    activex_id_ = identifier;
    activex_ = callback;
    return 1;
}

void CTolva::SetSystemBtyes(unsigned long value) {
    std::lock_guard lock(lock_);
    DriverSetSystemBytes(comm_mode_.load(), driver_.load(), static_cast<uint32_t>(value));
}

unsigned long CTolva::GetSystemBytes() {
    std::lock_guard lock(lock_);
    return DriverGetSystemBytes(comm_mode_.load(), driver_.load());
}

void CTolva::SetLinkTestPeriod(long seconds) {
    std::lock_guard lock(lock_);
    if (comm_mode_.load() == HSMS_MODE)
        HSMS_SS_SetLinkTestPeriod(driver_.load(), seconds);
}

// ---------------------------------------------------------------- sending

long CTolva::SendSECSIIMessage(long stream, long function, long wbit, unsigned long* systemBytes,
                               const unsigned char* data, unsigned long length) {
    const long driver = driver_.load();
    if (driver == 0)
        return 0;
    const int32_t mode = comm_mode_.load();
    if ((function & 1) == 0) {
        DriverSend(mode, driver, stream, function, wbit, data, length,
                   static_cast<uint32_t>(*systemBytes));
    } else {
        *systemBytes = DriverSend(mode, driver, stream, function, wbit, data, length, 0);
    }
    // A message the driver drops (the link is not selected) counts as sent.
    return 1;
}

long CTolva::SendSECSIIMessage2(long stream, long function, long wbit, unsigned long* systemBytes,
                                const unsigned char* data, unsigned long length) {
    std::lock_guard lock(lock_);
    if (!flow_control_.load())
        return SendSECSIIMessage(stream, function, wbit, systemBytes, data, length);
    const bool open = !transactions_.empty();
    if ((function & 1) != 0) {
        if (wbit != 0 && open) {
            QueuePrimaryMessage(stream, function, systemBytes, length, data);
            return 1;
        }
    } else if (wbit != 0 || !open) {
        // A reply needs the transaction it closes, and never carries W.
        return 0;
    }
    const long sent = SendSECSIIMessage(stream, function, wbit, systemBytes, data, length);
    RunTransaction(stream, function, wbit, static_cast<uint32_t>(*systemBytes), true);
    return sent;
}

void CTolva::QueuePrimaryMessage(long stream, long function, unsigned long* systemBytes,
                                 unsigned long length, const unsigned char* data) {
    const uint32_t reserved = static_cast<uint32_t>(GetSystemBytes());
    QueuedPrimary q;
    q.stream = stream;
    q.function = function;
    if (data != nullptr && length > 0)
        q.body.assign(data, data + length);
    q.systemBytes = reserved;
    primaries_.push_back(std::move(q));
    *systemBytes = reserved;
    // The driver skips the reserved value.
    SetSystemBtyes(reserved + 1);
}

void CTolva::SendFirstQueuedPrimaryMessage() {
    QueuedPrimary q = std::move(primaries_.front());
    primaries_.pop_front();
    // The driver takes exactly the reserved value, and goes on from there.
    SetSystemBtyes(q.systemBytes);
    unsigned long used = 0;
    SendSECSIIMessage(q.stream, q.function, 1, &used, q.body.data(), q.body.size());
    RunTransaction(q.stream, q.function, 1, static_cast<uint32_t>(used), true);
}

void CTolva::RunTransaction(long stream, long function, long wbit, uint32_t systemBytes,
                            bool sentByThisSide) {
    std::lock_guard lock(lock_);
    if ((function & 1) != 0 && wbit != 0) {
        StartTransaction(stream, function, systemBytes, sentByThisSide);
    } else if ((function & 1) == 0 && wbit == 0) {
        EndTransaction(stream, function, systemBytes, sentByThisSide);
    }
}

void CTolva::StartTransaction(long stream, long function, uint32_t systemBytes,
                              bool sentByThisSide) {
    transactions_.push_back(TransactionRecord{systemBytes, sentByThisSide, stream, function});
}

void CTolva::EndTransaction(long, long, uint32_t systemBytes, bool sentByThisSide) {
    if (transactions_.empty())
        return;
    // A reply closes the transaction the other side opened.
    const auto it =
        std::find_if(transactions_.begin(), transactions_.end(), [&](const TransactionRecord& t) {
            return t.sentByThisSide != sentByThisSide && t.systemBytes == systemBytes;
        });
    if (it != transactions_.end())
        transactions_.erase(it);
    if (!primaries_.empty() && transactions_.empty())
        SendFirstQueuedPrimaryMessage();
}

void CTolva::EndAllTransactions() {
    std::lock_guard lock(lock_);
    transactions_.clear();
}

void CTolva::ClearPrimaryMessageQueue() {
    std::lock_guard lock(lock_);
    primaries_.clear();
}

int CTolva::IsTransactionQueueEmpty() {
    std::lock_guard lock(lock_);
    return transactions_.empty() ? 1 : 0;
}

int CTolva::IsPrimaryMessageQueueEmpty() {
    std::lock_guard lock(lock_);
    return primaries_.empty() ? 1 : 0;
}

// ---------------------------------------------------------------- events

long CTolva::HandleCallbak(long tolvaId, RECEIVE_DATA* record, unsigned long message) {
    try {
        // Held for the call; a session already destroyed gets nothing.
        if (const std::shared_ptr<CTolva> session = Sessions::Find(tolvaId))
            session->OnRecord(record, message);
        else if (message == kSecsEventMsg)
            SECSI_FreeReceivedData(0, record);  // handed over all the same: give it back
    } catch (...) {
        // Nothing may unwind into the driver's thread.
    }
    return 0;
}

void CTolva::OnRecord(RECEIVE_DATA* record, unsigned long message) {
    const int32_t mode = comm_mode_.load();
    const bool lost =
        (mode == HSMS_MODE && message == kSessionDisconnectMsg) ||
        (mode == SECS_MODE && record != nullptr && record->EventCode == kSecsRetryLimit);
    if (lost) {
        auto packet = std::make_unique<SessionEventPacket>();
        packet->proc = event_proc_.load();
        packet->session = this;
        packet->event = TOLVA_EVENT_DISCONNECTED;
        packet->hold = shared_from_this();
        if (window_messages_.load()) {
            CTolvaApp::Instance().Post(std::move(packet));
        } else {
            Dispatch(*packet);
        }
    } else if (record != nullptr) {
        if (const long event = SessionEventFor(mode, record->EventCode)) {
            EventCopy copy(*record);
            SessionEventPacket packet;
            packet.proc = event_proc_.load();
            packet.session = this;
            packet.event = event;
            packet.data = &copy.data;
            Deliver(packet);
        }
    }
    if (record != nullptr)
        DriverRelease(mode, driver_.load(), record);
}

void CTolva::Deliver(SessionEventPacket& packet) {
    if (window_messages_.load()) {
        // The driver thread waits until the window's thread has processed it.
        Platform::SendMessage(CTolvaApp::Instance().Window(), WM_TOLVA_EVENT,
                              reinterpret_cast<uintptr_t>(&packet), 0);
    } else {
        Dispatch(packet);
    }
}

intptr_t CTolva::WndProc(TolvaWnd window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    if (message != WM_TOLVA_EVENT)
        return window != nullptr ? Platform::DefWindowProc(window, message, wparam, lparam) : 0;
    try {
        // A posted packet is the window's to free; any other lives on the
        // stack of the thread that sent it.
        const std::unique_ptr<SessionEventPacket> posted = CTolvaApp::Instance().Claim(wparam);
        SessionEventPacket* packet =
            posted ? posted.get() : reinterpret_cast<SessionEventPacket*>(wparam);
        if (packet == nullptr || packet->session == nullptr)
            return 0;
        if (posted) {
            if (packet->event == kDeferredDestroy)
                return packet->session->Destroy();
            return packet->session->Dispatch(*packet);
        }
        const SentDispatch scope{packet->session, t_sentDispatch};
        t_sentDispatch = &scope;
        struct Restore {
            ~Restore() { t_sentDispatch = t_sentDispatch->outer; }
        } restore;
        return packet->session->Dispatch(*packet);
    } catch (...) {
        // Nothing may unwind into the application's message loop.
        return 0;
    }
}

intptr_t CTolva::Dispatch(SessionEventPacket& packet) {
    const EventData* d = packet.data;
    if (flow_control_.load()) {
        if (packet.event == TOLVA_EVENT_RECV_MSG && d != nullptr) {
            RunTransaction(d->Stream, d->Function, d->WBit, d->SystemBytes, false);
        } else if (packet.event == TOLVA_EVENT_REPLY_TIMEOUT && d != nullptr) {
            // Closes the transaction of the primary as if its reply had come.
            RunTransaction(d->Stream, d->Function + 1, 0, d->SystemBytes, false);
        } else if (packet.event == TOLVA_EVENT_DISCONNECTED) {
            EndAllTransactions();
            ClearPrimaryMessageQueue();
        }
    }
    long result = 0;
    if (!destroyed_.load()) {
        long identifier;
        ActiveXEventProc activex;
        {
            std::lock_guard lock(callback_mutex_);
            identifier = activex_id_;
            activex = activex_;
        }
        const long handle = reinterpret_cast<long>(this);
        if (activex != nullptr) {
            result = activex(identifier, handle, static_cast<unsigned long>(packet.event),
                             packet.data, user_data_.load());
        } else if (packet.proc != nullptr) {
            result = packet.proc(handle, packet.event, packet.data, user_data_.load());
        }
    }
    return packet.event == TOLVA_EVENT_DISCONNECTED ? 1 : result;
}

}  // namespace Tolva
