#include "core/log/connection.h"

#include <tolva/platform/time.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/log/dump.h"
#include "core/log/naming.h"
#include "core/log/timestamp.h"

namespace Tolva {

namespace {

// std::exception has no text of its own; callers expect this one.
class ConnectionError : public std::exception {
  public:
    const char* what() const noexcept override { return "Tolva::CConnection::CConnection()\n"; }
};

enum JobKind : uint8_t { kTextJob = 1, kMessageJob = 2 };

// A buffer that grew beyond this for a burst is given back after its pass.
constexpr size_t kKeptQueueBytes = size_t{1} << 20;

}  // namespace

void CConnection::CLogTextFunctor::operator()(CConnection& connection) const {
    connection.WriteText(text_);
}

void CConnection::CLogMessageFunctor::operator()(CConnection& connection) const {
    WriteMessageDump(connection, MessageDumpInput{stream_, function_, wbit_, header_, body_});
}

uint8_t* CConnection::JobQueue::Grow(size_t n) {
    if (capacity_ - size_ < n) {
        const size_t capacity = std::max({capacity_ * 2, size_ + n, size_t{4096}});
        auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        if (size_ > 0)
            std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }
    uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
}

void CConnection::JobQueue::Trim() {
    if (capacity_ > kKeptQueueBytes) {
        data_.reset();
        size_ = capacity_ = 0;
    }
}

namespace {

template <typename Value>
uint8_t* Put(uint8_t* at, Value value) {
    std::memcpy(at, &value, sizeof value);
    return at + sizeof value;
}

template <typename Value>
const uint8_t* Get(const uint8_t* at, Value& value) {
    std::memcpy(&value, at, sizeof value);
    return at + sizeof value;
}

}  // namespace

void CConnection::JobQueue::PushText(std::string_view a, std::string_view b) {
    const uint64_t length = a.size() + b.size();
    uint8_t* at = Put(Grow(TextSize(length)), kTextJob);
    at = Put(at, length);
    if (!a.empty())
        std::memcpy(at, a.data(), a.size());
    if (!b.empty())
        std::memcpy(at + a.size(), b.data(), b.size());
}

void CConnection::JobQueue::PushMessage(const RECEIVE_DATA& record) {
    const uint64_t length = record.pData != nullptr ? record.DataLength : 0;
    uint8_t* at = Put(Grow(MessageSize(length)), kMessageJob);
    at = Put(at, record.Stream);
    at = Put(at, record.Function);
    at = Put(at, record.WBit);
    std::memcpy(at, record.Header, sizeof record.Header);
    at = Put(at + sizeof record.Header, length);
    if (length > 0)
        std::memcpy(at, record.pData, length);
}

template <typename Job>
void CConnection::JobQueue::ForEach(Job job) const {
    const uint8_t* at = data_.get();
    const uint8_t* const end = at + size_;
    while (at < end) {
        uint8_t kind;
        uint64_t length;
        at = Get(at, kind);
        if (kind == kTextJob) {
            at = Get(at, length);
            job(CLogTextFunctor(std::string_view(reinterpret_cast<const char*>(at), length)));
        } else {
            uint16_t stream, function;
            int32_t wbit;
            at = Get(at, stream);
            at = Get(at, function);
            at = Get(at, wbit);
            const uint8_t* header = at;
            at = Get(at + sizeof(RECEIVE_DATA::Header), length);
            job(CLogMessageFunctor(stream, function, wbit, header, std::span(at, length)));
        }
        at += length;
    }
}

CConnection::CConnection() {
    // Every log of a connection object begins with a separator line.
    queue_.PushText(std::string(74, '/') + "\n");
}

CConnection::~CConnection() {
    // Derived drivers stop logging in their own destructors; this is the last
    // resort, without naming calls, whose overrides are gone by now.
    if (writer_.IsStarted()) {
        BeginStop();
        writer_.Join();
        Drain();
    }
    CloseFile();
}

void CConnection::BeginStop() {
    stop_budget_ = kStopDumpBudget;
    stopping_.store(true);
    stop_.Set();
}

size_t CConnection::AllowDumpText(size_t n) {
    if (!stopping_.load())
        return n;
    const size_t allowed = std::min(n, stop_budget_);
    stop_budget_ -= allowed;
    return allowed;
}

template <typename Push>
void CConnection::Queue(size_t size, Push push) {
    if (draining_thread_.load() == Platform::CurrentThreadId()) {
        push(follow_ups_);
        return;
    }
    std::lock_guard lock(queue_lock_);
    if (!queue_.Empty() && queue_.Bytes() + size > max_queued_bytes_) {
        ++dropped_;
        return;
    }
    if (queue_.Empty())
        queued_.Set();  // the writer sleeps until the queue has something
    if (dropped_ != 0) {
        queue_.PushText(LogTimestamp() + " ... " + std::to_string(dropped_) +
                        " log entries dropped: the log writer fell behind ...\n");
        dropped_ = 0;
    }
    push(queue_);
}

void CConnection::SetMaxQueuedBytes(size_t bytes) {
    std::lock_guard lock(queue_lock_);
    max_queued_bytes_ = bytes;
}

void CConnection::Log(std::string_view text) {
    Queue(JobQueue::TextSize(text.size()), [&](JobQueue& q) { q.PushText(text); });
}

void CConnection::LogRecordText(const RECEIVE_DATA& record) {
    const std::string_view text(record.Text, strnlen(record.Text, sizeof record.Text));
    Queue(JobQueue::TextSize(text.size() + 1), [&](JobQueue& q) { q.PushText(text, "\n"); });
}

void CConnection::LogMessage(const RECEIVE_DATA& record) {
    const size_t length = record.pData != nullptr ? record.DataLength : 0;
    Queue(JobQueue::MessageSize(length), [&](JobQueue& q) { q.PushMessage(record); });
}

void CConnection::StartLogging() {
    stop_.Reset();
    if (!writer_.Start([this] {
            for (;;) {
                try {
                    WriterPass();
                } catch (...) {
                    // A failing pass must not end the log; the next one tries again.
                }
                // An idle connection's writer sleeps until a job comes (or a
                // second passes, so that the day's file still changes at
                // midnight); then it gathers jobs for 10 ms, as a pass every
                // 10 ms would. Hundreds of idle links wake nobody.
                Platform::Waitable* wake[] = {&stop_, &queued_};
                if (Platform::WaitForAny(wake, kIdlePassMs) == 0 || stop_.Wait(kPassMs))
                    return;
            }
        })) {
        throw ConnectionError();
    }
    // The writer yields to the driver threads that produce its jobs when the
    // processors are busy: its work can wait a moment, theirs is the link.
    writer_.SetPriority(Platform::ThreadPriority::BelowNormal);
}

void CConnection::StopLogging() {
    BeginStop();
    writer_.Join();
    // A stop right after the start may come before the writer opened the file;
    // what was queued must reach it all the same.
    bool pending;
    {
        std::lock_guard lock(queue_lock_);
        pending = !queue_.Empty();
    }
    if (file_ == nullptr && pending)
        OpenTodaysFile();
    Drain();
    CloseFile();
    stopping_.store(false);
}

void CConnection::WriteText(std::string_view text) {
    if (file_ != nullptr && !text.empty())
        fwrite_unlocked(text.data(), 1, text.size(), file_);  // only the writer touches the file
}

void CConnection::WriterPass() {
    if (file_ != nullptr && day_of_file_ != Platform::GetLocalTime().day)
        CloseFile();
    if (file_ == nullptr)
        OpenTodaysFile();
    Drain();
}

void CConnection::OpenTodaysFile() {
    const uint16_t today = Platform::GetLocalTime().day;
    const std::string directory = GetLogDirectory();
    file_ = std::fopen((directory + "/" + GetLogFileName()).c_str(), "a+");
    if (file_ != nullptr)
        std::setvbuf(file_, nullptr, _IOFBF, kFileBuffer);
    day_of_file_ = today;
    CleanUpLogFiles(directory, GetLogFilePrefix());
}

// Producers only wait for the swap of the queue, never for the file: the jobs
// are written after the lock is released, in the order they were queued.
void CConnection::Drain() {
    {
        std::lock_guard lock(queue_lock_);
        batch_.Swap(queue_);
    }
    if (batch_.Empty())
        return;
    draining_thread_.store(Platform::CurrentThreadId());
    WriteJobs(batch_);
    draining_thread_.store(0);
    batch_.Clear();
    batch_.Trim();
    // Once per pass, not per job: a flush is a system call, and a busy link
    // queues several jobs per message.
    if (file_ != nullptr)
        std::fflush(file_);
}

void CConnection::WriteJobs(const JobQueue& jobs) {
    jobs.ForEach([this](const ILogFunctor& job) {
        try {
            job(*this);
        } catch (...) {
            // One failing job must not take the jobs behind it along.
        }
        while (!follow_ups_.Empty()) {
            JobQueue next;
            next.Swap(follow_ups_);
            WriteJobs(next);
        }
    });
}

void CConnection::CloseFile() {
    if (file_ == nullptr)
        return;
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace Tolva
