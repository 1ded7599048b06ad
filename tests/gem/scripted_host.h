// A raw GEM host for the tests, built from the session API alone: it sends
// primaries with bodies it was given, waits for their replies with a
// deadline, keeps every primary the equipment sends and answers the usual
// ones itself (S1F13, S1F1, S5F1, S6F11, S10F1), unless told to keep quiet.
#pragma once

#include <tolva/gem/value.h>
#include <tolva/platform/serial.h>
#include <tolva/tolva.h>

#include "support/loopback_session.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace tolva_test {

using Tolva::Gem::Value;

struct GemMessage {
    uint32_t stream = 0, function = 0;
    bool wbit = false;
    uint32_t systemBytes = 0;
    bool hasBody = false;
    Value body;
    bool wellFormed = true;
    std::array<uint8_t, 10> header{};
};

class ScriptedHost {
  public:
    ScriptedHost() = default;
    ~ScriptedHost() { Close(); }
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    bool ConnectHsms(uint16_t port, int32_t deviceId = 0, SessionTimers timers = {}) {
        TolvaSettings s{};
        s.T3 = timers.t3;
        s.T5 = timers.t5;
        s.T6 = timers.t6;
        s.T7 = timers.t7;
        s.T8 = timers.t8;
        s.HSMS_Connect_Mode = HSMS_ACTIVE_MODE;
        std::strcpy(s.szLocalIP, "127.0.0.1");
        std::strcpy(s.szRemoteIP, "127.0.0.1");
        s.nRemotePort = port;
        s.lDeviceID = deviceId;
        s.lCOMM_Mode = HSMS_MODE;
        return Open(s);
    }

    bool OpenSecs1(long comPort, const std::string& device, int32_t deviceId = 0) {
        TolvaPlatform_MapComPort(comPort, device.c_str());
        TolvaSettings s{};
        s.lCOMM_Mode = SECS_MODE;
        s.lCOMPort = static_cast<int32_t>(comPort);
        s.lDeviceID_SECS = deviceId;
        s.T1 = 0.5f;
        s.T2 = 2.0f;
        s.T3_SECS = 10;
        s.T4 = 10;
        s.RTY = 3;
        s.lBaudRate = 115200;
        s.SECS_Connect_Mode = SECS_HOST_MODE;
        if (!Open(s))
            return false;
        // A serial line has no selection: it is up once the port is open.
        std::lock_guard lock(mutex_);
        connected_ = true;
        return true;
    }

    void Close() {
        if (handle_ != 0) {
            Tolva_Destroy(handle_);
            std::lock_guard lock(Mutex());
            Hosts().erase(handle_);
        }
        handle_ = 0;
    }

