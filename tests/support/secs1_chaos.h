// Two SECS-I sessions across a faulty serial line: a host and an
// equipment session on the two ends of the line simulator at 115200 baud,
// which by a seeded rule drops, corrupts or delays about one character in
// four hundred and now and then stalls the line past T1 and T2. The host keeps
// one primary with W in flight, with bodies of one to three blocks; the
// equipment echoes each body in its reply.
//
// What it checks: every message a session receives carries a body the host
// sent, byte for byte, and no more often than once; every primary ends in
// exactly one reply or one T3 event, or in the host's retry limit (a lost
// link); after the faults stop, primaries are answered again. A reply that
// comes after T3 is dropped by the host's driver: counted, not an error.
#pragma once

#include <tolva/platform/serial.h>
#include <tolva/tolva.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/line_simulator.h"

namespace tolva_test {

struct Secs1ChaosCounts {
    uint64_t characters = 0, faults = 0, dropped = 0, corrupted = 0, delayed = 0, stalls = 0;
    uint64_t primaries = 0, refused = 0, replies = 0, t3 = 0, late_replies = 0;
    uint64_t host_retry_limits = 0, equipment_retry_limits = 0, lost = 0, lost_but_answered = 0;
    uint64_t delivered_primaries = 0, multi_block = 0, answered_after_faults = 0;
    uint64_t answered_after_t3 = 0;  // replies the host's driver dropped, T3 having ended them
    std::vector<std::string> errors;
};

class Secs1ChaosRun {
    using Clock = std::chrono::steady_clock;
    static constexpr long kHostPort = 71, kEquipmentPort = 72;
    static constexpr long kStream = 6, kFunction = 11;

  public:
    explicit Secs1ChaosRun(uint64_t seed) : seed_(seed) {}

    // Runs faults for `faulty`, then a quiet phase; returns the counts.
    Secs1ChaosCounts Run(std::chrono::seconds faulty) {
        Current() = this;
        LineSimulator::Options options;
        options.baud = 115200;
        options.rule = Rule();
        LineSimulator line(options);
        if (!line.ok()) {
            LockedError("no line");
            return counts_;
        }
        TolvaPlatform_MapComPort(kHostPort, line.PathA().c_str());
        TolvaPlatform_MapComPort(kEquipmentPort, line.PathB().c_str());
        host_ = Create(kHostPort, SECS_HOST_MODE);
        equipment_ = Create(kEquipmentPort, SECS_EQUIP_MODE);
        if (host_ != 0 && equipment_ != 0 && Tolva_Start(host_) == 1 &&
            Tolva_Start(equipment_) == 1) {
            std::mt19937 rng(static_cast<uint32_t>(seed_));
            const auto end = Clock::now() + faulty;
            while (Clock::now() < end)
                SendOne(rng);
            faults_on_ = false;
            // Quiet: what the faults left open ends; then five answered in a row.
            int answered = 0;
            const auto quiet_end = Clock::now() + std::chrono::seconds(30);
            while (answered < 5 && Clock::now() < quiet_end)
                answered = SendOne(rng) == Outcome::Reply ? answered + 1 : 0;
            counts_.answered_after_faults = static_cast<uint64_t>(answered);
            if (answered < 5)
                LockedError("primaries were not answered again after the faults stopped");
        } else {
            LockedError("the sessions did not start");
        }
        // A destroyed session reports nothing more; the line goes after them.
        Tolva_Destroy(host_);
        Tolva_Destroy(equipment_);
        {
            std::lock_guard lock(mutex_);
            host_ = equipment_ = 0;
        }
        TolvaPlatform_MapComPort(kHostPort, nullptr);
        TolvaPlatform_MapComPort(kEquipmentPort, nullptr);
        for (auto direction : {LineSimulator::Direction::AToB, LineSimulator::Direction::BToA}) {
            const LineSimulator::Stats s = line.GetStats(direction);
            counts_.characters += s.read;
            counts_.dropped += s.dropped;
            counts_.corrupted += s.corrupted;
            counts_.delayed += s.delayed;
        }
        counts_.stalls = stalls_.load();
        counts_.faults = counts_.dropped + counts_.corrupted + counts_.delayed;
        Check();
        Current() = nullptr;
        return counts_;
    }

