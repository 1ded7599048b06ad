// A connection whose log goes to a temporary directory, and a clock that tests set.
#pragma once

#include <tolva/platform/time.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "core/log/connection.h"
#include "support/wait.h"

namespace tolva_test {

// The local time the tests see; set() moves it.
class TestClock {
  public:
    // The time is stored under the mutex, and then Read is installed as the platform's time source
    // on every call.
    static void Set(Tolva::Platform::LocalTime t) {
        {
            std::lock_guard lock(Mutex());
            Now() = t;
        }
        Tolva::Platform::SetLocalTimeSource(&Read);
    }
    static void Restore() { Tolva::Platform::SetLocalTimeSource(nullptr); }

  private:
    static std::mutex& Mutex() {
        // Function-local statics are initialized on first use, which C++11 makes thread-safe.
        static std::mutex mutex;
        return mutex;
    }
    static Tolva::Platform::LocalTime& Now() {
        static Tolva::Platform::LocalTime now{};
        return now;
    }
    // Read can run on the writer or producer threads while a test thread calls Set, as in the
    // midnight test, hence the lock.
    static Tolva::Platform::LocalTime Read() {
        std::lock_guard lock(Mutex());
        return Now();
    }
};

inline Tolva::Platform::LocalTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 9,
                                     uint16_t mi = 5, uint16_t s = 3, uint16_t ms = 42) {
    // The third field is left at 0, and the day follows it.
    return Tolva::Platform::LocalTime{y, mo, 0, d, h, mi, s, ms};
}

class TestConnection : public Tolva::CConnection {
  public:
    TestConnection(std::string base, std::string prefix = "TEST_")
        : base_(std::move(base)), prefix_(std::move(prefix)) {}
    // Every connection is stopped at scope end, including right after a test's own StopLogging
    // call, which the tests do often.
    ~TestConnection() override { StopLogging(); }

    // The name is taken from the current time on each call, so it changes when a test moves the
    // clock past midnight.
    std::string GetLogFileName() override {
        const Tolva::Platform::LocalTime t = Tolva::Platform::GetLocalTime();
        char date[16];
        std::snprintf(date, sizeof date, "%04d%02d%02d", t.year, t.month, t.day);
        return prefix_ + date + ".log";
    }
    std::string GetLogDirectory() override { return base_ + "/Log"; }
    std::string GetBaseDirectory() override { return base_; }
    std::string GetLogFilePrefix() override { return prefix_; }

  private:
    std::string base_;
    std::string prefix_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// 74 slashes and a line end make the 75 characters that the queue-bound test counts for the
// separator.
inline const std::string kSeparator = std::string(74, '/') + "\n";

}  // namespace tolva_test
