#include "core/hsms/hsms.h"

#include <tolva/configuration.h>
#include <tolva/platform/file.h>
#include <tolva/platform/message.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/hsms/testing.h"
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
// A stop waits this long for each thread of its run; a thread still busy in
// a handler after that is waited for when the object goes.
constexpr uint32_t kStopJoinMs = 1000;
// Frames of an accepted connection served before a new client is looked at,
// so that the old connection's close is seen first.
constexpr int kServeBeforeAccept = 64;

using Hsms::LinkInput;
using Hsms::LinkTimer;
using Hsms::Milliseconds;

// A negative T3 supervises nothing: as an unsigned limit it would be longer
// than the tick count can tell apart.
uint32_t ReplyLimitMs(int32_t t3) {
    return t3 < 0 ? std::numeric_limits<uint32_t>::max() : Milliseconds(t3);
}

// Where the receive thread's wait reports what woke it.
enum Wake : int {
    kMainSocket,
    kAcceptedSocket,
    kT5Expired,
    kT6Expired,
    kT7Expired,
    kT8Expired,
    kEnd,
    kQueued,
    kWakeCount
};

Hsms::LinkConfig ConfigOf(const HSMS_SETTINGS& s) {
    Hsms::LinkConfig config;
    config.active = s.nConnectMode != HSMS_PASSIVE_MODE;
    config.t5 = s.T5;
    config.t6 = s.T6;
    config.t7 = s.T7;
    config.t8 = s.T8;
    return config;
}

}  // namespace

struct CHSMS::Run {
    Run(uint64_t runId, const HSMS_SETTINGS& s) : id(runId), settings(s), engine(ConfigOf(s)) {}

    bool IsActive() const { return settings.nConnectMode != HSMS_PASSIVE_MODE; }
    bool OnReceiveThread() const {
        return Platform::CurrentThreadId() == receive_thread_id.load(std::memory_order_relaxed);
    }
    // The receive thread reads its sockets without the lock: it alone changes them.
    SocketPtr Main() const {
        if (OnReceiveThread())
            return main;
        std::lock_guard lock(sockets_mutex);
        return main;
    }
    SocketPtr Accepted() const {
        if (OnReceiveThread())
            return accepted;
        std::lock_guard lock(sockets_mutex);
        return accepted;
    }
    // Any active mode sends on the socket it connected; a mode other than 1
    // that connected and then wrote to the (absent) accepted socket could never select.
    SocketPtr Sending() const { return IsActive() ? Main() : Accepted(); }
    void SetAccepted(SocketPtr socket) {
        std::lock_guard lock(sockets_mutex);
        accepted = std::move(socket);
    }

    const uint64_t id;
    const HSMS_SETTINGS settings;  // as at the start; read-only

    // Guards main and accepted for other threads. Only the receive thread
    // changes accepted (main is set before it starts): it reads both without it.
    mutable std::mutex sockets_mutex;
    SocketPtr main;      // passive: the listening socket; active: the connection
    SocketPtr accepted;  // passive: the one client

    Timer& TimerOf(LinkTimer timer) { return timers[static_cast<size_t>(timer)]; }

    // Set once, under the send lock, by the stop; from then on the run's
    // threads neither send nor report.
    std::atomic<bool> stopped{false};
    // The engine's, copied under engine_mutex after every input; read by
    // every caller.
    std::atomic<LinkState> link_state{LinkState::NotSelected};
    // Set once by the receive thread; read by every queueing caller.
    std::atomic<Platform::ThreadId> receive_thread_id{0};

    // The receive thread feeds the engine; a caller asking for a link test
    // and the stop (a separation, the end) feed it too. Guarded by
    // engine_mutex, under which the timers follow it (each also guards itself).
    std::mutex engine_mutex;
    Hsms::LinkEngine engine;
    Timer timers[Hsms::kLinkTimers];                       // T5 to T8
    Platform::Event start{Platform::Event::Mode::Manual};  // the threads begin
    Platform::Event end{Platform::Event::Mode::Manual};    // the receive thread ends
    Platform::Event queued{Platform::Event::Mode::Auto};   // something waits to be sent

    CBlockQueue send_queue;    // its own lock
    PendingReplyList pending;  // its own lock

    // Under the send lock: the frames accepted for writing, and whether the
    // sending socket reports room to write.
    Hsms::Writer writer;
    bool write_selected = false;
    std::atomic<bool> output_pending{false};  // !writer.Empty(), readable without the lock

