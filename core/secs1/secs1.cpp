/*
 * Drives a SECS-I serial link and turns its traffic into records for the application. Start builds
 * a Run that holds the open port, a time-critical line thread and a T3 scanner; the line thread
 * feeds port input and queued blocks through a Secs1::BlockTransfer engine, and Stop swaps the Run
 * out and joins both threads. Events from the line thread and T3 go to a bounded queue read by one
 * message thread, made with the object, which reassembles multi-block messages, logs them and
 * hands records on. flow_ decides when a queued block may go, and t4_ drops received messages
 * whose next block is late.
 */
#include "core/secs1/secs1.h"

#include <tolva/configuration.h>
#include <tolva/platform/file.h>
#include <tolva/platform/message.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "core/log/naming.h"
#include "core/log/timestamp.h"
#include "core/secs1/testing.h"
#include "core/secs2/item_node.h"

namespace Tolva {

using Secs1::Block;
using Secs1::LineAction;
using Secs1::LineEvent;
using Secs1::Notification;
using Kind = Secs1::Notification::Kind;

namespace {

// Taken once when the library is loaded (the program's directory).
const std::string& BaseDirectory() {
    // Allocated and never deleted, so the string stays valid for callers that run during static
    // destruction.
    static const std::string* directory = new std::string(Platform::ExecutableDirectory());
    return *directory;
}
// Forces the lookup at load time instead of at the first call.
[[maybe_unused]] const std::string& g_baseDirectoryAtLoad = BaseDirectory();

// T3 and T4 are looked at this often; their values are whole seconds.
constexpr uint32_t kScanMs = 100;
// A write to the port waits at most this long for room (a stalled line).
constexpr uint32_t kWriteMs = 2000;

// The object whose handler runs on this thread (its message or T4 thread).
thread_local const CSECS1X* t_delivering = nullptr;

uint32_t SecondsMs(float seconds) {
    // Truncates toward zero: 0.5 seconds gives 500, and 0.0005 gives 0.
    return static_cast<uint32_t>(seconds * 1000.0f);
}

uint32_t WholeSecondsMs(int32_t seconds) {
    // Zero or a negative value gives 0. 120, the largest value Initialize lets through, gives
    // 120000.
    return seconds <= 0 ? 0 : static_cast<uint32_t>(seconds) * 1000u;
}

// "%02X " a byte; two more blanks before every 10th and a line end before
// every 20th; one line end at the end.
std::string HexDump(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Room for three characters a byte plus the separators, so the string is not regrown: 25 bytes
    // reserve 75 + 4 + 1 + 2 = 82.
    text.reserve(bytes.size() * 3 + bytes.size() / 10 * 2 + bytes.size() / 20 + 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // For 25 bytes, index 10 adds two blanks, and index 20 adds two blanks and a line end,
        // giving lines of 20 bytes split 10 and 10.
        if (i > 0 && i % 10 == 0) {
            text += "  ";
            if (i % 20 == 0)
                text += '\n';
        }
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
        text += ' ';
    }
    text += '\n';
    return text;
}

template <typename... Args>
RECEIVE_DATA TextRecord(uint16_t code, const char* format, Args... args) {
    // Sized to the record's Text field, so snprintf cuts a longer text instead of overrunning it.
    char text[sizeof RECEIVE_DATA::Text];
    std::snprintf(text, sizeof text, format, args...);
    RECEIVE_DATA record{};
    record.EventCode = code;
    Link::WriteTimestampedText(record, text);
    return record;
}

// A whole message's record fields from its last block and its body.
Link::MessageFields MessageFieldsOf(const Block& block, std::span<const uint8_t> body) {
    Link::MessageFields fields;
    fields.systemBytes = block.SystemBytes();
    fields.deviceId = block.DeviceId();
    fields.stream = block.Stream();
    fields.function = block.Function();
    fields.wbit = block.WBit();
    // A pointer into the block's own bytes, so the fields are usable only while the block lives.
    fields.header = block.Header().data();
    fields.body = body;
    return fields;
}

// Gives a line record the identity of the block it reports on.
void SetBlockFields(RECEIVE_DATA& record, const Block& block) {
    record.SystemBytes = block.SystemBytes();
    record.Stream = block.Stream();
    record.Function = block.Function();
}

}  // namespace

// Shared by run_ and by callers holding a copy. The line thread and the T3 callbacks get a raw
// pointer, which stays usable because Stop joins the line thread and stops T3 before its last copy
// goes.
struct CSECS1X::Run {
    Run(const SECSI_SETTINGS& s, const Secs1::LineConfig& l,
        std::shared_ptr<Platform::SerialPort> p)
        : settings(s), line(l), port(std::move(p)) {}

    std::shared_ptr<Platform::SerialPort> Port() const {
        // Returns a copy taken under the lock, so the caller keeps the port open even if Stop
        // clears the member meanwhile.
        std::lock_guard lock(port_mutex);
        return port;
    }

