// Driver objects on 127.0.0.1, a recorder of what their handlers receive, and
// a raw-socket peer that writes the bytes a well-behaved driver never would.
#pragma once

#include <gtest/gtest.h>
#include <tolva/hsms_ss.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/thread.h>

#include <tolva/platform/file.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/hsms/frame.h"
#include "core/hsms/testing.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace tolva_test {

constexpr unsigned long kEventMsg = 0x7001;
constexpr unsigned long kDisconnectMsg = 0x7002;

struct Record {
    bool null = false;  // the lost-link notice
    unsigned long message = 0;
    uint16_t code = 0;
    uint32_t systemBytes = 0;
    uint16_t deviceId = 0;
    uint16_t stream = 0, function = 0;
    int32_t wbit = 0;
    std::string text;
    std::vector<uint8_t> header, body;
    Tolva::Platform::ThreadId thread = 0;
};

// Collects every record a driver hands to its handler. A test may hook a
// reaction that runs inside the handler, on the driver's thread (null records
// of a lost link included: their code is 0).
class Recorder {
  public:
    static long Handler2(long tolvaId, RECEIVE_DATA* record, unsigned long message) {
        reinterpret_cast<Recorder*>(tolvaId)->Add(record, message);
        return 0;
    }

    void Add(const RECEIVE_DATA* r, unsigned long message) {
        Record rec;
        rec.message = message;
        rec.thread = Tolva::Platform::CurrentThreadId();
        if (r == nullptr) {
            rec.null = true;
        } else {
            rec.code = r->EventCode;
            rec.systemBytes = r->SystemBytes;
            rec.deviceId = r->DeviceID;
            rec.stream = r->Stream;
            rec.function = r->Function;
            rec.wbit = r->WBit;
            rec.text = std::string(r->Text, strnlen(r->Text, sizeof r->Text));
            rec.header.assign(r->Header, r->Header + 10);
            if (r->pData != nullptr)
                rec.body.assign(r->pData, r->pData + r->DataLength);
            EXPECT_EQ(r->DataLength == 0, r->pData == nullptr);
        }
        std::function<void(const Record&)> react;
        {
            std::lock_guard lock(mutex_);
            react = react_;
        }
        if (react)
            react(rec);
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(rec));
        changed_.notify_all();
    }

    void React(std::function<void(const Record&)> react) {
        std::lock_guard lock(mutex_);
        react_ = std::move(react);
    }

    // Waits for the first record (from index `from` on) that satisfies pred.
    std::optional<Record> WaitFor(std::function<bool(const Record&)> pred, int timeout_ms = 10000,
                                  size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<Record> found;
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (size_t i = from; i < records_.size(); ++i) {
                if (pred(records_[i])) {
                    found = records_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<Record> WaitCode(uint16_t code, int timeout_ms = 10000) {
        return WaitFor([code](const Record& r) { return !r.null && r.code == code; }, timeout_ms);
    }
    std::optional<Record> WaitLost(int timeout_ms = 10000) {
        return WaitFor([](const Record& r) { return r.null; }, timeout_ms);
    }
    size_t Count(std::function<bool(const Record&)> pred) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const Record& r : records_)
            n += pred(r) ? 1 : 0;
        return n;
    }
    size_t CountCode(uint16_t code) {
        return Count([code](const Record& r) { return !r.null && r.code == code; });
    }
    size_t Size() {
        std::lock_guard lock(mutex_);
        return records_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Record> records_;
    std::function<void(const Record&)> react_;
};

// What the object holds inside (its identifier must name one).
inline Tolva::Hsms::Testing::Snapshot Inspect(long id) {
    std::optional<Tolva::Hsms::Testing::Snapshot> snapshot = Tolva::Hsms::Testing::Inspect(id);
    EXPECT_TRUE(snapshot.has_value()) << id;
    return snapshot.value_or(Tolva::Hsms::Testing::Snapshot{});
}

// Moves the manual clock on by `step` until done() holds, giving the driver's
// threads a moment after each step (they poll in real time). More than one
// step may be needed: a timer armed or re-armed while the clock moved fires
// only on the next one.
inline bool AdvanceUntil(ManualClockScope& clock, uint32_t step, std::function<bool()> done,
                         int steps = 20) {
    for (int i = 0; i < steps; ++i) {
        if (done())
            return true;
        clock.Advance(step);
        if (WaitUntil(done, std::chrono::milliseconds(200)))
            return true;
    }
    return done();
}

// The communication log of a driver object as written so far, and its removal.
inline std::string LogPath(const std::string& name) {
    return Tolva::Platform::ExecutableDirectory() + "/HSMS_Log/" + name;
}
inline std::string ReadLog(const std::string& name) {
    std::ifstream in(LogPath(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port nobody listens on right now.
inline uint16_t FreePort() {
    auto probe = Tolva::Platform::Socket::CreateTcp();
    probe->Bind("127.0.0.1", 0);
    return probe->LocalPort();
}

struct Timers {
    int32_t t3 = 2, t5 = 1, t6 = 2, t7 = 2, t8 = 1;
};

inline HSMS_SETTINGS Settings(int mode, uint16_t port, Timers t = {}) {
    HSMS_SETTINGS s{};
    s.T3 = t.t3;
    s.T5 = t.t5;
    s.T6 = t.t6;
    s.T7 = t.t7;
    s.T8 = t.t8;
    s.nConnectMode = mode;
    std::strcpy(s.szLocalIP, "127.0.0.1");
    std::strcpy(s.szRemoteIP, "127.0.0.1");
    s.nLocalPort = port;
    s.nRemotePort = port;
    s.nEventMsg = kEventMsg;
    s.nDisconnectMsg = kDisconnectMsg;
    return s;
}

// One driver object with a recorder installed as handler2; deleted at the end.
class Driver {
  public:
    Driver(int mode, uint16_t port, Timers t = {}, bool handler = true, bool log = false) {
        id = HSMS_SS_CreateObject();
        EXPECT_GT(id, 0);
        if (handler) {
            HSMS_SS_SetTolvaID(id, reinterpret_cast<long>(&recorder));
            HSMS_SS_InstallHandler2(id, &Recorder::Handler2);
        }
        HSMS_SETTINGS s = Settings(mode, port, t);
        HSMS_SS_InitialObject(id, &s);
        HSMS_SS_EnableLogFunc(id, log ? 1 : 0);
        HSMS_SS_SetLinkTestPeriod(id, 0);
    }
    ~Driver() {
        if (id != 0)
            HSMS_SS_DeleteObject(id);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    long id = 0;
    Recorder recorder;
};

// A hand-driven peer: frames written and read as raw bytes.
class RawPeer {
  public:
    // Connects to a passive driver.
    static std::unique_ptr<RawPeer> Connect(uint16_t port) {
        auto peer = std::unique_ptr<RawPeer>(new RawPeer);
        peer->socket_ = Tolva::Platform::Socket::CreateTcp();
        peer->socket_->SelectEvents(Tolva::Platform::kNetConnect | Tolva::Platform::kNetRead |
                                    Tolva::Platform::kNetClose);
        peer->socket_->Connect("127.0.0.1", port);
        Tolva::Platform::NetworkEvents events;
        if (Tolva::Platform::WaitForAny({peer->socket_.get()}, 5000) != 0 ||
            !peer->socket_->EnumNetworkEvents(&events) || events.connect_error != 0) {
            return nullptr;
        }
        return peer;
    }

    // Listens for an active driver; Accept() then takes its connection.
    static std::unique_ptr<RawPeer> Listen(uint16_t* port) {
        auto peer = std::unique_ptr<RawPeer>(new RawPeer);
        peer->listener_ = Tolva::Platform::Socket::CreateTcp();
        peer->listener_->Bind("127.0.0.1", 0);
        peer->listener_->Listen();
        peer->listener_->SelectEvents(Tolva::Platform::kNetAccept);
        *port = peer->listener_->LocalPort();
        return peer;
    }

    bool Accept(uint32_t timeout_ms = 5000) {
        if (Tolva::Platform::WaitForAny({listener_.get()}, timeout_ms) != 0)
            return false;
        socket_ = listener_->Accept();
        if (!socket_)
            return false;
        socket_->SelectEvents(Tolva::Platform::kNetRead | Tolva::Platform::kNetClose);
        return true;
    }

    bool Write(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const auto r = socket_->Send(bytes.data() + done, bytes.size() - done);
            if (r.status == Tolva::Platform::IoStatus::Ok) {
                done += r.bytes;
            } else if (r.status != Tolva::Platform::IoStatus::WouldBlock) {
                return false;
            }
        }
        return true;
    }

    // The next whole frame, or nothing when the peer closes or time runs out.
    std::optional<std::pair<Tolva::Hsms::FrameHead, std::vector<uint8_t>>> ReadFrame(
        uint32_t timeout_ms = 5000) {
        uint8_t head[Tolva::Hsms::kFrameHeadBytes];
        if (!ReadExactly(head, sizeof head, timeout_ms))
            return std::nullopt;
        const Tolva::Hsms::FrameHead frame = Tolva::Hsms::DecodeFrameHead(head);
        std::vector<uint8_t> body(frame.BodyLength());
        if (!ReadExactly(body.data(), body.size(), timeout_ms))
            return std::nullopt;
        return std::make_pair(frame, std::move(body));
    }

    // True when the driver closed the connection (reads end with nothing).
    bool WaitClosed(uint32_t timeout_ms = 5000) {
        uint8_t byte;
        return !ReadExactly(&byte, 1, timeout_ms) && closed_;
    }

    void Close() { socket_->Close(); }
    Tolva::Platform::Socket& socket() { return *socket_; }

  private:
    RawPeer() = default;

    bool ReadExactly(uint8_t* out, size_t n, uint32_t timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        size_t got = 0;
        while (got < n) {
            const auto r = socket_->Receive(out + got, n - got);
            if (r.status == Tolva::Platform::IoStatus::Ok) {
                got += r.bytes;
                continue;
            }
            if (r.status != Tolva::Platform::IoStatus::WouldBlock) {
                closed_ = true;
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            Tolva::Platform::Event never(Tolva::Platform::Event::Mode::Manual);
            Tolva::Platform::NetworkEvents events;
            if (Tolva::Platform::WaitForAny({socket_.get(), &never},
                                            static_cast<uint32_t>(left.count())) == 0) {
                socket_->EnumNetworkEvents(&events);
                if (events.events & Tolva::Platform::kNetClose) {
                    closed_ = true;
                    return false;
                }
            }
        }
        return true;
    }

    std::unique_ptr<Tolva::Platform::Socket> listener_, socket_;
    bool closed_ = false;
};

inline std::vector<uint8_t> ControlFrame(Tolva::Hsms::SType type, uint32_t systemBytes,
                                         uint8_t byte3 = 0) {
    return Tolva::Hsms::BuildFrame(Tolva::Hsms::ControlHeader(type, systemBytes, byte3));
}

inline std::vector<uint8_t> DataFrame(long stream, long function, long wbit, uint32_t systemBytes,
                                      std::vector<uint8_t> body = {}, uint16_t device = 0) {
    return Tolva::Hsms::BuildFrame(
        Tolva::Hsms::DataHeader(device, stream, function, wbit, systemBytes), body);
}

}  // namespace tolva_test
