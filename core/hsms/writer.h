// The frames of one connection on their way out, written without ever
// blocking: what the socket does not take at once waits here, later frames
// queue behind it, and Flush writes them as room appears, so that a peer
// that stops reading never holds up the side that reads. A data message
// counts as sent once its last byte is out, or once a write of it failed; a
// control frame that fails is dropped.
//
// The owner guards it (the driver: its send lock) and names the socket of
// the connection at every call. Times come from the platform clock.
#pragma once

#include <tolva/platform/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/link/lists.h"

namespace Tolva::Hsms {

class Writer {
  public:
    enum class Put {
        kWritten,  // all of it, now
        kPending,  // behind others or in part: Flush writes the rest
        kFailed,   // the socket refused it, or there is none
    };

    // Writes what it can of the frame at once; the frame is taken over only
    // when it waits (a data message's record is then moved out of `block`).
    Put PutControl(Platform::Socket* socket, std::vector<uint8_t> frame);
    Put PutData(Platform::Socket* socket, std::unique_ptr<BlockRecord>& block);

    // Writes what waits as far as the socket takes it. The data messages that
    // are done (written whole, or failed) are appended to *sent, in order.
    void Flush(Platform::Socket* socket, std::vector<std::unique_ptr<BlockRecord>>* sent);

    // Something waits and the socket has taken none of it for limitMs (0: never).
    bool Stalled(uint32_t limitMs) const;

    bool Empty() const { return frames_.empty(); }
    size_t Size() const { return frames_.size(); }
    // Forgets what waits: its connection is gone.
    void Clear() { frames_.clear(); }

  private:
    struct Frame {
        std::vector<uint8_t> control;       // a control frame, or
        std::unique_ptr<BlockRecord> data;  // a data message
        size_t written = 0;
        const std::vector<uint8_t>& Bytes() const { return data ? data->bytes : control; }
    };

    Put Start(Platform::Socket* socket, const std::vector<uint8_t>& bytes, size_t* written);

    std::deque<Frame> frames_;
    uint32_t progress_tick_ = 0;  // when the socket last took bytes of what waits
};

}  // namespace Tolva::Hsms
