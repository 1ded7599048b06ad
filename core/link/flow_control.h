// Flow control of a driver: while a transaction is open (the counter is 1),
// only replies and stream-9 messages leave the send queue. Each driver keeps
// its own order of opening and closing (HSMS-SS and the SECS-I rules differ
// for received messages), built from these steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/link/lists.h"

namespace Tolva::Link {

class FlowControl {
  public:
    void Enable(bool on) { enabled_.store(on); }
    bool Enabled() const { return enabled_.load(); }
    // 0 or 1: the open-transaction counter.
    int32_t Open() const { return open_.load(); }

    // Each step acts only while flow control is on.
    void OpenIfIdle() {
        int32_t zero = 0;
        if (Enabled())
            open_.compare_exchange_strong(zero, 1);
    }
    void CloseIfOpen() {
        int32_t one = 1;
        if (Enabled())
            open_.compare_exchange_strong(one, 0);
    }

    // The next message to send, taken out of the queue; null when the rule
    // lets nothing go.
    std::unique_ptr<BlockRecord> TakeNext(CBlockQueue& queue) const {
        return TakeNextToSend(queue, Enabled(), Open());
    }

    // A whole message left: a primary with W opens a transaction; then a reply
    // or a stream-9 message closes the one that is open.
    void Sent(int32_t stream, int32_t function, bool wbit) {
        if ((function & 1) != 0 && wbit)
            OpenIfIdle();
        if ((function & 1) == 0 || stream == 9)
            CloseIfOpen();
    }

  private:
    std::atomic<bool> enabled_{false};
    std::atomic<int32_t> open_{0};
};

}  // namespace Tolva::Link
