// Feeds arbitrary bytes as a message body to the connection log's dump.
//
// The dump reads the body in place: it must stay inside it, stay within the
// dump limit, and agree with the ITEM_NODE parser about whether the body's
// first item is whole (the Illegal SECSII Format line follows exactly when
// the parser fails).
#include <tolva/platform/file.h>

#include "core/log/connection.h"
#include "core/log/dump.h"
#include "core/secs2/item_node.h"

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "dump_fuzz: %s\n", what);
        std::abort();
    }
}

const std::string& Directory() {
    static const std::string directory = [] {
        std::string path = (std::filesystem::temp_directory_path() /
                            ("tolva-dump-fuzz-" + std::to_string(::getpid())))
                               .string();
        std::filesystem::create_directories(path);
        return path;
    }();
    return directory;
}

class FuzzConnection : public Tolva::CConnection {
  public:
    ~FuzzConnection() override { StopLogging(); }
    std::string GetLogFileName() override { return "dump.log"; }
    std::string GetLogDirectory() override { return Directory(); }
    std::string GetBaseDirectory() override { return Directory(); }
    std::string GetLogFilePrefix() override { return "dump-fuzz-none-"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = Directory() + "/dump.log";
    std::remove(path.c_str());
    RECEIVE_DATA record{};
    record.Stream = 1;
    record.Function = 1;
    record.DataLength = static_cast<uint32_t>(size);
    record.pData = size > 0 ? const_cast<uint8_t*>(data) : nullptr;
    {
        // No writer: the stop writes the dump.
        FuzzConnection connection;
        connection.LogMessage(record);
        connection.StopLogging();
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    Check(log.size() <= 75 + Tolva::DumpLimit(size) + 200, "dump above its limit");
    Check(log.find("Program takes") != std::string::npos, "no timing line");

    bool whole = true;
    if (size > 0) {
        ITEM_NODE root{};
        whole = SECSII::ParseItem(&root, data, data + size) != nullptr;
        SECSII::ReleaseItem(&root);
    }
    // The line follows the dump, so it ends the file; the body's own text
    // may hold the same words.
    Check(log.ends_with(" Illegal SECSII Format ...\n") != whole,
          "dump and parser disagree about the body");
    return 0;
}
