// The HSMS-SS driver: one object per TCP link to one peer.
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
#include <vector>

#include "core/hsms/frame.h"
#include "core/hsms/lists.h"
#include "core/log/connection.h"

namespace Tolva {

enum LinkState : int32_t { kNotSelected = 0, kConnected = 1, kSelected = 2 };

class CHSMS : public CConnection {
  public:
    CHSMS();
    ~CHSMS() override;

    std::string GetLogFileName() override;
    std::string GetLogDirectory() override;
    std::string GetBaseDirectory() override;
    std::string GetLogFilePrefix() override;

    // Copies the settings, seeds the system bytes from the tick count and
    // starts the notification thread (once per object).
    void Initialize(const HSMS_SETTINGS& settings);
    // 1 started, 0 not.
    int Start();
    // 1 when a link was open and is closed now, 0 when there was none.
    int Stop();

    // Control procedures: 1 when the frame was written.
    int SendSeparateReq();
    int SendLinktestReq();

    // Queue a data message (only while SELECTED). RawMessage2 runs under the
    // send lock and returns the system bytes the message carries.
    int SendRawMessage(long stream, long function, long wbit, const uint8_t* body, size_t length,
                       uint32_t systemBytes);
    uint32_t SendRawMessage2(long stream, long function, long wbit, const uint8_t* body,
                             size_t length, uint32_t systemBytes);
    int SendDataMessage(long stream, long function, long wbit, const ITEM_NODE* tree,
                        uint32_t systemBytes);

    void SetDeviceID(long id) { device_id_.store(static_cast<uint16_t>(id)); }
    void SetTolvaID(long id) { tolva_id_.store(id); }
    void InstallHandler(HSMS_HANDLER handler);
    void InstallHandler2(HSMS_HANDLER2 handler);
    void EnableFlowControl(long flag) { flow_control_.store(flag == 1); }
    void SetLinkTestPeriod(long seconds) { link_test_period_.store(seconds); }
    void SetSystemBytes(uint32_t value) { m_nextSystemBytes.store(value); }
    uint32_t GetSystemBytes() const { return m_nextSystemBytes.load(); }

    int32_t LinkState() const { return link_state_.load(); }
    int32_t OpenTransactions() const { return open_transactions_.load(); }
    // How often the link was reported lost since construction.
    uint32_t LinkLostNotices() const { return link_lost_notices_.load(); }
    size_t QueuedMessages() const { return send_queue_.Size(); }
    size_t PendingReplies() const { return pending_.Size(); }
    bool IsActive() const { return settings_.nConnectMode != HSMS_PASSIVE_MODE; }

  private:
    enum class Receive { Idle, Header, BodyReady, Body };
    enum Wake { kMainSocket, kAcceptedSocket, kT5, kT6, kT7, kT8, kEnd, kQueued, kWakeCount };

    using SocketPtr = std::shared_ptr<Platform::Socket>;
    SocketPtr MainSocket() const;
    SocketPtr AcceptedSocket() const;
    SocketPtr SendingSocket() const;
    void SetAcceptedSocket(SocketPtr socket);

    // Threads.
    void ReceiveThread();
    void T3Thread();
    void NotificationThread();

    // Receive thread steps.
    void OnMainSocketEvents();
    void OnAcceptedSocketEvents();
    void OnT5();
    void OnT6();
    void OnT7();
    void OnT8();
    void ReceiveProcedure(Platform::Socket& socket);
    void ReadFrameStart(Platform::Socket& socket);
    void ReadBody(Platform::Socket& socket);
    void ResetReceive();
    void ReceiveError();
    void Dispatch();
    void DataReception(const Hsms::Header& header, std::vector<uint8_t> body);
    void PeerClosed();

    // Sending.
    bool SendOne();
    void SendQueued(bool idlePoll);
    bool WriteFrame(const std::vector<uint8_t>& frame);
    bool WriteControl(const std::vector<uint8_t>& frame, const char* label);
    void SendSelectReq();
    void SendSelectRsp(const Hsms::Header& request);
    void SendLinktestRsp(const Hsms::Header& request);
    bool QueueMessage(long stream, long function, long wbit, const uint8_t* body, size_t length,
                      uint32_t systemBytes, uint32_t& used);

    // Delivery and logging.
    void Deliver(RECEIVE_DATA& record);
    void DeliverNotice(uint16_t code, const char* what, bool log);
    void NotifyLinkLost();
    void LogLine(const std::string& text);
    void ControlDump(const char* label, const uint8_t* header);
    void DecrementIfOne();

    // Locks, in this order when nested: receive, send, then a list's own.
    Platform::CriticalSection connection_lock_;
    Platform::CriticalSection receive_lock_;
    Platform::CriticalSection send_lock_;

    mutable std::mutex sockets_mutex_;
    SocketPtr main_socket_;
    SocketPtr accepted_socket_;

    Platform::OneShotTimer t5_, t6_, t7_, t8_;
    Platform::Event start_event_{Platform::Event::Mode::Manual};
    Platform::Event timer_events_[4] = {Platform::Event(Platform::Event::Mode::Manual),
                                        Platform::Event(Platform::Event::Mode::Manual),
                                        Platform::Event(Platform::Event::Mode::Manual),
                                        Platform::Event(Platform::Event::Mode::Manual)};
    Platform::Event end_event_{Platform::Event::Mode::Manual};
    Platform::Event queued_event_{Platform::Event::Mode::Auto};
    Platform::Event notify_end_{Platform::Event::Mode::Manual};
    Platform::Event notify_lost_{Platform::Event::Mode::Manual};

    Platform::Thread receive_thread_, t3_thread_, notification_thread_;
    std::atomic<Platform::ThreadId> receive_thread_id_{0};

    std::atomic<HSMS_HANDLER> handler_{nullptr};
    std::atomic<HSMS_HANDLER2> handler2_{nullptr};
    std::atomic<int32_t> handler_installed_{0};
    std::atomic<int32_t> separate_sent_{0};
    std::atomic<bool> flow_control_{false};
    std::atomic<int32_t> open_transactions_{0};
    std::atomic<int32_t> t3_stop_{0};
    std::atomic<uint32_t> link_lost_notices_{0};
    std::atomic<int32_t> stopping_{0};  // stops in progress
    bool stream_torn_ = false;          // under the send lock

    CBlockQueue send_queue_;
    PendingReplyList pending_;

    HSMS_SETTINGS settings_{};
    std::atomic<int32_t> link_state_{kNotSelected};
    std::atomic<int32_t> select_wait_{0};
    std::atomic<long> tolva_id_{0};
    std::atomic<uint16_t> device_id_{0};
    std::atomic<long> link_test_period_{60};

    // Receive procedure, touched by the receive thread only.
    Receive receive_state_ = Receive::Idle;
    size_t receive_count_ = 0;
    uint8_t frame_start_[Hsms::kFrameHeadBytes] = {};
    Hsms::FrameHead frame_head_;
    std::vector<uint8_t> body_;
    uint32_t idle_ms_ = 0;
};

}  // namespace Tolva
