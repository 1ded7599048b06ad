// The SECS-I block engine on a paced line: two line loops (serial port, block
// engine, a queue) joined by the line simulator, beside the time E4 itself
// needs for the same characters at that rate (ENQ, EOT, the block and ACK for
// every block, 10 bits a character). The loop is the shape the driver's line
// thread takes: it waits on the port, a queue event and the engine's deadline,
// never polls. The BM_Secs1Driver benchmarks do the same through two whole
// drivers (SECSI_ functions, records to handler2, replies sent from it).
// Counters: ms (measured), e4_ms, and pct_of_e4 (e4_ms / ms).
#include <benchmark/benchmark.h>
#include <tolva/platform/file.h>
#include <tolva/platform/serial.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>
#include <tolva/platform/time.h>
#include <tolva/secsi.h>

#include "core/secs1/block_transfer.h"
#include "support/line_simulator.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace Tolva::Platform;
using namespace Tolva::Secs1;
using Clock = std::chrono::steady_clock;

// One end of the line: a thread that runs the block engine on a port and
// answers every primary with W by a header-only reply.
class LineEnd {
  public:
    // Sets the block engine's timers (T1 1000 ms, T2 3000 ms, three retries), its role and baud,
    // then opens the port at the same baud as 8N1. The line thread starts only when the port
    // opened, so an end whose ok() is false never runs Run(). The thread is raised to
    // time-critical only after Start succeeds.
    LineEnd(const std::string& path, uint32_t baud, bool host) {
        LineConfig config;
        config.t1Ms = 1000;
        config.t2Ms = 3000;
        config.retryLimit = 3;
        config.host = host;
        config.baud = baud;
        engine_ = std::make_unique<BlockTransfer>(config);
        const std::string settings = "baud=" + std::to_string(baud) + " parity=N data=8 stop=1";
        port_ = SerialPort::OpenDevice(path, settings.c_str());
        // Time-critical, as the driver's line thread (best effort without privileges).
        if (port_ && thread_.Start([this] { Run(); }))
            thread_.SetPriority(ThreadPriority::TimeCritical);
    }
    // stop_ must be set before Join: Run() returns only when WaitForAny reports index 0, so
    // joining first would wait for as long as the engine's deadline or the line keeps the thread
    // busy.
    ~LineEnd() {
        stop_.Set();
        thread_.Join();
    }
    bool ok() const { return port_ != nullptr; }

    // The blocks are appended under the lock, and queued_ is set after the lock is released. That
    // wakes the line thread out of WaitForAny to start sending if its engine is idle.
    void Queue(const MessageHeader& header, const std::vector<uint8_t>& body) {
        {
            std::lock_guard lock(mutex_);
            SplitMessage(header, body, [&](const Block& b) { queue_.push_back(b); });
        }
        queued_.Set();
    }
    // Waits for the next complete message received; false after 600 s.
    bool WaitMessage() { return message_.Wait(600000); }

  private:
    // Each pass takes one queued block into the engine if it is idle, writes whatever bytes the
    // engine produced (up to 5000 ms), and acts on its events. It then either loops at once, when
    // the engine is idle and more blocks wait, or waits on stop, port and queue up to the engine's
    // next deadline. After waking it drains the port into Receive and lets Expire fire due timers.
    // Bytes produced by Receive and Expire go out at the top of the next pass.
    void Run() {
        LineOutput out;
        uint8_t buffer[512];
        for (;;) {
            // One tick reading per pass, so Send, WaitTime and the write share the same notion of
            // now.
            uint32_t now = GetTickCount();
            if (engine_->IsIdle()) {
                std::lock_guard lock(mutex_);
                if (!queue_.empty()) {
                    engine_->Send(queue_.front().Bytes(), now, &out);
                    queue_.pop_front();
                }
            }
            if (!out.write.empty())
                port_->Write(out.write.data(), out.write.size(), 5000);
            Act(out);
            out.Clear();
            // Without this, a block left queued while the engine is idle would wait for the next
            // port event or deadline, since queued_ was already consumed.
            if (engine_->IsIdle() && Pending())
                continue;
            // The list order makes index 0 the stop event; any other index, or a timeout, falls
            // through to reading and expiry.
            const int woke = WaitForAny({&stop_, port_.get(), &queued_}, engine_->WaitTime(now));
            if (woke == 0)
                return;
            now = GetTickCount();
            // Reads until the port reports any status other than Ok. Every chunk is stamped with
            // the same now, taken after the wake-up.
            for (;;) {
                const IoResult r = port_->Read(buffer, sizeof buffer);
                if (r.status != IoStatus::Ok)
                    break;
                engine_->Receive({buffer, r.bytes}, now, &out);
            }
            // Expire runs after all received bytes, so a reply that arrived just before its
            // deadline is handled before the timer acts.
            engine_->Expire(now, &out);
        }
    }

