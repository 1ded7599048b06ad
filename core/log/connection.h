// The base of both drivers: a communication log per connection, written by the
// connection's own writer thread into one file per calendar day.
#pragma once

#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>
#include <tolva/records.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tolva {

class CConnection {
  public:
    // One log job as the writer finds it: a text or a message to dump. Jobs
    // are queued as bytes (see JobQueue); the writer calls each in turn.
    class ILogFunctor {
      public:
        virtual void operator()(CConnection& connection) const = 0;

      protected:
        ~ILogFunctor() = default;
    };

    // Writes the text exactly as queued (producers end their lines themselves).
    class CLogTextFunctor final : public ILogFunctor {
      public:
        explicit CLogTextFunctor(std::string_view text) : text_(text) {}
        void operator()(CConnection& connection) const override;

      private:
        std::string_view text_;
    };

    // Writes the message dump of the stream, function, W-bit, the 10 header
    // bytes as on the link and the body.
    class CLogMessageFunctor final : public ILogFunctor {
      public:
        CLogMessageFunctor(uint16_t stream, uint16_t function, int32_t wbit, const uint8_t* header,
                           std::span<const uint8_t> body)
            : stream_(stream), function_(function), wbit_(wbit), header_(header), body_(body) {}
        void operator()(CConnection& connection) const override;

      private:
        uint16_t stream_;
        uint16_t function_;
        int32_t wbit_;
        const uint8_t* header_;
        std::span<const uint8_t> body_;
    };

    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;
    // Derived drivers call StopLogging in their own destructors, while their
    // naming overrides still exist; this one only ends a writer without them.
    virtual ~CConnection();

    // Naming (each call returns its own text; called on the writer thread).
    virtual std::string GetLogFileName() = 0;
    virtual std::string GetLogDirectory() = 0;
    virtual std::string GetBaseDirectory() = 0;
    virtual std::string GetLogFilePrefix() = 0;

    // Producers: queue whether or not logging is enabled or a writer runs.
    // A text ends at its first zero character.
    void Log(const char* text) { Log(std::string_view(text)); }
    void Log(const std::string& text) { Log(std::string_view(text.c_str())); }
    void Log(std::string_view text);
    // A record's text as a line of its own ("%s\n").
    void LogRecordText(const RECEIVE_DATA& record);
    void LogMessage(const RECEIVE_DATA& record);

    // Bytes of queued jobs (a text its length + 9, a message its body + 27) beyond which
    // new jobs are dropped while the writer falls behind; one job larger than
    // this is still taken into an empty queue. The first job taken after
    // drops is preceded by a line that counts them.
    static constexpr size_t kMaxQueuedBytes = size_t{256} << 20;
    void SetMaxQueuedBytes(size_t bytes);

    void EnableLog(int32_t flag) { log_enabled_.store(flag); }
    int32_t IsLogEnabled() const { return log_enabled_.load(); }

    // The writer runs below the caller's priority: under load the link goes
    // first. Throws std::exception("Tolva::CConnection::CConnection()\n") when
    // no thread starts.
    void StartLogging();
    // Ends the writer, then writes out everything queued so far (opening the
    // day's file if the writer never did) and closes the file.
    void StopLogging();
    bool IsWriterRunning() const { return writer_.IsStarted(); }

    // The write primitive of the jobs; nothing when no file is open.
    void WriteText(std::string_view text);
    void WriteText(const char* text) { WriteText(std::string_view(text)); }
    void WriteText(const std::string& text) { WriteText(std::string_view(text)); }

    // Dump text a stop still writes, over all dumps written after it began:
    // beyond it dumps are cut, so a stop never waits on a backlog of large
    // dumps. Text lines are always written whole.
    static constexpr size_t kStopDumpBudget = size_t{64} << 20;

    // Of n characters of dump text, how many may go to the file: all of them
    // while the log runs; during a stop no more than what is left of the
    // stop's budget, which they use up. Called by the thread that drains.
    size_t AllowDumpText(size_t n);

