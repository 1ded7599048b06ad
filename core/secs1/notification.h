// What the line thread and the T3 thread hand to the message thread, and the
// queue between them.
#pragma once

#include <tolva/records.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "core/secs1/block.h"

namespace Tolva::Secs1 {

struct Notification {
    enum class Kind : uint8_t {
        kReceivedBlock,  // block
        kT2Expired,      // record (code 10)
        kT3Expired,      // record (code 11)
        kRetryLimit,     // record (code 13)
        kMessageSent,    // record (code 22)
        kLineEvent,      // record (codes 1 to 9, 16 to 19, 24)
        kQuit,
    };
    Kind kind = Kind::kQuit;
    // pData and DataLength stay unset here: the data travel in `data` and
    // are attached where the record is used.
    RECEIVE_DATA record{};
    std::vector<uint8_t> data;
    Block block;
};

// First in, first out, bounded: a producer waits while it is full, looking
// again every millisecond, so a message thread that falls behind (a slow
// handler) slows the line down instead of letting the queue grow without end.
class NotificationQueue {
  public:
    // Notifications held at most (a received block takes about 400 bytes).
    static constexpr size_t kCapacity = 10000;

    // Queues it once there is room. False, with nothing queued, when abandon
    // is set before then (a stopping run gives up). A quit always goes in.
    bool Post(Notification notification, const std::atomic<bool>* abandon);
    // The oldest notification; waits for one.
    Notification Take();
    size_t Size() const;

  private:
    mutable std::mutex mutex_;  // guards queue_
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Notification> queue_;
};

}  // namespace Tolva::Secs1
