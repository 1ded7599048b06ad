#include <tolva/platform/thread.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Tolva::Platform {

ThreadId CurrentThreadId() {
    // Asked on every queueing and logging path: one system call per thread.
    thread_local const ThreadId id = static_cast<ThreadId>(::gettid());
    return id;
}

struct Thread::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
    bool started = false;
    bool resumed = false;
    bool finished = false;
    // A joiner has taken `thread` out and is joining it outside the lock.
    bool joining = false;
    // Counts starts, so that a joiner never mistakes a later start for its own.
    uint64_t generation = 0;
    ThreadId id = 0;
};

Thread::Thread() : state_(std::make_shared<State>()) {}

Thread::~Thread() {
    Resume();  // a suspended thread that is never resumed would never end
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started && state_->thread.get_id() == std::this_thread::get_id()) {
            // Destroyed from its own body: the state outlives it through the lambda.
            state_->thread.detach();
            return;
        }
    }
    Join(kInfinite);
}

bool Thread::Start(std::function<void()> body, bool suspended) {
    std::unique_lock lock(state_->mutex);
    if (state_->started)
        return false;
    state_->resumed = !suspended;
    state_->finished = false;
    ++state_->generation;
    state_->id = 0;
    try {
        state_->thread = std::thread([state = state_, body = std::move(body)] {
            {
                std::unique_lock inner(state->mutex);
                state->id = CurrentThreadId();
                state->changed.notify_all();
                state->changed.wait(inner, [&] { return state->resumed; });
            }
            body();
            std::lock_guard inner(state->mutex);
            state->finished = true;
            state->changed.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    state_->started = true;
    // Id() must be known as soon as Start returns, suspended or not.
    state_->changed.wait(lock, [&] { return state_->id != 0; });
    return true;
}

void Thread::Resume() {
    std::lock_guard lock(state_->mutex);
    state_->resumed = true;
    state_->changed.notify_all();
}

bool Thread::SetPriority(ThreadPriority priority) {
    std::lock_guard lock(state_->mutex);
    if (!state_->started || state_->finished)
        return false;
    const pthread_t handle = state_->thread.native_handle();
    sched_param param{};
    switch (priority) {
        case ThreadPriority::BelowNormal: {
            // Five nice levels below the thread's own: about a third of the
            // share of a normal thread while the processors are contended.
            errno = 0;
            const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(state_->id));
            if (nice == -1 && errno != 0)
                return false;
            return ::setpriority(PRIO_PROCESS, static_cast<id_t>(state_->id),
                                 std::min(nice + 5, 19)) == 0;
        }
        case ThreadPriority::Normal:
            param.sched_priority = 0;
            return ::pthread_setschedparam(handle, SCHED_OTHER, &param) == 0 &&
                   ::setpriority(PRIO_PROCESS, static_cast<id_t>(state_->id), 0) == 0;
        case ThreadPriority::AboveNormal:
            return ::setpriority(PRIO_PROCESS, static_cast<id_t>(state_->id), -5) == 0;
        case ThreadPriority::Highest:
            param.sched_priority =
                (sched_get_priority_min(SCHED_RR) + sched_get_priority_max(SCHED_RR)) / 2;
            return ::pthread_setschedparam(handle, SCHED_RR, &param) == 0;
        case ThreadPriority::TimeCritical:
            param.sched_priority = sched_get_priority_max(SCHED_FIFO);
            return ::pthread_setschedparam(handle, SCHED_FIFO, &param) == 0;
    }
    return false;
}

// Several threads may join at once: one takes the thread out and joins it,
// the others wait until that join is complete and succeed with it.
bool Thread::Join(uint32_t timeout_ms) {
    std::unique_lock lock(state_->mutex);
    auto other_join_done = [&] { return !state_->joining; };
    if (!state_->started) {
        state_->changed.wait(lock, other_join_done);
        return true;
    }
    if (state_->thread.get_id() == std::this_thread::get_id())
        return false;
    const uint64_t generation = state_->generation;
    auto done = [&] {
        return state_->finished || !state_->started || state_->generation != generation;
    };
    if (timeout_ms == kInfinite) {
        state_->changed.wait(lock, done);
    } else if (!state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), done)) {
        return false;
    }
    if (!state_->started || state_->generation != generation) {
        state_->changed.wait(lock, other_join_done);
        return true;
    }
    std::thread finished = std::move(state_->thread);
    state_->started = false;
    state_->joining = true;
    lock.unlock();
    finished.join();
    lock.lock();
    state_->joining = false;
    state_->changed.notify_all();
    return true;
}

bool Thread::IsStarted() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
}

bool Thread::IsRunning() const {
    std::lock_guard lock(state_->mutex);
    return state_->started && !state_->finished;
}

ThreadId Thread::Id() const {
    std::lock_guard lock(state_->mutex);
    return state_->id;
}

}  // namespace Tolva::Platform
