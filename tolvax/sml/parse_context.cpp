/*
 * Builds the in-memory result of parsing an SML script: calloc'd SecsDataNode trees, MsgScript
 * records with their if-rules, and ScriptEntry records. Values scanned for an item collect in
 * integers_, floats_ and string_ until DataItem or IfRule turns them into big-endian bytes with
 * ConvertValues, which then clears them. Items arrive one after another, each with a level. Attach
 * chains them under a grouping node, and ListItem later gathers the trailing run of deeper items
 * into a list node. Message detaches the finished body; a reported error prints once and Fail
 * discards everything built.
 */
#include "tolvax/sml/parse_context.h"

#include <tolva/secs2/item_format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace TolvaX::Sml {

namespace {

enum class ValueKind { None, Integer, Float, Text };

// What the values of a type are written as; only the types of SML keywords
// take values.
ValueKind KindOf(uint32_t type) {
    // Values collected for a type that has no format, or no SML keyword, are dropped by
    // ConvertValues without error.
    const SECSII::ItemFormat* format = SECSII::FindDataType(type);
    if (format == nullptr || format->smlKeyword.empty())
        return ValueKind::None;
    switch (format->kind) {
        case SECSII::ValueKind::Binary:
        case SECSII::ValueKind::Boolean:
        case SECSII::ValueKind::Signed:
        case SECSII::ValueKind::Unsigned:
            return ValueKind::Integer;
        case SECSII::ValueKind::Float:
            return ValueKind::Float;
        case SECSII::ValueKind::Text:
            return ValueKind::Text;
        default:
            return ValueKind::None;
    }
}

size_t IntegerSize(uint32_t type) {
    const SECSII::ItemFormat* format = SECSII::FindDataType(type);
    // An unknown type is treated as having 1-byte elements.
    return format != nullptr ? format->elementSize : 1;
}

// Types whose decimal values may be negative.
bool IsSignedInteger(uint32_t type) {
    // Integer types outside this set, including Binary and Boolean, are range-checked as unsigned
    // in IntegerBits.
    return type == 97 || type == 101 || type == 105 || type == 113;  // I8, I1, I2, I4
}

constexpr uint32_t kBooleanType = 37;

// TRUE or FALSE in any case, for a Boolean item.
bool BooleanWord(const std::string& text, uint8_t& value) {
    auto is = [&](const char* word) {
        const size_t n = std::strlen(word);
        if (text.size() != n)
            return false;
        for (size_t i = 0; i < n; ++i) {
            // OR-ing with 0x20 lowercases ASCII letters, so "TRUE", "True" and "tRuE" all match
            // the lowercase words.
            if ((text[i] | 0x20) != word[i])
                return false;
        }
        return true;
    };
    if (is("true"))
        value = 1;
    else if (is("false"))
        value = 0;
    else
        return false;
    return true;
}

template <typename T>
T* Allocate(size_t count = 1) {
    // calloc zero-fills the block, and the code relies on that: a new node starts with count 0,
    // null parent, null children and an empty name. A failed allocation throws, so owning pointers
    // unwind.
    void* block = std::calloc(count, sizeof(T));
    if (!block)
        throw std::bad_alloc();
    return static_cast<T*>(block);
}

void PutBigEndian(uint8_t* out, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
}

// IEEE single nearest to value, overflowing to infinity as the hardware
// conversion does, but without a conversion whose result is undefined.
float ToSingle(double value) {
    // 2^103 is half the gap between FLT_MAX and the next power of two. Values up to this halfway
    // point round down to FLT_MAX; at it or above they round to infinity, as ties go to the even
    // result. For example, 3.5e38 gives infinity.
    const double halfway = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
        const float magnitude =
            std::fabs(value) >= halfway ? std::numeric_limits<float>::infinity() : FLT_MAX;
        return value < 0 ? -magnitude : magnitude;
    }
    return static_cast<float>(value);
}

