#include "core/hsms/assembler.h"

#include <algorithm>
#include <cstring>

namespace Tolva::Hsms {

std::span<uint8_t> FrameAssembler::Space(size_t limit) {
    switch (state_) {
        case State::Head:
            return {head_bytes_ + count_, std::min(limit, kFrameHeadBytes - count_)};
        case State::Body: {
            const size_t want = std::min(limit, body_length_ - count_);
            if (body_.size() < count_ + want) {
                // Doubling keeps the copies few; the announced length caps it.
                body_.resize(std::min(body_length_, std::max(count_ + want, body_.size() * 2)));
            }
            return {body_.data() + count_, want};
        }
        case State::Ready:
        case State::Refused:
            break;
    }
    return {};
}

FrameAssembler::Status FrameAssembler::Commit(size_t n) {
    switch (state_) {
        case State::Head:
            count_ += n;
            return count_ < kFrameHeadBytes ? Status::Partial : HeadDone();
        case State::Body:
            count_ += n;
            if (count_ < body_length_)
                return Status::Partial;
            body_.resize(body_length_);
            state_ = State::Ready;
            return Status::Frame;
        case State::Ready:
            return Status::Frame;
        case State::Refused:
            return Status::TooLong;
    }
    return Status::Partial;
}

FrameAssembler::Status FrameAssembler::HeadDone() {
    head_ = DecodeFrameHead(head_bytes_);
    count_ = 0;
    body_length_ = head_.BodyLength();
    if (head_.messageLength > std::max<uint32_t>(max_message_length_, kHeaderBytes)) {
        state_ = State::Refused;
        return Status::TooLong;
    }
    body_.clear();
    state_ = body_length_ == 0 ? State::Ready : State::Body;
    return state_ == State::Ready ? Status::Frame : Status::Partial;
}

size_t FrameAssembler::Feed(std::span<const uint8_t> bytes, Status* status) {
    size_t taken = 0;
    Status last = state_ == State::Ready     ? Status::Frame
                  : state_ == State::Refused ? Status::TooLong
                                             : Status::Partial;
    while (last == Status::Partial && taken < bytes.size()) {
        const std::span<uint8_t> space = Space(bytes.size() - taken);
        if (space.empty())
            break;
        std::memcpy(space.data(), bytes.data() + taken, space.size());
        taken += space.size();
        last = Commit(space.size());
    }
    if (status != nullptr)
        *status = last;
    return taken;
}

FrameAssembler::Frame FrameAssembler::Take() {
    Frame frame;
    frame.head = head_;
    std::memcpy(frame.header, head_bytes_ + kLengthBytes, kHeaderBytes);
    frame.body = std::move(body_);
    body_ = {};
    state_ = State::Head;
    count_ = 0;
    body_length_ = 0;
    return frame;
}

void FrameAssembler::Reset() {
    state_ = State::Head;
    count_ = 0;
    body_length_ = 0;
    body_ = {};
}

}  // namespace Tolva::Hsms
