// The HSMS-SS driver: one object per TCP link to one peer.
//
// Every Start begins a run, which owns what lives from that start to its
// stop: the sockets, the timers, the send queue, the pending replies, the
// frame being read and the bytes waiting to be written, and the receive and
// T3 threads. A stop ends its run; whatever a thread of that run still does
// afterwards (a handler that outlived the stop) neither sends nor reports.
// A lost-link notice names its run and never stops a later one.
#pragma once

#include <tolva/platform/socket.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>
#include <tolva/platform/time.h>
#include <tolva/records.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/hsms/assembler.h"
#include "core/hsms/frame.h"
#include "core/hsms/link_engine.h"
#include "core/link/link.h"
#include "core/log/connection.h"

namespace Tolva {

namespace Hsms::Testing {
struct Access;
}

class CHSMS : public CConnection {
  public:
    CHSMS();
    ~CHSMS() override;

    std::string GetLogFileName() override;
    std::string GetLogDirectory() override;
    std::string GetBaseDirectory() override;
    std::string GetLogFilePrefix() override;

    // Copies the settings, seeds the system bytes from the tick count and
    // starts the notification thread (once per object). A run already going
    // keeps the settings it started with.
    void Initialize(const HSMS_SETTINGS& settings);
    // 1 started, 0 not (already running, or the socket could not listen).
    int Start();
    // 1 when a run was going and has ended, 0 when there was none.
    int Stop();

    // Control procedures: 1 when the frame was written or is next to go.
    int SendSeparateReq();
    int SendLinktestReq();

    // Queue a data message (only while SELECTED). RawMessage2 runs under the
    // send lock and returns the system bytes the message carries.
    int SendRawMessage(long stream, long function, long wbit, const uint8_t* body, size_t length,
                       uint32_t systemBytes);
    // `queued` (when given) tells whether the message went into the queue.
    uint32_t SendRawMessage2(long stream, long function, long wbit, const uint8_t* body,
                             size_t length, uint32_t systemBytes, bool* queued = nullptr);
    int SendDataMessage(long stream, long function, long wbit, const ITEM_NODE* tree,
                        uint32_t systemBytes);

    void SetDeviceID(long id) { device_id_.store(static_cast<uint16_t>(id)); }
    void SetTolvaID(long id) { delivery_.SetTolvaID(id); }
    void InstallHandler(HSMS_HANDLER handler) { delivery_.InstallHandler(handler); }
    void InstallHandler2(HSMS_HANDLER2 handler) { delivery_.InstallHandler2(handler); }
    void EnableFlowControl(long flag) { flow_.Enable(flag == 1); }
    void SetLinkTestPeriod(long seconds) { link_test_period_.store(seconds); }
    void SetSystemBytes(uint32_t value) { m_nextSystemBytes.store(value); }
    uint32_t GetSystemBytes() const { return m_nextSystemBytes.load(); }
    // The largest message length a peer may announce (0: the default).
    void SetMaxMessageLength(uint32_t length) {
        max_message_length_.store(length != 0 ? length : Hsms::kDefaultMaxMessageLength);
    }

  private:
    friend struct Hsms::Testing::Access;

    using SocketPtr = std::shared_ptr<Platform::Socket>;

    // A one-shot timer of whole seconds and the event it sets.
    struct Timer {
        Platform::OneShotTimer timer;
        Platform::Event expired{Platform::Event::Mode::Manual};
        // 0 seconds or less: never expires.
        void Arm(int32_t seconds);
        void Cancel();
        bool IsArmed() const { return timer.IsArmed(); }
    };

    // A frame accepted for writing and not yet written whole.
    struct Outgoing {
        std::vector<uint8_t> control;       // a control frame, or
        std::unique_ptr<BlockRecord> data;  // a data message
        size_t written = 0;
        const std::vector<uint8_t>& Bytes() const { return data ? data->bytes : control; }
    };

    // The outcome of handing a frame to the link.
    enum class Put {
        Written,  // all of it
        Pending,  // behind others or in part: the receive thread writes the rest
        Failed,   // the socket refused it
        Dropped,  // the run is stopped
    };

    struct Run;

    // Threads of a run.
    void ReceiveThread(Run& run);
    void OnReplyTimeout(Run& run, std::unique_ptr<PendingReply> entry);
    void OnLinkLostNotice(uint64_t runId);