    // The receive thread's own, written at every wake-up: on cache lines of
    // their own, away from what callers on other threads read.
    alignas(64) Hsms::LinkOutput out;  // what the engine answered the loop
    uint64_t idle_ms = 0;              // time of idle polls since something was sent
    uint32_t idle_mark = 0;            // the tick at the end of the last idle poll
    bool idle_mark_valid = false;

    // Last, so that they end before the members they use go.
    alignas(64) Platform::Thread receive_thread;
    Link::ExpiryScanner t3;
};

// An expiry not yet acted on belongs to the arming it came from: arming
// anew or cancelling voids it, so that a cancelled timer never acts. A timer
// that is not armed cannot have set its event, and costs nothing to cancel.
void CHSMS::Timer::Arm(uint32_t ms) {
    Cancel();
    timer.Arm(ms, expired);
}

void CHSMS::Timer::Cancel() {
    if (!timer.IsArmed())
        return;
    timer.Cancel();
    expired.Reset();
}

CHSMS::CHSMS() {
    EnableLog(1);
}

CHSMS::~CHSMS() {
    Stop();
    std::vector<std::shared_ptr<Run>> retired;
    {
        std::lock_guard life(lifecycle_lock_);
        retired.swap(retired_);
    }
    for (const auto& run : retired) {
        Platform::JoinServingMessages(run->receive_thread);
        run->t3.Stop();
    }
    notifier_.Shutdown();
    // The naming overrides go with this object: no writer may call them later.
    if (IsWriterRunning())
        StopLogging();
}

std::string CHSMS::GetLogFileName() {
    return HsmsLogFileName(Settings(), Platform::GetLocalTime());
}
std::string CHSMS::GetLogDirectory() {
    return GetBaseDirectory() + "/HSMS_Log";
}
std::string CHSMS::GetBaseDirectory() {
    return BaseDirectory();
}
std::string CHSMS::GetLogFilePrefix() {
    return HsmsLogFilePrefix(Settings());
}

HSMS_SETTINGS CHSMS::Settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

void CHSMS::Initialize(const HSMS_SETTINGS& settings) {
    {
        std::lock_guard lock(settings_mutex_);
        settings_ = settings;
    }
    delivery_.SetWindow(settings.hWnd, settings.nEventMsg, settings.nDisconnectMsg);
    m_nextSystemBytes.store(Platform::GetTickCount());
    notifier_.Start([this](uint64_t run) { OnLinkLostNotice(run); });
}

std::shared_ptr<CHSMS::Run> CHSMS::CurrentRun() const {
    std::lock_guard lock(run_mutex_);
    return run_;
}

// The lock orders the step with the stop, which closes the open transaction
// after it has marked the run stopped.
template <typename Body>
bool CHSMS::WhileRunning(Run& run, Body body) {
    std::lock_guard lock(send_lock_);
    if (run.stopped.load())
        return false;
    body();
    return true;
}

// ---------------------------------------------------------------- start, stop

int CHSMS::Start() {
    std::lock_guard life(lifecycle_lock_);
    if (CurrentRun())
        return 0;
    CollectRetiredRuns(0);

    auto run = std::make_shared<Run>(++run_count_, Settings());
    const HSMS_SETTINGS& s = run->settings;
    SocketPtr socket = Platform::Socket::CreateTcp();
    if (!socket)
        return 0;
    const auto local_port = static_cast<uint16_t>(s.nLocalPort & 0xFFFF);
    const auto remote_port = static_cast<uint16_t>(s.nRemotePort & 0xFFFF);
    char local_ip[sizeof s.szLocalIP + 1] = {};
    char remote_ip[sizeof s.szRemoteIP + 1] = {};
    std::memcpy(local_ip, s.szLocalIP, sizeof s.szLocalIP);
    std::memcpy(remote_ip, s.szRemoteIP, sizeof s.szRemoteIP);
    if (!run->IsActive() && (!socket->Bind(local_ip, local_port) || !socket->Listen()))
        return 0;
    run->main = socket;

    Run* r = run.get();
    if (!run->receive_thread.Start([this, r] { ReceiveThread(*r); }))
        return 0;
    if (!run->t3.Start(
            run->pending, kPollMs, [r] { return ReplyLimitMs(r->settings.T3); },
            [this, r](std::unique_ptr<PendingReply> entry) {
                OnReplyTimeout(*r, std::move(entry));
            })) {
        run->end.Set();
        run->start.Set();
        run->receive_thread.Join();
        return 0;
    }
    socket->SelectEvents((run->IsActive() ? Platform::kNetConnect : Platform::kNetAccept) |
                         Platform::kNetRead | Platform::kNetClose);
    if (run->IsActive())
        socket->Connect(remote_ip, remote_port);  // its outcome comes as a connect event
    {
        std::lock_guard send(send_lock_);
        std::lock_guard lock(run_mutex_);
        run_ = run;
    }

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
    run->start.Set();
    return 1;
}

