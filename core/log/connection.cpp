#include "core/log/connection.h"

#include <tolva/platform/time.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/log/dump.h"
#include "core/log/naming.h"

namespace Tolva {

namespace {

// std::exception has no text of its own; callers expect this one.
class ConnectionError : public std::exception {
  public:
    const char* what() const noexcept override { return "Tolva::CConnection::CConnection()\n"; }
};

}  // namespace

void CConnection::CLogTextFunctor::operator()(CConnection& connection) {
    connection.WriteText(text_);
}

CConnection::CLogMessageFunctor::CLogMessageFunctor(const RECEIVE_DATA& record)
    : stream_(record.Stream),
      function_(record.Function),
      wbit_(record.WBit),
      body_(record.pData, record.pData + (record.pData != nullptr ? record.DataLength : 0)) {
    std::memcpy(header_, record.Header, sizeof header_);
}

void CConnection::CLogMessageFunctor::operator()(CConnection& connection) {
    WriteMessageDump(connection, MessageDumpInput{stream_, function_, wbit_, header_, body_});
}

CConnection::CConnection() {
    // Every log of a connection object begins with a separator line.
    queue_.push_back(std::make_unique<CLogTextFunctor>(std::string(74, '/') + "\n"));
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

void CConnection::Queue(std::unique_ptr<ILogFunctor> job) {
    if (draining_thread_.load() == Platform::CurrentThreadId()) {
        follow_ups_.push_back(std::move(job));
        return;
    }
    std::lock_guard lock(queue_lock_);
    queue_.push_back(std::move(job));
}

void CConnection::Log(const char* text) {
    Queue(std::make_unique<CLogTextFunctor>(text));
}

void CConnection::LogMessage(const RECEIVE_DATA& record) {
    Queue(std::make_unique<CLogMessageFunctor>(record));
}

void CConnection::StartLogging() {
    stop_.Reset();
    if (!writer_.Start([this] {
            do {
                try {
                    WriterPass();
                } catch (...) {
                    // A failing pass must not end the log; the next one tries again.
                }
            } while (!stop_.Wait(10));
        })) {
        throw ConnectionError();
    }
}

void CConnection::StopLogging() {
    BeginStop();
    writer_.Join();
    // A stop right after the start may come before the writer opened the file;
    // what was queued must reach it all the same.
    bool pending;
    {
        std::lock_guard lock(queue_lock_);
        pending = !queue_.empty();
    }
    if (file_ == nullptr && pending)
        OpenTodaysFile();
    Drain();
    CloseFile();
    stopping_.store(false);
}

void CConnection::WriteText(const char* text) {
    if (file_ != nullptr)
        std::fputs(text, file_);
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
    day_of_file_ = today;
    CleanUpLogFiles(directory, GetLogFilePrefix());
}

// Producers only wait for the swap of the queue, never for the file: the jobs
// are written after the lock is released, in the order they were queued.
void CConnection::Drain() {
    std::deque<std::unique_ptr<ILogFunctor>> batch;
    {
        std::lock_guard lock(queue_lock_);
        batch.swap(queue_);
    }
    draining_thread_.store(Platform::CurrentThreadId());
    auto run = [this](std::unique_ptr<ILogFunctor>& job) {
        try {
            (*job)(*this);
        } catch (...) {
            // One failing job must not take the jobs behind it along.
        }
        job.reset();
        if (file_ != nullptr)
            std::fflush(file_);
    };
    for (auto& job : batch) {
        run(job);
        while (!follow_ups_.empty()) {
            std::unique_ptr<ILogFunctor> next = std::move(follow_ups_.front());
            follow_ups_.pop_front();
            run(next);
        }
    }
    draining_thread_.store(0);
}

void CConnection::CloseFile() {
    if (file_ == nullptr)
        return;
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace Tolva
