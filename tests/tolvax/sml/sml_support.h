// Helpers of the SML suites: SML text written to files in a temporary
// directory that is also the current directory (where the parser keeps its
// error file), and parse results that free themselves.
#pragma once

#include <gtest/gtest.h>
#include <tolva/smlparser.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/wait.h"

namespace sml_test {

class SmlDir {
  public:
    SmlDir() : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(temp_.path());
    }
    ~SmlDir() { std::filesystem::current_path(previous_); }
    SmlDir(const SmlDir&) = delete;
    SmlDir& operator=(const SmlDir&) = delete;

    const std::string& path() const { return temp_.path(); }

    std::string Write(const std::string& text, const std::string& name = "input.sml") const {
        const std::string file = temp_.path() + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

  private:
    tolva_test::TempDir temp_;
    std::filesystem::path previous_;
};

// One call of SMLParser_AllocMsgScriptList; frees what it received.
struct ParseResult {
    int rc = 0;
    std::string error;
    MsgScript** messages = nullptr;
    int messageCount = 0;
    ScriptEntry** entries = nullptr;
    int entryCount = 0;

    explicit ParseResult(const std::string& path, int errorSize = 1025) {
        std::vector<char> buffer(static_cast<size_t>(errorSize > 0 ? errorSize : 1), '\0');
        rc = SMLParser_AllocMsgScriptList(path.c_str(), buffer.data(), errorSize, &messages,
                                          &messageCount, &entries, &entryCount);
        error = buffer.data();
    }
    ~ParseResult() {
        if (messages)
            SMLParser_FreeMsgList(messages, messageCount);
        if (entries)
            SMLParser_FreeScriptList(entries, entryCount);
    }
    ParseResult(const ParseResult&) = delete;
    ParseResult& operator=(const ParseResult&) = delete;

    const MsgScript& Message(int i) const { return *messages[i]; }
    const SecsDataNode* Body(int i = 0) const { return messages[i]->body; }
};

inline std::vector<uint8_t> Bytes(const SecsDataNode& node, size_t size) {
    if (!node.data)
        return {};
    return std::vector<uint8_t>(node.data, node.data + size);
}

}  // namespace sml_test
