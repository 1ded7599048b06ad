// Working state of one SML parse: the records built so far, the value
// accumulators, the tree under construction and the nesting-depth counter that
// the scanner raises for each L keyword. The grammar actions call into it.
#pragma once

#include <tolva/smlparser.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace TolvaX::Sml {

// A token whose text would not fit the scanner's buffer fails the parse.
inline constexpr int kTokenBufferSize = 100;
// Parser stack entries; deeper nesting is reported as a syntax error.
inline constexpr int kParserStackSize = 150;

inline constexpr uint32_t kListType = 1;

// Raised by the scanner when it cannot go on (input read failure, no memory).
class ScanFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Texts of NAME and RANGE tokens on their way from the scanner to the production
// that consumes them. The parser stack holds slot numbers, so whatever an aborted
// parse leaves on its stack is released with the pool.
class TextPool {
  public:
    int32_t Put(std::string text);
    std::string Take(int32_t slot);

  private:
    std::vector<std::string> slots_;
    std::vector<int32_t> free_;
};

struct NodeFree {
    void operator()(SecsDataNode* node) const;
};
struct MsgScriptFree {
    void operator()(MsgScript* message) const;
};
struct CFree {
    void operator()(void* block) const;
};
using NodePtr = std::unique_ptr<SecsDataNode, NodeFree>;
using MsgScriptPtr = std::unique_ptr<MsgScript, MsgScriptFree>;
using ScriptEntryPtr = std::unique_ptr<ScriptEntry, CFree>;

// An INTEGER token as written: sign and magnitude (hexadecimal ones are bit
// patterns and never negative), the same number as a double for floating
// items, and the line it stands on for errors. Plain data: it travels on the
// parser's value stack.
struct IntegerValue {
    uint64_t magnitude;
    double real;
    int32_t line;
    bool negative;
    bool hex;
    bool tooLarge;  // beyond 64 bits
};

// The value of an INTEGER token's text: optional '-' and decimal digits, or
// 0x and hexadecimal digits.
IntegerValue ReadInteger(const char* text, size_t length, int line);

// The element bits of value for an integer element of size bytes; false when
// the value does not fit. Decimal values must lie in the element's range
// (signed or unsigned); hexadecimal ones in its bits, for either kind.
bool IntegerBits(const IntegerValue& value, size_t size, bool isSigned, uint64_t& bits);

// The value as a number of a record field from minimum to maximum; false when
// it lies outside.
bool IntegerIn(const IntegerValue& value, int64_t minimum, int64_t maximum, int64_t& number);

// The size written between brackets after an item type.
struct ItemSize {
    enum class Form { None, Integer, Variable, Range };
    Form form = Form::None;
    IntegerValue integer{};
    std::string range;
};

// Stream and function read from a NAME such as S6F11; false when the text holds
// neither f nor F.
bool DecodeStreamFunction(const std::string& text, uint32_t& stream, uint32_t& function);

// The standard decimal conversion (leading blanks, a sign, digits up to the first
// other character; none gives 0), saturated to 32 bits.
int32_t DecimalValue(const char* text);

class ParseContext {
  public:
    explicit ParseContext(std::FILE* errorOutput) : errorOutput_(errorOutput) {}
    ~ParseContext();
    ParseContext(const ParseContext&) = delete;
    ParseContext& operator=(const ParseContext&) = delete;

    // Scanner side.
    std::FILE* ErrorOutput() const { return errorOutput_; }
    TextPool& Texts() { return texts_; }
    void RaiseDepth() { ++depth_; }
    int Depth() const { return depth_; }
    void SetLine(int line) { line_ = line; }
    int Line() const { return line_; }

    // The quoted string being scanned: its text so far and the line it began on.
    std::string& QuotedText() { return quoted_; }
    int QuotedLine() const { return quotedLine_; }
    void BeginQuoted(int line) {
        quoted_.clear();
        quotedLine_ = line;
    }
    // The scanner ends the input with one line end of its own, so the last
    // line ends like every other; the end of input then stands on the line before.
    bool TakeFinalLineEnd() {
        if (finalLineEndGiven_)
            return false;
        finalLineEndGiven_ = true;
        return true;
    }
    bool FinalLineEndGiven() const { return finalLineEndGiven_; }

