// What the process holds right now: resident memory, open descriptors and
// threads, read from /proc; and the descriptor limit raised for benchmarks
// that open thousands of them.
#pragma once

#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tolva_bench {

struct ProcessStats {
    double rss_kib = 0;
    int fds = 0;
    int threads = 0;
};

inline int CountEntries(const char* directory) {
    DIR* d = opendir(directory);
    if (d == nullptr)
        return -1;
    int n = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(d);
    return n - (std::strcmp(directory, "/proc/self/fd") == 0 ? 1 : 0);  // the listing's own
}

inline ProcessStats TakeProcessStats() {
    ProcessStats s;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                s.rss_kib = std::strtod(line + 6, nullptr);
        }
        std::fclose(f);
    }
    s.fds = CountEntries("/proc/self/fd");
    s.threads = CountEntries("/proc/self/task");
    return s;
}

// Raises the soft limit of open descriptors to the hard limit; returns it.
inline rlim_t RaiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

inline double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace tolva_bench