  protected:
    CConnection();

    // The system-bytes counter of the derived driver; the base never touches it.
    std::atomic<uint32_t> m_nextSystemBytes{0};

  private:
    // What the file stream collects before it writes; a pass flushes it.
    static constexpr size_t kFileBuffer = size_t{64} << 10;

    // Jobs in the order queued, one after the other in one byte buffer: a
    // kind byte, then a text (its length, its characters) or a message
    // (stream, function, W-bit, header, body length, body). Queueing copies
    // into the buffer; the writer swaps it for its own, emptied one, so that
    // a busy link allocates nothing per job once the buffers have grown.
    class JobQueue {
      public:
        void PushText(std::string_view a, std::string_view b = {});
        void PushMessage(const RECEIVE_DATA& record);
        bool Empty() const { return size_ == 0; }
        size_t Bytes() const { return size_; }
        void Clear() { size_ = 0; }
        void Swap(JobQueue& other) {
            data_.swap(other.data_);
            std::swap(size_, other.size_);
            std::swap(capacity_, other.capacity_);
        }
        // Calls job(functor) for each job, oldest first.
        template <typename Job>
        void ForEach(Job job) const;
        // Sizes in the buffer.
        static size_t TextSize(size_t length) { return 1 + 8 + length; }
        static size_t MessageSize(size_t body) { return 1 + 2 + 2 + 4 + 10 + 8 + body; }

        // Gives back a buffer that a burst made large.
        void Trim();

      private:
        uint8_t* Grow(size_t n);
        // Not a vector: growing it would first zero what is copied in anyway.
        std::unique_ptr<uint8_t[]> data_;
        size_t size_ = 0;
        size_t capacity_ = 0;
    };

    // Queues a job of `size` bytes that `push` puts into a queue.
    template <typename Push>
    void Queue(size_t size, Push push);
    void WriteJobs(const JobQueue& jobs);
    void WriterPass();
    void OpenTodaysFile();
    void Drain();
    void CloseFile();
    void BeginStop();

    JobQueue queue_;        // guarded by queue_lock_
    uint64_t dropped_ = 0;  // jobs dropped since the last taken; guarded by queue_lock_
    size_t max_queued_bytes_ = kMaxQueuedBytes;  // guarded by queue_lock_
    std::atomic<int32_t> log_enabled_{0};
    Platform::Event stop_{Platform::Event::Mode::Manual};
    // Set when a job goes into an empty queue: the writer is woken once per pass.
    Platform::Event queued_{Platform::Event::Mode::Auto};
    // The writer sleeps until a job goes into an empty queue, gathers for
    // kPassMs, and idle wakes every kIdlePassMs (a new day's file, a missing
    // directory tried again).
    static constexpr uint32_t kPassMs = 10;
    static constexpr uint32_t kIdlePassMs = 1000;
    // Started and stopped by the driver under its lifecycle lock.
    Platform::Thread writer_;
    // The writer thread's own while it runs; the stopping thread's once it has ended.
    uint16_t day_of_file_ = 0;
    std::FILE* file_ = nullptr;
    Platform::CriticalSection queue_lock_;

    // Set by a stop before it ends the writer, cleared when the stop is done.
    std::atomic<bool> stopping_{false};
    // What the stop may still write of dumps: set by the stop before it sets
    // stopping_, then used only by the thread that drains (the writer until
    // the stop has joined it, then the stopping thread).
    size_t stop_budget_ = 0;

    // The batch being written and jobs queued by a job while it is written,
    // which go right after it: the thread that drains collects them here
    // instead of at the end of the queue (both belong to the draining thread;
    // their buffers are kept for the next pass).
    std::atomic<Platform::ThreadId> draining_thread_{0};
    JobQueue batch_;
    JobQueue follow_ups_;
};

}  // namespace Tolva
