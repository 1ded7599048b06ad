/*
 * Runs a scan thread that, each time its poll_ms wait on the stop event times out, reads the limit
 * afresh and hands every expired entry to the callback.
 */
#include "core/link/expiry.h"

#include <tolva/platform/message.h>

namespace Tolva::Link {

bool ExpiryScanner::Start(PendingReplyList& list, uint32_t poll_ms, Limit limit,
                          OnExpired onExpired) {
    if (thread_.IsStarted())
        return false;
    // The manual event stays set after a Stop, so without this reset a restarted scan would end at
    // once.
    stop_.Reset();
    return thread_.Start(
        [this, &list, poll_ms, limit = std::move(limit), onExpired = std::move(onExpired)] {
            while (!stop_.Wait(poll_ms)) {
                const uint32_t limit_ms = limit();
                while (std::unique_ptr<PendingReply> entry = list.TakeFirstExpired(limit_ms)) {
                    onExpired(std::move(entry));
                    if (stop_.IsSet())
                        return;
                }
            }
        });
}

bool ExpiryScanner::Stop(uint32_t timeout_ms) {
    stop_.Set();
    return Platform::JoinServingMessages(thread_, timeout_ms);
}

}  // namespace Tolva::Link