  private:
    // One primary, by its place in the run (the first eight body characters).
    struct Primary {
        std::vector<uint8_t> body;
        uint32_t systemBytes = 0;
        bool sent = false;  // the send returned with systemBytes
        int delivered = 0;  // times the equipment received it
        int replies = 0, t3 = 0;
        bool lost = false;      // the host gave up a block of it first
        bool late = false;      // its reply came after T3
        bool answered = false;  // the equipment's reply went out whole
    };

    enum class Outcome { Reply, T3, Lost, Refused, Hung };

    static Secs1ChaosRun*& Current() {
        static Secs1ChaosRun* run = nullptr;
        return run;
    }

    // Under mutex_.
    void Error(const std::string& what) {
        if (counts_.errors.size() < 20)
            counts_.errors.push_back(what);
    }
    void LockedError(const std::string& what) {
        std::lock_guard lock(mutex_);
        Error(what);
    }

    // Under mutex_: what a message that matches no primary looks like.
    std::string Describe(const EventData* d, long place) const {
        char text[160];
        std::snprintf(text, sizeof text, ": S%uF%u W%d, system bytes %u, %u body bytes, place %ld",
                      d->Stream, d->Function, d->WBit, d->SystemBytes, d->BodyLength, place);
        std::string out = text;
        if (place >= 0 && static_cast<size_t>(place) < primaries_.size())
            out += " (sent " + std::to_string(primaries_[static_cast<size_t>(place)].body.size()) +
                   " bytes)";
        return out;
    }