int CHSMS::Stop() {
    std::lock_guard life(lifecycle_lock_);
    return StopLocked();
}

int CHSMS::StopLocked() {
    const std::shared_ptr<Run> run = CurrentRun();
    if (!run)
        return 0;
    // The wait lets the Separate.req leave before the socket closes.
    if (SendSeparateReq(*run) == 1)
        Platform::Sleep(kPollMs);
    {
        std::lock_guard send(send_lock_);
        {
            std::lock_guard lock(run_mutex_);
            run_.reset();
        }
        run->stopped.store(true);
        run->writer.Clear();
        run->output_pending.store(false);
    }
    SocketPtr main, accepted;
    {
        std::lock_guard sockets(run->sockets_mutex);
        main = run->main;
        accepted = run->accepted;
    }
    main->Shutdown(Platform::ShutdownHow::Send);
    main->Close();
    if (accepted) {
        accepted->Shutdown(Platform::ShutdownHow::Send);
        accepted->Close();
    }
    // A handler of this run may be calling back into the object, or
    // delivering to a window of this thread: the waits are bounded and serve
    // window messages meanwhile.
    run->end.Set();
    bool ended = Platform::JoinServingMessages(run->receive_thread, kStopJoinMs);
    ended = run->t3.Stop(kStopJoinMs) && ended;
    Hsms::LinkOutput out;
    Step(*run, out, LinkInput::kStopped);  // every timer cancelled
    flow_.CloseIfOpen();
    if (!ended)
        retired_.push_back(run);
    // Also when logging was switched off since the start: a writer never outlives its run.
    if (IsWriterRunning())
        StopLogging();
    return 1;
}

// Lifecycle lock held (or the object going).
void CHSMS::CollectRetiredRuns(uint32_t timeout_ms) {
    std::erase_if(retired_, [timeout_ms](const std::shared_ptr<Run>& run) {
        const bool ended = Platform::JoinServingMessages(run->receive_thread, timeout_ms);
        return run->t3.Stop(timeout_ms) && ended;
    });
}

// The notification thread: a lost link stops its own run only.
void CHSMS::OnLinkLostNotice(uint64_t runId) {
    {
        std::lock_guard life(lifecycle_lock_);
        const std::shared_ptr<Run> run = CurrentRun();
        if (run && run->id == runId)
            StopLocked();
    }
    delivery_.DeliverLinkLost();
}

// --------------------------------------------------------------------- engine

// The timers follow the engine under its lock, so that two threads feeding
// it leave them as it has them.
template <typename Input>
bool CHSMS::Feed(Run& run, Hsms::LinkOutput& out, Input input) {
    bool taken;
    {
        std::lock_guard lock(run.engine_mutex);
        taken = input(run.engine, Platform::GetTickCount());
        ApplyTimers(run, out);
        // Written on a change only: every sender reads it.
        if (const LinkState state = run.engine.GetLinkState(); state != run.link_state.load())
            run.link_state.store(state);
    }
    // Acted on in any case; taken only when the frames it wrote went out or wait.
    return Act(run, out) && taken;
}

bool CHSMS::Step(Run& run, Hsms::LinkOutput& out, LinkInput input) {
    return Feed(run, out, [&](Hsms::LinkEngine& engine, uint32_t now) {
        return engine.Step(input, now, &out);
    });
}

// Engine lock held.
void CHSMS::ApplyTimers(Run& run, const Hsms::LinkOutput& out) {
    for (const Hsms::LinkAction& a : out.actions) {
        if (a.kind == Hsms::LinkAction::Kind::kArm)
            run.TimerOf(a.timer).Arm(a.ms);
        else if (a.kind == Hsms::LinkAction::Kind::kCancel)
            run.TimerOf(a.timer).Cancel();
    }
}

