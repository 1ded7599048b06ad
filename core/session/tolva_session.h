// The session: one settings record drives either driver; replies are tracked
// as transactions, primaries are held back under flow control, and driver
// records become the five session events.
#pragma once

#include <tolva/platform/message.h>
#include <tolva/platform/sync.h>
#include <tolva/records.h>
#include <tolva/tolva.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace Tolva {

class CTolva;

// The window message that carries a SessionEventPacket to the hidden window.
inline constexpr uint32_t WM_TOLVA_EVENT = 0x500;

// Message numbers the session gives its HSMS-SS driver.
inline constexpr uint32_t kSessionEventMsg = 2;
inline constexpr uint32_t kSessionDisconnectMsg = 3;
// The SECS-I driver's message number, as described; tells its records (which
// belong to the receiver) from the HSMS-SS driver's.
inline constexpr uint32_t kSecsEventMsg = 1;

// Not an event: the driver deletion that a Destroy called inside a callback
// leaves to the window's loop.
inline constexpr long kDeferredDestroy = -1;

// One event on its way to the callback. A lost link travels on the heap,
// posted, and holds its session so that the session outlives the packet;
// every other event lives on the stack of the driver thread that waits for it.
struct SessionEventPacket {
    TolvaEventProc proc = nullptr;
    CTolva* session = nullptr;
    long event = 0;
    EventData* data = nullptr;  // null for TOLVA_EVENT_DISCONNECTED
    intptr_t reserved = 0;
    std::shared_ptr<CTolva> hold;  // posted packets only
};

// An open transaction: a primary with W whose reply has not passed yet.
struct TransactionRecord {
    uint32_t systemBytes = 0;
    bool sentByThisSide = false;
    long stream = 0;
    long function = 0;
};

// A primary with W held back while a transaction is open.
struct QueuedPrimary {
    long stream = 0;
    long function = 0;
    std::vector<uint8_t> body;
    uint32_t systemBytes = 0;  // reserved for it when it was queued
};

// The session event of a driver record's code, 0 for none.
long SessionEventFor(int32_t commMode, uint16_t eventCode);

class CTolva : public std::enable_shared_from_this<CTolva> {
  public:
    CTolva() = default;
    ~CTolva() = default;
    CTolva(const CTolva&) = delete;
    CTolva& operator=(const CTolva&) = delete;

    // 0 success, 3 SECS-I initialisation failed, 4 unsupported mode.
    int Initialize(const TolvaSettings* settings);
    // 0 started, 1 not.
    int Start();
    // 1 stopped, 0 never started.
    int Stop();
    // Stops and deletes the driver. From now on no callback of this session
    // begins, not even for a lost link already posted. Called inside a
    // callback of this session on the window's thread, while a driver thread
    // waits for that callback, it leaves the deletion to the window's loop.
    int Destroy();

    int GetSettings(TolvaSettings* out) const;
    TolvaSettings GetSettings() const;
    long GetConnectionID() const { return driver_.load(); }
    void SetData(void* data) { user_data_.store(data); }
    void* GetData() const { return user_data_.load(); }
    void DisableWndMsg() { window_messages_.store(false); }
    bool WindowMessagesEnabled() const { return window_messages_.load(); }

    long InstallActiveXCallback(long identifier, ActiveXEventProc callback);
    // With flow control: 1 sent or queued, 0 refused.
    long SendSECSIIMessage2(long stream, long function, long wbit, unsigned long* systemBytes,
                            const unsigned char* data, unsigned long length);
    // Straight to the driver: 1, or 0 without a driver.
    long SendSECSIIMessage(long stream, long function, long wbit, unsigned long* systemBytes,
                           const unsigned char* data, unsigned long length);
    void SetSystemBtyes(unsigned long value);
    unsigned long GetSystemBytes();
    void SetLinkTestPeriod(long seconds);

    void EndAllTransactions();
    void ClearPrimaryMessageQueue();
    int IsTransactionQueueEmpty();
    int IsPrimaryMessageQueueEmpty();

    // The hidden window's procedure.
    static intptr_t WndProc(TolvaWnd window, uint32_t message, uintptr_t wparam, intptr_t lparam);
    // The handler installed in the driver; tolvaId is the session's address.
    static long HandleCallbak(long tolvaId, RECEIVE_DATA* record, unsigned long message);

  private:
    // Per-mode driver calls: the only place that knows both drivers.
    long DriverCreate(int32_t mode, const TolvaSettings& s, int* error);
    long DriverStart(int32_t mode, long driver);
    void DriverStop(int32_t mode, long driver);
    void DriverDelete(int32_t mode, long driver);
    uint32_t DriverSend(int32_t mode, long driver, long stream, long function, long wbit,
                        const unsigned char* data, unsigned long length, uint32_t systemBytes);
    void DriverSetSystemBytes(int32_t mode, long driver, uint32_t value);
    uint32_t DriverGetSystemBytes(int32_t mode, long driver);
    void DriverRelease(int32_t mode, long driver, RECEIVE_DATA* record);

    void OnRecord(RECEIVE_DATA* record, unsigned long message);
    void Deliver(SessionEventPacket& packet);
    intptr_t Dispatch(SessionEventPacket& packet);
    void DeleteDriver();

    void QueuePrimaryMessage(long stream, long function, unsigned long* systemBytes,
                             unsigned long length, const unsigned char* data);
    void SendFirstQueuedPrimaryMessage();
    void RunTransaction(long stream, long function, long wbit, uint32_t systemBytes,
                        bool sentByThisSide);
    void StartTransaction(long stream, long function, uint32_t systemBytes, bool sentByThisSide);
    void EndTransaction(long stream, long function, uint32_t systemBytes, bool sentByThisSide);

    // Start, Stop, Initialize and Destroy, one at a time. Taken first: before
    // the session lock, never inside it.
    std::recursive_mutex lifecycle_lock_;

    // The session lock: the two containers and the send path. Taken before the
    // driver's send lock, never while waiting for the window thread.
    Platform::CriticalSection lock_;
    std::vector<TransactionRecord> transactions_;  // under lock_
    std::deque<QueuedPrimary> primaries_;          // under lock_

    mutable std::mutex settings_mutex_;  // a leaf: held for copies only
    TolvaSettings settings_{};           // under settings_mutex_

    // What the driver threads read per record, copied from the settings:
    // written by Initialize under lifecycle_lock_, read by any thread.
    std::atomic<int32_t> comm_mode_{0};
    std::atomic<TolvaEventProc> event_proc_{nullptr};
    std::atomic<bool> flow_control_{false};

    // Written under lifecycle_lock_ and lock_; driver calls read it under lock_.
    std::atomic<long> driver_{0};
    std::atomic<bool> started_{false};  // written under lifecycle_lock_
    // Set once by Destroy; read by every event before its callback.
    std::atomic<bool> destroyed_{false};
    // Any thread: an event is delivered by what is set when it is delivered.
    std::atomic<bool> window_messages_{true};
    std::atomic<void*> user_data_{nullptr};

    mutable std::mutex callback_mutex_;   // a leaf: the COM callback and its identifier
    long activex_id_ = 0;                 // under callback_mutex_
    ActiveXEventProc activex_ = nullptr;  // under callback_mutex_
};

}  // namespace Tolva