    // About one character in four hundred dropped, corrupted or held up 40 ms
    // (well inside T1); one in four thousand holds the line 1.5 s, past T1 and T2.
    LineSimulator::Rule Rule() {
        auto faults =
            LineSimulator::SeededFaults(seed_, 1.0 / 1200, 1.0 / 1200, 1.0 / 1200, 40'000);
        auto stalls = LineSimulator::SeededFaults(seed_ + 1, 0, 0, 1.0 / 4000, 1'500'000);
        return [this, faults, stalls](LineSimulator::Direction d, uint64_t index, uint8_t byte) {
            if (!faults_on_)
                return LineSimulator::Fate{};
            LineSimulator::Fate fate = stalls(d, index, byte);
            if (fate.kind != LineSimulator::Fate::Kind::Pass) {
                ++stalls_;
                return fate;
            }
            return faults(d, index, byte);
        };
    }

    static long Create(long port, int role) {
        TolvaSettings s{};
        s.lCOMPort = static_cast<int32_t>(port);
        s.lDeviceID_SECS = 1;
        s.T1 = 0.5f;
        s.T2 = 1.0f;
        s.T3_SECS = 2;
        s.T4 = 2;
        s.RTY = 3;
        s.lBaudRate = 115200;
        s.SECS_Connect_Mode = role;
        s.lCOMM_Mode = SECS_MODE;
        s.lFlowControlEnable = 1;
        s.pfnEventProc = &OnEvent;
        long handle = 0, error = -1;
        if (Tolva_Initialize(&s, 0, &handle, &error) != 1)
            return 0;
        Tolva_DisableWndMsg(handle);
        return handle;
    }

    // An ASCII item of 8 to 700 characters: the primary's place, then letters.
    // Sizes cover one short block, one full block and up to three blocks.
    std::vector<uint8_t> Body(std::mt19937& rng, size_t place) {
        static const size_t kSizes[][2] = {{8, 40}, {230, 241}, {242, 480}, {481, 700}};
        const auto& range = kSizes[rng() % 4];
        const size_t n = range[0] + rng() % (range[1] - range[0] + 1);
        std::vector<uint8_t> body;
        if (n < 256) {
            body = {0x41, static_cast<uint8_t>(n)};
        } else {
            body = {0x42, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        }
        char head[9];
        std::snprintf(head, sizeof head, "%08zu", place);
        body.insert(body.end(), head, head + 8);
        for (size_t i = 8; i < n; ++i)
            body.push_back(static_cast<uint8_t>('a' + rng() % 26));
        return body;
    }

    // The place written in a body, or -1 when the body is not one of ours.
    static long Place(const uint8_t* body, size_t length) {
        if (body == nullptr || length < 10)
            return -1;
        const size_t at = body[0] == 0x41 ? 2 : 3;
        if (length < at + 8)
            return -1;
        long place = 0;
        for (size_t i = at; i < at + 8; ++i) {
            if (body[i] < '0' || body[i] > '9')
                return -1;
            place = place * 10 + (body[i] - '0');
        }
        return place;
    }

    // Sends the next primary and waits for what ends it.
    Outcome SendOne(std::mt19937& rng) {
        size_t place;
        std::vector<uint8_t> body;
        {
            std::lock_guard lock(mutex_);
            place = primaries_.size();
            body = Body(rng, place);
            primaries_.push_back({body});
            outstanding_ = static_cast<long>(place);
            if (body.size() > 244)
                ++counts_.multi_block;
        }
        unsigned long sb = 0;
        // No lock of ours around a call into the library: its threads take
        // ours from inside their callbacks.
        const long sent =
            Tolva_SendSECSIIMessage(host_, kStream, kFunction, 1, &sb, body.data(), body.size());
        {
            std::lock_guard lock(mutex_);
            Primary& p = primaries_[place];
            if (sent != 1) {
                ++counts_.refused;
                outstanding_ = -1;
                return Outcome::Refused;
            }
            p.sent = true;
            p.systemBytes = static_cast<uint32_t>(sb);
            by_system_bytes_[p.systemBytes] = place;
            ++counts_.primaries;
        }
        // Each block may take RTY + 1 tries of T2 and T1 each, then T3.
        Outcome outcome = Outcome::Hung;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (outcome == Outcome::Hung && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard lock(mutex_);
            const Primary& p = primaries_[place];
            if (p.replies > 0)
                outcome = Outcome::Reply;
            else if (p.t3 > 0)
                outcome = Outcome::T3;
            else if (p.lost)
                outcome = Outcome::Lost;
        }
        std::lock_guard lock(mutex_);
        outstanding_ = -1;
        if (outcome == Outcome::Hung && counts_.errors.size() < 20)
            counts_.errors.push_back("primary " + std::to_string(place) + " never ended");
        return outcome;
    }

    static long OnEvent(long session, long event, EventData* d, void*) {
        if (Secs1ChaosRun* run = Current())
            run->OnSessionEvent(session, event, d);
        return 0;
    }

    void OnSessionEvent(long session, long event, EventData* d) {
        bool answer = false;
        long equipment = 0;
        {
            std::lock_guard lock(mutex_);
            if (session == host_)
                OnHostEvent(event, d);
            else if (session == equipment_)
                answer = OnEquipmentEvent(event, d);
            equipment = equipment_;
        }
        if (answer) {
            unsigned long sb = d->SystemBytes;
            Tolva_SendSECSIIMessage(equipment, d->Stream, d->Function + 1, 0, &sb, d->Body,
                                    d->BodyLength);
        }
    }

    // Under mutex_.
    void OnHostEvent(long event, EventData* d) {
        if (event == TOLVA_EVENT_DISCONNECTED) {
            ++counts_.host_retry_limits;
            if (outstanding_ >= 0) {
                Primary& p = primaries_[static_cast<size_t>(outstanding_)];
                if (p.replies == 0 && p.t3 == 0)
                    p.lost = true;
            }
            return;
        }
        if (d == nullptr)
            return;
        if (event == TOLVA_EVENT_REPLY_TIMEOUT) {
            ++counts_.t3;
            const auto it = by_system_bytes_.find(d->SystemBytes);
            if (it == by_system_bytes_.end()) {
                Error("T3 for a primary never sent");
                return;
            }
            Primary& p = primaries_[it->second];
            if (p.replies > 0)
                Error("T3 after the reply of primary " + std::to_string(it->second));
            ++p.t3;
        } else if (event == TOLVA_EVENT_RECV_MSG) {
            const long place = Place(d->Body, d->BodyLength);
            if (place < 0 || static_cast<size_t>(place) >= primaries_.size() ||
                d->Stream != kStream || d->Function != kFunction + 1 ||
                primaries_[static_cast<size_t>(place)].body !=
                    std::vector<uint8_t>(d->Body, d->Body + d->BodyLength)) {
                Error("the host received a message the equipment did not send" +
                      Describe(d, place));
                return;
            }
            Primary& p = primaries_[static_cast<size_t>(place)];
            // The send may not have returned yet: the system bytes are checked at the end.
            if (p.sent && p.systemBytes != d->SystemBytes)
                Error("a reply with the system bytes of another primary");
            ++p.replies;
            ++counts_.replies;
            if (p.t3 > 0) {
                p.late = true;
                ++counts_.late_replies;
            }
        }
    }

    // Under mutex_: true when the primary is to be answered.
    bool OnEquipmentEvent(long event, EventData* d) {
        if (event == TOLVA_EVENT_DISCONNECTED) {
            ++counts_.equipment_retry_limits;  // a reply given up: the host sees T3
            return false;
        }
        if (event == TOLVA_EVENT_SEND_MSG && d != nullptr && d->Function == kFunction + 1) {
            const auto it = by_system_bytes_.find(d->SystemBytes);
            if (it != by_system_bytes_.end())
                primaries_[it->second].answered = true;
            return false;
        }
        if (event != TOLVA_EVENT_RECV_MSG || d == nullptr)
            return false;
        const long place = Place(d->Body, d->BodyLength);
        if (place < 0 || static_cast<size_t>(place) >= primaries_.size() || d->Stream != kStream ||
            d->Function != kFunction || d->WBit != 1 ||
            primaries_[static_cast<size_t>(place)].body !=
                std::vector<uint8_t>(d->Body, d->Body + d->BodyLength)) {
            Error("the equipment received a message the host did not send" + Describe(d, place));
            return false;
        }
        Primary& p = primaries_[static_cast<size_t>(place)];
        if (++p.delivered > 1)
            Error("primary " + std::to_string(place) + " delivered twice");
        ++counts_.delivered_primaries;
        return true;
    }

    void Check() {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < primaries_.size(); ++i) {
            const Primary& p = primaries_[i];
            const std::string name = "primary " + std::to_string(i);
            if (!p.sent) {
                if (p.delivered > 0 || p.replies > 0)
                    Error(name + " was refused yet delivered");
                continue;
            }
            if (p.replies > 1)
                Error(name + " has " + std::to_string(p.replies) + " replies");
            if (p.t3 > 1)
                Error(name + " has two T3 events");
            if (p.replies > 0 && p.delivered == 0)
                Error(name + " was answered without being delivered");
            if (p.lost) {
                ++counts_.lost;
                if (p.replies > 0)
                    ++counts_.lost_but_answered;  // its last block went, the ACK did not
            } else if (p.replies == 0 && p.t3 == 0) {
                Error(name + " ended in neither reply nor T3 nor a lost link");
            }
            if (p.t3 > 0 && p.replies == 0 && p.answered)
                ++counts_.answered_after_t3;
        }
    }

    const uint64_t seed_;
    std::atomic<bool> faults_on_{true};  // read by the line's thread
    std::atomic<uint64_t> stalls_{0};    // the line's thread counts

    std::mutex mutex_;  // guards everything below
    Secs1ChaosCounts counts_;
    long host_ = 0, equipment_ = 0;  // written before the sessions start and after they go
    std::vector<Primary> primaries_;
    std::map<uint32_t, size_t> by_system_bytes_;
    long outstanding_ = -1;  // the host's primary in flight
};

}  // namespace tolva_test