// In the engine's order. False when a control frame could not be written.
bool CHSMS::Act(Run& run, Hsms::LinkOutput& out) {
    using Kind = Hsms::LinkAction::Kind;
    bool written = true;
    for (Hsms::LinkAction& a : out.actions) {
        switch (a.kind) {
            case Kind::kArm:
            case Kind::kCancel:
                break;  // done under the engine's lock
            case Kind::kSend:
                written = WriteControl(run, a) && written;
                break;
            case Kind::kDump:
                ControlDump(a.label, a.raw);
                break;
            case Kind::kData:
                DataReception(run, a.frame);
                break;
            case Kind::kNotice:
                if (a.code == HSMS_EVENT_RECV_LINKTEST_RSP) {
                    // After the record of the request, which its sender
                    // delivers under this lock.
                    std::lock_guard lock(receive_lock_);
                    DeliverNotice(run, a.code, a.text, a.log);
                } else {
                    DeliverNotice(run, a.code, a.text, a.log);
                }
                break;
            case Kind::kLog:
                LogLines(a.line);
                break;
            case Kind::kClose:
                CloseConnection(run, a.how);
                break;
            case Kind::kLinkLost:
                NotifyLinkLost(run);
                break;
        }
    }
    out.Clear();
    return written;
}

// ------------------------------------------------------------- receive thread

void CHSMS::ReceiveThread(Run& run) {
    run.receive_thread_id.store(Platform::CurrentThreadId());
    run.start.Wait(Platform::kInfinite);
    bool busy = false;
    while (!run.stopped.load()) {
        // This thread alone changes the sockets of its run (the main socket
        // never changes): it reads them without the lock.
        Platform::Waitable* wake[kWakeCount] = {run.main.get(),
                                                run.accepted.get(),
                                                &run.TimerOf(LinkTimer::kT5).expired,
                                                &run.TimerOf(LinkTimer::kT6).expired,
                                                &run.TimerOf(LinkTimer::kT7).expired,
                                                &run.TimerOf(LinkTimer::kT8).expired,
                                                &run.end,
                                                &run.queued};
        // Right after traffic an answer is likely to follow at once: look for
        // it briefly before sleeping, which costs far more than the look.
        const int which = busy ? Platform::WaitForAnySpinning(wake, kPollMs, kSpinUs)
                               : Platform::WaitForAny(wake, kPollMs);
        busy = which != Platform::kWaitTimeout;
        // Link tests count the time of idle polls on the clock that tests can
        // move; the first one after traffic counts as one poll.
        if (which == Platform::kWaitTimeout) {
            const uint32_t now = Platform::GetTickCount();
            run.idle_ms += run.idle_mark_valid ? now - run.idle_mark : kPollMs;
            run.idle_mark = now;
            run.idle_mark_valid = true;
        } else {
            run.idle_mark_valid = false;
        }
        switch (which) {
            case Platform::kWaitTimeout:
                break;
            case kMainSocket:
                OnMainSocketEvents(run);
                break;
            case kAcceptedSocket:
                OnAcceptedSocketEvents(run);
                break;
            case kT5Expired:
            case kT6Expired:
            case kT7Expired:
            case kT8Expired:
                OnTimer(run, static_cast<LinkTimer>(which - kT5Expired));
                break;
            case kEnd:
                run.receive_thread_id.store(0);  // the id may go to another thread now
                return;
            case kQueued:
                break;
            default:
                Platform::Sleep(kPollMs);
                continue;
        }
        CheckOutputProgress(run);
        // Queued messages go out on every wake-up, not only when the link is
        // idle, so that steady inbound traffic cannot starve the replies.
        SendQueued(run, which == Platform::kWaitTimeout);
    }
    run.receive_thread_id.store(0);
}

void CHSMS::OnMainSocketEvents(Run& run) {
    const SocketPtr socket = run.Main();
    Platform::NetworkEvents events;
    if (!socket || !socket->EnumNetworkEvents(&events))
        return;
    if (!run.IsActive()) {
        if ((events.events & Platform::kNetAccept) == 0)
            return;
        // A peer that closes and connects again at once: its close comes
        // before the new connection, or the new one would be turned away.
        for (int i = 0; i < kServeBeforeAccept && run.Accepted(); ++i) {
            if (!OnAcceptedSocketEvents(run))
                break;
        }
        std::shared_ptr<Platform::Socket> client = socket->Accept();
        if (!client)
            return;
        if (!Step(run, run.out, LinkInput::kAccepted)) {
            client->Shutdown(Platform::ShutdownHow::Both);
            client->Close();
            return;
        }
        client->SelectEvents(Platform::kNetRead | Platform::kNetClose);
        run.SetAccepted(client);
        return;
    }
    if (events.events & Platform::kNetConnect) {
        Step(run, run.out,
             events.connect_error != 0 ? LinkInput::kConnectFailed : LinkInput::kConnected);
    }
    if (events.events & Platform::kNetWrite)
        FlushOutput(run);
    if (events.events & Platform::kNetRead)
        ReceiveProcedure(run, *socket);
    if (events.events & Platform::kNetClose)
        Step(run, run.out, LinkInput::kPeerClosed);
}

