/*
 * Runs one side of the SECS-I line protocol as a state machine driven only by its callers. Send
 * starts the ENQ/EOT handshake for one block, Receive feeds read characters through OnChar or,
 * inside a block, TakeBlockBytes, and Expire acts once the single deadline has passed. Every step
 * appends characters and events to the caller's LineOutput and rearms the deadline through Arm,
 * which adds the line time of what was just written. A block being sent stays in sending_ until
 * ACK, giving way or the retry limit hands it out in an event.
 */
#include "core/secs1/block_transfer.h"

#include <tolva/secsi.h>

#include <algorithm>
#include <cstring>

namespace Tolva::Secs1 {

namespace {

// Ticks wrap at 2^32: compare by signed difference.
bool Reached(uint32_t now, uint32_t deadline) {
    // A deadline of 0xFFFFFFF0 counts as reached at now 5, since 5 - 0xFFFFFFF0 wraps to 21.
    return static_cast<int32_t>(now - deadline) >= 0;
}

}  // namespace

BlockTransfer::BlockTransfer(const LineConfig& config) : config_(config) {}

bool BlockTransfer::Send(std::span<const uint8_t> block, uint32_t now, LineOutput* out) {
    if (state_ != State::kIdle || block.size() > kMaxBlockSize)
        return false;
    sending_.Assign(block);
    retries_ = 0;
    StartEnq(now, out);
    return true;
}

void BlockTransfer::Receive(std::span<const uint8_t> chars, uint32_t now, LineOutput* out) {
    if (chars.empty())
        return;
    // T1 runs from the length byte and from every read that brought bytes.
    if (state_ == State::kReceiveBlock)
        Arm(now, config_.t1Ms, 0);
    while (!chars.empty()) {
        // Inside a block the rest of the expected bytes are taken in one copy. Bytes after the
        // block's end fall back to OnChar in the idle state, where only ENQ starts a new
        // reception.
        if (state_ == State::kReceiveBlock) {
            TakeBlockBytes(&chars, now, out);
            continue;
        }
        OnChar(chars.front(), now, out);
        chars = chars.subspan(1);
    }
}

void BlockTransfer::OnChar(uint8_t c, uint32_t now, LineOutput* out) {
    switch (state_) {
        case State::kIdle:
            if (c == kEnq) {
                Event(SECSI_EVENT_RECV_ENQ, out);
                contention_ = false;
                StartReceive(now, out);
            } else {
                Event(SECSI_EVENT_BAD_CHAR, out).character = c;
            }
            return;

        case State::kSendWaitEot:
            if (c == kEot) {
                Event(SECSI_EVENT_RECV_EOT, out);
                // The block goes out whole after EOT. T2 for the ACK starts only once its Size()
                // characters have left the line at the configured baud.
                out->write.insert(out->write.end(), sending_.Bytes().begin(),
                                  sending_.Bytes().end());
                Event(SECSI_EVENT_SEND_BLOCK, out).block = sending_;
                state_ = State::kSendWaitAck;
                Arm(now, config_.t2Ms, sending_.Size());
            } else if (c == kEnq && config_.host) {
                // Contention: the equipment goes first, our block waits at the head.
                LineEvent& e = Event(SECSI_EVENT_RECV_ENQ, out);
                e.action = LineAction::kPostponed;
                e.block = sending_;
                // The block now lives only in the event; a later Send of it starts over with fresh
                // retries.
                sending_.Assign({});
                contention_ = true;
                StartReceive(now, out);
            } else {
                // The equipment keeps waiting for EOT when the host sends ENQ too.
                Event(SECSI_EVENT_BAD_CHAR, out).character = c;
                Arm(now, config_.t2Ms, 0);
            }
            return;

        case State::kSendWaitAck:
            if (c == kAck) {
                LineEvent& e = Event(SECSI_EVENT_RECV_ACK, out);
                e.action = LineAction::kSent;
                e.block = sending_;
                sending_.Assign({});
                state_ = State::kIdle;
                return;
            }
            // Anything but ACK, NAK included, counts as one failed try and sends a fresh ENQ while
            // the limit allows.
            ++retries_;
            if (c == kNak)
                Event(SECSI_EVENT_RECV_NAK, out);
            else
                Event(SECSI_EVENT_BAD_CHAR, out).character = c;
            Retry(now, out);
            return;

        case State::kReceiveWaitLength:
            if (c < kMinLengthByte || c > kMaxLengthByte) {
                Event(SECSI_EVENT_LENGTH_ERROR, out).character = c;
                state_ = State::kReceiveWaitQuiet;
                Arm(now, config_.t1Ms, 0);
                return;
            }
            received_[0] = c;
            receivedSize_ = 1;
            // The buffer always fits: the largest length byte, 254, gives 257 bytes, which is
            // kMaxBlockSize.
            expectedSize_ = static_cast<size_t>(c) + 3;
            state_ = State::kReceiveBlock;
            Arm(now, config_.t1Ms, 0);
            return;

        case State::kReceiveWaitQuiet:
            // Every character puts the NAK off by another T1.
            Event(SECSI_EVENT_BAD_CHAR, out).character = c;
            Arm(now, config_.t1Ms, 0);
            return;

        case State::kReceiveBlock:
            return;  // taken by TakeBlockBytes
    }
}

void BlockTransfer::TakeBlockBytes(std::span<const uint8_t>* chars, uint32_t now, LineOutput* out) {
    const size_t take = std::min(chars->size(), expectedSize_ - receivedSize_);
    std::memcpy(received_ + receivedSize_, chars->data(), take);
    receivedSize_ += take;
    *chars = chars->subspan(take);
    if (receivedSize_ == expectedSize_)
        CompleteBlock(now, out);
}

void BlockTransfer::CompleteBlock(uint32_t now, LineOutput* out) {
    const Block block(std::span<const uint8_t>(received_, receivedSize_));
    const uint16_t stored = block.StoredChecksum();
    const uint16_t computed = block.ComputedChecksum();
    LineEvent& received = Event(SECSI_EVENT_RECV_BLOCK, out);
    received.block = block;
    received.checksumOk = stored == computed;
    // A bad checksum neither acknowledges the block nor touches lastHeader_, so the sender's retry
    // of that block is not taken for a duplicate; the NAK follows after T1 of silence.
    if (stored != computed) {
        LineEvent& error = Event(SECSI_EVENT_CHECKSUM_ERROR, out);
        error.receivedChecksum = stored;
        error.computedChecksum = computed;
        state_ = State::kReceiveWaitQuiet;
        Arm(now, config_.t1Ms, 0);
        return;
    }
    Write(kAck, out);
    // A sender whose ACK got lost sends the same block again: same header as
    // the block before it. Acknowledge it, hand it on only once.
    const bool duplicate =
        haveLastHeader_ && std::memcmp(lastHeader_, received_ + 1, kHeaderSize) == 0;
    // The header is saved even for a duplicate, which leaves it unchanged.
    std::memcpy(lastHeader_, received_ + 1, kHeaderSize);
    haveLastHeader_ = true;
    LineEvent& ack = Event(SECSI_EVENT_SEND_ACK, out);
    ack.action = duplicate ? LineAction::kDuplicate : LineAction::kDeliver;
    ack.contention = contention_;
    ack.block = block;
    // The flag belongs to this one reception and is cleared once it has been reported.
    contention_ = false;
    state_ = State::kIdle;
}

void BlockTransfer::Expire(uint32_t now, LineOutput* out) {
    if (state_ == State::kIdle || !Reached(now, deadline_))
        return;
    switch (state_) {
        case State::kSendWaitEot:
        case State::kSendWaitAck: {
            // A missed EOT or ACK counts as a failed try, the same as a NAK.
            ++retries_;
            LineEvent& e = Event(SECSI_EVENT_T2_TIMEOUT, out);
            e.senderForm = true;
            e.block = sending_;
            Retry(now, out);
            return;
        }
        case State::kReceiveWaitLength:
            Event(SECSI_EVENT_T2_TIMEOUT, out);
            SendNak(out);
            return;
        case State::kReceiveBlock:
            Event(SECSI_EVENT_T1_TIMEOUT, out);
            SendNak(out);
            return;
        // The length or checksum error was reported already; here the silence only ends in the
        // NAK.
        case State::kReceiveWaitQuiet:
            SendNak(out);
            return;
        case State::kIdle:
            return;
    }
}

std::optional<uint32_t> BlockTransfer::Deadline() const {
    if (state_ == State::kIdle)
        return std::nullopt;
    return deadline_;
}

uint32_t BlockTransfer::WaitTime(uint32_t now) const {
    if (state_ == State::kIdle)
        return kNoDeadline;
    if (Reached(now, deadline_))
        return 0;
    // Unsigned subtraction handles the wrap: deadline 3 at now 0xFFFFFFFE gives a wait of 5 ms.
    return deadline_ - now;
}

void BlockTransfer::StartEnq(uint32_t now, LineOutput* out) {
    Write(kEnq, out);
    Event(SECSI_EVENT_SEND_ENQ, out);
    state_ = State::kSendWaitEot;
    // The one ENQ character is counted into T2, so the wait starts once it has left the line.
    Arm(now, config_.t2Ms, 1);
}

void BlockTransfer::Retry(uint32_t now, LineOutput* out) {
    // With retryLimit 3, failures 1 to 3 send ENQ again and the fourth gives up, four tries in
    // all.
    if (retries_ <= config_.retryLimit) {
        StartEnq(now, out);
        return;
    }
    LineEvent& e = Event(SECSI_EVENT_RETRY_LIMIT, out);
    e.action = LineAction::kFailed;
    e.block = sending_;
    sending_.Assign({});
    state_ = State::kIdle;
}

void BlockTransfer::StartReceive(uint32_t now, LineOutput* out) {
    Write(kEot, out);
    Event(SECSI_EVENT_SEND_EOT, out);
    // Each reception starts from an empty buffer, while lastHeader_ is kept across receptions for
    // the duplicate rule.
    receivedSize_ = 0;
    state_ = State::kReceiveWaitLength;
    Arm(now, config_.t2Ms, 1);
}

void BlockTransfer::SendNak(LineOutput* out) {
    Write(kNak, out);
    Event(SECSI_EVENT_SEND_NAK, out);
    contention_ = false;
    state_ = State::kIdle;
}

void BlockTransfer::Write(uint8_t c, LineOutput* out) {
    out->write.push_back(c);
}

LineEvent& BlockTransfer::Event(uint16_t code, LineOutput* out) {
    LineEvent& e = out->events.emplace_back();
    e.code = code;
    return e;
}

void BlockTransfer::Arm(uint32_t now, uint32_t ms, size_t writtenChars) {
    uint32_t onLine = 0;
    if (config_.baud != 0 && writtenChars != 0)
        onLine = static_cast<uint32_t>((writtenChars * 10000 + config_.baud - 1) / config_.baud);
    deadline_ = now + onLine + ms;
}

}  // namespace Tolva::Secs1
