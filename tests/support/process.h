// A `tolva` process for end-to-end tests: its stdout and stderr are read
// line by line on threads of their own, and the test waits for lines with a
// deadline, sends signals and collects the exit status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolva_test {

class Process {
  public:
    // Starts program with args; stdin gets input and is closed.
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::string& input = {}, const std::string& directory = {});
    // Kills a process still running and waits for it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    // The first stdout line from index from on that satisfies match, or ""
    // when none came before the deadline or the output ended.
    std::string WaitForLine(const std::function<bool(const std::string&)>& match,
                            std::chrono::milliseconds deadline = std::chrono::seconds(10),
                            size_t* index = nullptr, size_t from = 0);
    std::string WaitForLine(const std::string& part,
                            std::chrono::milliseconds deadline = std::chrono::seconds(10));
    void Signal(int signal);
    // The exit status (128 + signal for a signal), or -1 at the deadline.
    int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));

    std::vector<std::string> Lines() const;
    std::string Out() const;
    std::string Err() const;

  private:
    void Read(int fd, bool isStdout);

    int pid_ = -1;
    int status_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;  // stdout, guarded by mutex_
    std::string partial_;             // guarded by mutex_
    std::string err_;                 // guarded by mutex_
    bool outClosed_ = false;          // guarded by mutex_
    std::thread outReader_;
    std::thread errReader_;
    std::thread inWriter_;
};

// The port in {"event":"listening",...,"port":N} or "listening on ADDR:N".
int ListeningPort(const std::string& line);

// The text of a JSON string member ("name":"...") of a line, unescaped for
// \" and \\ only; "" when absent.
std::string JsonText(const std::string& line, const std::string& name);
// A number member; -1 when absent.
double JsonNumber(const std::string& line, const std::string& name);

}  // namespace tolva_test