bool CHSMS::OnAcceptedSocketEvents(Run& run) {
    const SocketPtr socket = run.Accepted();
    Platform::NetworkEvents events;
    if (!socket || !socket->EnumNetworkEvents(&events))
        return false;
    if (events.events & Platform::kNetWrite)
        FlushOutput(run);
    if (events.events & Platform::kNetRead)
        ReceiveProcedure(run, *socket);
    if (events.events & Platform::kNetClose)
        Step(run, run.out, LinkInput::kPeerClosed);
    return (events.events & (Platform::kNetRead | Platform::kNetClose)) != 0;
}

void CHSMS::OnTimer(Run& run, LinkTimer timer) {
    Feed(run, run.out, [&](Hsms::LinkEngine& engine, uint32_t now) {
        run.TimerOf(timer).Cancel();  // it has gone off: forgotten like the engine's
        return engine.Step(Hsms::Expiry(timer), now, &run.out);
    });
}

// Reads what the socket has of the frame being assembled: its head, then
// as much of its body as is there, never past the end of the frame.
void CHSMS::ReceiveProcedure(Run& run, Platform::Socket& socket) {
    Feed(run, run.out, [&](Hsms::LinkEngine& engine, uint32_t now) {
        engine.SetMaxMessageLength(max_message_length_.load());
        bool received = false;
        if (!engine.HeadComplete()) {
            const std::span<uint8_t> space = engine.ReadSpace();
            const Platform::IoResult r = socket.Receive(space.data(), space.size());
            if (r.status == Platform::IoStatus::WouldBlock)
                return true;
            if (r.status != Platform::IoStatus::Ok)
                return engine.Step(LinkInput::kReadFailed, now, &run.out);
            engine.Commit(r.bytes);
            received = true;
        }
        if (engine.BodyMissing() > 0) {
            if (const size_t available = socket.BytesAvailable(); available > 0) {
                std::span<uint8_t> space;
                try {
                    space = engine.ReadSpace(available);
                } catch (const std::bad_alloc&) {
                    return engine.Step(LinkInput::kReadFailed, now, &run.out);
                }
                const Platform::IoResult r = socket.Receive(space.data(), space.size());
                if (r.status == Platform::IoStatus::Ok) {
                    engine.Commit(r.bytes);
                    received = true;
                } else if (r.status != Platform::IoStatus::WouldBlock) {
                    return engine.Step(LinkInput::kReadFailed, now, &run.out);
                }
            }
        }
        return !received || engine.Step(LinkInput::kReceived, now, &run.out);
    });
}

// Receive thread. Closes the connection (passive: the client's; the listening
// socket stays) and forgets what waits to be written on it.
void CHSMS::CloseConnection(Run& run, Hsms::CloseHow how) {
    {
        std::lock_guard send(send_lock_);
        run.writer.Clear();
        run.output_pending.store(false);
        run.write_selected = false;
    }
    if (SocketPtr connection = run.IsActive() ? run.Main() : run.Accepted()) {
        connection->Shutdown(how == Hsms::CloseHow::kSend ? Platform::ShutdownHow::Send
                                                          : Platform::ShutdownHow::Both);
        connection->Close();
    }
    if (!run.IsActive())
        run.SetAccepted(nullptr);
}

void CHSMS::DataReception(Run& run, const Hsms::FrameAssembler::Frame& frame) {
    std::lock_guard lock(receive_lock_);
    const Hsms::Header& h = frame.head.header;
    if (!h.IsPrimary())
        run.pending.Take(h.systemBytes);
    if (flow_.Enabled()) {
        WhileRunning(run, [&] {
            if (h.IsPrimary()) {
                if (h.WBit())
                    flow_.OpenIfIdle();  // this side now owes a reply
                if (h.Stream() == 9)
                    flow_.CloseIfOpen();
            } else {
                flow_.CloseIfOpen();
            }
        });
    }
    Link::MessageFields fields;
    fields.systemBytes = h.systemBytes;
    fields.deviceId = h.sessionId;
    fields.stream = h.Stream();
    fields.function = h.Function();
    fields.wbit = h.WBit();
    fields.header = frame.header;
    fields.body = frame.body;
    RECEIVE_DATA record = Link::MessageRecord(HSMS_EVENT_RECV_MSG, "Receive", fields);
    if (IsLogEnabled() == 1) {
        LogRecordText(record);
        LogMessage(record);
    }
    Deliver(run, record);
}

// ------------------------------------------------------------------- sending

