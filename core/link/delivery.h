// Who gets the records of one driver object and how, and the thread on which
// a lost link is reported.
#pragma once

#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>
#include <tolva/platform/window_handle.h>
#include <tolva/records.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "core/link/records.h"

namespace Tolva::Link {

// The SECS-I handler type: the record alone.
using RecordHandler = void (*)(RECEIVE_DATA* record);

// Every setter may be called while records are delivered: each field is
// atomic, and a record goes to what is installed when it is delivered.
class Delivery {
  public:
    // handler2 wins over the others; then the handler; then the window.
    void InstallHandler2(HSMS_HANDLER2 handler) { handler2_.store(handler); }
    void SetTolvaID(long id) { tolva_id_.store(id); }
    // HSMS-SS handler: (message number, record).
    void InstallHandler(HSMS_HANDLER handler);
    // SECS-I handler: (record).
    void InstallRecordHandler(RecordHandler handler);
    // Window mode, and the numbers passed with every record and with a lost link.
    void SetWindow(TolvaWnd window, uint32_t eventMsg, uint32_t disconnectMsg);

    // True when handler2 or a handler is installed (the window gets nothing).
    bool HasHandler() const;

    // A record that belongs to the driver and lives for the call; a window
    // gets it sent and the calling thread waits until it is processed. A
    // tree the receiver hung on the record is released afterwards.
    void Deliver(RECEIVE_DATA& record) const {
        if (HSMS_HANDLER2 h2 = handler2_.load()) {
            h2(tolva_id_.load(), &record, event_msg_.load());
        } else {
            DeliverWithoutHandler2(record);
        }
        if (record.pItem != nullptr)
            ReleaseRecordTree(record);
    }
    // A record on the C heap (CopyRecord) that now belongs to the receiver; a
    // window gets it posted. With nobody to take it, it is freed here.
    void Hand(RECEIVE_DATA* record) const;

    // The lost link: the null record with the disconnect number to handler2
    // or the handler; without a handler, the number posted to the window.
    void DeliverLinkLost() const;
    void PostLinkLost() const;

  private:
    void DeliverWithoutHandler2(RECEIVE_DATA& record) const;

    std::atomic<HSMS_HANDLER2> handler2_{nullptr};
    std::atomic<long> tolva_id_{0};
    std::atomic<HSMS_HANDLER> handler_{nullptr};
    std::atomic<RecordHandler> record_handler_{nullptr};
    std::atomic<int32_t> handler_installed_{0};
    std::atomic<TolvaWnd> window_{};
    std::atomic<uint32_t> event_msg_{0};
    std::atomic<uint32_t> disconnect_msg_{0};
};

// One thread per driver object on which lost links are acted upon, away from
// the thread that found the loss (which the action may have to stop). A
// notice names the run, one start to its stop, in which the link was lost;
// the driver's action decides what that run still needs.
class LostLinkNotifier {
  public:
    using Action = std::function<void(uint64_t run)>;

    LostLinkNotifier() = default;
    LostLinkNotifier(const LostLinkNotifier&) = delete;
    LostLinkNotifier& operator=(const LostLinkNotifier&) = delete;
    ~LostLinkNotifier() { Shutdown(); }

    // Starts the thread; once started, later calls do nothing.
    void Start(Action action);
    // Queues a notice; one for the same run that still waits is not repeated.
    void Raise(uint64_t run);
    // Ends the thread after the notice in hand; waiting notices are dropped.
    void Shutdown();
    bool OnNotifierThread() const;

  private:
    void Run();

    std::mutex mutex_;  // guards notices_ and action_
    std::deque<uint64_t> notices_;
    Action action_;
    Platform::Event wake_{Platform::Event::Mode::Manual};
    Platform::Event end_{Platform::Event::Mode::Manual};
    Platform::Thread thread_;
};

}  // namespace Tolva::Link