    // Value accumulators of the item being read.
    void AddInteger(const IntegerValue& value) { integers_.push_back(value); }
    void AddFloat(double value) { floats_.push_back(value); }
    void SetString(std::string value) {
        string_ = std::move(value);
        hasString_ = true;
    }

    // Grammar actions. Those returning bool report a syntax error and return false
    // when the statement cannot be accepted.
    bool DataItem(uint32_t type, const ItemSize& size, const std::string& tag);
    bool ListItem(uint32_t type, bool variable, const std::string& tag);
    bool Message(const std::string& name, const std::string& sfName, bool wbit);
    void Direction(const std::string& name, uint32_t direction);
    void Enable(const std::string& name);
    bool Every(const IntegerValue& period, const std::string& name);
    bool IfRule(const std::string& trigger, const std::string& reply);
    bool IfRule(const std::string& trigger, const std::string& tag, uint32_t type,
                const IntegerValue& size, const std::string& reply);

    // "Line #%d: Syntax Error." with the line of the most recent token.
    void ReportSyntaxError();
    // "Line #%d: Value out of range." for a number that does not fit where it goes.
    void ReportOutOfRange(int line);
    // "Line #%d: Token buffer overflow." for a token that does not fit the buffer.
    void ReportOverflow(int line);
    // Any other failure of the parse, with its text.
    void ReportFailure(const char* text);
    bool Failed() const { return failed_; }

    std::vector<MsgScriptPtr> TakeMessages() { return std::move(messages_); }
    std::vector<ScriptEntryPtr> TakeEntries() { return std::move(entries_); }

  private:
    void Fail();
    void ClearValues();
    // Fills count and data from the accumulators when they hold the kind of value
    // the type takes; other values are dropped. False (reported) when a number
    // does not fit the type.
    bool ConvertValues(SecsDataNode& node);
    void ReportAtLine(int line, const char* text);
    void Attach(NodePtr node);
    void CloseList(uint32_t type, bool variable, const std::string& tag, int32_t level);
    MsgScript* FindMessage(const std::string& name);
    bool AppendIfRule(const std::string& trigger, const std::string& reply, NodePtr condition);

    std::FILE* errorOutput_;
    TextPool texts_;
    int depth_ = 0;
    int line_ = 1;
    bool failed_ = false;
    std::string quoted_;
    int quotedLine_ = 0;
    bool finalLineEndGiven_ = false;

    std::vector<MsgScriptPtr> messages_;
    std::vector<ScriptEntryPtr> entries_;
    std::vector<IntegerValue> integers_;
    std::vector<double> floats_;
    std::string string_;
    bool hasString_ = false;

    // The tree of the body being read: root_ owns it, current_ is the most
    // recently completed node inside it.
    NodePtr root_;
    SecsDataNode* current_ = nullptr;
};

// Runs the grammar over the file; the scanner echoes unknown bytes to the
// context's error output. False when the parse failed (reported there).
bool Parse(std::FILE* input, ParseContext& context);

// What the scanner hands the parser, for tests of the token rules.
enum class TokenKind {
    End,
    Name,
    ItemType,
    Integer,
    Float,
    Range,
    If,
    Enable,
    Every,
    Send,
    Wait,
    Tag,
    EquipmentToHost,
    HostToEquipment,
    LetterW,
    LetterN,
    Punctuation,
    Failure,
};
struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;  // NAME and RANGE
    IntegerValue integer{};
    double real = 0;
    uint32_t type = 0;
    char punctuation = 0;
    int line = 0;
};
// Scans the whole input; stops after End or Failure.
std::vector<Token> Scan(std::FILE* input, ParseContext& context);

}  // namespace TolvaX::Sml
