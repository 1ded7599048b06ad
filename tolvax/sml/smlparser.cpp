// The four exported parser functions.
#include <tolva/smlparser.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "tolvax/sml/parse_context.h"

namespace {

using TolvaX::Sml::ParseContext;

constexpr char kErrorFileName[] = "parser_error.out";

// One parse at a time: they share the error file of the current directory.
std::mutex& ParserLock() {
    static std::mutex lock;
    return lock;
}

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// The error file "parser_error.out" in the current directory, created afresh.
// A file or symbolic link of that name is replaced, never written through;
// when the name cannot be used, an unnamed temporary file serves instead so
// that the error text still reaches the caller.
FilePtr CreateErrorFile(bool& named) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    const fs::file_type type = fs::symlink_status(kErrorFileName, ignored).type();
    if (type == fs::file_type::regular || type == fs::file_type::symlink) {
        fs::remove(kErrorFileName, ignored);
    }
    FilePtr file(std::fopen(kErrorFileName, "w+xe"));
    named = file != nullptr;
    if (!file)
        file.reset(std::tmpfile());
    return file;
}

// The first line of the error output, as the standard line read gives it.
void ReadErrorText(std::FILE* errorOutput, char* errorText, int errorTextSize) {
    if (!errorText || errorTextSize < 1)
        return;
    errorText[0] = '\0';
    if (!errorOutput)
        return;
    std::rewind(errorOutput);
    if (!std::fgets(errorText, errorTextSize, errorOutput))
        errorText[0] = '\0';
}

// A malloc'ed array for the records, null when there are none.
template <typename T>
std::unique_ptr<T*, TolvaX::Sml::CFree> NewArray(size_t size) {
    if (size == 0)
        return nullptr;
    std::unique_ptr<T*, TolvaX::Sml::CFree> array(static_cast<T**>(std::malloc(size * sizeof(T*))));
    if (!array)
        throw std::bad_alloc();
    return array;
}

// Moves the records into the array and hands both to the caller's outputs.
// Records nobody asked for are freed with their vector.
template <typename T, typename Deleter>
void HandOver(std::vector<std::unique_ptr<T, Deleter>>& records,
              std::unique_ptr<T*, TolvaX::Sml::CFree> array, T*** out, int* count) {
    if (!out || !array)
        return;
    for (size_t i = 0; i < records.size(); ++i)
        array.get()[i] = records[i].release();
    if (count)
        *count = static_cast<int>(records.size());
    *out = array.release();
    records.clear();
}

}  // namespace

extern "C" {

TOLVA_EXPORT int SMLParser_AllocMsgScriptList(const char* path, char* errorText, int errorTextSize,
                                              MsgScript*** messages, int* messageCount,
                                              ScriptEntry*** entries, int* entryCount) {
    if (messages)
        *messages = nullptr;
    if (messageCount)
        *messageCount = 0;
    if (entries)
        *entries = nullptr;
    if (entryCount)
        *entryCount = 0;
    if (!path)
        return SML_PARSE_CANNOT_OPEN;
    try {
        std::lock_guard<std::mutex> lock(ParserLock());
        std::error_code ignored;
        if (std::filesystem::is_directory(path, ignored))
            return SML_PARSE_CANNOT_OPEN;
        FilePtr input(std::fopen(path, "re"));
        if (!input)
            return SML_PARSE_CANNOT_OPEN;

        bool named = false;
        FilePtr errorOutput = CreateErrorFile(named);
        ParseContext context(errorOutput.get());
        const bool parsed = TolvaX::Sml::Parse(input.get(), context);
        input.reset();
        if (!parsed)
            ReadErrorText(errorOutput.get(), errorText, errorTextSize);
        errorOutput.reset();
        if (named)
            std::remove(kErrorFileName);

        std::vector<TolvaX::Sml::MsgScriptPtr> parsedMessages = context.TakeMessages();
        std::vector<TolvaX::Sml::ScriptEntryPtr> parsedEntries = context.TakeEntries();
        // Both arrays first, so that nothing is handed over when one cannot be made.
        auto messageArray = NewArray<MsgScript>(parsedMessages.size());
        auto entryArray = NewArray<ScriptEntry>(parsedEntries.size());
        HandOver(parsedMessages, std::move(messageArray), messages, messageCount);
        HandOver(parsedEntries, std::move(entryArray), entries, entryCount);
        return parsed ? SML_PARSE_OK : SML_PARSE_SYNTAX_ERROR;
    } catch (...) {
        if (errorText && errorTextSize > 0)
            std::snprintf(errorText, errorTextSize, "Out of memory");
        return SML_PARSE_SYNTAX_ERROR;
    }
}

TOLVA_EXPORT int SMLParser_FreeMsgList(MsgScript** messages, int count) {
    if (!messages)
        return 0;
    for (int i = 0; i < count; ++i) {
        MsgScript* message = messages[i];
        if (!message)
            continue;
        SMLParser_DeleteSecsDataNode(message->body);
        for (uint32_t r = 0; message->ifRules && r < message->ifRuleCount; ++r) {
            if (SecsDataNode* condition = message->ifRules[r].condition) {
                std::free(condition->data);
                std::free(condition);
            }
        }
        std::free(message->ifRules);
        std::free(message);
    }
    std::free(messages);
    return 1;
}

TOLVA_EXPORT int SMLParser_FreeScriptList(ScriptEntry** entries, int count) {
    if (!entries)
        return 0;
    for (int i = 0; i < count; ++i)
        std::free(entries[i]);
    std::free(entries);
    return 1;
}

TOLVA_EXPORT int SMLParser_DeleteSecsDataNode(SecsDataNode* node) {
    if (!node)
        return -1;
    if (node->type == TolvaX::Sml::kListType) {
        for (int32_t i = 0; node->children && i < node->count; ++i) {
            SMLParser_DeleteSecsDataNode(node->children[i]);
        }
        std::free(node->children);
    } else {
        std::free(node->data);
    }
    std::free(node);
    return 1;
}

}  // extern "C"
