#include "core/hsms/hsms.h"

#include <tolva/configuration.h>
#include <tolva/platform/file.h>
#include <tolva/platform/message.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log/dump.h"
#include "core/log/naming.h"
#include "core/log/timestamp.h"
#include "core/secs2/item_node.h"

namespace Tolva {

namespace {

// Taken once when the library is loaded; never destroyed, as links still
// open at exit stop (and log) from static destructors.
const std::string& BaseDirectory() {
    static const std::string* directory = new std::string(Platform::ExecutableDirectory());
    return *directory;
}
[[maybe_unused]] const std::string& g_baseDirectoryAtLoad = BaseDirectory();

constexpr uint32_t kPollMs = 25;
// A wake-up sends at most this many messages before it lets reads in again.
constexpr int kSendBurst = 32;
// How long the receive thread looks for more before it sleeps after traffic.
constexpr uint32_t kSpinUs = 50;

uint32_t Seconds(int32_t seconds) {
    return seconds > 0 ? static_cast<uint32_t>(seconds) * 1000u : 0u;
}

template <typename... Args>
void FormatText(RECEIVE_DATA& record, const char* format, Args... args) {
    std::snprintf(record.Text, sizeof record.Text, format, args...);
}

// "<timestamp> Send S%dF%d(%u)." by hand: every message carries such a text,
// and printf would be the largest cost of a round trip.
void MessageText(RECEIVE_DATA& record, const char* verb, int stream, int function,
                 uint32_t systemBytes) {
    char* p = record.Text;
    char* const end = record.Text + sizeof record.Text - 1;
    p += WriteLogTimestamp(Platform::GetLocalTime(), p);
    auto text = [&](const char* t) {
        while (*t != '\0' && p < end)
            *p++ = *t++;
    };
    auto number = [&](auto value) { p = std::to_chars(p, end, value).ptr; };
    text(" ");
    text(verb);
    text(" S");
    number(stream);
    text("F");
    number(function);
    text("(");
    number(systemBytes);
    text(").");
    *p = '\0';
}

}  // namespace

CHSMS::CHSMS() {
    EnableLog(1);
}

CHSMS::~CHSMS() {
    Stop();
    end_event_.Set();
    Platform::JoinServingMessages(receive_thread_);
    t3_stop_.store(1);
    Platform::JoinServingMessages(t3_thread_);
    notify_end_.Set();
    Platform::JoinServingMessages(notification_thread_);
    // The naming overrides go with this object: no writer may call them later.
    if (IsWriterRunning())
        StopLogging();
}

std::string CHSMS::GetLogFileName() {
    return HsmsLogFileName(settings_, Platform::GetLocalTime());
}
std::string CHSMS::GetLogDirectory() {
    return GetBaseDirectory() + "/HSMS_Log";
}
std::string CHSMS::GetBaseDirectory() {
    return BaseDirectory();
}
std::string CHSMS::GetLogFilePrefix() {
    return HsmsLogFilePrefix(settings_);
}

void CHSMS::Initialize(const HSMS_SETTINGS& settings) {
    settings_ = settings;
    m_nextSystemBytes.store(Platform::GetTickCount());
    link_state_.store(kNotSelected);
    select_wait_.store(0);
    if (!notification_thread_.IsStarted())
        notification_thread_.Start([this] { NotificationThread(); });
}

void CHSMS::InstallHandler(HSMS_HANDLER handler) {
    handler_.store(handler);
    handler_installed_.store(1);
}

void CHSMS::InstallHandler2(HSMS_HANDLER2 handler) {
    handler2_.store(handler);
}

CHSMS::SocketPtr CHSMS::MainSocket() const {
    std::lock_guard lock(sockets_mutex_);
    return main_socket_;
}

CHSMS::SocketPtr CHSMS::AcceptedSocket() const {
    std::lock_guard lock(sockets_mutex_);
    return accepted_socket_;
}

// Any active mode sends on the socket it connected; a mode other than 1 that
// connected and then wrote to the (absent) accepted socket could never select.
CHSMS::SocketPtr CHSMS::SendingSocket() const {
    return IsActive() ? MainSocket() : AcceptedSocket();
}

void CHSMS::SetAcceptedSocket(SocketPtr socket) {
    std::lock_guard lock(sockets_mutex_);
    accepted_socket_ = std::move(socket);
}

// ---------------------------------------------------------------- start, stop

int CHSMS::Start() {
    if (receive_thread_.IsRunning() || t3_thread_.IsRunning())
        return 0;
    // Threads of an earlier start that ended on their own are collected here.
    receive_thread_.Join();
    t3_thread_.Join();

    send_queue_.Clear();
    pending_.Clear();
    start_event_.Reset();
    end_event_.Reset();
    queued_event_.Reset();
    for (auto& e : timer_events_)
        e.Reset();
    t3_stop_.store(0);
    stream_torn_ = false;
    receive_state_ = Receive::Idle;
    receive_count_ = 0;
    body_.clear();
    idle_ms_ = 0;

    std::shared_ptr<Platform::Socket> socket = Platform::Socket::CreateTcp();
    if (!socket)
        return 0;
    const auto local_port = static_cast<uint16_t>(settings_.nLocalPort & 0xFFFF);
    const auto remote_port = static_cast<uint16_t>(settings_.nRemotePort & 0xFFFF);
    char local_ip[sizeof settings_.szLocalIP + 1] = {};
    char remote_ip[sizeof settings_.szRemoteIP + 1] = {};
    std::memcpy(local_ip, settings_.szLocalIP, sizeof settings_.szLocalIP);
    std::memcpy(remote_ip, settings_.szRemoteIP, sizeof settings_.szRemoteIP);

    if (!IsActive() && (!socket->Bind(local_ip, local_port) || !socket->Listen()))
        return 0;
    {
        std::lock_guard lock(sockets_mutex_);
        main_socket_ = socket;
    }
    receive_thread_.Start([this] { ReceiveThread(); });
    t3_thread_.Start([this] { T3Thread(); });
    socket->SelectEvents((IsActive() ? Platform::kNetConnect : Platform::kNetAccept) |
                         Platform::kNetRead | Platform::kNetClose);
    if (IsActive())
        socket->Connect(remote_ip, remote_port);  // its outcome comes as a connect event

    if (IsLogEnabled() == 1) {
        Platform::CreateDirectory(GetLogDirectory());
        Log(LogTimestamp() + " Tolva (HSMS Mode) Ver." +
            CConfiguration::Instance().VersionNumber() + " Start...\n");
        try {
            StartLogging();
        } catch (const std::exception&) {
            // Without a writer the lines stay queued; the link works all the same.
        }
    }
    start_event_.Set();
    return 1;
}

int CHSMS::Stop() {
    // From here on a write that the peer does not take gives up at once, so
    // neither the Separate.req nor a frame being written can hold the stop up.
    stopping_.fetch_add(1);
    struct Done {
        std::atomic<int32_t>& count;
        ~Done() { count.fetch_sub(1); }
    } done{stopping_};
    SendSeparateReq();
    Platform::Sleep(kPollMs);
    {
        std::lock_guard lock(connection_lock_);
        SocketPtr main, accepted;
        {
            std::lock_guard sockets(sockets_mutex_);
            main = std::move(main_socket_);
            accepted = std::move(accepted_socket_);
        }
        if (!main)
            return 0;
        main->Shutdown(Platform::ShutdownHow::Send);
        main->Close();
        if (accepted) {
            accepted->Shutdown(Platform::ShutdownHow::Send);
            accepted->Close();
        }
        // The driver threads may be delivering to a window of this thread.
        if (receive_thread_.IsRunning()) {
            end_event_.Set();
            Platform::JoinServingMessages(receive_thread_, 1000);
        }
        if (t3_thread_.IsStarted()) {
            t3_stop_.store(1);
            Platform::JoinServingMessages(t3_thread_);
        }
        link_state_.store(kNotSelected);
        select_wait_.store(0);
        separate_sent_.store(0);
        // Armed timers of this run must not reach the next one.
        for (Platform::OneShotTimer* t : {&t5_, &t6_, &t7_, &t8_})
            t->Cancel();
        for (auto& e : timer_events_)
            e.Reset();
        if (flow_control_.load())
            DecrementIfOne();
    }
    if (IsLogEnabled() == 1)
        StopLogging();
    return 1;
}

// ------------------------------------------------------------- receive thread

void CHSMS::ReceiveThread() {
    receive_thread_id_.store(Platform::CurrentThreadId());
    start_event_.Wait(Platform::kInfinite);
    bool busy = false;
    for (;;) {
        const SocketPtr main = MainSocket();
        const SocketPtr accepted = AcceptedSocket();
        Platform::Waitable* wake[kWakeCount] = {
            main.get(),        accepted.get(),    &timer_events_[0], &timer_events_[1],
            &timer_events_[2], &timer_events_[3], &end_event_,       &queued_event_};
        // Right after traffic an answer is likely to follow at once: look for
        // it briefly before sleeping, which costs far more than the look.
        const int which = busy ? Platform::WaitForAnySpinning(wake, kPollMs, kSpinUs)
                               : Platform::WaitForAny(wake, kPollMs);
        busy = which != Platform::kWaitTimeout;
        if (which == Platform::kWaitTimeout) {
            SendQueued(true);
            continue;
        }
        switch (which) {
            case kMainSocket:
                OnMainSocketEvents();
                break;
            case kAcceptedSocket:
                OnAcceptedSocketEvents();
                break;
            case kT5:
                timer_events_[0].Reset();
                OnT5();
                break;
            case kT6:
                timer_events_[1].Reset();
                OnT6();
                break;
            case kT7:
                timer_events_[2].Reset();
                OnT7();
                break;
            case kT8:
                timer_events_[3].Reset();
                OnT8();
                break;
            case kEnd:
                receive_thread_id_.store(0);  // the id may go to another thread now
                return;
            case kQueued:
                break;
            default:
                Platform::Sleep(kPollMs);
                continue;
        }
        // Queued messages go out on every wake-up, not only when the link is
        // idle, so that steady inbound traffic cannot starve the replies.
        SendQueued(false);
    }
}

void CHSMS::OnMainSocketEvents() {
    const SocketPtr socket = MainSocket();
    Platform::NetworkEvents events;
    if (!socket || !socket->EnumNetworkEvents(&events))
        return;
    if (!IsActive()) {
        if ((events.events & Platform::kNetAccept) == 0)
            return;
        std::shared_ptr<Platform::Socket> client = socket->Accept();
        if (!client)
            return;
        if (AcceptedSocket()) {
            // One peer per link: a second client is turned away at once.
            client->Shutdown(Platform::ShutdownHow::Both);
            client->Close();
            return;
        }
        client->SelectEvents(Platform::kNetRead | Platform::kNetClose);
        SetAcceptedSocket(client);
        link_state_.store(kConnected);
        select_wait_.store(1);
        t7_.Arm(Seconds(settings_.T7), timer_events_[2]);
        return;
    }
    if (events.events & Platform::kNetConnect) {
        if (events.connect_error != 0) {
            NotifyLinkLost();
        } else {
            link_state_.store(kConnected);
            SendSelectReq();
            select_wait_.store(2);
            t6_.Arm(Seconds(settings_.T6), timer_events_[1]);
        }
    }
    if (events.events & Platform::kNetRead)
        ReceiveProcedure(*socket);
    if (events.events & Platform::kNetClose)
        PeerClosed();
}

void CHSMS::OnAcceptedSocketEvents() {
    const SocketPtr socket = AcceptedSocket();
    Platform::NetworkEvents events;
    if (!socket || !socket->EnumNetworkEvents(&events))
        return;
    if (events.events & Platform::kNetRead)
        ReceiveProcedure(*socket);
    if (events.events & Platform::kNetClose)
        PeerClosed();
}

void CHSMS::OnT5() {
    DeliverNotice(HSMS_EVENT_T5_TIMEOUT, "T5 Timeout.", true);
}

void CHSMS::OnT6() {
    t6_.Cancel();
    ResetReceive();
    if (!IsActive()) {
        link_state_.store(kNotSelected);
        if (SocketPtr accepted = AcceptedSocket()) {
            accepted->Shutdown(Platform::ShutdownHow::Both);
            accepted->Close();
        }
    }
    NotifyLinkLost();
    LogLine(LogTimestamp() + " T6 Timeout.\n");
}

void CHSMS::OnT7() {
    if (select_wait_.load() == 1) {
        link_state_.store(kNotSelected);
        select_wait_.store(0);
        NotifyLinkLost();
    }
    DeliverNotice(HSMS_EVENT_T7_TIMEOUT, "T7 Timeout.", true);
}

void CHSMS::OnT8() {
    t8_.Cancel();
    ResetReceive();
    const int32_t state = link_state_.load();
    if (state == kConnected || state == kSelected) {
        link_state_.store(kNotSelected);
        NotifyLinkLost();
        if (IsActive() && state == kConnected)
            t5_.Arm(Seconds(settings_.T5), timer_events_[0]);
    }
    DeliverNotice(HSMS_EVENT_T8_TIMEOUT, "T8 Timeout.", true);
}

void CHSMS::ResetReceive() {
    receive_state_ = Receive::Idle;
    receive_count_ = 0;
    body_.clear();
    body_.shrink_to_fit();
}

void CHSMS::ReceiveProcedure(Platform::Socket& socket) {
    t8_.Cancel();
    switch (receive_state_) {
        case Receive::Idle:
            receive_count_ = 0;
            ReadFrameStart(socket);
            break;
        case Receive::Header:
            if (receive_count_ >= Hsms::kFrameHeadBytes) {
                ReceiveError();
                return;
            }
            ReadFrameStart(socket);
            break;
        case Receive::BodyReady:
            receive_count_ = 0;
            ReadBody(socket);
            break;
        case Receive::Body:
            if (receive_count_ >= frame_head_.BodyLength()) {
                ReceiveError();
                return;
            }
            ReadBody(socket);
            break;
    }
}

void CHSMS::ReadFrameStart(Platform::Socket& socket) {
    const Platform::IoResult r =
        socket.Receive(frame_start_ + receive_count_, Hsms::kFrameHeadBytes - receive_count_);
    if (r.status == Platform::IoStatus::WouldBlock)
        return;
    if (r.status != Platform::IoStatus::Ok) {
        t8_.Cancel();
        ReceiveError();
        return;
    }
    receive_count_ += r.bytes;
    if (receive_count_ < Hsms::kFrameHeadBytes) {
        t8_.Arm(Seconds(settings_.T8), timer_events_[3]);
        receive_state_ = Receive::Header;
        return;
    }
    frame_head_ = Hsms::DecodeFrameHead(frame_start_);
    receive_count_ = 0;
    if (frame_head_.BodyLength() == 0) {
        Dispatch();
        return;
    }
    // The buffer grows with what arrives: a length announced by a peer
    // costs no memory before the bytes are there.
    body_.clear();
    receive_state_ = Receive::BodyReady;
    ReadBody(socket);
    // A body that has not begun to arrive is supervised by T8 as well.
    if (receive_state_ == Receive::BodyReady)
        t8_.Arm(Seconds(settings_.T8), timer_events_[3]);
}

void CHSMS::ReadBody(Platform::Socket& socket) {
    const size_t available = socket.BytesAvailable();
    if (available == 0)
        return;
    const size_t expected = frame_head_.BodyLength();
    const size_t want = std::min(available, expected - receive_count_);
    try {
        if (body_.size() < receive_count_ + want) {
            body_.resize(std::min(expected, std::max(receive_count_ + want, body_.size() * 2)));
        }
    } catch (const std::bad_alloc&) {
        t8_.Cancel();
        ReceiveError();
        return;
    }
    const Platform::IoResult r = socket.Receive(body_.data() + receive_count_, want);
    if (r.status == Platform::IoStatus::WouldBlock)
        return;
    if (r.status != Platform::IoStatus::Ok) {
        t8_.Cancel();
        ReceiveError();
        return;
    }
    receive_count_ += r.bytes;
    if (receive_count_ == expected) {
        body_.resize(expected);
        Dispatch();
        return;
    }
    t8_.Arm(Seconds(settings_.T8), timer_events_[3]);
    receive_state_ = Receive::Body;
}

void CHSMS::ReceiveError() {
    if (IsLogEnabled() == 1) {
        const std::string ts = LogTimestamp();
        Log(ts + " Logic error when receiving message!\n" + ts + " Reset state machine!\n");
    }
    if (separate_sent_.load() == 0)
        NotifyLinkLost();
    ResetReceive();
}

void CHSMS::Dispatch() {
    const Hsms::Header& h = frame_head_.header;
    const uint8_t* raw = frame_start_ + Hsms::kLengthBytes;
    switch (h.sType) {
        case Hsms::kDataMessage:
            DataReception(h, std::move(body_));
            break;
        case Hsms::kSelectReq:
            ControlDump("Receive Select.req", raw);
            if (!IsActive()) {
                link_state_.store(kSelected);
                select_wait_.store(0);
                t7_.Cancel();
                SendSelectRsp(h);
                DeliverNotice(HSMS_EVENT_CLIENT_CONNECTED, "Client Connected.", false);
            }
            break;
        case Hsms::kSelectRsp:
            ControlDump("Receive Select.rsp", raw);
            if (IsActive()) {
                if (h.byte3 == 0) {
                    link_state_.store(kSelected);
                    select_wait_.store(0);
                    t6_.Cancel();
                    DeliverNotice(HSMS_EVENT_CONNECTION_SUCCESSFUL, "Connection Successful!.",
                                  false);
                } else {
                    link_state_.store(kNotSelected);
                    t5_.Arm(Seconds(settings_.T5), timer_events_[0]);
                    NotifyLinkLost();
                }
            }
            break;
        case Hsms::kLinktestReq:
            ControlDump("Receive Linktest.req", raw);
            DeliverNotice(HSMS_EVENT_RECV_LINKTEST_REQ, "Receive Linktest.req.", false);
            SendLinktestRsp(h);
            break;
        case Hsms::kLinktestRsp: {
            ControlDump("Receive Linktest.rsp", raw);
            std::lock_guard lock(receive_lock_);
            t6_.Cancel();
            DeliverNotice(HSMS_EVENT_RECV_LINKTEST_RSP, "Receive Linktest.rsp.", false);
            break;
        }
        case Hsms::kSeparateReq:
            ControlDump("Receive Separate.req", raw);
            link_state_.store(kNotSelected);
            break;
        default:
            break;  // read completely and dropped
    }
    receive_state_ = Receive::Idle;
    receive_count_ = 0;
    body_.clear();
}

void CHSMS::DataReception(const Hsms::Header& h, std::vector<uint8_t> body) {
    ControlDump("Receive Data Message", frame_start_ + Hsms::kLengthBytes);
    std::lock_guard lock(receive_lock_);
    const bool flow = flow_control_.load();
    if (h.IsPrimary()) {
        int32_t zero = 0;
        if (flow && h.WBit())
            open_transactions_.compare_exchange_strong(zero, 1);
        if (flow && h.Stream() == 9)
            DecrementIfOne();
    } else {
        pending_.Take(h.systemBytes);
        if (flow)
            DecrementIfOne();
    }
    RECEIVE_DATA record{};
    record.SystemBytes = h.systemBytes;
    record.DeviceID = h.sessionId;
    record.EventCode = HSMS_EVENT_RECV_MSG;
    MessageText(record, "Receive", h.Stream(), h.Function(), h.systemBytes);
    record.Stream = h.Stream();
    record.Function = h.Function();
    record.WBit = h.WBit() ? 1 : 0;
    std::memcpy(record.Header, frame_start_ + Hsms::kLengthBytes, Hsms::kHeaderBytes);
    record.DataLength = static_cast<uint32_t>(body.size());
    record.pData = body.empty() ? nullptr : body.data();
    if (IsLogEnabled() == 1) {
        Log(std::string(record.Text) + "\n");
        LogMessage(record);
    }
    Deliver(record);
}

void CHSMS::PeerClosed() {
    if (IsActive()) {
        if (IsLogEnabled() == 1) {
            Log(LogTimestamp() + " Remote Server Disconnected!\n");
            Log(LogTimestamp() + " HSMS Communication Disconnected!\n");
        }
        // A closed connection is not selected: nothing queued now could be sent.
        link_state_.store(kNotSelected);
        if (separate_sent_.load() == 0)
            NotifyLinkLost();
        return;
    }
    link_state_.store(kNotSelected);
    if (SocketPtr accepted = AcceptedSocket()) {
        accepted->Shutdown(Platform::ShutdownHow::Send);
        accepted->Close();
    }
    SetAcceptedSocket(nullptr);
    ResetReceive();
    if (separate_sent_.load() != 0)
        return;
    LogLine(LogTimestamp() + " Remote Client Disconnected!\n");
    NotifyLinkLost();
}

// ------------------------------------------------------------------- sending

bool CHSMS::SendOne() {
    std::unique_ptr<BlockRecord> block =
        TakeNextToSend(send_queue_, flow_control_.load(), open_transactions_.load());
    if (!block)
        return false;

    idle_ms_ = 0;
    const uint8_t* header = block->bytes.data() + Hsms::kLengthBytes;
    ControlDump("Send Data Message", header);
    {
        std::lock_guard lock(send_lock_);
        WriteFrame(block->bytes);  // a failed write counts as sent all the same
    }
    const Hsms::Header h = Hsms::DecodeHeader(header);
    RECEIVE_DATA record{};
    record.SystemBytes = block->systemBytes;
    record.DeviceID = h.sessionId;
    record.EventCode = HSMS_EVENT_SEND_MSG;
    MessageText(record, "Send", block->stream, block->function, block->systemBytes);
    record.Stream = static_cast<uint16_t>(block->stream);
    record.Function = static_cast<uint16_t>(block->function);
    record.WBit = h.WBit() ? 1 : 0;
    std::memcpy(record.Header, header, Hsms::kHeaderBytes);
    record.DataLength = block->ByteCount() - static_cast<uint32_t>(Hsms::kFrameHeadBytes);
    record.pData = record.DataLength > 0 ? block->bytes.data() + Hsms::kFrameHeadBytes : nullptr;
    if (IsLogEnabled() == 1) {
        Log(std::string(record.Text) + "\n");
        LogMessage(record);
    }
    if (flow_control_.load()) {
        int32_t zero = 0;
        if ((block->function & 1) != 0 && record.WBit == 1) {
            open_transactions_.compare_exchange_strong(zero, 1);
        }
        if ((block->function & 1) == 0 || block->stream == 9)
            DecrementIfOne();
    }
    if (record.WBit == 1)
        pending_.Add(block->systemBytes, block->stream, block->function, 0, &record);
    Deliver(record);
    return true;
}

void CHSMS::SendQueued(bool idlePoll) {
    int sent = 0;
    while (sent < kSendBurst && SendOne())
        ++sent;
    if (sent == kSendBurst)
        queued_event_.Set();  // more may wait: come back after the reads
    if (!idlePoll || sent > 0)
        return;
    const long period = link_test_period_.load();
    if (period <= 0)
        return;
    idle_ms_ += kPollMs;
    if (idle_ms_ >= static_cast<uint64_t>(period) * 1000u) {
        SendLinktestReq();
        idle_ms_ = 0;
    }
}

// Writes the whole frame (send lock held). A write the system takes only in
// part goes on with the rest, so the stream never carries a torn frame.
bool CHSMS::WriteFrame(const std::vector<uint8_t>& frame) {
    const SocketPtr socket = SendingSocket();
    // After a frame abandoned half-way nothing may follow: the peer would read
    // the rest of the stream out of step.
    if (!socket || stream_torn_)
        return false;
    size_t written = 0;
    while (written < frame.size()) {
        const Platform::IoResult r = socket->Send(frame.data() + written, frame.size() - written);
        if (r.status == Platform::IoStatus::Ok) {
            written += r.bytes;
        } else if (r.status == Platform::IoStatus::WouldBlock) {
            if (stopping_.load() != 0) {
                stream_torn_ = written > 0;
                return false;
            }
            Platform::Sleep(kPollMs);
        } else {
            return false;
        }
    }
    return true;
}

// Control frames take the send lock too: a data frame being written in parts
// must not get a control frame in its middle.
bool CHSMS::WriteControl(const std::vector<uint8_t>& frame, const char* label) {
    bool written;
    {
        std::lock_guard lock(send_lock_);
        written = WriteFrame(frame);
    }
    ControlDump(label, frame.data() + Hsms::kLengthBytes);
    return written;
}

void CHSMS::SendSelectReq() {
    WriteControl(Hsms::SelectReq(m_nextSystemBytes), "Send Select.req");
}

void CHSMS::SendSelectRsp(const Hsms::Header& request) {
    WriteControl(Hsms::SelectRsp(request), "Send Select.rsp");
}

int CHSMS::SendSeparateReq() {
    if (link_state_.load() != kSelected)
        return 0;
    separate_sent_.store(1);
    return WriteControl(Hsms::SeparateReq(m_nextSystemBytes), "Send Separate.req") ? 1 : 0;
}

int CHSMS::SendLinktestReq() {
    if (link_state_.load() != kSelected || t6_.IsArmed())
        return 0;
    std::lock_guard lock(receive_lock_);
    if (t6_.IsArmed())
        return 0;  // another thread asked first
    t6_.Arm(Seconds(settings_.T6), timer_events_[1]);
    const bool written = WriteControl(Hsms::LinktestReq(m_nextSystemBytes), "Send Linktest.req");
    DeliverNotice(HSMS_EVENT_SEND_LINKTEST_REQ, "Send Linktest.req.", false);
    return written ? 1 : 0;
}

void CHSMS::SendLinktestRsp(const Hsms::Header& request) {
    WriteControl(Hsms::LinktestRsp(request), "Send Linktest.rsp");
    DeliverNotice(HSMS_EVENT_SEND_LINKTEST_RSP, "Send Linktest.rsp.", false);
}

// Frames the message, queues it and wakes the receive thread; `used` gets the
// system bytes it carries. False when the body is too long for a frame.
bool CHSMS::QueueMessage(long stream, long function, long wbit, const uint8_t* body, size_t length,
                         uint32_t systemBytes, uint32_t& used) {
    used = Hsms::DataSystemBytes(function, systemBytes, m_nextSystemBytes);
    std::vector<uint8_t> frame =
        Hsms::BuildFrame(Hsms::DataHeader(device_id_.load(), stream, function, wbit, used),
                         std::span<const uint8_t>(body, body != nullptr ? length : 0));
    if (frame.empty())
        return false;
    send_queue_.InsertWithPriority(used, static_cast<int32_t>(stream),
                                   static_cast<int32_t>(function), std::move(frame));
    // A handler that answers on the receive thread needs no wake-up: the
    // thread sends what is queued as soon as the handler returns.
    if (Platform::CurrentThreadId() != receive_thread_id_.load())
        queued_event_.Set();
    return true;
}

int CHSMS::SendRawMessage(long stream, long function, long wbit, const uint8_t* body, size_t length,
                          uint32_t systemBytes) {
    uint32_t used;
    return link_state_.load() == kSelected &&
                   QueueMessage(stream, function, wbit, body, length, systemBytes, used)
               ? 1
               : 0;
}

uint32_t CHSMS::SendRawMessage2(long stream, long function, long wbit, const uint8_t* body,
                                size_t length, uint32_t systemBytes) {
    std::lock_guard lock(send_lock_);
    if (link_state_.load() != kSelected)
        return (function & 1) != 0 ? m_nextSystemBytes.load() - 1 : systemBytes;
    uint32_t used;
    QueueMessage(stream, function, wbit, body, length, systemBytes, used);
    return used;
}

int CHSMS::SendDataMessage(long stream, long function, long wbit, const ITEM_NODE* tree,
                           uint32_t systemBytes) {
    if (link_state_.load() != kSelected)
        return 0;
    const std::optional<std::vector<uint8_t>> body = SECSII::EncodeItemTree(tree);
    if (!body)
        return 0;
    std::lock_guard lock(receive_lock_);
    return SendRawMessage(stream, function, wbit, body->data(), body->size(), systemBytes);
}

// ------------------------------------------------------------- other threads

void CHSMS::T3Thread() {
    while (t3_stop_.load() == 0) {
        Platform::Sleep(kPollMs);
        const uint32_t limit = Seconds(std::max(settings_.T3, 0));
        while (std::unique_ptr<PendingReply> entry = pending_.TakeFirstExpired(limit)) {
            RECEIVE_DATA record{};
            record.SystemBytes = entry->systemBytes;
            record.EventCode = HSMS_EVENT_T3_TIMEOUT;
            FormatText(record, "%s T3 Timeout. (%u)", LogTimestamp().c_str(), entry->systemBytes);
            record.Stream = static_cast<uint16_t>(entry->stream);
            record.Function = static_cast<uint16_t>(entry->function);
            record.WBit = entry->wbit;
            std::memcpy(record.Header, entry->header, sizeof record.Header);
            record.DataLength = static_cast<uint32_t>(entry->body.size());
            record.pData = entry->body.empty() ? nullptr : entry->body.data();
            Deliver(record);
            LogLine(std::string(record.Text) + "\n");
            if (flow_control_.load())
                DecrementIfOne();
        }
    }
}

void CHSMS::NotificationThread() {
    for (;;) {
        if (Platform::WaitForAny({&notify_end_, &notify_lost_}, Platform::kInfinite) != 1)
            return;
        notify_lost_.Reset();
        if (flow_control_.load())
            DecrementIfOne();
        Stop();
        if (HSMS_HANDLER2 h2 = handler2_.load()) {
            h2(tolva_id_.load(), nullptr, settings_.nDisconnectMsg);
        } else if (HSMS_HANDLER h = handler_.load()) {
            h(static_cast<long>(settings_.nDisconnectMsg), nullptr);
        }
    }
}

// ---------------------------------------------------------- delivery, logging

void CHSMS::Deliver(RECEIVE_DATA& record) {
    if (HSMS_HANDLER2 h2 = handler2_.load()) {
        h2(tolva_id_.load(), &record, settings_.nEventMsg);
    } else if (handler_installed_.load() == 0) {
        Platform::SendMessage(settings_.hWnd, settings_.nEventMsg,
                              reinterpret_cast<uintptr_t>(&record), 0);
    } else if (HSMS_HANDLER h = handler_.load()) {
        h(static_cast<long>(settings_.nEventMsg), &record);
    }
    // A tree the receiver hung on the record is the driver's to free.
    if (record.pItem != nullptr) {
        SECSII::ReleaseItem(record.pItem);
        std::free(record.pItem);
        record.pItem = nullptr;
    }
}

void CHSMS::DeliverNotice(uint16_t code, const char* what, bool log) {
    RECEIVE_DATA record{};
    record.EventCode = code;
    FormatText(record, "%s %s", LogTimestamp().c_str(), what);
    Deliver(record);
    if (log)
        LogLine(std::string(record.Text) + "\n");
}

void CHSMS::NotifyLinkLost() {
    link_lost_notices_.fetch_add(1);
    if (handler2_.load() == nullptr && handler_installed_.load() == 0) {
        Platform::PostMessage(settings_.hWnd, settings_.nDisconnectMsg, 0, 0);
        return;
    }
    notify_lost_.Set();
}

void CHSMS::LogLine(const std::string& text) {
    if (IsLogEnabled() == 1)
        Log(text);
}

void CHSMS::ControlDump(const char* label, const uint8_t* header) {
    if (IsLogEnabled() != 1)
        return;
    std::string text = LogTimestamp() + " " + label + ".\n";
    for (size_t i = 0; i < Hsms::kHeaderBytes; ++i) {
        AppendHexByte(text, header[i]);
        text += ' ';
    }
    Log(text + "\n");
}

void CHSMS::DecrementIfOne() {
    int32_t one = 1;
    open_transactions_.compare_exchange_strong(one, 0);
}

}  // namespace Tolva