bool CHSMS::SendOne(Run& run) {
    // One data message at a time: the next is chosen only once the last is
    // out, so that flow control sees its effect.
    if (run.stopped.load() || run.output_pending.load())
        return false;
    std::unique_ptr<BlockRecord> block = flow_.TakeNext(run.send_queue);
    if (!block)
        return false;
    run.idle_ms = 0;
    ControlDump("Send Data Message", block->bytes.data() + Hsms::kLengthBytes);
    Put put;
    {
        std::lock_guard lock(send_lock_);
        put = Output(run, block);
    }
    // A failed write counts as sent all the same; the rest of a frame that
    // waits for room is written, and reported, later.
    if (put == Put::Written || put == Put::Failed) {
        AfterSend(run, std::move(block));
        return true;
    }
    return false;
}

// A data message is out: report it, start its reply supervision.
void CHSMS::AfterSend(Run& run, std::unique_ptr<BlockRecord> block) {
    const uint8_t* header = block->bytes.data() + Hsms::kLengthBytes;
    const Hsms::Header h = Hsms::DecodeHeader(header);
    Link::MessageFields fields;
    fields.systemBytes = block->systemBytes;
    fields.deviceId = h.sessionId;
    fields.stream = static_cast<uint16_t>(block->stream);
    fields.function = static_cast<uint16_t>(block->function);
    fields.wbit = h.WBit();
    fields.header = header;
    fields.body = std::span<const uint8_t>(block->bytes).subspan(Hsms::kFrameHeadBytes);
    RECEIVE_DATA record = Link::MessageRecord(HSMS_EVENT_SEND_MSG, "Send", fields);
    if (record.WBit == 1)
        run.pending.Add(block->systemBytes, block->stream, block->function, 0, &record);
    if (flow_.Enabled())
        WhileRunning(run, [&] { flow_.Sent(block->stream, block->function, record.WBit == 1); });
    if (run.stopped.load())
        return;
    if (IsLogEnabled() == 1) {
        LogRecordText(record);
        LogMessage(record);
    }
    Deliver(run, record);
}

void CHSMS::SendQueued(Run& run, bool idlePoll) {
    int sent = 0;
    while (sent < kSendBurst && SendOne(run))
        ++sent;
    if (sent == kSendBurst)
        run.queued.Set();  // more may wait: come back after the reads
    if (!idlePoll || sent > 0)
        return;
    const long period = link_test_period_.load();
    if (period <= 0)
        return;
    if (run.idle_ms >= static_cast<uint64_t>(period) * 1000u) {
        SendLinktestReq(run);
        run.idle_ms = 0;
    }
}

// Send lock held. Writes what it can of the frame at once; whatever the
// socket does not take now waits in the writer, which the receive thread
// flushes as room appears. The frame is taken over only when it waits.
template <typename Frame>
CHSMS::Put CHSMS::Output(Run& run, Frame& frame) {
    if (run.stopped.load())
        return Put::Dropped;
    // Behind a frame that waits the socket is not needed.
    const SocketPtr socket = run.writer.Empty() ? run.Sending() : nullptr;
    Hsms::Writer::Put put;
    if constexpr (std::is_same_v<Frame, std::unique_ptr<BlockRecord>>)
        put = run.writer.PutData(socket.get(), frame);
    else
        put = run.writer.PutControl(socket.get(), std::move(frame));
    if (put == Hsms::Writer::Put::kWritten)
        return Put::Written;
    if (put == Hsms::Writer::Put::kFailed)
        return Put::Failed;
    run.output_pending.store(true);
    SelectWrite(run);
    // The receive thread waits for room only once it looks at the socket anew.
    if (!run.OnReceiveThread())
        run.queued.Set();
    return Put::Pending;
}

// Receive thread: writes the waiting frames as far as the socket takes them.
void CHSMS::FlushOutput(Run& run) {
    std::vector<std::unique_ptr<BlockRecord>> done;
    {
        std::lock_guard lock(send_lock_);
        const SocketPtr socket = run.Sending();
        run.writer.Flush(socket.get(), &done);
        run.output_pending.store(!run.writer.Empty());
        SelectWrite(run);
    }
    for (auto& block : done)
        AfterSend(run, std::move(block));
}

// Send lock held: room to write is asked for only while something waits.
void CHSMS::SelectWrite(Run& run) {
    const bool want = !run.writer.Empty();
    if (want == run.write_selected)
        return;
    const SocketPtr socket = run.Sending();
    if (!socket)
        return;
    const uint32_t base = run.IsActive()
                              ? Platform::kNetConnect | Platform::kNetRead | Platform::kNetClose
                              : Platform::kNetRead | Platform::kNetClose;
    socket->SelectEvents(base | (want ? Platform::kNetWrite : 0u));
    run.write_selected = want;
}

