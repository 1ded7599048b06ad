#include "cli/commands.h"

int main(int argc, char** argv) {
    TolvaCli::Args args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return TolvaCli::Main(args);
}