void CopyName(char (&field)[SML_NAME_SIZE], const std::string& text) {
    // A name longer than the field is cut to SML_NAME_SIZE - 1 characters, and a NUL is always
    // written.
    const size_t n = std::min(text.size(), sizeof(field) - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

bool TooLong(const std::string& name) {
    // A name of exactly SML_NAME_SIZE characters is too long, because the NUL needs a byte.
    return name.size() >= SML_NAME_SIZE;
}

// Children arrays grow by doubling; their size follows from the count, so the
// record needs no capacity field.
size_t ChildCapacity(int32_t count) {
    // Counts 0, 1 and 2 give 2; 3 gives 4; 5 gives 8. Children arrays must be allocated and grown
    // only through these helpers for the capacity to be right.
    return std::max<size_t>(2, std::bit_ceil(static_cast<size_t>(std::max(count, 1))));
}

SecsDataNode** AllocateChildren(int32_t count) {
    return Allocate<SecsDataNode*>(ChildCapacity(count));
}

void AppendChild(SecsDataNode* parent, SecsDataNode* child) {
    const size_t capacity = ChildCapacity(parent->count);
    // The array grows only when full. At count 4 the capacity is 4, so it is reallocated to 8;
    // after the append, ChildCapacity(5) is also 8.
    if (static_cast<size_t>(parent->count) == capacity) {
        void* grown = std::realloc(parent->children, 2 * capacity * sizeof(SecsDataNode*));
        // On failure, parent keeps its old array. The child is not yet stored, so its owning
        // pointer in the caller still frees it.
        if (!grown)
            throw std::bad_alloc();
        parent->children = static_cast<SecsDataNode**>(grown);
    }
    parent->children[parent->count++] = child;
    // The parent link lets Attach and CloseList walk back up from the current item.
    child->parent = parent;
}

}  // namespace

void NodeFree::operator()(SecsDataNode* node) const {
    if (!node)
        return;
    // Grouping nodes (type 0) hold children too while a body is being built.
    if (node->children) {
        // Frees recursively, one call per tree level.
        for (int32_t i = 0; i < node->count; ++i)
            (*this)(node->children[i]);
    }
    std::free(node->children);
    std::free(node->data);
    std::free(node);
}

void MsgScriptFree::operator()(MsgScript* message) const {
    if (!message)
        return;
    NodeFree()(message->body);
    // Rules added without a condition hold null, which NodeFree ignores.
    for (uint32_t i = 0; message->ifRules && i < message->ifRuleCount; ++i) {
        NodeFree()(message->ifRules[i].condition);
    }
    std::free(message->ifRules);
    std::free(message);
}

void CFree::operator()(void* block) const {
    std::free(block);
}

int32_t TextPool::Put(std::string text) {
    if (!free_.empty()) {
        // Freed slots are reused last-in first-out: Put a gives 0, Put b gives 1, Take(0), then
        // Put c gives 0 again.
        const int32_t slot = free_.back();
        free_.pop_back();
        slots_[static_cast<size_t>(slot)] = std::move(text);
        return slot;
    }
    // Reserving one entry per slot means the push_back in Take never has to allocate.
    free_.reserve(slots_.size() + 1);
    slots_.push_back(std::move(text));
    return static_cast<int32_t>(slots_.size() - 1);
}

std::string TextPool::Take(int32_t slot) {
    // A slot out of range gives an empty string and leaves the free list untouched.
    if (slot < 0 || static_cast<size_t>(slot) >= slots_.size())
        return {};
    std::string text = std::move(slots_[static_cast<size_t>(slot)]);
    slots_[static_cast<size_t>(slot)].clear();
    free_.push_back(slot);  // capacity reserved in Put
    return text;
}

int32_t DecimalValue(const char* text) {
    // Skips C whitespace and an optional sign, then reads digits up to the first non-digit; text
    // with no digits gives 0.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    int64_t value = 0;
    // The negative limit is 2147483648, so "-99999999999" gives INT32_MIN and "99999999999" gives
    // INT32_MAX. value * 10 + 9 stays far inside int64.
    const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()}
                                   : int64_t{std::numeric_limits<int32_t>::max()};
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = std::min(limit, value * 10 + (*text - '0'));
    }
    return static_cast<int32_t>(negative ? -value : value);
}

