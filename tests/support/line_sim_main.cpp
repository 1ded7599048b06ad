// Runs the line simulator between two pseudo-terminals until interrupted, so
// that two programs can be joined by a paced, optionally faulty serial line:
//   tolva_line_sim [--baud N] [--seed S] [--drop P] [--corrupt P] [--delay P] [--delay-us U]
// It prints the two device paths, then the counts of each direction on exit.
#include "support/line_simulator.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    using tolva_test::LineSimulator;
    LineSimulator::Options options;
    uint64_t seed = 1;
    double drop = 0, corrupt = 0, delay = 0;
    uint32_t delay_us = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* name = argv[i];
        const char* value = argv[i + 1];
        if (std::strcmp(name, "--baud") == 0)
            options.baud = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else if (std::strcmp(name, "--seed") == 0)
            seed = std::strtoull(value, nullptr, 10);
        else if (std::strcmp(name, "--drop") == 0)
            drop = std::strtod(value, nullptr);
        else if (std::strcmp(name, "--corrupt") == 0)
            corrupt = std::strtod(value, nullptr);
        else if (std::strcmp(name, "--delay") == 0)
            delay = std::strtod(value, nullptr);
        else if (std::strcmp(name, "--delay-us") == 0)
            delay_us = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else {
            std::fprintf(stderr, "unknown option %s\n", name);
            return 2;
        }
    }
    if (drop > 0 || corrupt > 0 || delay > 0)
        options.rule = LineSimulator::SeededFaults(seed, drop, corrupt, delay, delay_us);

    // Block the signals before the relay thread exists, so only sigwait takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    LineSimulator line(options);
    if (!line.ok()) {
        std::fprintf(stderr, "no pseudo-terminals\n");
        return 1;
    }
    std::printf("A %s\nB %s\n", line.PathA().c_str(), line.PathB().c_str());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    for (auto direction : {LineSimulator::Direction::AToB, LineSimulator::Direction::BToA}) {
        const LineSimulator::Stats s = line.GetStats(direction);
        std::printf("%s: read %llu passed %llu dropped %llu corrupted %llu delayed %llu\n",
                    direction == LineSimulator::Direction::AToB ? "A->B" : "B->A",
                    static_cast<unsigned long long>(s.read),
                    static_cast<unsigned long long>(s.passed),
                    static_cast<unsigned long long>(s.dropped),
                    static_cast<unsigned long long>(s.corrupted),
                    static_cast<unsigned long long>(s.delayed));
    }
    return 0;
}