    bool WaitConnected(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return connected_; });
    }
    bool connected() {
        std::lock_guard lock(mutex_);
        return connected_;
    }

    // Answers the equipment's S1F13 with this COMMACK; nullopt: no answer.
    void SetCommack(std::optional<uint8_t> commack) {
        std::lock_guard lock(mutex_);
        commack_ = commack;
    }
    // The equipment's primaries of this stream and function get no answer.
    void Ignore(uint32_t stream, uint32_t function) {
        std::lock_guard lock(mutex_);
        ignored_.insert({stream, function});
    }

    // Sends a primary with W and waits for the reply.
    std::optional<GemMessage> Request(
        uint32_t stream, uint32_t function, const std::optional<Value>& body,
        std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        std::vector<uint8_t> bytes = body ? body->Encode() : std::vector<uint8_t>{};
        return RequestRaw(stream, function, bytes, deadline);
    }

    std::optional<GemMessage> RequestRaw(
        uint32_t stream, uint32_t function, const std::vector<uint8_t>& bytes,
        std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        unsigned long sb = 0;
        if (Tolva_SendSECSIIMessage(handle_, stream, function, 1, &sb,
                                    bytes.empty() ? nullptr : const_cast<uint8_t*>(bytes.data()),
                                    bytes.size()) != 1)
            return std::nullopt;
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, deadline,
                          [&] { return replies_.count(static_cast<uint32_t>(sb)); }))
            return std::nullopt;
        GemMessage m = replies_[static_cast<uint32_t>(sb)];
        replies_.erase(static_cast<uint32_t>(sb));
        return m;
    }

    // Sends without waiting (a primary without W, or a reply with its system bytes).
    bool Send(uint32_t stream, uint32_t function, bool wbit, const std::optional<Value>& body,
              uint32_t systemBytes = 0) {
        std::vector<uint8_t> bytes = body ? body->Encode() : std::vector<uint8_t>{};
        unsigned long sb = systemBytes;
        return Tolva_SendSECSIIMessage(handle_, stream, function, wbit ? 1 : 0, &sb,
                                       bytes.empty() ? nullptr : bytes.data(), bytes.size()) == 1;
    }

    // Takes the first primary of this stream and function the equipment sent.
    std::optional<GemMessage> WaitPrimary(
        uint32_t stream, uint32_t function,
        std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        std::optional<GemMessage> found;
        cv_.wait_for(lock, deadline, [&] {
            for (auto it = primaries_.begin(); it != primaries_.end(); ++it) {
                if (it->stream == stream && it->function == function) {
                    found = *it;
                    primaries_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Primaries of this stream and function received so far, kept.
    size_t CountPrimaries(uint32_t stream, uint32_t function) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const GemMessage& m : primaries_)
            n += m.stream == stream && m.function == function;
        return n;
    }

    void ClearPrimaries() {
        std::lock_guard lock(mutex_);
        primaries_.clear();
    }

    long handle() const { return handle_; }

  private:
    bool Open(TolvaSettings& s) {
        s.pfnEventProc = &ScriptedHost::OnEvent;
        long error = 0;
        if (Tolva_Initialize(&s, 0, &handle_, &error) != 1)
            return false;
        Tolva_DisableWndMsg(handle_);
        {
            std::lock_guard lock(Mutex());
            Hosts()[handle_] = this;
        }
        return Tolva_Start(handle_) == 1;
    }

    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::map<long, ScriptedHost*>& Hosts() {
        static std::map<long, ScriptedHost*> hosts;
        return hosts;
    }

    static long OnEvent(long session, long event, EventData* d, void*) {
        ScriptedHost* host = nullptr;
        {
            std::lock_guard lock(Mutex());
            auto it = Hosts().find(session);
            if (it != Hosts().end())
                host = it->second;
        }
        if (host)
            host->Handle(event, d);
        return 0;
    }

    void Handle(long event, EventData* d) {
        if (event == TOLVA_EVENT_CONNECTED || event == TOLVA_EVENT_DISCONNECTED) {
            std::lock_guard lock(mutex_);
            connected_ = event == TOLVA_EVENT_CONNECTED;
            cv_.notify_all();
            return;
        }
        if (event != TOLVA_EVENT_RECV_MSG || d == nullptr)
            return;
        GemMessage m;
        m.stream = d->Stream;
        m.function = d->Function;
        m.wbit = d->WBit != 0;
        m.systemBytes = d->SystemBytes;
        m.hasBody = d->BodyLength > 0;
        if (m.hasBody)
            m.wellFormed = Value::Decode(d->Body, d->BodyLength, m.body);
        if (d->Header)
            std::memcpy(m.header.data(), d->Header, 10);
        std::optional<Value> answer;
        bool answered = false;
        {
            std::lock_guard lock(mutex_);
            if (m.function % 2 == 0) {
                replies_[m.systemBytes] = m;
                cv_.notify_all();
                return;
            }
            primaries_.push_back(m);
            cv_.notify_all();
            if (!m.wbit || ignored_.count({m.stream, m.function}))
                return;
            using Tolva::Gem::Value;
            if (m.stream == 1 && m.function == 13 && commack_) {
                answer = Value::List({Value::Binary({*commack_}), Value::List()});
                answered = true;
            } else if (m.stream == 1 && m.function == 1) {
                answer = Value::List();
                answered = true;
            } else if ((m.stream == 6 && m.function == 11) || (m.stream == 5 && m.function == 1) ||
                       (m.stream == 10 && m.function == 1)) {
                answer = Value::Binary({0});
                answered = true;
            }
        }
        if (answered)
            Send(m.stream, m.function + 1, false, answer, m.systemBytes);
    }

    long handle_ = 0;
    std::mutex mutex_;  // everything below
    std::condition_variable cv_;
    bool connected_ = false;
    std::optional<uint8_t> commack_ = 0;
    std::set<std::pair<uint32_t, uint32_t>> ignored_;
    std::map<uint32_t, GemMessage> replies_;
    std::deque<GemMessage> primaries_;
};

}  // namespace tolva_test
