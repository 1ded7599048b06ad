// Sessions on 127.0.0.1: settings, a recorder of the events their callbacks
// receive, and a message loop run by the test's own (the loading) thread.
#pragma once

#include <gtest/gtest.h>
#include <tolva/platform/message.h>
#include <tolva/platform/thread.h>
#include <tolva/tolva.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/hsms/hsms_fixture.h"

namespace tolva_test {

// A copy of one callback's arguments; the vectors and string own their bytes, so an Event outlives
// the EventData it was built from.
struct Event {
    long session = 0;
    long event = 0;
    uint32_t stream = 0, function = 0;
    int32_t wbit = 0;
    uint32_t systemBytes = 0;
    std::vector<uint8_t> body, header;
    std::string text;
    // False when the callback got null data, as for a lost link.
    bool hasData = false;
    // The thread the callback ran on, which the delivery tests compare with the loading thread.
    Tolva::Platform::ThreadId thread = 0;
};

// Collects the events of the sessions it is attached to. A test may hook a
// reaction that runs inside the callback.
class EventLog {
  public:
    // The callback of TolvaSettings: finds the log of the session.
    static long Proc(long session, long event, EventData* data, void*) {
        // The log is looked up under the directory lock, but Add runs after the lock is released.
        // A reaction can then send or destroy, which may call back into Proc, without waiting on
        // that lock. Sessions with no log attached yet get 0.
        EventLog* log = nullptr;
        {
            std::lock_guard lock(Logs().mutex);
            const auto it = Logs().bySession.find(session);
            if (it != Logs().bySession.end())
                log = it->second;
        }
        return log != nullptr ? log->Add(session, event, data) : 0;
    }

    EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    // Removes every handle that points at this log, so Proc can no longer reach it once it is
    // gone.
    ~EventLog() {
        std::lock_guard lock(Logs().mutex);
        std::erase_if(Logs().bySession, [this](const auto& e) { return e.second == this; });
    }

    // A second Attach for the same handle replaces the log that had it.
    void Attach(long session) {
        std::lock_guard lock(Logs().mutex);
        Logs().bySession[session] = this;
    }

    long Add(long session, long event, const EventData* d) {
        Event e;
        e.session = session;
        e.event = event;
        e.thread = Tolva::Platform::CurrentThreadId();
        if (d != nullptr) {
            e.hasData = true;
            e.stream = d->Stream;
            e.function = d->Function;
            e.wbit = d->WBit;
            e.systemBytes = d->SystemBytes;
            // The rule for EventData: the body pointer is null exactly when the length is 0.
            EXPECT_EQ(d->BodyLength == 0, d->Body == nullptr);
            if (d->Body != nullptr)
                e.body.assign(d->Body, d->Body + d->BodyLength);
            if (d->Header != nullptr)
                e.header.assign(d->Header, d->Header + 10);
            if (d->Text != nullptr)
                e.text = d->Text;
        }
        // The reaction is copied under the lock and called without it. It may then call React,
        // Count, Events or send messages whose callbacks come back into this log without
        // deadlocking on mutex_.
        std::function<long(const Event&)> react;
        {
            std::lock_guard lock(mutex_);
            react = react_;
        }
        // If the reaction throws, the exception leaves Add before the push, and the event is not
        // recorded.
        const long result = react ? react(e) : 0;
        std::lock_guard lock(mutex_);
        // The event is recorded only after the reaction, so a reaction never sees its own event in
        // Events or Count.
        events_.push_back(std::move(e));
        // Wakes every WaitFor so it scans again.
        changed_.notify_all();
        return result;
    }

    // Replaces any earlier reaction; callbacks already holding their copy still run the old one.
    void React(std::function<long(const Event&)> react) {
        std::lock_guard lock(mutex_);
        react_ = std::move(react);
    }