    // Queue() and Act() change queue_ from other paths, so even this check takes the lock.
    bool Pending() {
        std::lock_guard lock(mutex_);
        return !queue_.empty();
    }

    // A postponed block goes back to the front, so it is sent before anything queued after it. A
    // delivered block with the E bit ends a message. If that block also carries W, a header-only
    // reply is queued at the back with the same stream and system bytes and function + 1 (S1F1 W
    // gives S1F2). message_ is set for every complete message, with or without W.
    void Act(const LineOutput& out) {
        for (const LineEvent& e : out.events) {
            if (e.action == LineAction::kPostponed) {
                std::lock_guard lock(mutex_);
                queue_.push_front(e.block);
            } else if (e.action == LineAction::kDeliver && e.block.EBit()) {
                if (e.block.WBit()) {
                    MessageHeader reply;
                    reply.stream = e.block.Stream();
                    reply.function = static_cast<uint8_t>(e.block.Function() + 1);
                    reply.systemBytes = e.block.SystemBytes();
                    std::lock_guard lock(mutex_);
                    SplitMessage(reply, {}, [&](const Block& b) { queue_.push_back(b); });
                }
                message_.Set();
            }
        }
    }

    std::unique_ptr<BlockTransfer> engine_;  // line thread only
    std::unique_ptr<SerialPort> port_;
    std::mutex mutex_;
    std::deque<Block> queue_;  // guarded by mutex_
    Event stop_{Event::Mode::Manual};
    Event queued_{Event::Mode::Auto};
    // Set by Act() for each complete message received; waited on by WaitMessage().
    Event message_{Event::Mode::Auto};
    Thread thread_;
};

// What E4 needs on the line for a message of this body: per block ENQ, EOT,
// the block and ACK, 10 bits a character.
double E4Milliseconds(size_t body, uint32_t baud) {
    // Per block: 3 handshake characters (ENQ, EOT, ACK) plus 13 framing bytes (length byte,
    // 10-byte header, 2-byte checksum), plus the body once. For example, one block and an empty
    // body give 16 characters, and 16 × 10 × 1000 / 9600 ≈ 16.7 ms.
    const uint32_t blocks = BlockCount(body);
    const double chars = 3.0 * blocks + static_cast<double>(body) + 13.0 * blocks;
    return chars * 10.0 * 1000.0 / baud;
}

// pct_of_e4 is the share of the measured time the line itself needs. For example, e4_ms 9 with ms
// 10 gives 90, and values near 100 mean the engine adds little.
void Report(benchmark::State& state, double ms, double e4_ms) {
    state.counters["ms"] = ms;
    state.counters["e4_ms"] = e4_ms;
    state.counters["pct_of_e4"] = 100.0 * e4_ms / ms;
}

// range(0) is the baud and range(1) the body size. The time runs from queueing the whole S6F11 at
// the host until the equipment's line thread has the last block.
void BM_Secs1LargeMessage(benchmark::State& state) {
    const auto baud = static_cast<uint32_t>(state.range(0));
    const auto size = static_cast<size_t>(state.range(1));
    tolva_test::LineSimulator::Options options;
    options.baud = baud;
    options.realtime = true;
    tolva_test::LineSimulator line(options);
    // Host on path A and equipment on path B, both at the simulator's baud; each end starts its
    // own line thread here.
    LineEnd host(line.PathA(), baud, true), equipment(line.PathB(), baud, false);
    // Checked only after both ends are built, so a failed port on either side skips the run
    // instead of hanging in WaitMessage.
    if (!line.ok() || !host.ok() || !equipment.ok()) {
        state.SkipWithError("no line");
        return;
    }
    const std::vector<uint8_t> body(size, 0x5A);
    MessageHeader header;
    header.stream = 6;
    header.function = 11;
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        host.Queue(header, body);
        if (!equipment.WaitMessage()) {
            state.SkipWithError("message lost");
            return;
        }
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // A new system bytes value per iteration keeps each message distinct on the line.
        ++header.systemBytes;
    }
    // Mean milliseconds per iteration, compared with what E4 needs for one message of this size.
    Report(state, total_ms / static_cast<double>(state.iterations()), E4Milliseconds(size, baud));
}