    // Receive thread steps.
    void OnMainSocketEvents(Run& run);
    // True when it read or saw a close.
    bool OnAcceptedSocketEvents(Run& run);
    void OnT5(Run& run);
    void OnT6(Run& run);
    void OnT7(Run& run);
    void OnT8(Run& run);
    void ReceiveProcedure(Run& run, Platform::Socket& socket);
    void ReceiveError(Run& run);
    void Dispatch(Run& run, Hsms::FrameAssembler::Frame& frame);
    void DataReception(Run& run, const Hsms::FrameAssembler::Frame& frame);
    void PeerClosed(Run& run);
    void AwaitSelectReq(Run& run);
    void DropLink(Run& run, const std::string& why);
    void CloseConnection(Run& run, Platform::ShutdownHow how);

    // Sending.
    bool SendOne(Run& run);
    void SendQueued(Run& run, bool idlePoll);
    void AfterSend(Run& run, std::unique_ptr<BlockRecord> block);
    // Frame: a control frame's bytes or a data message's record.
    template <typename Frame>
    Put Output(Run& run, Frame& frame);
    void FlushOutput(Run& run);
    void CheckOutputProgress(Run& run);
    void SelectWrite(Run& run);
    bool WriteControl(Run& run, std::vector<uint8_t> frame, const char* label);
    void SendSelectReq(Run& run);
    void SendSelectRsp(Run& run, const Hsms::Header& request);
    void SendLinktestRsp(Run& run, const Hsms::Header& request);
    int SendSeparateReq(Run& run);
    int SendLinktestReq(Run& run);
    int SendRaw(Run& run, long stream, long function, long wbit, const uint8_t* body, size_t length,
                uint32_t systemBytes);
    bool QueueMessage(Run& run, long stream, long function, long wbit, const uint8_t* body,
                      size_t length, uint32_t systemBytes, uint32_t& used);

    // Lifecycle.
    std::shared_ptr<Run> CurrentRun() const;
    int StopLocked();
    void CollectRetiredRuns(uint32_t timeout_ms);
    HSMS_SETTINGS Settings() const;

    // Delivery and logging.
    void Deliver(Run& run, RECEIVE_DATA& record);
    void DeliverNotice(Run& run, uint16_t code, const char* what, bool log);
    void NotifyLinkLost(Run& run);
    void LogLine(const std::string& text);
    void ControlDump(const char* label, const uint8_t* header);
    // Runs step under the send lock unless the run has been stopped: what a
    // stop has already undone (the open transaction) is never redone late.
    template <typename Step>
    bool WhileRunning(Run& run, Step step);

    // Locks, in this order when nested: lifecycle (the connection lock), then
    // receive, then send, then the lock of a queue or list.
    // lifecycle_lock_: Start, Stop and the log writer's start and stop; it
    //   guards run_ changes, retired_ and run_count_.
    Platform::CriticalSection lifecycle_lock_;
    // receive_lock_: a received data message while it is processed and
    //   delivered, a Linktest.rsp, a Linktest.req being sent, and
    //   SendDataMessage while it queues.
    Platform::CriticalSection receive_lock_;
    // send_lock_: every socket write, Run::output, Run::stopped being set,
    //   and SendRawMessage2 while it queues.
    Platform::CriticalSection send_lock_;

    // The run going now, null when stopped: changed under run_mutex_ and the
    // send lock, read under either (run_mutex_ is held briefly, innermost).
    mutable std::mutex run_mutex_;
    std::shared_ptr<Run> run_;
    // Runs whose threads outlived their stop (joined before the object goes).
    std::vector<std::shared_ptr<Run>> retired_;
    uint64_t run_count_ = 0;

    mutable std::mutex settings_mutex_;  // guards settings_
    HSMS_SETTINGS settings_{};

    // Atomic: set by API threads, read by the run's threads.
    std::atomic<uint16_t> device_id_{0};
    std::atomic<long> link_test_period_{60};
    std::atomic<uint32_t> max_message_length_{Hsms::kDefaultMaxMessageLength};
    std::atomic<uint32_t> link_lost_notices_{0};

    Link::Delivery delivery_;          // its fields are atomic
    Link::FlowControl flow_;           // its counter is atomic
    Link::LostLinkNotifier notifier_;  // started by Initialize, ended by the destructor
};

}  // namespace Tolva
