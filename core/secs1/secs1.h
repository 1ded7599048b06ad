// The SECS-I driver: one object per serial line to one peer.
//
// Threads of one object:
// - the message thread (creation to destruction): reassembles received blocks
//   into messages, writes the log and hands every record to the application;
// - the T4 thread (creation to destruction): reports messages whose next block
//   is late (code 12), straight from its own thread;
// - per run (one start to its stop): the line thread, which alone reads and
//   writes the port, runs the block protocol and never logs or calls the
//   application, and the T3 thread, which reports replies that did not come.
// Neither thread of a run calls application code, so a stop waits for them
// without limit and a run never outlives its stop.
#pragma once

#include <tolva/platform/serial.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>
#include <tolva/platform/time.h>
#include <tolva/records.h>
#include <tolva/secsi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/link/link.h"
#include "core/log/connection.h"
#include "core/secs1/block_transfer.h"
#include "core/secs1/notification.h"

namespace Tolva {

namespace Secs1::Testing {
struct Access;
}

class CSECS1X : public CConnection {
  public:
    // Partial messages one peer can make the driver hold: beyond either bound
    // the oldest incomplete message is dropped (with a log line). A single
    // message can never exceed kMaxMessageBody (block numbers are 15 bits and
    // only the expected one appends).
    static constexpr size_t kMaxPartialMessages = 16;
    static constexpr size_t kMaxPartialBytes = 2 * Secs1::kMaxMessageBody;  // about 16 MB

    CSECS1X();
    ~CSECS1X() override;

    std::string GetLogFileName() override;
    std::string GetLogDirectory() override;
    std::string GetBaseDirectory() override;
    std::string GetLogFilePrefix() override;

    // 1, or the code of the first failing check (10, 3 to 8).
    long Initialize(const SECSI_SETTINGS& settings);
    // 1 started, 2 already started, 0 the port could not be opened.
    long Start();
    void Stop();
    bool IsStarted() const;

    // The system bytes of the message; 0 when not started (nothing queued).
    uint32_t QueueMessage(long stream, long function, long wbit, std::span<const uint8_t> body,
                          bool primary, uint32_t replySystemBytes);
    uint32_t QueueTree(long stream, long function, long wbit, const ITEM_NODE* tree, bool primary,
                       uint32_t replySystemBytes);
    // A caller-made block, queued as is while started.
    void QueueBlock(std::span<const uint8_t> block);

    void SendChar(uint8_t c);
    bool ReadChar(uint8_t* c, uint32_t timeoutMs);
    bool SetComPortParam(long dataBits, long stopBits, char parity);

    void InstallHandler(SECSI_HANDLER handler) { delivery_.InstallRecordHandler(handler); }
    void InstallHandler2(HSMS_HANDLER2 handler) { delivery_.InstallHandler2(handler); }
    void SetTolvaID(long id) { delivery_.SetTolvaID(id); }
    void EnableFlowControl(long flag) { flow_.Enable(flag == 1); }
    void SetSystemBytes(uint32_t value) { m_nextSystemBytes.store(value); }
    uint32_t GetSystemBytes() const { return m_nextSystemBytes.load(); }

    // True on this object's message or T4 thread (its handlers run there).
    bool OnOwnThread() const;

  private:
    friend struct Secs1::Testing::Access;
    struct Run;

    // Line thread and its steps.
    void LineThread(Run& run);
    void OnLineEvent(Run& run, Secs1::LineEvent& event, std::unique_ptr<BlockRecord>& sending);
    void OnBlockReceived(Run& run, const Secs1::Block& block, bool contention);
    void OnBlockSent(Run& run, const Secs1::Block& block);
    void Post(Run* run, Secs1::Notification notification);
    void PostLineRecord(Run& run, Secs1::Notification::Kind kind, RECEIVE_DATA record,
                        std::span<const uint8_t> data = {});
    std::unique_ptr<BlockRecord> TakeNext(Run& run);

    // T3 thread.
    void OnReplyTimeout(Run& run, std::unique_ptr<PendingReply> entry);

    // Message thread.
    void MessageThread();
    void Reassemble(const Secs1::Block& block);
    void DropOldestPartial();
    void Hand(const RECEIVE_DATA& record, std::span<const uint8_t> data);
    void LogLine(const std::string& text);
    bool Logging() const { return IsLogEnabled() == 1; }

    std::shared_ptr<Run> CurrentRun() const;
    SECSI_SETTINGS Settings() const;
    Secs1::LineConfig LineSettings() const;
    uint32_t NextSystemBytes() { return m_nextSystemBytes.fetch_add(1); }

    // Start and Stop (and the log writer's start and stop) one at a time.
    std::mutex lifecycle_mutex_;
    // The run going now, null when stopped: changed under lifecycle_mutex_
    // and run_mutex_, read under either (run_mutex_ is held briefly, innermost).
    mutable std::mutex run_mutex_;
    std::shared_ptr<Run> run_;

    mutable std::mutex settings_mutex_;  // guards settings_ and the port line settings
    SECSI_SETTINGS settings_{};
    int data_bits_ = 8;
    int stop_bits_ = 1;
    char parity_ = 'N';

    Link::Delivery delivery_;  // its fields are atomic
    Link::FlowControl flow_;   // its counter is atomic

    // The message thread's own: the received-message list and the bytes it holds.
    PartialMessageList received_;
    size_t received_bytes_ = 0;
    // Shared by the message thread and the T4 thread; its own lock.
    PendingReplyList t4_list_;

    // Last: the threads end (in the destructor) before the members they use go.
    Secs1::NotificationQueue notifications_;
    Platform::Thread message_thread_;
    Link::ExpiryScanner t4_;
};

}  // namespace Tolva
