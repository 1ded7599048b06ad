// A hostile wire between two HSMS-SS sessions on loopback. The host session
// connects to a relay that connects on to the equipment session; the relay
// reads whole frames and, by a seeded rule, passes them, writes them a byte
// at a time, stalls short of T8 or past it, corrupts a body byte or the
// message type or the length, cuts the body short, sends a frame twice, drops
// it, or closes both connections half way through a frame. Both sessions keep
// one primary with W in flight each; each answers every primary with W by
// echoing its body, and starts again after every lost link.
//
// What it checks: every data message a session receives is one the relay
// wrote, byte for byte, and no more often than the relay wrote it; every
// primary ends in exactly one reply or one T3 event (a duplicated primary or
// reply may add replies, and a reply may still come after T3), unless its
// link was lost first; after the faults stop both sessions are selected again
// and complete primaries.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tolva/platform/sync.h>
#include <tolva/tolva.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_session.h"

namespace tolva_test {

struct ChaosCounts {
    uint64_t frames = 0;  // frames the relay read
    uint64_t faults = 0;  // faults it injected (every kind below)
    uint64_t split = 0, stalled_short = 0, stalled_past_t8 = 0, corrupted_body = 0,
             corrupted_type = 0, corrupted_length = 0, truncated = 0, duplicated = 0, dropped = 0,
             closed_mid_frame = 0;
    uint64_t primaries = 0, replies = 0, t3_events = 0, lost_with_link = 0, extra_replies = 0,
             late_replies = 0;
    uint64_t delivered = 0, undelivered = 0, disconnects = 0, connects = 0;
    std::vector<std::string> errors;
};

class ChaosRun {
  public:
    // T8 is 1 s: a stall of 0.4 s passes, one of 1.5 s drops the link.
    ChaosRun(uint32_t seed) : rng_(seed) {}
    ~ChaosRun() { Finish(); }

    // Runs faults for `seconds`, then a quiet phase; returns the counts.
    ChaosCounts Run(int seconds) {
        if (!Setup())
            return counts_;
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        faults_on_ = false;
        // Quiet: T3 ends what the faults left open; both sides select again.
        const auto quiet_end = Clock::now() + std::chrono::seconds(15);
        uint64_t done_at_quiet[2] = {Completed(0), Completed(1)};
        while (Clock::now() < quiet_end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (Clock::now() > end + std::chrono::seconds(5) &&
                Completed(0) > done_at_quiet[0] + 5 && Completed(1) > done_at_quiet[1] + 5)
                break;
        }
        if (Completed(0) <= done_at_quiet[0] + 5 || Completed(1) <= done_at_quiet[1] + 5)
            Error("the sessions did not carry on after the faults stopped");
        Finish();
        Check();
        return counts_;
    }

  private:
    using Clock = std::chrono::steady_clock;

    struct Primary {
        bool sent = false;  // recorded by the sender once the send returned
        int replies = 0, t3 = 0;
        bool lost = false;
    };
    struct Side {
        std::atomic<long> handle{0};
        std::atomic<bool> selected{false};
        std::atomic<bool> lost{false};
        std::atomic<bool> outstanding{false};
        std::atomic<uint64_t> completed{0};
        std::map<uint32_t, Primary> primaries;  // under ChaosRun::mutex_
        long stream = 1, function = 1;
        std::thread driver;
    };

    static ChaosRun*& Current() {
        static ChaosRun* run = nullptr;
        return run;
    }

    uint64_t Completed(int side) const { return sides_[side].completed.load(); }

    void Error(const std::string& what) {
        std::lock_guard lock(mutex_);
        if (counts_.errors.size() < 20)
            counts_.errors.push_back(what);
    }

    static int Listen(uint16_t& port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return fd;
    }
    static uint16_t FreePort() {
        uint16_t port = 0;
        ::close(Listen(port));
        return port;
    }

    bool Setup() {
        Current() = this;
        listen_fd_ = Listen(relay_port_);
        equipment_port_ = FreePort();
        sides_[0].stream = 6;
        sides_[0].function = 11;
        sides_[1].stream = 2;
        sides_[1].function = 13;
        if (!Create(sides_[0], HSMS_PASSIVE_MODE, equipment_port_) ||
            !Create(sides_[1], HSMS_ACTIVE_MODE, relay_port_)) {
            Error("no session");
            return false;
        }
        running_ = true;
        relay_ = std::thread([this] { Relay(); });
        for (Side& side : sides_)
            side.driver = std::thread([this, &side] { Drive(side); });
        return true;
    }

