/*
 * Per-thread message queues in the style of window messages. Each thread's Queue is created on
 * first use and registered by thread id, and each window is a number in a global Registry tied to
 * a procedure and to its creating thread's queue. Posts are appended to the owner's posted list.
 * SendMessage to another thread's window queues a SentMessage and waits on the sender's own queue,
 * serving messages sent to it meanwhile, so two threads sending to each other do not deadlock.
 * GetMessage, PeekMessage and WaitMessage serve sent messages before handing out posted ones, and
 * spin briefly before sleeping. When a thread ends, its queue is marked dead, waiting senders
 * receive 0, and its windows are forgotten.
 */
#include <tolva/platform/message.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace Tolva::Platform {

namespace {

struct Queue;

// After traffic a thread looks for the next message this long before it
// sleeps: a sent message and its answer usually follow at once, and waking a
// sleeping thread costs more than the look.
constexpr auto kSpin = std::chrono::microseconds(50);

// Yields until ready() holds or the spin time has passed; true when it holds.
template <typename Ready>
bool Spin(Ready ready) {
    // The lock is never held here; callers drop it before spinning.
    const auto end = std::chrono::steady_clock::now() + kSpin;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Shared by the sender and the target thread. reply_to is the sender's queue, whose mutex and
// condition variable signal completion.
struct SentMessage {
    Message message;
    std::shared_ptr<Queue> reply_to;
    intptr_t result = 0;
    bool done = false;                  // guarded by reply_to->mutex
    std::atomic<bool> answered{false};  // done, for a look without the lock
};

// mutex guards posted, sent and dead. changed wakes the owner for new messages and wakes senders
// for answers.
struct Queue {
    explicit Queue(ThreadId owner_thread) : owner(owner_thread) {}
    const ThreadId owner;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Message> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    // Set once when the owning thread ends; later posts and sends are refused.
    bool dead = false;
    // Counts what arrives (sent and posted), for a look without the lock.
    std::atomic<uint64_t> arrivals{0};
    // The owner served something since it last slept: it spins before the next sleep.
    bool busy = false;  // owner thread only
};

struct WindowEntry {
    WindowProc proc;
    // A strong reference: the queue outlives its thread as long as a registered window holds it.
    std::shared_ptr<Queue> owner;
};

// One mutex guards both maps. Queues are held weakly, so the registry alone never keeps an ended
// thread's queue.
class Registry {
  public:
    static Registry& Instance() {
        // Never destroyed: threads may end after static destructors have run.
        static Registry* registry = new Registry;
        return *registry;
    }

    void AddQueue(const std::shared_ptr<Queue>& queue) {
        std::lock_guard lock(mutex_);
        // A second queue for the same thread id replaces the first.
        queues_[queue->owner] = queue;
    }

    std::shared_ptr<Queue> FindQueue(ThreadId thread) {
        std::lock_guard lock(mutex_);
        auto it = queues_.find(thread);
        return it == queues_.end() ? nullptr : it->second.lock();
    }

    // Forgets the queue of an ending thread and every window it owned.
    void RemoveQueue(const std::shared_ptr<Queue>& queue) {
        std::lock_guard lock(mutex_);
        auto it = queues_.find(queue->owner);
        // The entry is erased only if it still names this queue, so a newer queue under a reused
        // thread id survives.
        if (it != queues_.end() && it->second.lock() == queue)
            queues_.erase(it);
        std::erase_if(windows_, [&](const auto& entry) { return entry.second.owner == queue; });
    }

    TolvaWnd AddWindow(WindowProc proc, std::shared_ptr<Queue> owner) {
        std::lock_guard lock(mutex_);
        // Ids start at 1 and only grow, so no window is null and a destroyed window's id is not
        // handed out again.
        const uintptr_t id = next_window_++;
        windows_.emplace(id, WindowEntry{proc, std::move(owner)});
        return reinterpret_cast<TolvaWnd>(id);
    }

    bool RemoveWindow(TolvaWnd window, WindowEntry* removed) {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(reinterpret_cast<uintptr_t>(window));
        if (it == windows_.end())
            return false;
        *removed = std::move(it->second);
        windows_.erase(it);
        return true;
    }

    bool FindWindow(TolvaWnd window, WindowEntry* found) {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(reinterpret_cast<uintptr_t>(window));
        if (it == windows_.end())
            return false;
        *found = it->second;
        return true;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<ThreadId, std::weak_ptr<Queue>> queues_;
    std::unordered_map<uintptr_t, WindowEntry> windows_;
    uintptr_t next_window_ = 1;
};

void Complete(const std::shared_ptr<SentMessage>& sent, intptr_t result) {
    // Taken under the sender's mutex, the same one the sender holds while testing done, so the
    // notify cannot fall between its test and its wait.
    std::lock_guard lock(sent->reply_to->mutex);
    sent->result = result;
    sent->done = true;
    sent->answered.store(true);
    sent->reply_to->changed.notify_all();
}

// Ends the thread's queue with the thread: senders still waiting get 0.
struct QueueHolder {
    std::shared_ptr<Queue> queue;
    ~QueueHolder() {
        if (!queue)
            return;
        std::deque<std::shared_ptr<SentMessage>> orphans;
        {
            std::lock_guard lock(queue->mutex);
            queue->dead = true;
            // Orphans are completed after the lock is released, so this queue's mutex is never
            // held together with a sender's.
            orphans.swap(queue->sent);
            queue->posted.clear();
        }
        for (auto& sent : orphans)
            Complete(sent, 0);
        Registry::Instance().RemoveQueue(queue);
    }
};

// Its destructor runs as each thread exits, which ends that thread's queue.
thread_local QueueHolder t_queue;

const std::shared_ptr<Queue>& CurrentQueue() {
    if (!t_queue.queue) {
        t_queue.queue = std::make_shared<Queue>(CurrentThreadId());
        Registry::Instance().AddQueue(t_queue.queue);
    }
    return t_queue.queue;
}

intptr_t CallWindow(const Message& message) {
    WindowEntry entry;
    // A window destroyed after the message was queued yields 0.
    if (message.window == nullptr || !Registry::Instance().FindWindow(message.window, &entry)) {
        return 0;
    }
    return entry.proc(message.window, message.message, message.wparam, message.lparam);
}

// Runs every message sent to this thread; the lock is released around each call.
void ProcessSent(Queue& queue, std::unique_lock<std::mutex>& lock) {
    if (!queue.sent.empty())
        queue.busy = true;
    while (!queue.sent.empty()) {
        std::shared_ptr<SentMessage> sent = std::move(queue.sent.front());
        queue.sent.pop_front();
        // The lock is dropped around the call. A window procedure that posts to its own thread
        // takes this same non-recursive mutex and would otherwise deadlock.
        lock.unlock();
        Complete(sent, CallWindow(sent->message));
        lock.lock();
    }
}

// Waits for a posted message while serving sent ones. True when one is waiting.
bool WaitPosted(Queue& queue, std::unique_lock<std::mutex>& lock, uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        ProcessSent(queue, lock);
        if (!queue.posted.empty())
            return true;
        // After traffic, the thread looks for new arrivals once without the lock. Clearing busy
        // first limits this to one spin per burst.
        if (queue.busy) {
            queue.busy = false;
            const uint64_t seen = queue.arrivals.load();
            lock.unlock();
            const bool arrived = Spin([&] { return queue.arrivals.load() != seen; });
            lock.lock();
            if (arrived)
                continue;
        }
        if (timeout_ms == kInfinite) {
            queue.changed.wait(lock);
        } else if (queue.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            ProcessSent(queue, lock);
            return !queue.posted.empty();
        }
    }
}

}  // namespace

void CreateMessageQueue() {
    CurrentQueue();
}

TolvaWnd CreateMessageWindow(WindowProc proc) {
    // The window belongs to the calling thread, and only that thread's message loop serves it.
    return Registry::Instance().AddWindow(proc, CurrentQueue());
}

bool DestroyMessageWindow(TolvaWnd window) {
    WindowEntry entry;
    // Posted messages still queued for the window are dropped, and senders waiting on it receive
    // 0, so none of them reaches a destroyed window.
    if (!Registry::Instance().RemoveWindow(window, &entry))
        return false;
    std::deque<std::shared_ptr<SentMessage>> dropped;
    {
        std::lock_guard lock(entry.owner->mutex);
        std::erase_if(entry.owner->posted, [&](const Message& m) { return m.window == window; });
        std::erase_if(entry.owner->sent, [&](const std::shared_ptr<SentMessage>& s) {
            if (s->message.window != window)
                return false;
            dropped.push_back(s);
            return true;
        });
    }
    for (auto& sent : dropped)
        Complete(sent, 0);
    return true;
}

bool IsMessageWindow(TolvaWnd window) {
    WindowEntry entry;
    return Registry::Instance().FindWindow(window, &entry);
}

intptr_t SendMessage(TolvaWnd window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    WindowEntry entry;
    if (!Registry::Instance().FindWindow(window, &entry))
        return 0;
    // A send to the calling thread's own window is a direct call that never touches a queue.
    if (entry.owner->owner == CurrentThreadId()) {
        return entry.proc(window, message, wparam, lparam);
    }
    // The sender needs a queue of its own so that it can be woken, and served, while it waits.
    const std::shared_ptr<Queue>& self = CurrentQueue();
    auto sent = std::make_shared<SentMessage>();
    sent->message = Message{window, message, wparam, lparam};
    sent->reply_to = self;
    {
        std::lock_guard lock(entry.owner->mutex);
        // The target thread has ended, and nobody would ever answer.
        if (entry.owner->dead)
            return 0;
        entry.owner->sent.push_back(sent);
        entry.owner->arrivals.fetch_add(1);
        entry.owner->changed.notify_all();
    }
    // The answer, or a message sent to this thread meanwhile, usually comes at once.
    const uint64_t seen = self->arrivals.load();
    Spin([&] { return sent->answered.load() || self->arrivals.load() != seen; });
    std::unique_lock lock(self->mutex);
    // done is read under the sender's own mutex, matching Complete. Each pass serves messages sent
    // to this thread, so two threads sending to each other both make progress.
    for (;;) {
        ProcessSent(*self, lock);
        if (sent->done)
            return sent->result;
        self->changed.wait(lock);
    }
}

bool PostMessage(TolvaWnd window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    WindowEntry entry;
    if (!Registry::Instance().FindWindow(window, &entry))
        return false;
    std::lock_guard lock(entry.owner->mutex);
    if (entry.owner->dead)
        return false;
    entry.owner->posted.push_back(Message{window, message, wparam, lparam});
    entry.owner->arrivals.fetch_add(1);
    entry.owner->changed.notify_all();
    return true;
}

bool PostThreadMessage(ThreadId thread, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    std::shared_ptr<Queue> queue = Registry::Instance().FindQueue(thread);
    if (!queue)
        return false;
    std::lock_guard lock(queue->mutex);
    if (queue->dead)
        return false;
    // A null window marks a thread message. GetMessage treats kQuitMessage with a null window as
    // the quit signal.
    queue->posted.push_back(Message{nullptr, message, wparam, lparam});
    queue->arrivals.fetch_add(1);
    queue->changed.notify_all();
    return true;
}

void PostQuitMessage(int exit_code) {
    // The exit code travels in wparam.
    PostThreadMessage(CurrentQueue()->owner, kQuitMessage, static_cast<uintptr_t>(exit_code), 0);
}

GetResult GetMessage(Message* out, uint32_t timeout_ms) {
    Queue& queue = *CurrentQueue();
    std::unique_lock lock(queue.mutex);
    if (!WaitPosted(queue, lock, timeout_ms))
        return GetResult::Timeout;
    *out = queue.posted.front();
    queue.posted.pop_front();
    // Marks traffic, so the next wait spins briefly before it sleeps.
    queue.busy = true;
    return out->message == kQuitMessage && out->window == nullptr ? GetResult::Quit
                                                                  : GetResult::Message;
}

bool PeekMessage(Message* out) {
    Queue& queue = *CurrentQueue();
    std::unique_lock lock(queue.mutex);
    // Never waits and never sets busy; sent messages are still served first.
    ProcessSent(queue, lock);
    if (queue.posted.empty())
        return false;
    *out = queue.posted.front();
    queue.posted.pop_front();
    return true;
}

bool WaitMessage(uint32_t timeout_ms) {
    Queue& queue = *CurrentQueue();
    std::unique_lock lock(queue.mutex);
    return WaitPosted(queue, lock, timeout_ms);
}

void DispatchSentMessages() {
    if (!t_queue.queue)
        return;  // nobody can have sent to a thread without windows
    std::unique_lock lock(t_queue.queue->mutex);
    ProcessSent(*t_queue.queue, lock);
}

bool JoinServingMessages(Thread& thread, uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Polls in 5 ms steps and serves sent messages between them, so a thread blocked in
        // SendMessage to this thread can finish and end.
        if (thread.Join(5))
            return true;
        // A thread cannot join itself, so this returns false after the first failed poll.
        if (thread.Id() == CurrentThreadId())
            return false;
        DispatchSentMessages();
        if (timeout_ms != kInfinite && std::chrono::steady_clock::now() >= deadline) {
            // Once the deadline has passed, one last join that does not wait.
            return thread.Join(0);
        }
    }
}