// The host sends S1F1 W with an empty body, and the equipment's Act() queues the S1F2. The host's
// WaitMessage returns once that reply is complete, so one iteration covers two header-only
// messages.
void BM_Secs1RoundTrip(benchmark::State& state) {
    const auto baud = static_cast<uint32_t>(state.range(0));
    tolva_test::LineSimulator::Options options;
    options.baud = baud;
    options.realtime = true;
    tolva_test::LineSimulator line(options);
    LineEnd host(line.PathA(), baud, true), equipment(line.PathB(), baud, false);
    if (!line.ok() || !host.ok() || !equipment.ok()) {
        state.SkipWithError("no line");
        return;
    }
    MessageHeader header;
    header.stream = 1;
    header.function = 1;
    header.wbit = true;
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        host.Queue(header, {});
        if (!host.WaitMessage()) {
            state.SkipWithError("reply lost");
            return;
        }
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++header.systemBytes;
    }
    // Two empty-body messages cross the line, hence twice the E4 time for body 0.
    Report(state, total_ms / static_cast<double>(state.iterations()), 2 * E4Milliseconds(0, baud));
}

// A driver on one end of the line; its handler2 answers primaries with W by
// a header-only reply (from the message thread) and counts messages received.
class DriverEnd {
  public:
    // Maps the COM number to the simulator's path before the object is created and started. The
    // object's ID is set to this pointer, and Handler casts it back. ok_ is true only if both
    // SECSI_InitialObject and SECSI_StartObject return 1. T1 and T2 are given in seconds here (1.0
    // and 3.0).
    DriverEnd(long com, const std::string& path, uint32_t baud, bool host, bool log = false)
        : com_(com), log_(log) {
        TolvaPlatform_MapComPort(com, path.c_str());
        handle_ = SECSI_CreateObject();
        SECSI_SETTINGS s{};
        s.nCOMPort = static_cast<int32_t>(com);
        s.T1 = 1.0f;
        s.T2 = 3.0f;
        s.T3 = 45;
        s.T4 = 45;
        s.RTY = 3;
        s.nBaudRate = static_cast<int32_t>(baud);
        s.nRole = host ? SECS_HOST_MODE : SECS_EQUIP_MODE;
        SECSI_SetTolvaID(handle_, reinterpret_cast<long>(this));
        SECSI_InstallHandler2(handle_, &DriverEnd::Handler);
        SECSI_EnableLogFunc(handle_, log ? 1 : 0);
        ok_ = SECSI_InitialObject(handle_, &s) == 1 && SECSI_StartObject(handle_) == 1;
    }
    // The object is deleted before its COM mapping is removed. Directory errors go into an ignored
    // error_code, so a missing SECS_Log folder throws nothing.
    ~DriverEnd() {
        SECSI_DeleteObject(handle_);
        TolvaPlatform_MapComPort(com_, nullptr);
        if (log_) {
            // This port's files ("HT_COM93_", "EQ_COM94_" and the date).
            namespace fs = std::filesystem;
            const std::string port = "_COM" + std::to_string(com_) + "_";
            std::error_code ignored;
            for (const auto& entry :
                 fs::directory_iterator(fs::path(ExecutableDirectory()) / "SECS_Log", ignored)) {
                // Matching at index 2 requires the two-letter role prefix before "_COMn_", so
                // COM93's files are removed and COM94's are not.
                if (entry.path().filename().string().find(port) == 2)
                    fs::remove(entry.path(), ignored);
            }
        }
    }
    bool ok() const { return ok_; }
    long handle() const { return handle_; }
    bool WaitMessage() { return message_.Wait(600000); }

