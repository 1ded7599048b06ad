#include "core/hsms/writer.h"

#include <tolva/platform/time.h>

#include <utility>

namespace Tolva::Hsms {

Writer::Put Writer::PutControl(Platform::Socket* socket, std::vector<uint8_t> frame) {
    size_t written = 0;
    const Put put = Start(socket, frame, &written);
    if (put == Put::kPending) {
        Frame waiting;
        waiting.control = std::move(frame);
        waiting.written = written;
        frames_.push_back(std::move(waiting));
    }
    return put;
}

Writer::Put Writer::PutData(Platform::Socket* socket, std::unique_ptr<BlockRecord>& block) {
    size_t written = 0;
    const Put put = Start(socket, block->bytes, &written);
    if (put == Put::kPending) {
        Frame waiting;
        waiting.data = std::move(block);
        waiting.written = written;
        frames_.push_back(std::move(waiting));
    }
    return put;
}

// Frames keep their order: behind one that waits, a frame waits whole.
Writer::Put Writer::Start(Platform::Socket* socket, const std::vector<uint8_t>& bytes,
                          size_t* written) {
    if (!frames_.empty())
        return Put::kPending;
    if (socket == nullptr)
        return Put::kFailed;
    while (*written < bytes.size()) {
        const Platform::IoResult r = socket->Send(bytes.data() + *written, bytes.size() - *written);
        if (r.status == Platform::IoStatus::Ok) {
            *written += r.bytes;
        } else if (r.status == Platform::IoStatus::WouldBlock) {
            progress_tick_ = Platform::GetTickCount();
            return Put::kPending;
        } else {
            return Put::kFailed;
        }
    }
    return Put::kWritten;
}

void Writer::Flush(Platform::Socket* socket, std::vector<std::unique_ptr<BlockRecord>>* sent) {
    while (!frames_.empty()) {
        Frame& frame = frames_.front();
        const std::vector<uint8_t>& bytes = frame.Bytes();
        const Platform::IoResult r =
            socket != nullptr
                ? socket->Send(bytes.data() + frame.written, bytes.size() - frame.written)
                : Platform::IoResult{Platform::IoStatus::Failed, 0, 0};
        if (r.status == Platform::IoStatus::WouldBlock)
            return;
        if (r.status == Platform::IoStatus::Ok) {
            frame.written += r.bytes;
            progress_tick_ = Platform::GetTickCount();
            if (frame.written < bytes.size())
                continue;
        }
        // Written whole, or failed: a data message counts as sent either way.
        if (frame.data)
            sent->push_back(std::move(frame.data));
        frames_.pop_front();
    }
}

bool Writer::Stalled(uint32_t limitMs) const {
    return limitMs != 0 && !frames_.empty() && Platform::GetTickCount() - progress_tick_ >= limitMs;
}

}  // namespace Tolva::Hsms