    const SECSI_SETTINGS settings;  // as at the start; read-only
    const Secs1::LineConfig line;   // read-only

    // The line thread keeps its own copy from the start; the stop clears
    // this one, so the port closes once the single-character calls let go.
    mutable std::mutex port_mutex;
    std::shared_ptr<Platform::SerialPort> port;

    // Also passed to Post as the abandon flag, so the line thread stops waiting on a full
    // notification queue once Stop has set it.
    std::atomic<bool> stopping{false};  // set once by the stop
    // Manual reset, so it stays set and every later wait of the line thread returns at once.
    Platform::Event stop{Platform::Event::Mode::Manual};
    // Auto reset, so one wait consumes it. QueueMessage, QueueBlock and the T3 timeout set it.
    Platform::Event queued{Platform::Event::Mode::Auto};  // a block was queued
    // The line thread's: set by the timer at the engine's deadline.
    Platform::Event deadline{Platform::Event::Mode::Manual};
    // Armed by the line thread for the engine's deadline; it sets deadline when due.
    Platform::OneShotTimer timer;

    CBlockQueue send_queue;    // callers and the line thread; its own lock
    PendingReplyList pending;  // T3: the line thread and the T3 thread; its own lock
    // The line thread's own: data of messages being sent, and whether a
    // multi-block send is under way (flow-control rule A).
    PartialMessageList sent;
    // True after a sent block without the E bit, until the last block of that message goes. While
    // true, a received W-bit primary opens no transaction.
    bool multi_block_send = false;