    // Returns a copy, so the caller may iterate while callbacks keep appending.
    std::vector<Event> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t Count(long event) {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                 [&](const Event& e) { return e.event == event; }));
    }
    // Scans from index from, so a test can skip events it has already examined.
    std::optional<Event> Find(std::function<bool(const Event&)> pred, size_t from = 0) {
        std::lock_guard lock(mutex_);
        for (size_t i = from; i < events_.size(); ++i) {
            if (pred(events_[i]))
                return events_[i];
        }
        return std::nullopt;
    }
    // For events delivered on driver threads: waits without a message loop.
    std::optional<Event> WaitFor(std::function<bool(const Event&)> pred, int timeout_ms = 10000,
                                 size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        // The predicate is rechecked after every notification and spurious wakeup. On timeout
        // found stays empty and nullopt is returned.
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (size_t i = from; i < events_.size(); ++i) {
                if (pred(events_[i])) {
                    found = events_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Waits for the first event with the given code at or after index from.
    std::optional<Event> WaitEvent(long event, int timeout_ms = 10000, size_t from = 0) {
        return WaitFor([event](const Event& e) { return e.event == event; }, timeout_ms, from);
    }
    size_t Size() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

  private:
    // One process-wide map from session handle to log, shared by every EventLog and by Proc.
    struct Directory {
        std::mutex mutex;
        std::map<long, EventLog*> bySession;
    };
    // A function-local static, so it is built on first use whichever test runs first.
    static Directory& Logs() {
        static Directory directory;
        return directory;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::function<long(const Event&)> react_;
};

// Runs this thread's message loop until the condition holds or time runs out.
template <typename Condition>
bool PumpUntil(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    // Measured on steady_clock, so changes to the wall clock do not move the deadline.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        // A last check at the deadline, so a condition that just became true still counts.
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        // Each turn pumps this thread's messages, which is what runs window-mode callbacks.
        TolvaPlatform_PumpMessages(2);
    }
    return true;
}

// By default a passive HSMS session with short timers, no flow control, link test or logging, and
// callbacks going to EventLog::Proc.
struct SessionOptions {
    int connectMode = HSMS_PASSIVE_MODE;
    int32_t t3 = 2, t5 = 1, t6 = 2, t7 = 2, t8 = 1;
    int32_t flowControl = 0;
    int32_t commMode = HSMS_MODE;
    int32_t linkTest = 0;
    int32_t log = 0;
    TolvaEventProc proc = &EventLog::Proc;
};

// Starts from a zeroed structure. The same port serves as local and remote, so a passive session
// listens where an active one connects. Device id 1.
inline TolvaSettings SessionSettings(uint16_t port, const SessionOptions& o = {}) {
    TolvaSettings s{};
    s.T3 = o.t3;
    s.T5 = o.t5;
    s.T6 = o.t6;
    s.T7 = o.t7;
    s.T8 = o.t8;
    s.HSMS_Connect_Mode = o.connectMode;
    std::strcpy(s.szLocalIP, "127.0.0.1");
    std::strcpy(s.szRemoteIP, "127.0.0.1");
    s.nLocalPort = port;
    s.nRemotePort = port;
    s.lDeviceID = 1;
    s.lLinkTestPeriod = o.linkTest;
    s.lCOMM_Mode = o.commMode;
    s.lLogEnable = o.log;
    s.lFlowControlEnable = o.flowControl;
    s.pfnEventProc = o.proc;
    return s;
}

// One session with its event log; destroyed at the end.
class Session {
  public:
    // Events that come before log.Attach find no log and are dropped with result 0. Failures are
    // reported with EXPECT, so the test carries on with whatever handle came back. Window messages
    // are disabled before any Start.
    Session(uint16_t port, const SessionOptions& o = {}, bool windowMessages = true) {
        TolvaSettings s = SessionSettings(port, o);
        long error = -1;
        Tolva_Initialize(&s, 0, &handle, &error);
        EXPECT_NE(handle, 0);
        EXPECT_EQ(error, 0);
        log.Attach(handle);
        if (!windowMessages)
            Tolva_DisableWndMsg(handle);
    }
    // A handle of 0 means the test has already destroyed the session.
    ~Session() {
        if (handle != 0)
            Tolva_Destroy(handle);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // An empty body is passed as a null pointer and length 0, which keeps the rule Add checks. The
    // system bytes are sent in from *systemBytes, or 0 without a pointer, and copied back.
    long Send(long stream, long function, long wbit, std::vector<uint8_t> body = {},
              unsigned long* systemBytes = nullptr) {
        unsigned long sb = systemBytes != nullptr ? *systemBytes : 0;
        const long r = Tolva_SendSECSIIMessage(handle, stream, function, wbit, &sb,
                                               body.empty() ? nullptr : body.data(), body.size());
        if (systemBytes != nullptr)
            *systemBytes = sb;
        return r;
    }

    long handle = 0;
    // Members are destroyed after the destructor body, so the session is destroyed while its log
    // is still attached and can take late callbacks.
    EventLog log;
};

// A passive session selected by a raw peer; events go to driver threads.
inline std::unique_ptr<RawPeer> SelectPassive(Session& session, uint16_t port,
                                              bool windowMessages) {
    // Starts the session, then a raw peer connects and selects. The session counts as selected
    // only when its callback has reported the connection, by pumping or by waiting as the mode
    // needs.
    EXPECT_EQ(Tolva_Start(session.handle), 1);
    auto peer = RawPeer::Connect(port);
    if (!peer)
        return nullptr;
    // Select request with system bytes 77; the response frame is read next and discarded.
    peer->Write(ControlFrame(Tolva::Hsms::kSelectReq, 77));
    if (!peer->ReadFrame())
        return nullptr;
    const bool connected =
        windowMessages ? PumpUntil([&] { return session.log.Count(TOLVA_EVENT_CONNECTED) > 0; })
                       : session.log.WaitEvent(TOLVA_EVENT_CONNECTED).has_value();
    return connected ? std::move(peer) : nullptr;
}

// The next data frame the peer reads (control frames skipped).
inline std::optional<std::pair<Tolva::Hsms::FrameHead, std::vector<uint8_t>>> NextData(
    RawPeer& peer, uint32_t timeout_ms = 5000) {
    // Each read gets its own timeout, so a stream of control frames can make the total wait longer
    // than timeout_ms. A timed-out read ends the loop with an empty result.
    for (;;) {
        auto frame = peer.ReadFrame(timeout_ms);
        if (!frame || frame->first.header.sType == Tolva::Hsms::kDataMessage)
            return frame;
    }
}

}  // namespace tolva_test