// A frame that the peer does not take for T8 seconds ends the link.
void CHSMS::CheckOutputProgress(Run& run) {
    if (!run.output_pending.load())
        return;
    bool stalled;
    {
        std::lock_guard lock(send_lock_);
        stalled = run.writer.Stalled(Milliseconds(run.settings.T8));
    }
    if (stalled)
        Step(run, run.out, LinkInput::kWriteStalled);
}

// A control frame of the engine: a request takes its system bytes from the
// connection's counter as it goes.
bool CHSMS::WriteControl(Run& run, const Hsms::LinkAction& action) {
    Hsms::Header header = action.header;
    if (action.request)
        header.systemBytes = Hsms::TakeNextSystemBytes(m_nextSystemBytes);
    std::vector<uint8_t> bytes = Hsms::BuildFrame(header);
    uint8_t raw[Hsms::kHeaderBytes];
    std::memcpy(raw, bytes.data() + Hsms::kLengthBytes, sizeof raw);
    Put put;
    {
        std::lock_guard lock(send_lock_);
        put = Output(run, bytes);
    }
    ControlDump(action.label, raw);
    return put == Put::Written || put == Put::Pending;
}

int CHSMS::SendSeparateReq() {
    const std::shared_ptr<Run> run = CurrentRun();
    return run ? SendSeparateReq(*run) : 0;
}

int CHSMS::SendSeparateReq(Run& run) {
    Hsms::LinkOutput out;
    return Step(run, out, LinkInput::kSeparate) ? 1 : 0;
}

int CHSMS::SendLinktestReq() {
    const std::shared_ptr<Run> run = CurrentRun();
    return run ? SendLinktestReq(*run) : 0;
}

// The record of the request is delivered on this thread, under the receive
// lock, so that the answer's record (receive thread) follows it.
int CHSMS::SendLinktestReq(Run& run) {
    // Refused at once, not after a handler that holds the lock.
    if (run.link_state.load() != LinkState::Selected || run.TimerOf(LinkTimer::kT6).IsArmed())
        return 0;
    std::lock_guard lock(receive_lock_);
    Hsms::LinkOutput out;
    return Step(run, out, LinkInput::kLinkTestDue) ? 1 : 0;
}

// Frames the message, queues it and wakes the receive thread; `used` gets the
// system bytes it carries. False when the body is too long for a frame.
bool CHSMS::QueueMessage(Run& run, long stream, long function, long wbit, const uint8_t* body,
                         size_t length, uint32_t systemBytes, uint32_t& used) {
    used = Hsms::DataSystemBytes(function, systemBytes, m_nextSystemBytes);
    std::vector<uint8_t> frame =
        Hsms::BuildFrame(Hsms::DataHeader(device_id_.load(), stream, function, wbit, used),
                         std::span<const uint8_t>(body, body != nullptr ? length : 0));
    if (frame.empty())
        return false;
    run.send_queue.InsertWithPriority(used, static_cast<int32_t>(stream),
                                      static_cast<int32_t>(function), std::move(frame));
    // A handler that answers on the receive thread needs no wake-up: the
    // thread sends what is queued as soon as the handler returns.
    if (!run.OnReceiveThread())
        run.queued.Set();
    return true;
}

int CHSMS::SendRaw(Run& run, long stream, long function, long wbit, const uint8_t* body,
                   size_t length, uint32_t systemBytes) {
    uint32_t used;
    return run.link_state.load() == LinkState::Selected &&
                   QueueMessage(run, stream, function, wbit, body, length, systemBytes, used)
               ? 1
               : 0;
}

int CHSMS::SendRawMessage(long stream, long function, long wbit, const uint8_t* body, size_t length,
                          uint32_t systemBytes) {
    const std::shared_ptr<Run> run = CurrentRun();
    return run ? SendRaw(*run, stream, function, wbit, body, length, systemBytes) : 0;
}

uint32_t CHSMS::SendRawMessage2(long stream, long function, long wbit, const uint8_t* body,
                                size_t length, uint32_t systemBytes, bool* queued) {
    std::lock_guard lock(send_lock_);
    // run_ changes only under the send lock too: it stays while this holds it.
    Run* const run = run_.get();
    if (run == nullptr || run->link_state.load() != LinkState::Selected) {
        if (queued != nullptr)
            *queued = false;
        return (function & 1) != 0 ? m_nextSystemBytes.load() - 1 : systemBytes;
    }
    uint32_t used;
    const bool ok = QueueMessage(*run, stream, function, wbit, body, length, systemBytes, used);
    if (queued != nullptr)
        *queued = ok;
    return used;
}