    // Last, so that they end before the members they use go.
    Platform::Thread line_thread;
    Link::ExpiryScanner t3;
};

CSECS1X::CSECS1X() {
    // Seeds the system-bytes counter from the tick count instead of a fixed start value.
    m_nextSystemBytes.store(Platform::GetTickCount());
    // The message thread lives as long as the object, across any number of Start and Stop calls,
    // so notifications are taken even with no run.
    message_thread_.Start([this] { MessageThread(); });
    // T4 scans t4_list_ every 100 ms. Its limit comes from the current settings through the lambda
    // and is not fixed here.
    t4_.Start(
        t4_list_, kScanMs, [this] { return WholeSecondsMs(Settings().T4); },
        [this](std::unique_ptr<PendingReply> entry) {
            // Marks this thread as delivering for this object while the T4 record is handed, so
            // OnOwnThread is true inside that callback.
            t_delivering = this;
            const RECEIVE_DATA record = Link::TimeoutRecord(SECSI_EVENT_T4_TIMEOUT, "T4", *entry);
            Hand(record, {});
            t_delivering = nullptr;
        });
}

CSECS1X::~CSECS1X() {
    // The stop line goes to the log before the writer is stopped.
    Post(nullptr, Notification{});
    // Joined first, so everything queued before the quit is handled and the stop line is logged
    // while the writer still runs.
    Platform::JoinServingMessages(message_thread_);
    t4_.Stop();
    Stop();
    if (IsWriterRunning())
        StopLogging();
}

bool CSECS1X::OnOwnThread() const {
    // True on the message thread, which sets t_delivering for good, and inside the T4 callback
    // while it hands its record.
    return t_delivering == this;
}

std::string CSECS1X::GetLogFileName() {
    // Built from the current settings and the local time, so the name can change between calls.
    return SecsLogFileName(Settings(), Platform::GetLocalTime());
}
std::string CSECS1X::GetLogDirectory() {
    return GetBaseDirectory() + "/SECS_Log";
}
std::string CSECS1X::GetBaseDirectory() {
    return BaseDirectory();
}
std::string CSECS1X::GetLogFilePrefix() {
    return SecsLogFilePrefix(Settings());
}

SECSI_SETTINGS CSECS1X::Settings() const {
    // A copy taken under the lock, so readers on other threads never see a half-written
    // Initialize.
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

Secs1::LineConfig CSECS1X::LineSettings() const {
    // Turns float seconds into whole milliseconds: T1 0.5 and T2 10 give t1Ms 500 and t2Ms 10000.
    // A non-positive baud becomes 0.
    const SECSI_SETTINGS s = Settings();
    Secs1::LineConfig c;
    c.t1Ms = SecondsMs(s.T1);
    c.t2Ms = SecondsMs(s.T2);
    c.retryLimit = static_cast<uint32_t>(s.RTY);
    c.host = s.nRole == SECS_HOST_MODE;
    c.baud = s.nBaudRate > 0 ? static_cast<uint32_t>(s.nBaudRate) : 0;
    return c;
}

std::shared_ptr<CSECS1X::Run> CSECS1X::CurrentRun() const {
    // The copy keeps the Run alive for the caller after Stop has swapped it out.
    std::lock_guard lock(run_mutex_);
    return run_;
}

bool CSECS1X::IsStarted() const {
    return CurrentRun() != nullptr;
}

// ------------------------------------------------------------ settings, start, stop

long CSECS1X::Initialize(const SECSI_SETTINGS& s) {
    // Taken before settings_mutex_, as Start also does, so the two locks are never nested the
    // other way round.
    std::lock_guard life(lifecycle_mutex_);
    // Returns 10 while running: settings cannot change under a run, which holds its own copy.
    if (IsStarted())
        return 10;
    std::lock_guard lock(settings_mutex_);
    // Each value that passed is kept, also when a later one fails.
    if (s.nDeviceID < 0 || s.nDeviceID > 32767)
        return 3;
    settings_.nDeviceID = s.nDeviceID;
    // Written as a negated range so that a NaN T1 or T2 also fails.
    if (!(s.T1 >= 0.1f && s.T1 <= 10.0f))
        return 4;
    settings_.T1 = s.T1;
    if (!(s.T2 >= 0.2f && s.T2 <= 25.0f))
        return 5;
    settings_.T2 = s.T2;
    if (s.T3 < 1 || s.T3 > 120)
        return 6;
    settings_.T3 = s.T3;
    if (s.T4 < 1 || s.T4 > 120)
        return 7;
    settings_.T4 = s.T4;
    if (s.RTY < 0 || s.RTY > 31)
        return 8;
    // Only when every check passes are the other fields copied, such as the role, port and window.
    // RTY, checked last, is stored only here.
    settings_ = s;
    delivery_.SetWindow(s.hWnd, s.nWndMsg, 0);
    // Each successful host Initialize moves the counter up by 0x10000: 0x00001234 becomes
    // 0x00011234.
    if (s.nRole == SECS_HOST_MODE)
        m_nextSystemBytes.fetch_add(0x10000);
    return 1;
}

bool CSECS1X::SetComPortParam(long dataBits, long stopBits, char parity) {
    // Checked before locking. The values take effect only at the next Start, which builds the port
    // string from them.
    if ((dataBits != 7 && dataBits != 8) || (stopBits != 1 && stopBits != 2) ||
        (parity != 'O' && parity != 'E' && parity != 'N'))
        return false;
    std::lock_guard lock(settings_mutex_);
    data_bits_ = static_cast<int>(dataBits);
    stop_bits_ = static_cast<int>(stopBits);
    parity_ = parity;
    return true;
}

long CSECS1X::Start() {
    std::lock_guard life(lifecycle_mutex_);
    // Returns 2 when already started, 0 when the port or a thread fails, and 1 when running.
    if (IsStarted())
        return 2;
    const SECSI_SETTINGS s = Settings();
    char text[80];
    {
        std::lock_guard lock(settings_mutex_);
        // Read under settings_mutex_ because SetComPortParam may change them on another thread.
        std::snprintf(text, sizeof text, "baud=%d parity=%c data=%d stop=%d", s.nBaudRate, parity_,
                      data_bits_, stop_bits_);
    }
    // A rate the port cannot take fails like a port that cannot be opened.
    std::shared_ptr<Platform::SerialPort> port = Platform::SerialPort::Open(s.nCOMPort, text);
    if (!port)
        return 0;

    auto run = std::make_shared<Run>(s, LineSettings(), port);
    Run* r = run.get();
    if (!run->line_thread.Start([this, r] { LineThread(*r); }, true))
        return 0;
    // The line thread is set to time-critical priority before Resume lets it go.
    run->line_thread.SetPriority(Platform::ThreadPriority::TimeCritical);
    run->line_thread.Resume();
    if (!run->t3.Start(
            run->pending, kScanMs, [r] { return WholeSecondsMs(r->settings.T3); },
            [this, r](std::unique_ptr<PendingReply> entry) {
                OnReplyTimeout(*r, std::move(entry));
            })) {
        // If T3 cannot start, the line thread is stopped and joined. The run was never published,
        // so the port closes when run and port go out of scope.
        run->stopping.store(true);
        run->stop.Set();
        run->line_thread.Join();
        return 0;
    }
    // Closes a transaction left open by an earlier run before the new run becomes visible.
    flow_.CloseIfOpen();
    {
        // Published last, so IsStarted is true only once both threads are running.
        std::lock_guard lock(run_mutex_);
        run_ = run;
    }
    // Level 1 also creates the log directory and writes the start line. Any non-zero level starts
    // the writer.
    if (IsLogEnabled() == 1) {
        Platform::CreateDirectory(GetLogDirectory());
        Log(LogTimestamp() + " Tolva (SECS-I Mode) Ver." +
            CConfiguration::Instance().VersionNumber() + " Start...\n");
    }
    if (IsLogEnabled() != 0) {
        try {
            StartLogging();
        } catch (const std::exception&) {
            // Without a writer the lines stay queued; the line works all the same.
        }
    }
    return 1;
}

void CSECS1X::Stop() {
    std::lock_guard life(lifecycle_mutex_);
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(run_mutex_);
        // After the swap, every caller gets no run, so QueueMessage, QueueBlock, SendChar and
        // ReadChar stop using this one.
        run.swap(run_);
    }
    if (run) {
        // Neither thread of the run calls application code: they end promptly.
        run->stopping.store(true);
        // stop wakes the line thread's wait, and stopping ends its loop and makes a waiting Post
        // give up.
        run->stop.Set();
        run->line_thread.Join();
        run->t3.Stop();
        run->timer.Cancel();
        std::shared_ptr<Platform::SerialPort> port;
        {
            std::lock_guard lock(run->port_mutex);
            port.swap(run->port);
        }
        // Discards what is still buffered on the port before this reference is let go.
        port->Purge();
        // Closes here unless a single-character call still uses it.
        port.reset();
    }
    // Also when logging was switched off since the start: a writer never outlives its run.
    if (IsWriterRunning())
        StopLogging();
}

// ------------------------------------------------------------------- sending

uint32_t CSECS1X::QueueMessage(long stream, long function, long wbit, std::span<const uint8_t> body,
                               bool primary, uint32_t replySystemBytes) {
    // Returns 0 when not started or when the body is too large for block numbering; otherwise
    // returns the message's system bytes.
    const std::shared_ptr<Run> run = CurrentRun();
    if (!run)
        return 0;
    if (body.size() > Secs1::kMaxMessageBody)
        return 0;  // more than 32,767 blocks could not be numbered
    // A number is drawn on every call, replies included, although a reply uses replySystemBytes.
    const uint32_t taken = NextSystemBytes();
    Secs1::MessageHeader h;
    // The R bit is set when this side is the equipment.
    h.rbit = run->settings.nRole == SECS_EQUIP_MODE;
    h.deviceId = static_cast<uint16_t>(run->settings.nDeviceID);
    h.wbit = primary && wbit == 1;
    // Stream is cut to seven bits, so 0x85 becomes 5: the high bit of the stream byte is the W
    // bit.
    h.stream = static_cast<uint8_t>(stream & 0x7F);
    h.function = static_cast<uint8_t>(function);
    h.systemBytes = primary ? taken : replySystemBytes;
    // Each block of the split message is copied into the send queue under the message's system
    // bytes, stream and function. The line thread takes them in the order flow_ allows.
    Secs1::SplitMessage(h, body, [&](const Block& block) {
        const auto bytes = block.Bytes();
        run->send_queue.InsertWithPriority(h.systemBytes, h.stream, h.function,
                                           std::vector<uint8_t>(bytes.begin(), bytes.end()));
    });
    // Wakes the line thread, which may be waiting with no deadline.
    run->queued.Set();
    return h.systemBytes;
}

uint32_t CSECS1X::QueueTree(long stream, long function, long wbit, const ITEM_NODE* tree,
                            bool primary, uint32_t replySystemBytes) {
    // Checked before encoding so that an unstarted link does no work; QueueMessage checks again.
    if (!IsStarted())
        return 0;
    std::vector<uint8_t> body;
    // A null tree sends a header-only message. A tree that cannot be encoded returns 0 with
    // nothing queued.
    if (tree != nullptr) {
        std::optional<std::vector<uint8_t>> encoded = SECSII::EncodeItemTree(tree);
        if (!encoded)
            return 0;
        body = std::move(*encoded);
    }
    return QueueMessage(stream, function, wbit, body, primary, replySystemBytes);
}

void CSECS1X::QueueBlock(std::span<const uint8_t> bytes) {
    const std::shared_ptr<Run> run = CurrentRun();
    // Empty or over-long input is dropped without a report.
    if (!run || bytes.empty() || bytes.size() > Secs1::kMaxBlockSize)
        return;
    // The queue key is read from the block's own header.
    const Block block(bytes);
    run->send_queue.InsertWithPriority(block.SystemBytes(), block.Stream(), block.Function(),
                                       std::vector<uint8_t>(bytes.begin(), bytes.end()));
    run->queued.Set();
}

void CSECS1X::SendChar(uint8_t c) {
    // Nothing is written when no run or port is left, and the write waits at most 2 seconds.
    if (const std::shared_ptr<Run> run = CurrentRun())
        if (const auto port = run->Port())
            port->Write(&c, 1, kWriteMs);
}

bool CSECS1X::ReadChar(uint8_t* c, uint32_t timeoutMs) {
    const std::shared_ptr<Run> run = CurrentRun();
    if (!run)
        return false;
    const auto port = run->Port();
    if (!port)
        return false;
    const Platform::IoResult r = port->Read(c, 1, timeoutMs);
    // True only for a successful read of exactly one byte within timeoutMs.
    return r.status == Platform::IoStatus::Ok && r.bytes == 1;
}

// --------------------------------------------------------------- line thread

std::unique_ptr<BlockRecord> CSECS1X::TakeNext(Run& run) {
    // flow_ picks which queued block, if any, may go now. A null result means nothing can be sent
    // yet.
    return flow_.TakeNext(run.send_queue);
}

void CSECS1X::LineThread(Run& run) {
    // Its own reference, so Stop clearing run.port does not close the port under this thread.
    const std::shared_ptr<Platform::SerialPort> port = run.Port();
    Secs1::BlockTransfer engine(run.line);
    Secs1::LineOutput out;
    std::unique_ptr<BlockRecord> sending;  // taken from the queue, not yet through
    bool armed = false;                    // the timer runs, for armed_at
    uint32_t armed_at = 0;
    uint8_t input[512];

    // Writes the engine's output first, then handles its events in order. Clear readies out for
    // the next engine call.
    const auto act = [&] {
        if (!out.write.empty())
            port->Write(out.write.data(), out.write.size(), kWriteMs);
        for (LineEvent& e : out.events)
            OnLineEvent(run, e, sending);
        out.Clear();
    };

    while (!run.stopping.load()) {
        uint32_t now = Platform::GetTickCount();
        // Input before time, and before a new block is started.
        for (;;) {
            // Reads in 512-byte chunks. A short or empty read means the port is drained, and every
            // chunk uses the same now.
            const Platform::IoResult r = port->Read(input, sizeof input);
            if (r.status != Platform::IoStatus::Ok || r.bytes == 0)
                break;
            engine.Receive({input, r.bytes}, now, &out);
            act();
            if (r.bytes < sizeof input)
                break;
        }
        // Timeouts are checked after input, so a byte that arrived in time is seen before T1 or T2
        // is judged.
        engine.Expire(now, &out);
        act();
        // A new block is started only when the engine is idle and no stop is under way.
        if (engine.IsIdle() && !run.stopping.load()) {
            sending = TakeNext(run);
            if (sending) {
                // Send refuses bytes longer than a block. The block is dropped, so it is not tried
                // again.
                if (!engine.Send(sending->bytes, now, &out))
                    sending.reset();  // longer than a block: never queued
                act();
            }
        }

        // The timer follows the engine's one deadline.
        if (run.deadline.IsSet()) {
            run.deadline.Reset();
            armed = false;
        }
        const std::optional<uint32_t> wanted = engine.Deadline();
        // The timer is re-armed only when the engine's deadline appeared, went away or moved, for
        // example from 5000 to 5200.
        if (wanted.has_value() != armed || (armed && *wanted != armed_at)) {
            run.timer.Cancel();
            run.deadline.Reset();
            armed = false;
            if (wanted) {
                now = Platform::GetTickCount();
                const uint32_t ms = engine.WaitTime(now);
                // With the deadline already due or the timer not armed, the loop goes round at
                // once so Expire runs without waiting.
                if (ms == 0 || !run.timer.Arm(ms, run.deadline))
                    continue;  // already due
                armed = true;
                armed_at = *wanted;
            }
        }
        // Wakes on a stop, port input, a newly queued block or the deadline.
        Platform::WaitForAny({&run.stop, port.get(), &run.queued, &run.deadline},
                             Platform::kInfinite);
    }
    run.timer.Cancel();
}

void CSECS1X::Post(Run* run, Notification notification) {
    // With a run, a full queue is waited on only until that run stops, and the notification is
    // then dropped. Without a run, Post waits for room.
    notifications_.Post(std::move(notification), run ? &run->stopping : nullptr);
}

void CSECS1X::PostLineRecord(Run& run, Kind kind, RECEIVE_DATA record,
                             std::span<const uint8_t> data) {
    Notification n;
    n.kind = kind;
    n.record = record;
    // Copied into the notification, which owns the data from here to the message thread.
    n.data.assign(data.begin(), data.end());
    Post(&run, std::move(n));
}

void CSECS1X::OnLineEvent(Run& run, LineEvent& e, std::unique_ptr<BlockRecord>& sending) {
    // Each line event is posted as a record for the log and the application. Some events also
    // change what is being sent or received.
    switch (e.code) {
        case SECSI_EVENT_SEND_ENQ:
            PostLineRecord(run, Kind::kLineEvent, TextRecord(e.code, " Send ENQ."));
            return;
        case SECSI_EVENT_SEND_EOT:
            PostLineRecord(run, Kind::kLineEvent, TextRecord(e.code, " Send EOT."));
            return;
        case SECSI_EVENT_SEND_ACK:
            PostLineRecord(run, Kind::kLineEvent, TextRecord(e.code, " Send ACK."));
            // Only a block the engine accepted for delivery goes on to OnBlockReceived.
            if (e.action == LineAction::kDeliver)
                OnBlockReceived(run, e.block, e.contention);
            return;
        case SECSI_EVENT_SEND_NAK:
            PostLineRecord(run, Kind::kLineEvent, TextRecord(e.code, " Send NAK."));
            return;
        case SECSI_EVENT_RECV_ENQ:
            PostLineRecord(run, Kind::kLineEvent, TextRecord(e.code, " Receive ENQ."));
            // The postponed block goes back to the head of the queue so that it is sent next.
            // sending is cleared because it no longer owns the bytes.
            if (e.action == LineAction::kPostponed && sending) {
                // Contention: the equipment's block first, ours waits at the head.
                run.send_queue.PushFront(sending->systemBytes, sending->stream, sending->function,
                                         std::move(sending->bytes));
                sending.reset();
            }
            return;
        case SECSI_EVENT_RECV_EOT:
            PostLineRecord(run, Kind::kLineEvent, TextRecord(e.code, " Receive EOT."));
            return;
        case SECSI_EVENT_RECV_ACK:
            PostLineRecord(run, Kind::kLineEvent, TextRecord(e.code, " Receive ACK."));
            // kSent means the block got through. sending is cleared first, then the block's data
            // join the message being sent.
            if (e.action == LineAction::kSent) {
                sending.reset();
                OnBlockSent(run, e.block);
            }
            return;
        case SECSI_EVENT_RECV_NAK:
            PostLineRecord(run, Kind::kLineEvent, TextRecord(e.code, " Receive NAK."));
            return;
        case SECSI_EVENT_T1_TIMEOUT:
            PostLineRecord(run, Kind::kLineEvent, TextRecord(e.code, " T1 Timeout."));
            return;
        case SECSI_EVENT_T2_TIMEOUT:
            // The sender form names the block that waited. The other form reports a missing length
            // byte.
            if (e.senderForm) {
                RECEIVE_DATA r = TextRecord(e.code, " T2 Timeout. (%u)", e.block.SystemBytes());
                SetBlockFields(r, e.block);
                PostLineRecord(run, Kind::kT2Expired, r);
            } else {
                PostLineRecord(run, Kind::kT2Expired,
                               TextRecord(e.code, " T2 Timeout for length byte."));
            }
            return;
        case SECSI_EVENT_RETRY_LIMIT: {
            RECEIVE_DATA r = TextRecord(e.code, " Exceed Retry Limit.(%u)", e.block.SystemBytes());
            SetBlockFields(r, e.block);
            PostLineRecord(run, Kind::kRetryLimit, r);
            // The rest of that message is not sent.
            if (sending)
                run.send_queue.DropMessage(sending->systemBytes, sending->stream,
                                           sending->function);
            // Cleared whether or not a block was being sent.
            sending.reset();
            return;
        }
        case SECSI_EVENT_SEND_BLOCK: {
            RECEIVE_DATA r = TextRecord(e.code, " Send a Block.(%u)", e.block.SystemBytes());
            SetBlockFields(r, e.block);
            PostLineRecord(run, Kind::kLineEvent, r, e.block.Bytes());
            return;
        }
        case SECSI_EVENT_RECV_BLOCK: {
            RECEIVE_DATA r = TextRecord(
                e.code, e.checksumOk ? "Received a Block (%u)." : " Received a Block (%u).",
                e.block.SystemBytes());
            // A checksum-good reply (even function) with no pending T3 entry is marked as
            // unexpected in the text.
            if (e.checksumOk && e.block.Function() % 2 == 0 &&
                run.pending.Find(e.block.SystemBytes()) == nullptr) {
                // The tag goes after the existing text and is cut at the end of the field.
                const size_t n = strnlen(r.Text, sizeof r.Text);
                std::snprintf(r.Text + n, sizeof r.Text - n, "(Unexpected Block!!)");
            }
            SetBlockFields(r, e.block);
            PostLineRecord(run, Kind::kLineEvent, r, e.block.Bytes());
            return;
        }
        case SECSI_EVENT_LENGTH_ERROR:
            PostLineRecord(run, Kind::kLineEvent,
                           TextRecord(e.code, " Length Byte Error(%02X).", e.character));
            return;
        case SECSI_EVENT_CHECKSUM_ERROR:
            PostLineRecord(run, Kind::kLineEvent,
                           TextRecord(e.code, " Check Sum Error. Receive %04X instead of %04X.",
                                      e.receivedChecksum, e.computedChecksum));
            return;
        case SECSI_EVENT_BAD_CHAR:
            PostLineRecord(run, Kind::kLineEvent,
                           TextRecord(e.code, " Received Bad Char(0x%02X).", e.character));
            return;
        // Codes not listed here produce nothing.
        default:
            return;
    }
}

// After the ACK: a reply nobody waits for is dropped; the last block of an
// awaited reply ends its T3.
void CSECS1X::OnBlockReceived(Run& run, const Block& block, bool contention) {
    // Replies are matched on system bytes. A middle block needs its entry still pending, and the
    // last block takes the entry, ending T3. An unmatched reply returns without a notification.
    const bool reply = block.Function() % 2 == 0;
    if (reply) {
        if (block.EBit()) {
            if (!run.pending.Take(block.SystemBytes()))
                return;
        } else if (run.pending.Find(block.SystemBytes()) == nullptr) {
            return;
        }
    }
    // Primaries and matched replies go to the message thread for reassembly.
    Notification n;
    n.kind = Kind::kReceivedBlock;
    n.block = block;
    Post(&run, std::move(n));

    // Rules A and C: close, then open with the counter as it then is.
    if (reply && block.EBit())
        flow_.CloseIfOpen();
    else if (!contention && block.Stream() == 9)
        flow_.CloseIfOpen();
    // The last block of an S1F13 W received while no multi-block send is under way opens a
    // transaction.
    if (block.EBit() && !reply && block.WBit() && !run.multi_block_send)
        flow_.OpenIfIdle();
}

void CSECS1X::OnBlockSent(Run& run, const Block& block) {
    const uint32_t sb = block.SystemBytes();
    const auto data = block.Data();
    // Data collect per system bytes until the block with the E bit is sent.
    if (PartialMessage* p = run.sent.Find(sb))
        run.sent.AppendData(p, data.data(), static_cast<uint32_t>(data.size()));
    else
        run.sent.Add(sb, data.data(), static_cast<uint32_t>(data.size()));
    // Set from every sent block, so it is true exactly while a message is part way out.
    run.multi_block_send = !block.EBit();
    if (!block.EBit())
        return;
    flow_.Sent(block.Stream(), block.Function(), block.WBit());  // rule B

    // The whole body moves out, and its entry is removed.
    PartialMessage* whole = run.sent.Find(sb);
    std::vector<uint8_t> body = std::move(whole->bytes);
    run.sent.Remove(whole);
    RECEIVE_DATA record =
        Link::MessageRecord(SECSI_EVENT_SEND_MSG, "Send", MessageFieldsOf(block, body));
    record.DeviceID = 0;  // not part of the sent record
    // Only a primary with the W bit waits for a reply, so only such a primary gets a T3 entry.
    if (block.WBit() && block.Function() % 2 == 1)
        run.pending.Add(sb, block.Stream(), block.Function(),
                        run.settings.nRole == SECS_HOST_MODE ? 0 : 1, &record);
    Notification n;
    n.kind = Kind::kMessageSent;
    n.record = record;
    // pData is cleared because the body moves into n.data; the message thread attaches it again.
    n.record.pData = nullptr;
    n.data = std::move(body);
    Post(&run, std::move(n));
}

// ----------------------------------------------------------------- T3 thread

void CSECS1X::OnReplyTimeout(Run& run, std::unique_ptr<PendingReply> entry) {
    // Runs on the T3 thread.
    const RECEIVE_DATA record = Link::TimeoutRecord(SECSI_EVENT_T3_TIMEOUT, "T3", *entry);
    PostLineRecord(run, Kind::kT3Expired, record, entry->body);
    // Closes the transaction the unanswered primary held, then wakes the line thread so flow_ is
    // asked again.
    flow_.CloseIfOpen();
    run.queued.Set();  // a primary held back may go now
}

// ------------------------------------------------------------ message thread

void CSECS1X::MessageThread() {
    // Set for good, so every Hand from this thread counts as the object's own.
    t_delivering = this;
    for (;;) {
        Notification n = notifications_.Take();
        switch (n.kind) {
            case Kind::kQuit:
                // Anything queued after the quit is never taken.
                if (Logging())
                    LogLine(LogTimestamp() + " SECS Driver Stop.\n");
                return;
            case Kind::kReceivedBlock:
                // Not handed here: Reassemble hands on only whole messages.
                Reassemble(n.block);
                continue;
            case Kind::kT2Expired:
            case Kind::kT3Expired:
            case Kind::kRetryLimit: {
                // Timeouts and retry over get a short log line. Every kind except quit and blocks
                // is handed below with its data.
                if (Logging()) {
                    const char* what = n.kind == Kind::kT2Expired   ? " T2 Timeout"
                                       : n.kind == Kind::kT3Expired ? " T3 Timeout"
                                                                    : " Retry over";
                    LogLine(LogTimestamp() + what +
                            " for systembytes=" + std::to_string(n.record.SystemBytes) + "\n");
                }
                break;
            }
            case Kind::kMessageSent:
                if (Logging()) {
                    LogLine(std::string(n.record.Text) + "\n");
                    // The body was kept apart in n.data and is attached here just for logging.
                    RECEIVE_DATA r = n.record;
                    r.pData = n.data.empty() ? nullptr : n.data.data();
                    r.DataLength = static_cast<uint32_t>(n.data.size());
                    LogMessage(r);
                }
                break;
            case Kind::kLineEvent:
                if (Logging()) {
                    LogLine(std::string(n.record.Text) + "\n");
                    // Block events also log the block's bytes as hex.
                    if (n.record.EventCode == SECSI_EVENT_SEND_BLOCK ||
                        n.record.EventCode == SECSI_EVENT_RECV_BLOCK)
                        LogLine(HexDump(n.data));
                }
                break;
        }
        Hand(n.record, n.data);
    }
}

void CSECS1X::Reassemble(const Block& block) {
    const uint32_t sb = block.SystemBytes();
    const auto data = block.Data();
    PartialMessage* partial = received_.Find(sb);
    // No partial and no E bit means the first block of a multi-block message.
    if (partial == nullptr && !block.EBit()) {
        // The first block of a longer message: T4 runs from here.
        if (received_.Size() >= kMaxPartialMessages)
            DropOldestPartial();
        // One drop above keeps the count under kMaxPartialMessages. Here the oldest partials go
        // until the new data fit within kMaxPartialBytes.
        while (received_bytes_ + data.size() > kMaxPartialBytes && received_.Size() > 0)
            DropOldestPartial();
        // T4 now runs for this message until its next block arrives.
        t4_list_.Add(sb, block.Stream(), block.Function(), 0, nullptr);
        received_.Add(sb, data.data(), static_cast<uint32_t>(data.size()));
        received_bytes_ += data.size();
        return;
    }
    std::vector<uint8_t> body;
    // No partial but an E bit means a single-block message, whatever its block number.
    if (partial == nullptr) {
        body.assign(data.begin(), data.end());
    } else {
        // A block is in turn only when its number is the partial's nextBlock.
        const bool expected = block.BlockNumber() == partial->nextBlock;
        if (!block.EBit()) {
            // T4 restarts for any middle block, even one whose data are dropped.
            t4_list_.RenewFor(sb);
            if (!expected)
                return;  // repeated or out of order: its data are dropped
            // Other partials, oldest first, are dropped to fit this block; the partial it belongs
            // to is never dropped.
            while (received_bytes_ + data.size() > kMaxPartialBytes && received_.Size() > 1 &&
                   received_.OldestIdentifier() != sb)
                DropOldestPartial();
            // If the data still do not fit, they are ignored and the partial stays.
            if (received_bytes_ + data.size() > kMaxPartialBytes)
                return;
            received_.AppendData(partial, data.data(), static_cast<uint32_t>(data.size()));
            received_bytes_ += data.size();
            return;
        }
        // The last block ends T4, and the partial's bytes leave the count.
        t4_list_.Take(sb);
        // A last block out of turn completes the message without its own data.
        received_bytes_ -= partial->bytes.size();
        if (expected)
            received_.AppendData(partial, data.data(), static_cast<uint32_t>(data.size()));
        body = std::move(partial->bytes);
        received_.Remove(partial);
    }

    // Built from the last block's header and the whole body.
    const RECEIVE_DATA record =
        Link::MessageRecord(SECSI_EVENT_RECV_MSG, "Receive", MessageFieldsOf(block, body));
    if (Logging()) {
        LogLine(std::string(record.Text) + "\n");
        LogMessage(record);
    }
    Hand(record, body);
}

void CSECS1X::DropOldestPartial() {
    // Does nothing when there are no partials. Otherwise the partial's bytes, entry and T4 timer
    // go together, so received_bytes_ stays the sum of the partials.
    const std::optional<uint32_t> oldest = received_.OldestIdentifier();
    if (!oldest)
        return;
    PartialMessage* p = received_.Find(*oldest);
    received_bytes_ -= p->bytes.size();
    received_.Remove(p);
    t4_list_.Take(*oldest);
    if (Logging())
        LogLine(LogTimestamp() + " Incomplete message dropped. (" + std::to_string(*oldest) +
                ")\n");
}

void CSECS1X::Hand(const RECEIVE_DATA& record, std::span<const uint8_t> data) {
    // The copy gets a pointer into data, which is usable only for this call, or null for no data.
    // delivery_ receives Link::CopyRecord(r), not r itself.
    RECEIVE_DATA r = record;
    r.pData = data.empty() ? nullptr : const_cast<uint8_t*>(data.data());
    r.DataLength = static_cast<uint32_t>(data.size());
    delivery_.Hand(Link::CopyRecord(r));
}

void CSECS1X::LogLine(const std::string& text) {
    Log(text);
}

Secs1::Testing::Snapshot Secs1::Testing::Access::Take(CSECS1X& o) {
    Snapshot s;
    // The run fields stay at their defaults when not started.
    if (const auto run = o.CurrentRun()) {
        s.running = true;
        s.queuedBlocks = run->send_queue.Size();
        s.pendingReplies = run->pending.Size();
    }
    s.openTransactions = o.flow_.Open();
    s.partialMessages = o.received_.Size();
    s.partialBytes = o.received_.TotalBytes();
    s.t4Entries = o.t4_list_.Size();
    s.writerRunning = o.IsWriterRunning();
    s.logFileName = o.GetLogFileName();
    s.logDirectory = o.GetLogDirectory();
    return s;
}

}  // namespace Tolva
