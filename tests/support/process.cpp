/*
 * Spawns a program with stdin, stdout and stderr on pipes and serves them with three threads: one
 * writes the given input and closes stdin, one splits stdout into lines, one gathers stderr as
 * text. The readers append under mutex_ and notify changed_, which WaitForLine waits on against a
 * deadline. Wait polls waitpid and then joins the readers, so once it returns a status the output
 * is complete unless children still hold the pipes. The destructor kills a child not yet reaped
 * and joins every thread; the free functions pull fields out of output lines by plain text search.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tolva_test {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::string& input, const std::string& directory) {
    int out[2], err[2], in[2];
    // Close-on-exec pipes leave the child only the ends dup2 puts on 0, 1 and 2; if any pipe fails
    // the constructor returns with pid_ at -1 and starts no threads.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // argv points into argv_strings, so those strings must stay alive until posix_spawn returns;
    // argv[0] is the program path itself.
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    outReader_ = std::thread([this, fd = out[0]] { Read(fd, true); });
    errReader_ = std::thread([this, fd = err[0]] { Read(fd, false); });
    // input is captured by value and written on its own thread, so a child that writes much output
    // before reading stdin cannot stall the readers; the loop covers partial writes and the close
    // gives the child end of file.
    inWriter_ = std::thread([fd = in[1], input] {
        size_t at = 0;
        while (at < input.size()) {
            const ssize_t n = ::write(fd, input.data() + at, input.size() - at);
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
        ::close(fd);
    });
}

Process::~Process() {
    // status_ below zero means the child was not reaped yet; after SIGKILL the wait is bounded at
    // ten seconds.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
    if (inWriter_.joinable())
        inWriter_.join();
    if (outReader_.joinable())
        outReader_.join();
    if (errReader_.joinable())
        errReader_.join();
}

// EINTR is retried. stderr is kept as raw text; stdout is cut at each '\n', the rest waiting in
// partial_, so chunks "ab\ncd" then "e\n" give lines "ab" and "cde". At end of file an
// unterminated tail becomes a last line and outClosed_ stops WaitForLine from waiting further.
void Process::Read(int fd, bool isStdout) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard lock(mutex_);
        if (!isStdout) {
            err_.append(buffer, static_cast<size_t>(n));
            continue;
        }
        partial_.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    if (isStdout) {
        if (!partial_.empty())
            lines_.push_back(partial_);
        partial_.clear();
        outClosed_ = true;
    }
    changed_.notify_all();
}

// The deadline is fixed on entry and next keeps its place, so each line is tested once across
// wakeups and spurious wakeups only rescan new lines. When output has ended or time is up it scans
// once more, then returns ""; index lets a caller resume with from set to index plus one.
std::string Process::WaitForLine(const std::function<bool(const std::string&)>& match,
                                 std::chrono::milliseconds deadline, size_t* index, size_t from) {
    std::unique_lock lock(mutex_);
    const auto end = std::chrono::steady_clock::now() + deadline;
    size_t next = from;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (match(lines_[next])) {
                if (index)
                    *index = next;
                return lines_[next];
            }
        }
        if (outClosed_ || changed_.wait_until(lock, end) == std::cv_status::timeout) {
            for (; next < lines_.size(); ++next) {
                if (match(lines_[next])) {
                    if (index)
                        *index = next;
                    return lines_[next];
                }
            }
            return {};
        }
    }
}

// Matches any line containing part as a substring.
std::string Process::WaitForLine(const std::string& part, std::chrono::milliseconds deadline) {
    return WaitForLine(
        [&](const std::string& line) { return line.find(part) != std::string::npos; }, deadline);
}

void Process::Signal(int signal) {
    // Only while unreaped, so a reaped and possibly reused pid is never signalled.
    if (pid_ > 0 && status_ < 0)
        ::kill(pid_, signal);
}

// Polls with WNOHANG every 5 ms. The status is the exit code, or 128 plus the signal, so SIGKILL
// (9) gives 137; at the deadline it returns -1 and leaves status_ unset for a later call, and a
// known status returns at once.
int Process::Wait(std::chrono::milliseconds deadline) {
    if (pid_ <= 0)
        return -1;
    if (status_ >= 0)
        return status_;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The output ends with the process (unless it left children holding it).
    if (outReader_.joinable())
        outReader_.join();
    if (errReader_.joinable())
        errReader_.join();
    return status_;
}

std::vector<std::string> Process::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Rebuilds stdout by putting a '\n' after each line and appending any unterminated tail.
std::string Process::Out() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const std::string& line : lines_)
        out += line + "\n";
    return out + partial_;
}

std::string Process::Err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

int ListeningPort(const std::string& line) {
    const double port = JsonNumber(line, "port");
    if (port >= 0)
        return static_cast<int>(port);
    const size_t colon = line.rfind(':');
    return colon == std::string::npos ? -1 : std::atoi(line.c_str() + colon + 1);
}

// Needs the key written exactly as "name":" with no space; copies up to the first unescaped quote,
// a backslash keeping only the character after it, and runs to the line's end when the quote never
// comes.
std::string JsonText(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    size_t at = line.find(key);
    if (at == std::string::npos)
        return {};
    std::string out;
    for (at += key.size(); at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size())
            ++at;
        out += line[at];
    }
    return out;
}

double JsonNumber(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return -1;
    // strtod yields 0 for a value that is not numeric, and a real -1 looks the same as an absent
    // member.
    return std::strtod(line.c_str() + at + key.size(), nullptr);
}

}  // namespace tolva_test
