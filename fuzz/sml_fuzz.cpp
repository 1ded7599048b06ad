// SML files from the fuzzer's bytes: every input either parses into sound
// records or fails with an error text, and everything is freed.
#include <tolva/smlparser.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

void Check(bool condition) {
    if (!condition)
        __builtin_trap();
}

bool KnownType(uint32_t type) {
    switch (type) {
        case 1:
        case 33:
        case 37:
        case 65:
        case 69:
        case 101:
        case 105:
        case 113:
        case 129:
        case 145:
        case 165:
        case 169:
        case 177:
            return true;
        default:
            return false;
    }
}

// Parents, levels and counts agree with the shape; no grouping node escapes.
void CheckTree(const SecsDataNode* node, const SecsDataNode* parent, int level) {
    Check(KnownType(node->type));
    Check(node->parent == parent);
    Check(node->level == level);
    Check(node->count >= 0 || node->type == 1);
    Check(std::memchr(node->tagName, '\0', sizeof node->tagName) != nullptr);
    if (node->type != 1) {
        Check(node->children == nullptr);
        if (node->data)
            Check(node->count > 0);
        return;
    }
    Check(node->data == nullptr);
    for (int32_t i = 0; node->children && i < node->count; ++i) {
        Check(node->children[i] != nullptr);
        CheckTree(node->children[i], node, level + 1);
    }
}

// The parser keeps its error file in the current directory: it parses in a
// private one, removed when the fuzzer exits. The fuzzer's own relative paths
// (corpus, artifacts) stay valid because the directory changes only around
// the call.
class WorkDir {
  public:
    WorkDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sml-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        dir_ = pattern;
        input_ = dir_ + "/input.sml";
    }
    ~WorkDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::string& path() const { return dir_; }
    const std::string& input() const { return input_; }

  private:
    std::string dir_;
    std::string input_;
};

const WorkDir& Work() {
    static const WorkDir dir;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = Work().input();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        std::abort();
    if (size)
        std::fwrite(data, 1, size, file);
    std::fclose(file);

    char error[64];
    std::memset(error, 'x', sizeof error);
    MsgScript** messages = nullptr;
    ScriptEntry** entries = nullptr;
    int messageCount = -1, entryCount = -1;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(Work().path());
    const int rc = SMLParser_AllocMsgScriptList(path.c_str(), error, sizeof error, &messages,
                                                &messageCount, &entries, &entryCount);
    std::filesystem::current_path(previous);
    Check(rc == 1 || rc == -2);
    Check(entryCount >= 0 && (entryCount == 0) == (entries == nullptr));
    if (rc == 1) {
        Check(messageCount >= 1 && messages != nullptr);
        for (int i = 0; i < messageCount; ++i) {
            const MsgScript* m = messages[i];
            Check(std::memchr(m->name, '\0', sizeof m->name) != nullptr);
            Check(m->wbit <= 1 && m->direction <= 2);
            if (m->body)
                CheckTree(m->body, nullptr, 0);
            Check((m->ifRuleCount == 0) == (m->ifRules == nullptr));
            for (uint32_t r = 0; r < m->ifRuleCount; ++r) {
                const SecsDataNode* condition = m->ifRules[r].condition;
                if (condition)
                    Check(condition->parent == nullptr && condition->level == 0);
            }
        }
    } else {
        Check(messages == nullptr && messageCount == 0);
        Check(std::memchr(error, '\0', sizeof error) != nullptr);
        Check(std::strstr(error, "Syntax Error.") || std::strstr(error, "Value out of range.") ||
              std::strstr(error, "Token buffer overflow.") ||
              std::strlen(error) == sizeof error - 1);
    }
    SMLParser_FreeMsgList(messages, messageCount);
    SMLParser_FreeScriptList(entries, entryCount);
    return 0;
}