    bool Create(Side& side, int mode, uint16_t port) {
        side.handle =
            CreateLoopbackSession(mode, port, &OnEvent, {.t3 = 3, .t6 = 2, .t7 = 2, .t8 = 1});
        return side.handle != 0;
    }

    void Finish() {
        if (!running_.exchange(false))
            return;
        for (Side& side : sides_) {
            if (side.driver.joinable())
                side.driver.join();
        }
        // The last primaries end before the sessions go (a destroyed session
        // reports nothing more).
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while ((sides_[0].outstanding || sides_[1].outstanding) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (Side& side : sides_)
            Tolva_Destroy(side.handle.exchange(0));
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        if (relay_.joinable())
            relay_.join();
        Current() = nullptr;
    }

    // One thread per session: restarts it after a lost link and keeps one
    // primary in flight while it is selected.
    void Drive(Side& side) {
        std::mt19937 rng(static_cast<uint32_t>(side.stream));
        bool started = false;
        while (running_) {
            if (!started || side.lost.exchange(false)) {
                side.selected = false;
                side.outstanding = false;
                Tolva_Stop(side.handle);
                Tolva_Start(side.handle);
                started = true;
            }
            if (side.selected && !side.outstanding.exchange(true)) {
                std::vector<uint8_t> body = {0x41, static_cast<uint8_t>(rng() % 200)};
                for (size_t i = 0; i < body[1]; ++i)
                    body.push_back(static_cast<uint8_t>('a' + rng() % 26));
                unsigned long sb = 0;
                // No lock of ours around a call into the library: its
                // threads take ours from inside their callbacks.
                if (Tolva_SendSECSIIMessage(side.handle, side.stream, side.function, 1, &sb,
                                            body.data(), body.size()) == 1) {
                    std::lock_guard lock(mutex_);
                    Primary& p = side.primaries[static_cast<uint32_t>(sb)];
                    // A send the session took carries fresh system bytes; one the
                    // driver dropped for want of a link must have been refused.
                    if (p.sent && counts_.errors.size() < 20)
                        counts_.errors.push_back(
                            "a primary taken with the system bytes of an "
                            "earlier one: " +
                            std::to_string(sb));
                    p.sent = true;
                    ++counts_.primaries;
                } else {
                    side.outstanding = false;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    static long OnEvent(long session, long event, EventData* d, void*) {
        ChaosRun* run = Current();
        if (run == nullptr)
            return 0;
        for (Side& side : run->sides_) {
            if (side.handle.load() == session)
                run->OnSideEvent(side, event, d);
        }
        return 0;
    }

    void OnSideEvent(Side& side, long event, EventData* d) {
        if ((event == TOLVA_EVENT_RECV_MSG || event == TOLVA_EVENT_REPLY_TIMEOUT) && d == nullptr)
            return;
        bool answer = false;
        {
            std::lock_guard lock(mutex_);
            answer = Account(side, event, d);
        }
        if (answer) {
            unsigned long sb = d->SystemBytes;
            Tolva_SendSECSIIMessage(side.handle, d->Stream, d->Function + 1, 0, &sb, d->Body,
                                    d->BodyLength);
        }
    }

    // Under mutex_: true when the event is a primary with W to answer.
    bool Account(Side& side, long event, EventData* d) {
        switch (event) {
            case TOLVA_EVENT_CONNECTED:
                ++counts_.connects;
                side.selected = true;
                break;
            case TOLVA_EVENT_DISCONNECTED:
                ++counts_.disconnects;
                for (auto& [sb, p] : side.primaries) {
                    if (p.replies == 0 && p.t3 == 0)
                        p.lost = true;
                }
                side.lost = true;
                side.selected = false;
                side.outstanding = false;
                break;
            case TOLVA_EVENT_REPLY_TIMEOUT:
                ++side.primaries[d->SystemBytes].t3;
                ++counts_.t3_events;
                side.outstanding = false;
                side.completed++;
                break;
            case TOLVA_EVENT_RECV_MSG: {
                ++counts_.delivered;
                const bool toHost = &side == &sides_[1];
                std::string key(reinterpret_cast<const char*>(d->Header), 10);
                if (d->Body != nullptr)
                    key.append(reinterpret_cast<const char*>(d->Body), d->BodyLength);
                auto& written = toHost ? to_host_ : to_equipment_;
                auto it = written.find(key);
                if (it == written.end() || it->second == 0)
                    Error(
                        "delivered a message the relay did not write (or once more than written)");
                else
                    --it->second;
                if (d->Function % 2 == 1 && d->WBit == 1)
                    return true;
                if (d->Function == static_cast<uint32_t>(side.function + 1)) {
                    // The sender may not have recorded it yet: the entry waits for it.
                    Primary& p = side.primaries[d->SystemBytes];
                    ++p.replies;
                    ++counts_.replies;
                    if (p.t3 > 0)
                        ++counts_.late_replies;  // delivered like any reply; T3 ended it
                    if (p.replies == 1 && p.t3 == 0) {
                        side.outstanding = false;
                        side.completed++;
                    }
                }
                break;
            }
            default:
                break;
        }
        return false;
    }

    void Check() {
        std::lock_guard lock(mutex_);
        for (Side& side : sides_) {
            for (auto& [sb, p] : side.primaries) {
                const bool duplicated = duplicated_.count(sb) != 0;
                if (!p.sent)
                    Error("a reply or T3 event for a primary never sent");
                if (p.t3 > 1)
                    Error("two T3 events for one primary");
                if (p.replies > 1) {
                    if (!duplicated)
                        Error("two replies for one primary that was not duplicated");
                    counts_.extra_replies += p.replies - 1;
                }
                if (p.replies == 0 && p.t3 == 0) {
                    if (p.lost)
                        ++counts_.lost_with_link;
                    else
                        Error("a primary ended in neither reply nor T3 while its link stayed");
                }
            }
        }
        for (auto* written : {&to_host_, &to_equipment_}) {
            for (auto& [key, n] : *written)
                counts_.undelivered += n;
        }
    }

    // ------------------------------------------------------------------ relay

    void Relay() {
        while (running_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int host = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (host < 0)
                continue;
            const int equipment = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(equipment_port_);
            if (::connect(equipment, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(equipment);
                ::close(host);
                continue;
            }
            std::atomic<bool> closed{false};
            std::thread up([&] { Pump(host, equipment, to_equipment_, closed); });
            Pump(equipment, host, to_host_, closed);
            up.join();
            ::close(host);
            ::close(equipment);
        }
    }

    bool ReadExactly(int fd, uint8_t* at, size_t n, std::atomic<bool>& closed) {
        while (n > 0) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 50);
            if (closed || !running_)
                return false;
            if (r <= 0)
                continue;
            const ssize_t got = ::recv(fd, at, n, 0);
            if (got <= 0)
                return false;
            at += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    bool WriteAll(int fd, const uint8_t* at, size_t n) {
        while (n > 0) {
            const ssize_t put = ::send(fd, at, n, MSG_NOSIGNAL);
            if (put <= 0)
                return false;
            at += put;
            n -= static_cast<size_t>(put);
        }
        return true;
    }

    void CloseBoth(int from, int to, std::atomic<bool>& closed) {
        closed = true;
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
    }

    // Frames from `from` to `to`, each handled by the rule; what is written
    // whole is recorded in `written` for the receiver's check.
    void Pump(int from, int to, std::map<std::string, int>& written, std::atomic<bool>& closed) {
        for (;;) {
            uint8_t head[14];
            if (!ReadExactly(from, head, 14, closed))
                break;
            const uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 |
                                    uint32_t{head[2]} << 8 | head[3];
            std::vector<uint8_t> frame(head, head + 14);
            if (length > 10) {
                frame.resize(4 + length);
                if (!ReadExactly(from, frame.data() + 14, length - 10, closed))
                    break;
            }
            const bool data = frame[9] == 0;
            const uint32_t sb = uint32_t{frame[10]} << 24 | uint32_t{frame[11]} << 16 |
                                uint32_t{frame[12]} << 8 | frame[13];
            int rule;
            {
                std::lock_guard lock(mutex_);
                ++counts_.frames;
                rule = faults_on_ ? static_cast<int>(rng_() % 100) : 0;
                if (!data && rule >= 70)
                    rule = rule % 2 == 0 ? 0 : 70;  // control frames: passed or split
            }
            auto record = [&](const std::vector<uint8_t>& f, int times) {
                if (!data)
                    return;
                std::lock_guard lock(mutex_);
                written[std::string(f.begin() + 4, f.end())] += times;
            };
            auto count = [&](uint64_t& kind) {
                std::lock_guard lock(mutex_);
                ++kind;
                ++counts_.faults;
            };
            bool ok = true;
            if (rule < 70) {
                record(frame, 1);
                ok = WriteAll(to, frame.data(), frame.size());
            } else if (rule < 78) {  // a byte at a time
                count(counts_.split);
                record(frame, 1);
                for (size_t i = 0; ok && i < frame.size(); ++i)
                    ok = WriteAll(to, &frame[i], 1);
            } else if (rule < 83) {  // stalled short of T8
                count(counts_.stalled_short);
                record(frame, 1);
                ok = WriteAll(to, frame.data(), frame.size() / 2);
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                ok = ok &&
                     WriteAll(to, frame.data() + frame.size() / 2, frame.size() - frame.size() / 2);
            } else if (rule < 85) {  // stalled past T8: the receiver drops the link
                count(counts_.stalled_past_t8);
                WriteAll(to, frame.data(), frame.size() / 2);
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                CloseBoth(from, to, closed);
                break;
            } else if (rule < 88 && frame.size() > 14) {  // a body byte corrupted
                count(counts_.corrupted_body);
                frame[14 + rng_() % (frame.size() - 14)] ^= 0x5A;
                record(frame, 1);
                ok = WriteAll(to, frame.data(), frame.size());
            } else if (rule < 90) {  // an unassigned message type: read and ignored
                count(counts_.corrupted_type);
                frame[9] = 200;
                ok = WriteAll(to, frame.data(), frame.size());
            } else if (rule < 91) {  // a length beyond any maximum: the link is dropped
                count(counts_.corrupted_length);
                frame[0] = 0xFF;
                WriteAll(to, frame.data(), 14);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                CloseBoth(from, to, closed);
                break;
            } else if (rule < 93 && frame.size() > 15) {  // body cut short, length to match
                count(counts_.truncated);
                const size_t keep = (frame.size() - 14) / 2;
                frame.resize(14 + keep);
                const uint32_t n = static_cast<uint32_t>(10 + keep);
                frame[0] = static_cast<uint8_t>(n >> 24);
                frame[1] = static_cast<uint8_t>(n >> 16);
                frame[2] = static_cast<uint8_t>(n >> 8);
                frame[3] = static_cast<uint8_t>(n);
                record(frame, 1);
                ok = WriteAll(to, frame.data(), frame.size());
            } else if (rule < 96) {  // twice
                count(counts_.duplicated);
                {
                    std::lock_guard lock(mutex_);
                    duplicated_.insert(sb);
                }
                record(frame, 2);
                ok = WriteAll(to, frame.data(), frame.size()) &&
                     WriteAll(to, frame.data(), frame.size());
            } else if (rule < 99) {  // dropped
                count(counts_.dropped);
            } else {  // closed half way through the frame
                count(counts_.closed_mid_frame);
                WriteAll(to, frame.data(), frame.size() / 2);
                CloseBoth(from, to, closed);
                break;
            }
            if (!ok)
                break;
        }
        CloseBoth(from, to, closed);
    }

    std::mutex mutex_;  // guards the counts, the primaries, the relay's records and rng_
    ChaosCounts counts_;
    std::mt19937 rng_;
    Side sides_[2];                                      // equipment, host
    std::map<std::string, int> to_host_, to_equipment_;  // frames written, by bytes
    std::set<uint32_t> duplicated_;                      // system bytes of duplicated frames
    std::atomic<bool> running_{false};
    std::atomic<bool> faults_on_{true};
    int listen_fd_ = -1;
    uint16_t relay_port_ = 0, equipment_port_ = 0;
    std::thread relay_;
};

}  // namespace tolva_test