IntegerValue ReadInteger(const char* text, size_t length, int line) {
    IntegerValue value{};
    value.line = line;
    const char* end = text + length;
    // After the 0x prefix, every character is taken to be a hex digit; none is checked here.
    if (length > 2 && text[0] == '0' && (text[1] | 0x20) == 'x') {
        value.hex = true;
        double real = 0;
        for (const char* p = text + 2; p < end; ++p) {
            const uint64_t digit = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
            // The flag is set when the top four bits are already in use, so a 17th significant
            // digit marks the value too large. magnitude then wraps, but real keeps adding digits.
            if (value.magnitude >> 60)
                value.tooLarge = true;
            value.magnitude = (value.magnitude << 4) | digit;
            real = real * 16 + static_cast<double>(digit);
        }
        // When the value is too large, the double that kept accumulating stands in for the wrapped
        // integer.
        value.real = value.tooLarge ? real : static_cast<double>(value.magnitude);
        return value;
    }
    const char* start = text;
    if (text < end && *text == '-') {
        value.negative = true;
        ++text;
    }
    for (; text < end; ++text) {
        const uint64_t digit = static_cast<uint64_t>(*text - '0');
        // This catches magnitude * 10 + digit passing 2^64 - 1 before it happens;
        // 18446744073709551616 sets tooLarge.
        if (value.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            value.tooLarge = true;
        value.magnitude = value.magnitude * 10 + digit;
    }
    // The nearest double, as the floating conversion reads the text; the
    // digits of a token are far too few to leave the double range.
    if (value.tooLarge) {
        // start still includes the '-', so from_chars reads the sign itself.
        std::from_chars(start, end, value.real);
    } else {
        // The value is exact only up to 2^53; larger magnitudes round to the nearest double.
        value.real = static_cast<double>(value.magnitude);
        if (value.negative)
            value.real = -value.real;
    }
    return value;
}

bool IntegerBits(const IntegerValue& value, size_t size, bool isSigned, uint64_t& bits) {
    if (value.tooLarge || size == 0 || size > 8)
        return false;
    const unsigned width = static_cast<unsigned>(8 * size);
    // Width 64 needs its own case because shifting by 64 is undefined.
    const uint64_t all = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    // Hex literals and unsigned types are raw bit patterns that only have to fit in size bytes,
    // and -0 is allowed. So 0xFF fits a 1-byte signed type as -1, while 256 does not fit 1 byte.
    if (value.hex || !isSigned) {
        if ((value.negative && value.magnitude != 0) || value.magnitude > all)
            return false;
        bits = value.magnitude;
        return true;
    }
    const uint64_t half = uint64_t{1} << (width - 1);
    // For size 1, half is 128, so -128 and 127 fit while 128 and -129 do not.
    if (value.negative ? value.magnitude > half : value.magnitude >= half)
        return false;
    // Two's complement is formed by unsigned negation and a mask: -1 with size 2 gives 0xFFFF.
    bits = (value.negative ? 0 - value.magnitude : value.magnitude) & all;
    return true;
}

bool IntegerIn(const IntegerValue& value, int64_t minimum, int64_t maximum, int64_t& number) {
    if (value.tooLarge)
        return false;
    if (value.negative) {
        // A magnitude of exactly 2^63 is allowed and becomes INT64_MIN through the unsigned
        // negation.
        if (value.magnitude > uint64_t{1} << 63)
            return false;
        number = static_cast<int64_t>(0 - value.magnitude);
    } else {
        if (value.magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return false;
        number = static_cast<int64_t>(value.magnitude);
    }
    return number >= minimum && number <= maximum;
}

bool DecodeStreamFunction(const std::string& text, uint32_t& stream, uint32_t& function) {
    // A lowercase f is found first; an uppercase F is looked for only when there is none. "S1F3"
    // gives stream 1 and function 3.
    size_t letter = text.find('f');
    if (letter == std::string::npos)
        letter = text.find('F');
    if (letter == std::string::npos)
        return false;
    // The first character (S or s) is skipped whatever it is; the decimal
    // conversion stops at the letter by itself.
    stream = static_cast<uint32_t>(DecimalValue(text.c_str() + 1));
    function = static_cast<uint32_t>(DecimalValue(text.c_str() + letter + 1));
    return true;
}

ParseContext::~ParseContext() = default;

void ParseContext::ClearValues() {
    integers_.clear();
    floats_.clear();
    string_.clear();
    hasString_ = false;
}

bool ParseContext::ConvertValues(SecsDataNode& node) {
    // Values collected for a None type are simply cleared at the end.
    switch (KindOf(node.type)) {
        case ValueKind::Integer:
            if (!integers_.empty()) {
                const size_t size = IntegerSize(node.type);
                const bool isSigned = IsSignedInteger(node.type);
                // For example, three values for a 2-byte type need 6 bytes.
                node.data = Allocate<uint8_t>(integers_.size() * size);
                for (size_t i = 0; i < integers_.size(); ++i) {
                    uint64_t bits = 0;
                    if (!IntegerBits(integers_[i], size, isSigned, bits)) {
                        // node.data belongs to the node, which the caller's NodePtr frees. The
                        // report reaches Fail, which clears the collected values.
                        ReportOutOfRange(integers_[i].line);
                        return false;
                    }
                    PutBigEndian(node.data + i * size, bits, size);
                }
                node.count = static_cast<int32_t>(integers_.size());
            } else if (uint8_t truth = 0;
                       node.type == kBooleanType && hasString_ && BooleanWord(string_, truth)) {
                node.data = Allocate<uint8_t>(1);
                node.data[0] = truth;
                node.count = 1;
            }
            break;
        case ValueKind::Float: {
            // Integers written for a floating item are read as the numbers they are.
            const bool fromIntegers = floats_.empty();
            const size_t count = fromIntegers ? integers_.size() : floats_.size();
            if (count > 0) {
                // Type 145 is stored as 4-byte singles; every other floating type is stored as
                // 8-byte doubles.
                const bool single = node.type == 145;
                const size_t size = single ? 4 : 8;
                node.data = Allocate<uint8_t>(count * size);
                for (size_t i = 0; i < count; ++i) {
                    // Integer tokens contribute their real field, so hex values and values too
                    // large for 64 bits still convert.
                    const double value = fromIntegers ? integers_[i].real : floats_[i];
                    const uint64_t bits = single ? std::bit_cast<uint32_t>(ToSingle(value))
                                                 : std::bit_cast<uint64_t>(value);
                    PutBigEndian(node.data + i * size, bits, size);
                }
                node.count = static_cast<int32_t>(count);
            }
            break;
        }
        case ValueKind::Text:
            // An empty string leaves the item without data. The text is stored without a
            // terminator, and count is its byte count.
            if (hasString_ && !string_.empty()) {
                node.data = Allocate<uint8_t>(string_.size());
                std::memcpy(node.data, string_.data(), string_.size());
                node.count = static_cast<int32_t>(string_.size());
            }
            break;
        case ValueKind::None:
            break;
    }
    // Values are cleared on success so the next item starts with none.
    ClearValues();
    return true;
}

bool ParseContext::DataItem(uint32_t type, const ItemSize& size, const std::string& tag) {
    if (TooLong(tag)) {
        ReportSyntaxError();
        return false;
    }
    NodePtr node(Allocate<SecsDataNode>());
    node->type = type;
    CopyName(node->tagName, tag);
    node->level = depth_;
    node->variable = size.form == ItemSize::Form::Variable ? 1 : 0;
    // A size becomes the count; a negative one is not used.
    int64_t sized = 0;
    // A negative integer size is skipped without error and leaves sized at 0; a size above
    // INT32_MAX is reported out of range.
    if (size.form == ItemSize::Form::Integer && !size.integer.negative &&
        !IntegerIn(size.integer, 0, std::numeric_limits<int32_t>::max(), sized)) {
        ReportOutOfRange(size.integer.line);
        return false;
    }
    if (!ConvertValues(*node))
        return false;
    // When values were converted, their count wins; the written size applies only to items without
    // values.
    if (node->count == 0)
        node->count = static_cast<int32_t>(sized);
    if (size.form == ItemSize::Form::Range) {
        // min is read from the start of the range text and max after its last '.', so "2..10"
        // gives 2 and 10. Text with no '.' gives both from its start.
        node->minLength = DecimalValue(size.range.c_str());
        node->maxLength = DecimalValue(size.range.c_str() + size.range.rfind('.') + 1);
        if (node->count == 0)
            node->count = node->minLength;
    } else {
        // Fixed and variable forms keep min and max equal to the count.
        node->minLength = node->maxLength = node->count;
    }
    // An L written without members undoes its keyword's rise of the depth,
    // whatever size it was given, so the items after it keep their levels.
    if (type == kListType) {
        --depth_;
        --node->level;
    }
    Attach(std::move(node));
    return true;
}

void ParseContext::Attach(NodePtr node) {
    // The first item becomes both the root and the current item.
    if (!current_) {
        root_ = std::move(node);
        current_ = root_.get();
    } else if (current_->parent) {
        AppendChild(current_->parent, node.get());
        current_ = node.release();
    } else {
        NodePtr group(Allocate<SecsDataNode>());
        group->children = AllocateChildren(2);
        group->count = 2;
        group->children[0] = root_.release();  // current_ is the root while it has no parent
        group->children[1] = node.release();
        group->children[0]->parent = group->children[1]->parent = group.get();
        current_ = group->children[1];
        root_ = std::move(group);
    }
}

bool ParseContext::ListItem(uint32_t type, bool variable, const std::string& tag) {
    // Members of an item that is not a list have no place in the data tree.
    if (type != kListType || TooLong(tag) || !current_) {
        ReportSyntaxError();
        return false;
    }
    // The depth is lowered first, so the list sits one level above its members.
    --depth_;
    CloseList(type, variable, tag, depth_);
    return true;
}

void ParseContext::CloseList(uint32_t type, bool variable, const std::string& tag, int32_t level) {
    SecsDataNode* parent = current_->parent;
    auto shape = [&](SecsDataNode* list) {
        list->type = type;
        list->variable = variable ? 1 : 0;
        CopyName(list->tagName, tag);
        list->level = level;
    };
    if (!parent) {
        // A single member gathered without a group: wrap it.
        NodePtr list(Allocate<SecsDataNode>());
        list->children = AllocateChildren(1);
        shape(list.get());
        list->count = 1;
        list->children[0] = root_.release();
        list->children[0]->parent = list.get();
        current_ = list.get();
        root_ = std::move(list);
    } else if (parent->level == current_->level - 1) {
        // The group of an outermost list's members becomes the list.
        shape(parent);
        current_ = parent;
    } else {
        // The group also holds earlier items of enclosing lists; this list's
        // members are the run of deeper items at its end.
        int32_t first = parent->count;
        // Walks back over children deeper than the list. With children at levels [1, 2, 2] and a
        // list closing at level 1, first is 1 and moved is 2, leaving [1, list].
        while (first > 0 && parent->children[first - 1]->level > level)
            --first;
        const int32_t moved = parent->count - first;
        NodePtr list(Allocate<SecsDataNode>());
        list->children = AllocateChildren(moved);
        shape(list.get());
        list->count = list->minLength = list->maxLength = moved;
        for (int32_t i = 0; i < moved; ++i) {
            list->children[i] = parent->children[first + i];
            list->children[i]->parent = list.get();
        }
        list->parent = parent;
        // The group's array keeps its larger allocation. A later AppendChild reallocates it to
        // twice the capacity computed from the new count, which still holds every child.
        parent->children[first] = list.get();
        parent->count = first + 1;
        // From here the new list is owned through the group's children array.
        current_ = list.release();
    }
}

bool ParseContext::Message(const std::string& name, const std::string& sfName, bool wbit) {
    uint32_t stream = 0;
    uint32_t function = 0;
    if (!DecodeStreamFunction(sfName, stream, function)) {
        ReportSyntaxError();
        return false;
    }
    MsgScriptPtr message(Allocate<MsgScript>());
    // A name that is too long is left empty instead of failing the message.
    if (!TooLong(name))
        CopyName(message->name, name);
    message->stream = stream;
    message->function = function;
    message->wbit = wbit ? 1 : 0;
    // The finished body moves into the message, and current_ is cleared so the next item starts a
    // new tree; depth_ is not reset here.
    message->body = root_.release();
    current_ = nullptr;
    messages_.push_back(std::move(message));
    return true;
}

MsgScript* ParseContext::FindMessage(const std::string& name) {
    for (const MsgScriptPtr& message : messages_) {
        // The first message with a matching name wins, so a later message with the same name is
        // never found.
        if (name == message->name)
            return message.get();
    }
    return nullptr;
}

void ParseContext::Direction(const std::string& name, uint32_t direction) {
    // Names that match no message are ignored.
    if (MsgScript* message = FindMessage(name))
        message->direction = direction;
}

void ParseContext::Enable(const std::string& name) {
    uint32_t stream = 0;
    uint32_t function = 0;
    // Only stream 9 with function 1, 3, 5, 7 or 9 is recorded; anything else is ignored without
    // error.
    if (!DecodeStreamFunction(name, stream, function) || stream != 9)
        return;
    if (function != 1 && function != 3 && function != 5 && function != 7 && function != 9)
        return;
    ScriptEntryPtr entry(Allocate<ScriptEntry>());
    // The name is rebuilt in one fixed form, so "s9f05" becomes "S9F5". The period stays 0 from
    // calloc.
    std::snprintf(entry->name, sizeof(entry->name), "S9F%u", function);
    entries_.push_back(std::move(entry));
}

bool ParseContext::Every(const IntegerValue& period, const std::string& name) {
    int64_t seconds = 0;
    // The period must be 0 to UINT32_MAX.
    if (!IntegerIn(period, 0, std::numeric_limits<uint32_t>::max(), seconds)) {
        ReportOutOfRange(period.line);
        return false;
    }
    if (TooLong(name)) {
        ReportSyntaxError();
        return false;
    }
    ScriptEntryPtr entry(Allocate<ScriptEntry>());
    CopyName(entry->name, name);
    entry->period = static_cast<uint32_t>(seconds);
    entries_.push_back(std::move(entry));
    return true;
}

bool ParseContext::AppendIfRule(const std::string& trigger, const std::string& reply,
                                NodePtr condition) {
    MsgScript* message = FindMessage(trigger);
    // A rule whose trigger names no message is dropped without an error.
    if (!message)
        return true;  // no such message: the rule is dropped
    // The array grows by exactly one rule per call.
    void* grown = std::realloc(message->ifRules, (message->ifRuleCount + 1) * sizeof(MsgIfRule));
    if (!grown)
        throw std::bad_alloc();
    message->ifRules = static_cast<MsgIfRule*>(grown);
    MsgIfRule& rule = message->ifRules[message->ifRuleCount++];
    // realloc leaves the new slot uninitialised, so it is zeroed before its fields are set.
    std::memset(&rule, 0, sizeof(rule));
    CopyName(rule.replyName, reply);
    rule.condition = condition.release();
    return true;
}

bool ParseContext::IfRule(const std::string& trigger, const std::string& reply) {
    if (TooLong(reply)) {
        ReportSyntaxError();
        return false;
    }
    return AppendIfRule(trigger, reply, nullptr);
}

bool ParseContext::IfRule(const std::string& trigger, const std::string& tag, uint32_t type,
                          const IntegerValue& size, const std::string& reply) {
    if (TooLong(tag) || TooLong(reply)) {
        ReportSyntaxError();
        return false;
    }
    int64_t length = 0;
    // The size may be negative here; any value within int32 is accepted.
    if (!IntegerIn(size, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                   length)) {
        ReportOutOfRange(size.line);
        return false;
    }
    NodePtr condition(Allocate<SecsDataNode>());
    condition->type = type;
    CopyName(condition->tagName, tag);
    condition->minLength = condition->maxLength = static_cast<int32_t>(length);
    if (!ConvertValues(*condition))
        return false;
    // A list condition takes the written size as its count; other types get their count from their
    // values.
    if (type == kListType)
        condition->count = static_cast<int32_t>(length);
    return AppendIfRule(trigger, reply, std::move(condition));
}

void ParseContext::Fail() {
    // failed_ stays set, so only the first error is ever printed.
    failed_ = true;
    messages_.clear();
    ClearValues();
    current_ = nullptr;
    root_.reset();
    depth_ = 0;
}

void ParseContext::ReportAtLine(int line, const char* text) {
    if (failed_)
        return;
    if (errorOutput_)
        std::fprintf(errorOutput_, "Line #%d: %s", line, text);
    Fail();
}

void ParseContext::ReportSyntaxError() {
    ReportAtLine(line_, "Syntax Error.");
}

void ParseContext::ReportOutOfRange(int line) {
    ReportAtLine(line, "Value out of range.");
}

void ParseContext::ReportOverflow(int line) {
    ReportAtLine(line, "Token buffer overflow.");
}

void ParseContext::ReportFailure(const char* text) {
    if (failed_)
        return;
    // Printed as given, without a line number.
    if (errorOutput_)
        std::fputs(text, errorOutput_);
    Fail();
}

}  // namespace TolvaX::Sml
