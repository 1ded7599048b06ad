// Whole HSMS frames out of the bytes of a connection, in whatever pieces they
// come. Nothing here knows sockets or clocks: the receive procedure reads
// into Space() and commits what it read, tests and the fuzzer Feed() bytes.
//
// A frame is its 4-byte message length, the 10-byte header, and message
// length - 10 body bytes (none when the length is 10 or less). A message
// length above the maximum is refused before any of its body is held. The
// body buffer grows with the bytes that arrive, never ahead of them.
// T8 (the driver's) runs while InFrame(): between the first byte of a frame
// and its last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/hsms/frame.h"

namespace Tolva::Hsms {

// No legitimate message comes near it; a peer announcing more is refused.
inline constexpr uint32_t kDefaultMaxMessageLength = 64u << 20;

class FrameAssembler {
  public:
    enum class Status {
        Partial,  // more bytes are needed
        Frame,    // a whole frame is ready: Take() it
        TooLong,  // its message length exceeds the maximum: Reset() before going on
    };

    struct Frame {
        FrameHead head;
        uint8_t header[kHeaderBytes];  // as on the link
        std::vector<uint8_t> body;
    };

    explicit FrameAssembler(uint32_t maxMessageLength = kDefaultMaxMessageLength)
        : max_message_length_(maxMessageLength) {}

    // Applies from the next frame head on.
    void SetMaxMessageLength(uint32_t length) { max_message_length_ = length; }
    uint32_t MaxMessageLength() const { return max_message_length_; }

    // Where the next bytes of the stream go: at most `limit` bytes and never
    // past the end of the frame's head or, once the head is complete, of its
    // body. Empty while a frame waits to be taken or after TooLong.
    std::span<uint8_t> Space(size_t limit = std::numeric_limits<size_t>::max());
    // Takes n bytes written at the start of the last Space() (n <= its size).
    Status Commit(size_t n);
    // Copies bytes in up to the end of one frame; returns how many it took.
    // *status tells, as Commit does, what the last byte taken completed.
    size_t Feed(std::span<const uint8_t> bytes, Status* status);

    // The frame that is ready; the assembler then waits for the next one.
    Frame Take();

    // Part of a frame is held (its head begun, the frame not complete).
    bool InFrame() const { return state_ == State::Head ? count_ > 0 : state_ == State::Body; }
    bool HeadComplete() const { return state_ == State::Body || state_ == State::Ready; }
    // A whole frame waits to be taken.
    bool Ready() const { return state_ == State::Ready; }
    // The head announced more than the maximum (TooLong): Reset() before going on.
    bool Refused() const { return state_ == State::Refused; }
    // Valid once the head is complete (also after TooLong).
    const FrameHead& Head() const { return head_; }
    // Body bytes still missing of the frame being assembled.
    size_t BodyMissing() const { return state_ == State::Body ? body_length_ - count_ : 0; }
    // Drops whatever is held; the next byte begins a frame.
    void Reset();

  private:
    enum class State { Head, Body, Ready, Refused };

    Status HeadDone();

    uint32_t max_message_length_;
    State state_ = State::Head;
    size_t count_ = 0;  // bytes of the head, then of the body, held so far
    uint8_t head_bytes_[kFrameHeadBytes] = {};
    FrameHead head_;
    size_t body_length_ = 0;
    std::vector<uint8_t> body_;
};

}  // namespace Tolva::Hsms
