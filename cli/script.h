// An SML file as the simulator uses it: its formats and tags loaded into the
// format layer under a nick name of their own, and its IF rules, ENABLE and
// EVERY statements and message directions as the parser reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TolvaCli {

// One IF rule. A conditional rule holds when the tag's first value has the
// condition's type and elements.
struct Rule {
    std::string reply;
    bool conditional = false;
    std::string tag;
    uint32_t type = 0;           // SECSII_DATA_TYPE of the condition
    int32_t count = 0;           // its elements
    std::vector<uint8_t> value;  // its elements in host order
};

struct MessageDef {
    std::string name;
    uint32_t stream = 0;
    uint32_t function = 0;
    bool wbit = false;
    uint32_t direction = 0;  // SML_DIRECTION_*
    std::vector<Rule> rules;
};

struct Every {
    std::string name;
    uint32_t seconds = 0;
};

class Script {
  public:
    // Loads the file. Null with a message that names the file (and the line
    // of a syntax error) when it cannot be read, parsed or loaded, or when an
    // IF rule or EVERY statement names a message the file does not define.
    static std::unique_ptr<Script> Load(const std::string& path, std::string& error);
    // One message written as SML text ("S1F3 W <L <U4 1>>", with or without
    // a name and the closing dot), loaded like a file of that one message.
    // Errors name the message as shownAs.
    static std::unique_ptr<Script> FromText(const std::string& text, const std::string& shownAs,
                                            std::string& error);
    ~Script();
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // Nick name of both collections.
    const char* nick() const { return nick_.c_str(); }
    const std::string& path() const { return path_; }
    const std::vector<MessageDef>& messages() const { return messages_; }
    const std::vector<Every>& every() const { return every_; }
    // Whether ENABLE names S9F<function>.
    bool Enabled(uint32_t function) const;
    const MessageDef* Find(const std::string& name) const;

    // The message built from its format and the tag values. 0, or the
    // format layer's code (3 no such message, 57 an item cannot be filled).
    long Encode(const std::string& name, std::vector<uint8_t>& body) const;
    // "Line #7: Syntax Error." and the like, as "FILE:7: Syntax Error.".
    static std::string LocateError(const std::string& path, const std::string& parserText);

  private:
    Script() = default;
    bool ReadStatements(std::string& error);

    std::string path_;
    std::string nick_;
    bool formats_ = false;
    bool tags_ = false;
    std::vector<MessageDef> messages_;
    std::vector<Every> every_;
    std::vector<uint32_t> enabled_;  // S9 functions
};

// "12:00:01.123"
std::string TimeText();

}  // namespace TolvaCli
