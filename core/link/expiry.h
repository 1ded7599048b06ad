// The thread that watches a PendingReplyList: reply supervision (T3) of both
// drivers, and the inter-block time (T4) of SECS-I, whose list holds the
// messages being received.
#pragma once

#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "core/link/lists.h"

namespace Tolva::Link {

class ExpiryScanner {
  public:
    // Read before every scan, so a changed setting applies at once.
    using Limit = std::function<uint32_t()>;
    // Runs on the scanner's thread with an entry taken out of the list.
    using OnExpired = std::function<void(std::unique_ptr<PendingReply>)>;

    ExpiryScanner() = default;
    ExpiryScanner(const ExpiryScanner&) = delete;
    ExpiryScanner& operator=(const ExpiryScanner&) = delete;
    ~ExpiryScanner() { Stop(); }

    // Every poll_ms, takes out each entry older than Limit() milliseconds and
    // hands it over. False when an earlier scan has not been waited for.
    bool Start(PendingReplyList& list, uint32_t poll_ms, Limit limit, OnExpired onExpired);
    // Asks the scan to end and waits at most timeout_ms (serving window
    // messages sent to this thread meanwhile). True once it has ended; from
    // its own thread (a handler that stops its driver) it only asks.
    bool Stop(uint32_t timeout_ms = Platform::kInfinite);
    // The scan has been asked to end: a handler's caller may be late.
    bool Stopping() const { return stop_.IsSet(); }

  private:
    Platform::Event stop_{Platform::Event::Mode::Manual};
    Platform::Thread thread_;
};

}  // namespace Tolva::Link
