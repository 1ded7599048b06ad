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
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace Tolva {

class CConnection {
  public:
    // One log job: a text line or a message dump, written by the writer.
    class ILogFunctor {
      public:
        virtual void operator()(CConnection& connection) = 0;
        virtual ~ILogFunctor() = default;
    };

    class CLogTextFunctor final : public ILogFunctor {
      public:
        explicit CLogTextFunctor(std::string text) : text_(std::move(text)) {}
        void operator()(CConnection& connection) override;

      private:
        std::string text_;
    };

    class CLogMessageFunctor final : public ILogFunctor {
      public:
        explicit CLogMessageFunctor(const RECEIVE_DATA& record);
        void operator()(CConnection& connection) override;

      private:
        uint16_t stream_;
        uint16_t function_;
        int32_t wbit_;
        uint8_t header_[10];
        std::vector<uint8_t> body_;
    };

    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;
    virtual ~CConnection();

    // Naming (each call returns its own text; called on the writer thread).
    virtual std::string GetLogFileName() = 0;
    virtual std::string GetLogDirectory() = 0;
    virtual std::string GetBaseDirectory() = 0;
    virtual std::string GetLogFilePrefix() = 0;

    // Producers: queue whether or not logging is enabled or a writer runs.
    void Log(const char* text);
    void Log(const std::string& text) { Log(text.c_str()); }
    void LogMessage(const RECEIVE_DATA& record);

    void EnableLog(int32_t flag) { log_enabled_.store(flag); }
    int32_t IsLogEnabled() const { return log_enabled_.load(); }

    // Throws std::exception("Tolva::CConnection::CConnection()\n") when no thread starts.
    void StartLogging();
    // Ends the writer, then writes out everything queued so far and closes the file.
    void StopLogging();
    bool IsWriterRunning() const { return writer_.IsStarted(); }

    // The write primitive of the jobs; nothing when no file is open.
    void WriteText(const char* text);
    void WriteText(const std::string& text) { WriteText(text.c_str()); }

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
    void Queue(std::unique_ptr<ILogFunctor> job);
    void WriterPass();
    void OpenTodaysFile();
    void Drain();
    void CloseFile();
    void BeginStop();

    std::deque<std::unique_ptr<ILogFunctor>> queue_;  // guarded by queue_lock_
    std::atomic<int32_t> log_enabled_{0};
    Platform::Event stop_{Platform::Event::Mode::Manual};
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

    // Jobs queued by a job while it is written go right after it: the thread
    // that drains collects them here instead of at the end of the queue
    // (follow_ups_ belongs to the draining thread).
    std::atomic<Platform::ThreadId> draining_thread_{0};
    std::deque<std::unique_ptr<ILogFunctor>> follow_ups_;
};

}  // namespace Tolva