intptr_t DispatchMessage(const Message& message) {
    return CallWindow(message);
}

intptr_t DefWindowProc(TolvaWnd, uint32_t, uintptr_t, intptr_t) {
    return 0;
}

}  // namespace Tolva::Platform

namespace {

TolvaMessage ToC(const Tolva::Platform::Message& m) {
    return TolvaMessage{m.window, m.message, m.wparam, m.lparam};
}

}  // namespace

extern "C" {

// Returns 0 for quit, 1 for any other message, and -1 for a null pointer.
long TolvaPlatform_GetMessage(TolvaMessage* msg) {
    if (msg == nullptr)
        return -1;
    Tolva::Platform::Message m{};
    const Tolva::Platform::GetResult r = Tolva::Platform::GetMessage(&m);
    *msg = ToC(m);
    return r == Tolva::Platform::GetResult::Quit ? 0 : 1;
}

long TolvaPlatform_PeekMessage(TolvaMessage* msg) {
    if (msg == nullptr)
        return 0;
    Tolva::Platform::Message m{};
    if (!Tolva::Platform::PeekMessage(&m))
        return 0;
    *msg = ToC(m);
    return 1;
}

intptr_t TolvaPlatform_DispatchMessage(const TolvaMessage* msg) {
    if (msg == nullptr)
        return 0;
    return Tolva::Platform::DispatchMessage(
        Tolva::Platform::Message{msg->window, msg->message, msg->wParam, msg->lParam});
}

// Dispatches messages until the time runs out and returns how many ran, or returns -1 on quit
// without dispatching the quit message. With timeoutMs of 0, messages already queued are still
// dispatched.
long TolvaPlatform_PumpMessages(uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    long dispatched = 0;
    for (;;) {
        // The remaining time is rounded up and clamped at zero, so the last wait is never negative
        // and never cut short by rounding.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const auto wait = static_cast<uint32_t>(std::max<int64_t>(left.count(), 0));
        Tolva::Platform::Message m{};
        switch (Tolva::Platform::GetMessage(&m, wait)) {
            case Tolva::Platform::GetResult::Quit:
                return -1;
            case Tolva::Platform::GetResult::Timeout:
                return dispatched;
            case Tolva::Platform::GetResult::Message:
                Tolva::Platform::DispatchMessage(m);
                ++dispatched;
                break;
        }
    }
}

void TolvaPlatform_PostQuitMessage(int exitCode) {
    Tolva::Platform::PostQuitMessage(exitCode);
}

}  // extern "C"