int CHSMS::SendDataMessage(long stream, long function, long wbit, const ITEM_NODE* tree,
                           uint32_t systemBytes) {
    const std::shared_ptr<Run> run = CurrentRun();
    if (!run || run->link_state.load() != LinkState::Selected)
        return 0;
    const std::optional<std::vector<uint8_t>> body = SECSII::EncodeItemTree(tree);
    if (!body)
        return 0;
    std::lock_guard lock(receive_lock_);
    return SendRaw(*run, stream, function, wbit, body->data(), body->size(), systemBytes);
}

// ------------------------------------------------------------- other threads

// T3 thread: a primary whose reply did not come in time.
void CHSMS::OnReplyTimeout(Run& run, std::unique_ptr<PendingReply> entry) {
    RECEIVE_DATA record = Link::TimeoutRecord(HSMS_EVENT_T3_TIMEOUT, "T3", *entry);
    Deliver(run, record);
    if (IsLogEnabled() == 1)
        LogRecordText(record);
    WhileRunning(run, [&] { flow_.CloseIfOpen(); });
}

// ---------------------------------------------------------- delivery, logging

void CHSMS::Deliver(Run& run, RECEIVE_DATA& record) {
    if (!run.stopped.load())
        delivery_.Deliver(record);
}

void CHSMS::DeliverNotice(Run& run, uint16_t code, const char* what, bool log) {
    if (run.stopped.load())
        return;
    RECEIVE_DATA record = Link::NoticeRecord(code, what);
    Deliver(run, record);
    if (log && IsLogEnabled() == 1)
        LogRecordText(record);
}

// Once per loss: a stopped run has nothing more to report.
void CHSMS::NotifyLinkLost(Run& run) {
    if (run.stopped.load())
        return;
    link_lost_notices_.fetch_add(1);
    if (!delivery_.HasHandler()) {
        delivery_.PostLinkLost();  // the application stops the link when it wants
        return;
    }
    notifier_.Raise(run.id);
}

void CHSMS::LogLines(std::string_view text) {
    if (IsLogEnabled() != 1)
        return;
    const std::string timestamp = LogTimestamp();
    std::string lines;
    for (;;) {
        const size_t end = text.find('\n');
        lines.append(timestamp).append(" ").append(text.substr(0, end)).append("\n");
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    Log(lines);
}

// "<timestamp> <label>.", then the header bytes as "%02X " on a line of their
// own: built in place, as it is queued for every message sent and received.
void CHSMS::ControlDump(const char* label, const uint8_t* header) {
    if (IsLogEnabled() != 1)
        return;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    constexpr size_t kLabelMax = 32;
    char text[kLogTimestampLength + 1 + kLabelMax + 2 + 3 * Hsms::kHeaderBytes + 1];
    char* p = text + WriteLogTimestamp(Platform::GetLocalTime(), text);
    *p++ = ' ';
    const size_t length = strnlen(label, kLabelMax);
    std::memcpy(p, label, length);
    p += length;
    *p++ = '.';
    *p++ = '\n';
    for (size_t i = 0; i < Hsms::kHeaderBytes; ++i) {
        *p++ = kDigits[header[i] >> 4];
        *p++ = kDigits[header[i] & 0x0F];
        *p++ = ' ';
    }
    *p++ = '\n';
    Log(std::string_view(text, static_cast<size_t>(p - text)));
}

}  // namespace Tolva

namespace Tolva::Hsms::Testing {

Snapshot Access::Take(CHSMS& object) {
    Snapshot s;
    if (const std::shared_ptr<CHSMS::Run> run = object.CurrentRun()) {
        s.running = true;
        s.linkState = run->link_state.load();
        {
            std::lock_guard lock(run->engine_mutex);
            s.selectWait = run->engine.GetSelectWait();
        }
        s.queuedMessages = run->send_queue.Size();
        s.pendingReplies = run->pending.Size();
        std::lock_guard lock(object.send_lock_);
        s.waitingOutput = run->writer.Size();
    }
    {
        std::lock_guard life(object.lifecycle_lock_);
        s.retiredRuns = object.retired_.size();
    }
    s.openTransactions = object.flow_.Open();
    s.linkLostNotices = object.link_lost_notices_.load();
    s.writerRunning = object.IsWriterRunning();
    s.logFileName = object.GetLogFileName();
    return s;
}

}  // namespace Tolva::Hsms::Testing
