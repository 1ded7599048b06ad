/*
 * A bounded hand-off from producer threads to one consumer. Post waits for room by polling, and
 * Take blocks until a notification arrives. Each wakes the other's condition variable after
 * unlocking.
 */
#include "core/secs1/notification.h"

#include <chrono>

namespace Tolva::Secs1 {

bool NotificationQueue::Post(Notification notification, const std::atomic<bool>* abandon) {
    {
        std::unique_lock lock(mutex_);
        if (notification.kind != Notification::Kind::kQuit) {
            while (queue_.size() >= kCapacity) {
                if (abandon != nullptr && abandon->load())
                    return false;
                // The timed wait lets a set abandon flag be seen within about a millisecond, even
                // when no Take signals room.
                room_.wait_for(lock, std::chrono::milliseconds(1));
            }
        }
        queue_.push_back(std::move(notification));
    }
    ready_.notify_one();
    return true;
}

Notification NotificationQueue::Take() {
    Notification taken;
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        taken = std::move(queue_.front());
        queue_.pop_front();
    }
    room_.notify_all();
    return taken;
}

size_t NotificationQueue::Size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace Tolva::Secs1
