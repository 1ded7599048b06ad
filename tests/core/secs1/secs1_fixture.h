// SECS-I driver objects on pseudo-terminals, a recorder of the records they
// hand over, and a raw peer on a pty master that plays the other end of the
// line byte by byte.
#pragma once

#include <gtest/gtest.h>
#include <tolva/platform/serial.h>
#include <tolva/secsi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/secs1/block.h"
#include "core/secs1/testing.h"
#include "support/bytes.h"
#include "support/pty.h"
#include "support/wait.h"

namespace tolva_test::secs1 {

struct Rec {
    uint16_t code = 0;
    uint32_t systemBytes = 0;
    uint16_t stream = 0, function = 0;
    int32_t wbit = 0;
    std::string text;
    Bytes header, data;
};

// Every record a driver hands over, copied and given back at once.
class Recorder {
  public:
    static long Handler2(long tolvaId, RECEIVE_DATA* record, unsigned long) {
        reinterpret_cast<Recorder*>(tolvaId)->Add(record);
        return 0;
    }

    void Add(RECEIVE_DATA* r) {
        if (r == nullptr)
            return;
        Rec rec;
        rec.code = r->EventCode;
        rec.systemBytes = r->SystemBytes;
        rec.stream = r->Stream;
        rec.function = r->Function;
        rec.wbit = r->WBit;
        rec.text.assign(r->Text, strnlen(r->Text, sizeof r->Text));
        rec.header.assign(r->Header, r->Header + 10);
        if (r->pData != nullptr)
            rec.data.assign(r->pData, r->pData + r->DataLength);
        SECSI_FreeReceivedData(0, r);
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(rec));
    }

    std::vector<Rec> All() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<Rec> Of(uint16_t code) const {
        std::vector<Rec> out;
        for (const Rec& r : All())
            if (r.code == code)
                out.push_back(r);
        return out;
    }
    size_t Count(uint16_t code) const { return Of(code).size(); }
    std::vector<uint16_t> Codes() const {
        std::vector<uint16_t> out;
        for (const Rec& r : All())
            out.push_back(r.code);
        return out;
    }
    // Waits until n records of the code came; the n-th one.
    std::optional<Rec> WaitFor(uint16_t code, size_t n = 1,
                               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        if (!WaitUntil([&] { return Count(code) >= n; }, deadline))
            return std::nullopt;
        return Of(code)[n - 1];
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Rec> records_;
};

// COM numbers of one test process: each driver maps its own.
inline long NextComPort() {
    static std::atomic<long> next{40};
    return next++;
}

inline SECSI_SETTINGS LineSettings(long com, int role, int t3 = 5, int t4 = 5, int rty = 3) {
    SECSI_SETTINGS s{};
    s.nCOMPort = static_cast<int32_t>(com);
    s.nDeviceID = 1;
    s.T1 = 1.0f;
    s.T2 = 2.0f;
    s.T3 = t3;
    s.T4 = t4;
    s.RTY = rty;
    s.nBaudRate = 115200;
    s.nWndMsg = 1;
    s.nRole = role;
    return s;
}

// A driver object on a device path, with a recorder installed.
struct Driver {
    Driver(const std::string& path, int role, bool start = true, int rty = 3, bool log = false)
        : com(NextComPort()) {
        TolvaPlatform_MapComPort(com, path.c_str());
        handle = SECSI_CreateObject();
        settings = LineSettings(com, role, 5, 5, rty);
        SECSI_SetTolvaID(handle, reinterpret_cast<long>(&recorder));
        SECSI_InstallHandler2(handle, &Recorder::Handler2);
        SECSI_EnableLogFunc(handle, log ? 1 : 0);
        EXPECT_EQ(SECSI_InitialObject(handle, &settings), 1);
        if (start) {
            EXPECT_EQ(SECSI_StartObject(handle), 1);
        }
    }
    ~Driver() {
        SECSI_DeleteObject(handle);
        TolvaPlatform_MapComPort(com, nullptr);
    }
    Tolva::Secs1::Testing::Snapshot Inspect() const {
        return Tolva::Secs1::Testing::Inspect(handle).value_or(Tolva::Secs1::Testing::Snapshot{});
    }

    long com;
    long handle = 0;
    SECSI_SETTINGS settings{};
    Recorder recorder;
};

// The blocks of one message, as a driver would build them.
inline std::vector<Bytes> Blocks(uint8_t stream, uint8_t function, bool wbit, uint32_t sb,
                                 const Bytes& body, bool rbit = false) {
    Tolva::Secs1::MessageHeader h;
    h.rbit = rbit;
    h.deviceId = 1;
    h.wbit = wbit;
    h.stream = stream;
    h.function = function;
    h.systemBytes = sb;
    std::vector<Bytes> out;
    Tolva::Secs1::SplitMessage(h, body, [&](const Tolva::Secs1::Block& b) {
        out.emplace_back(b.Bytes().begin(), b.Bytes().end());
    });
    return out;
}

inline Bytes Body(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// The far end of a line, byte by byte, on a pty master.
struct RawPeer {
    PtyPair pty;

    bool Put(std::vector<uint8_t> bytes) { return pty.Write(bytes); }
    bool Put(uint8_t c) { return pty.Write(Bytes{c}); }
    // The next character, or -1 when none came in time.
    int Get(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        const Bytes b = pty.Read(1, deadline);
        return b.empty() ? -1 : b[0];
    }
    Bytes GetN(size_t n) { return pty.Read(n); }

    // Answers the driver's ENQ with EOT and takes its block (reading the
    // length byte first); empty when no ENQ or block came.
    Bytes TakeBlock() {
        if (Get() != Tolva::Secs1::kEnq)
            return {};
        Put(Tolva::Secs1::kEot);
        const int n = Get();
        if (n < 0)
            return {};
        Bytes block{static_cast<uint8_t>(n)};
        const Bytes rest = pty.Read(static_cast<size_t>(n) + 2);
        block.insert(block.end(), rest.begin(), rest.end());
        return block;
    }
    // Sends one block the way a sender does; the answer (ACK, NAK) or -1.
    int SendBlock(const Bytes& block) {
        Put(Tolva::Secs1::kEnq);
        if (Get() != Tolva::Secs1::kEot)
            return -1;
        Put(block);
        return Get();
    }
};

}  // namespace tolva_test::secs1
