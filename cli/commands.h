// The subcommands of `tolva`. Each takes its arguments (after the
// subcommand's name) and returns the exit status: 0 success, 1 failure,
// 2 a usage error.
#pragma once

#include <string>
#include <vector>

namespace TolvaCli {

using Args = std::vector<std::string>;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

int Sim(const Args& args);
int Send(const Args& args);
int Check(const Args& args);
int Decode(const Args& args);
int Encode(const Args& args);
int Demo(const Args& args);

// The whole program: args without the program's name.
int Main(const Args& args);

}  // namespace TolvaCli
