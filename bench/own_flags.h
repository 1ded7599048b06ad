// Flags of the long-running benchmark programs, taken out of the arguments
// before Google Benchmark sees them: --name=value.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace tolva_bench {

using FlagSetter = std::function<void(const char* value)>;

// Takes every --name=value whose name is listed, hands the value over, then
// runs the benchmarks.
inline int RunWithOwnFlags(int argc, char** argv,
                           std::initializer_list<std::pair<const char*, FlagSetter>> flags) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool taken = false;
        for (const auto& [name, set] : flags) {
            const std::string prefix = std::string("--") + name + "=";
            if (arg.rfind(prefix, 0) == 0) {
                set(arg.c_str() + prefix.size());
                taken = true;
            }
        }
        if (!taken)
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace tolva_bench