  private:
    // Only received messages count. An odd function with W gets a header-only reply (function + 1,
    // same system bytes) before message_ is set, so a host waiting on its own end wakes for the
    // reply. r is passed to SECSI_FreeReceivedData after every call, whatever the event.
    static long Handler(long id, RECEIVE_DATA* r, unsigned long) {
        auto* self = reinterpret_cast<DriverEnd*>(id);
        if (r != nullptr && r->EventCode == SECSI_EVENT_RECV_MSG) {
            if (r->WBit != 0 && r->Function % 2 == 1)
                SECSI_SendReplyRawMessage(self->handle_, r->Stream, r->Function + 1, r->SystemBytes,
                                          nullptr, 0);
            self->message_.Set();
        }
        SECSI_FreeReceivedData(0, r);
        return 0;
    }

    // Kept to remove the COM mapping in the destructor; log_ decides whether log files are cleaned
    // up.
    long com_;
    bool log_;
    long handle_ = 0;
    bool ok_ = false;
    Event message_{Event::Mode::Auto};
};

// COM numbers 91 and 92 are mapped to the simulator's two paths. The time runs from the send call
// until the equipment's handler receives the message.
void BM_Secs1DriverLargeMessage(benchmark::State& state) {
    const auto baud = static_cast<uint32_t>(state.range(0));
    const auto size = static_cast<size_t>(state.range(1));
    tolva_test::LineSimulator::Options options;
    options.baud = baud;
    options.realtime = true;
    tolva_test::LineSimulator line(options);
    DriverEnd host(91, line.PathA(), baud, true), equipment(92, line.PathB(), baud, false);
    if (!line.ok() || !host.ok() || !equipment.ok()) {
        state.SkipWithError("no line");
        return;
    }
    std::vector<uint8_t> body(size, 0x5A);
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        SECSI_SendRequestRawMessage(host.handle(), 6, 11, 0, body.data(), body.size());
        if (!equipment.WaitMessage()) {
            state.SkipWithError("message lost");
            return;
        }
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    Report(state, total_ms / static_cast<double>(state.iterations()), E4Milliseconds(size, baud));
}

// range(1) turns the communication log on both drivers on or off. The time covers S1F1 out and the
// S1F2 the equipment's handler sends, until the host's handler sees it.
void BM_Secs1DriverRoundTrip(benchmark::State& state) {
    const auto baud = static_cast<uint32_t>(state.range(0));
    const bool log = state.range(1) != 0;
    tolva_test::LineSimulator::Options options;
    options.baud = baud;
    options.realtime = true;
    tolva_test::LineSimulator line(options);
    DriverEnd host(93, line.PathA(), baud, true, log),
        equipment(94, line.PathB(), baud, false, log);
    if (!line.ok() || !host.ok() || !equipment.ok()) {
        state.SkipWithError("no line");
        return;
    }
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        SECSI_SendRequestRawMessage(host.handle(), 1, 1, 1, nullptr, 0);
        if (!host.WaitMessage()) {
            state.SkipWithError("reply lost");
            return;
        }
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    // Two empty-body messages per iteration, hence twice the E4 time for body 0.
    Report(state, total_ms / static_cast<double>(state.iterations()), 2 * E4Milliseconds(0, baud));
}

}  // namespace

// 100 kB takes 9 s at 115200 baud and 111 s at 9600: one iteration each.
BENCHMARK(BM_Secs1LargeMessage)
    ->Args({115200, 100000})
    ->Args({9600, 100000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Twenty round trips at each baud, each about two header-only message times.
BENCHMARK(BM_Secs1RoundTrip)
    ->Arg(115200)
    ->Arg(9600)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One iteration per baud, for the same reason as the block-engine large message.
BENCHMARK(BM_Secs1DriverLargeMessage)
    ->Args({115200, 100000})
    ->Args({9600, 100000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// With the communication log off and on.
BENCHMARK(BM_Secs1DriverRoundTrip)
    ->ArgNames({"baud", "log"})
    ->Args({115200, 0})
    ->Args({115200, 1})
    ->Args({9600, 0})
    ->Args({9600, 1})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Google Benchmark's main, which parses the arguments and runs every benchmark registered above.
BENCHMARK_MAIN();
