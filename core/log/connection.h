// The base of both drivers: a communication log per connection, written by the
// connection's own writer thread into one file per calendar day.
#pragma once

#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>
#include <tolva/records.h>

#include <atomic>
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

    std::deque<std::unique_ptr<ILogFunctor>> queue_;  // guarded by queue_lock_
    std::atomic<int32_t> log_enabled_{0};
    Platform::Event stop_{Platform::Event::Mode::Manual};
    // Started and stopped by the driver under its lifecycle lock.
    Platform::Thread writer_;
    // The writer thread's own while it runs; the stopping thread's once it has ended.
    uint16_t day_of_file_ = 0;
    std::FILE* file_ = nullptr;
    Platform::CriticalSection queue_lock_;

    // Jobs queued by a job while it is written go right after it: the thread
    // that drains collects them here instead of at the end of the queue
    // (follow_ups_ belongs to the draining thread).
    std::atomic<Platform::ThreadId> draining_thread_{0};
    std::deque<std::unique_ptr<ILogFunctor>> follow_ups_;
};

}  // namespace Tolva
