// The HSMS-SS driver: one object per TCP link to one peer. The rules of the
// link are the engine's (link_engine.h); this is the shell around it:
// threads, sockets, timers, locks, delivery and the log.
//
// Every Start begins a run, which owns what lives from that start to its
// stop: the sockets, the timers, the engine, the send queue, the pending
// replies, the writer and the receive and T3 threads. A stop ends its run;
// whatever a thread of that run still does afterwards (a handler that
// outlived the stop) neither sends nor reports. A lost-link notice names its
// run and never stops a later one.
#pragma once

#include <tolva/platform/socket.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>
#include <tolva/platform/time.h>
#include <tolva/records.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hsms/frame.h"
#include "core/hsms/link_engine.h"
#include "core/hsms/writer.h"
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

    // A one-shot timer and the event it sets.
    struct Timer {
        Platform::OneShotTimer timer;
        Platform::Event expired{Platform::Event::Mode::Manual};
        // Arming anew or cancelling voids an expiry not yet acted on.
        void Arm(uint32_t ms);
        void Cancel();
        bool IsArmed() const { return timer.IsArmed(); }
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

    // The engine: fed under its lock, its answer acted on after it.
    // input(engine, now) returns whether the engine took it.
    template <typename Input>
    bool Feed(Run& run, Hsms::LinkOutput& out, Input input);
    bool Step(Run& run, Hsms::LinkOutput& out, Hsms::LinkInput input);
    void ApplyTimers(Run& run, const Hsms::LinkOutput& out);
    bool Act(Run& run, Hsms::LinkOutput& out);

    // Receive thread steps.
    void OnMainSocketEvents(Run& run);
    // True when it read or saw a close.
    bool OnAcceptedSocketEvents(Run& run);
    void OnTimer(Run& run, Hsms::LinkTimer timer);
    void ReceiveProcedure(Run& run, Platform::Socket& socket);
    void DataReception(Run& run, const Hsms::FrameAssembler::Frame& frame);
    void CloseConnection(Run& run, Hsms::CloseHow how);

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
    bool WriteControl(Run& run, const Hsms::LinkAction& action);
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
    // Each line of text after one timestamp.
    void LogLines(std::string_view text);
    void ControlDump(const char* label, const uint8_t* header);
    // Runs body under the send lock unless the run has been stopped: what a
    // stop has already undone (the open transaction) is never redone late.
    template <typename Body>
    bool WhileRunning(Run& run, Body body);

    // Locks, in this order when nested: lifecycle (the connection lock), then
    // receive, then send, then the lock of a queue or list.
    // lifecycle_lock_: Start, Stop and the log writer's start and stop; it
    //   guards run_ changes, retired_ and run_count_.
    Platform::CriticalSection lifecycle_lock_;
    // receive_lock_: a received data message while it is processed and
    //   delivered, a Linktest.rsp's record, a Linktest.req being sent, and
    //   SendDataMessage while it queues.
    Platform::CriticalSection receive_lock_;
    // send_lock_: every socket write, Run::writer, Run::stopped being set,
    //   and SendRawMessage2 while it queues.
    Platform::CriticalSection send_lock_;
    // Run::engine_mutex comes last of all: held only while the engine is
    //   fed and the timers follow it.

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
