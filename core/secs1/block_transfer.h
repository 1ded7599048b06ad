// The SECS-I block transfer protocol as a pure engine: no thread, no port, no
// clock of its own. The line thread feeds it what it read, the current tick
// and the next block to send; it answers with characters to write, events
// (the record codes of the driver, with what each needs) and the deadline of
// the one timer that runs (T1 or T2).
//
// The line thread's loop, with no polling:
//
//     for (;;) {
//         if (engine.IsIdle() && (next = queue choice))   // after reading: input first
//             engine.Send(next, now, &out);
//         write out.write; hand out.events on; out.Clear();
//         wait for stop, port or queue event, at most engine.WaitTime(now);
//         now = tick;
//         engine.Receive(what the port holds, now, &out);   // input before time
//         engine.Expire(now, &out);
//     }
//
// Single-threaded: one thread owns an engine.
#pragma once

#include "core/secs1/block.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Tolva::Secs1 {

struct LineConfig {
    uint32_t t1Ms = 500;      // inter-character timeout inside a block
    uint32_t t2Ms = 10000;    // protocol timeout (EOT after ENQ, ACK after a block, length byte)
    uint32_t retryLimit = 3;  // RTY: a block is tried at most retryLimit + 1 times
    bool host = false;        // the host gives way when both sides send ENQ
    // Line rate for the time that what is written takes on the line: a timer
    // that follows a write starts once the write has left (10 bits a
    // character). 0: writes take no time.
    uint32_t baud = 0;
};

// What the line thread does beside reporting the event's code.
enum class LineAction : uint8_t {
    kNone,
    kDeliver,    // (ACK sent) a received block for the message thread
    kDuplicate,  // (ACK sent) the block repeats the one before it: acknowledged, dropped
    kSent,       // (ACK received) the block being sent has arrived
    kFailed,     // (retry limit) the block being sent is given up
    kPostponed,  // (ENQ received, host) contention: the block goes back to the head of the queue
};

struct LineEvent {
    uint16_t code = 0;  // SECSI_EVENT_CODE
    LineAction action = LineAction::kNone;
    bool senderForm = false;        // code 10: the sender's T2 (block: the block being sent)
    bool checksumOk = false;        // code 17
    bool contention = false;        // kDeliver, kDuplicate: received while our block waited
    uint8_t character = 0;          // code 18: the length byte; code 24: the character
    uint16_t receivedChecksum = 0;  // code 19
    uint16_t computedChecksum = 0;  // code 19
    Block block;                    // codes 10 (sender form), 13, 16, 17 and every action
};

// Filled by the engine's calls; the caller clears it once it has acted on it
// (the vectors keep their capacity, so a running line does not allocate).
struct LineOutput {
    std::vector<uint8_t> write;     // characters and blocks to write, in order
    std::vector<LineEvent> events;  // in the order they happened

    void Clear() {
        write.clear();
        events.clear();
    }
};

class BlockTransfer {
  public:
    enum class State {
        kIdle,
        kSendWaitEot,        // ENQ sent, T2
        kSendWaitAck,        // block sent, T2
        kReceiveWaitLength,  // EOT sent, T2
        kReceiveBlock,       // length byte read, T1 between reads
        kReceiveWaitQuiet,   // length or checksum wrong: NAK after T1 of silence
    };

    explicit BlockTransfer(const LineConfig& config);

    State GetState() const { return state_; }
    bool IsIdle() const { return state_ == State::kIdle; }

    // Starts sending a block (written as given, checksum included; at most
    // kMaxBlockSize bytes). Only when idle: false otherwise, nothing done.
    bool Send(std::span<const uint8_t> block, uint32_t now, LineOutput* out);

    // Characters read from the line, in order. now: when they were read.
    void Receive(std::span<const uint8_t> chars, uint32_t now, LineOutput* out);

    // Acts on the running timer if it has expired by now.
    void Expire(uint32_t now, LineOutput* out);

    // The tick at which the running timer expires; none when idle.
    std::optional<uint32_t> Deadline() const;
    // Milliseconds from now to the deadline: 0 when it has passed, kNoDeadline
    // when there is none (the value of an endless wait).
    static constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;
    uint32_t WaitTime(uint32_t now) const;

  private:
    void OnChar(uint8_t c, uint32_t now, LineOutput* out);
    void TakeBlockBytes(std::span<const uint8_t>* chars, uint32_t now, LineOutput* out);
    void CompleteBlock(uint32_t now, LineOutput* out);
    void StartEnq(uint32_t now, LineOutput* out);
    void Retry(uint32_t now, LineOutput* out);
    void StartReceive(uint32_t now, LineOutput* out);
    void SendNak(LineOutput* out);
    void Write(uint8_t c, LineOutput* out);
    LineEvent& Event(uint16_t code, LineOutput* out);
    void Arm(uint32_t now, uint32_t ms, size_t writtenChars);

    LineConfig config_;
    State state_ = State::kIdle;
    uint32_t deadline_ = 0;  // valid unless idle
    // Sending.
    Block sending_;
    uint32_t retries_ = 0;
    // Receiving.
    bool contention_ = false;  // this reception began by giving way
    uint8_t received_[kMaxBlockSize] = {};
    size_t receivedSize_ = 0;
    size_t expectedSize_ = 0;
    // The header of the last block accepted, for the duplicate rule.
    uint8_t lastHeader_[kHeaderSize] = {};
    bool haveLastHeader_ = false;
};

}  // namespace Tolva::Secs1
