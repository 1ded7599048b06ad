#include "tolvax/sml/parse_context.h"

#include <tolva/secs2/item_format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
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
    return format != nullptr ? format->elementSize : 1;
}

template <typename T>
T* Allocate(size_t count = 1) {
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
    const double halfway = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
        const float magnitude =
            std::fabs(value) >= halfway ? std::numeric_limits<float>::infinity() : FLT_MAX;
        return value < 0 ? -magnitude : magnitude;
    }
    return static_cast<float>(value);
}

void CopyName(char (&field)[SML_NAME_SIZE], const std::string& text) {
    const size_t n = std::min(text.size(), sizeof(field) - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

bool TooLong(const std::string& name) {
    return name.size() >= SML_NAME_SIZE;
}

// Children arrays grow by doubling; their size follows from the count, so the
// record needs no capacity field.
size_t ChildCapacity(int32_t count) {
    return std::max<size_t>(2, std::bit_ceil(static_cast<size_t>(std::max(count, 1))));
}

SecsDataNode** AllocateChildren(int32_t count) {
    return Allocate<SecsDataNode*>(ChildCapacity(count));
}

void AppendChild(SecsDataNode* parent, SecsDataNode* child) {
    const size_t capacity = ChildCapacity(parent->count);
    if (static_cast<size_t>(parent->count) == capacity) {
        void* grown = std::realloc(parent->children, 2 * capacity * sizeof(SecsDataNode*));
        if (!grown)
            throw std::bad_alloc();
        parent->children = static_cast<SecsDataNode**>(grown);
    }
    parent->children[parent->count++] = child;
    child->parent = parent;
}

}  // namespace

void NodeFree::operator()(SecsDataNode* node) const {
    if (!node)
        return;
    // Grouping nodes (type 0) hold children too while a body is being built.
    if (node->children) {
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
        const int32_t slot = free_.back();
        free_.pop_back();
        slots_[static_cast<size_t>(slot)] = std::move(text);
        return slot;
    }
    free_.reserve(slots_.size() + 1);
    slots_.push_back(std::move(text));
    return static_cast<int32_t>(slots_.size() - 1);
}

std::string TextPool::Take(int32_t slot) {
    if (slot < 0 || static_cast<size_t>(slot) >= slots_.size())
        return {};
    std::string text = std::move(slots_[static_cast<size_t>(slot)]);
    slots_[static_cast<size_t>(slot)].clear();
    free_.push_back(slot);  // capacity reserved in Put
    return text;
}

int32_t DecimalValue(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    int64_t value = 0;
    const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()}
                                   : int64_t{std::numeric_limits<int32_t>::max()};
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = std::min(limit, value * 10 + (*text - '0'));
    }
    return static_cast<int32_t>(negative ? -value : value);
}

bool DecodeStreamFunction(const std::string& text, uint32_t& stream, uint32_t& function) {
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

void ParseContext::ConvertValues(SecsDataNode& node) {
    switch (KindOf(node.type)) {
        case ValueKind::Integer:
            if (!integers_.empty()) {
                const size_t size = IntegerSize(node.type);
                node.data = Allocate<uint8_t>(integers_.size() * size);
                for (size_t i = 0; i < integers_.size(); ++i) {
                    PutBigEndian(node.data + i * size, static_cast<uint32_t>(integers_[i]), size);
                }
                node.count = static_cast<int32_t>(integers_.size());
            }
            break;
        case ValueKind::Float:
            if (!floats_.empty()) {
                const bool single = node.type == 145;
                const size_t size = single ? 4 : 8;
                node.data = Allocate<uint8_t>(floats_.size() * size);
                for (size_t i = 0; i < floats_.size(); ++i) {
                    const uint64_t bits = single ? std::bit_cast<uint32_t>(ToSingle(floats_[i]))
                                                 : std::bit_cast<uint64_t>(floats_[i]);
                    PutBigEndian(node.data + i * size, bits, size);
                }
                node.count = static_cast<int32_t>(floats_.size());
            }
            break;
        case ValueKind::Text:
            if (hasString_ && !string_.empty()) {
                node.data = Allocate<uint8_t>(string_.size());
                std::memcpy(node.data, string_.data(), string_.size());
                node.count = static_cast<int32_t>(string_.size());
            }
            break;
        case ValueKind::None:
            break;
    }
    ClearValues();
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
    ConvertValues(*node);
    if (node->count == 0 && size.form == ItemSize::Form::Integer && size.integer > 0) {
        node->count = size.integer;
    }
    if (size.form == ItemSize::Form::Range) {
        node->minLength = DecimalValue(size.range.c_str());
        node->maxLength = DecimalValue(size.range.c_str() + size.range.rfind('.') + 1);
        if (node->count == 0)
            node->count = node->minLength;
    } else {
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
        parent->children[first] = list.get();
        parent->count = first + 1;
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
    if (!TooLong(name))
        CopyName(message->name, name);
    message->stream = stream;
    message->function = function;
    message->wbit = wbit ? 1 : 0;
    message->body = root_.release();
    current_ = nullptr;
    messages_.push_back(std::move(message));
    return true;
}

MsgScript* ParseContext::FindMessage(const std::string& name) {
    for (const MsgScriptPtr& message : messages_) {
        if (name == message->name)
            return message.get();
    }
    return nullptr;
}

void ParseContext::Direction(const std::string& name, uint32_t direction) {
    if (MsgScript* message = FindMessage(name))
        message->direction = direction;
}

void ParseContext::Enable(const std::string& name) {
    uint32_t stream = 0;
    uint32_t function = 0;
    if (!DecodeStreamFunction(name, stream, function) || stream != 9)
        return;
    if (function != 1 && function != 3 && function != 5 && function != 7 && function != 9)
        return;
    ScriptEntryPtr entry(Allocate<ScriptEntry>());
    std::snprintf(entry->name, sizeof(entry->name), "S9F%u", function);
    entries_.push_back(std::move(entry));
}

bool ParseContext::Every(int32_t period, const std::string& name) {
    if (TooLong(name)) {
        ReportSyntaxError();
        return false;
    }
    ScriptEntryPtr entry(Allocate<ScriptEntry>());
    CopyName(entry->name, name);
    entry->period = static_cast<uint32_t>(period);
    entries_.push_back(std::move(entry));
    return true;
}

bool ParseContext::AppendIfRule(const std::string& trigger, const std::string& reply,
                                NodePtr condition) {
    MsgScript* message = FindMessage(trigger);
    if (!message)
        return true;  // no such message: the rule is dropped
    void* grown = std::realloc(message->ifRules, (message->ifRuleCount + 1) * sizeof(MsgIfRule));
    if (!grown)
        throw std::bad_alloc();
    message->ifRules = static_cast<MsgIfRule*>(grown);
    MsgIfRule& rule = message->ifRules[message->ifRuleCount++];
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
                          int32_t size, const std::string& reply) {
    if (TooLong(tag) || TooLong(reply)) {
        ReportSyntaxError();
        return false;
    }
    NodePtr condition(Allocate<SecsDataNode>());
    condition->type = type;
    CopyName(condition->tagName, tag);
    condition->minLength = condition->maxLength = size;
    ConvertValues(*condition);
    if (type == kListType)
        condition->count = size;
    return AppendIfRule(trigger, reply, std::move(condition));
}

void ParseContext::Fail() {
    failed_ = true;
    messages_.clear();
    ClearValues();
    current_ = nullptr;
    root_.reset();
    depth_ = 0;
}

void ParseContext::ReportSyntaxError() {
    if (failed_)
        return;
    if (errorOutput_)
        std::fprintf(errorOutput_, "Line #%d: Syntax Error.", line_);
    Fail();
}

void ParseContext::ReportFailure(const char* text) {
    if (failed_)
        return;
    if (errorOutput_)
        std::fputs(text, errorOutput_);
    Fail();
}

}  // namespace TolvaX::Sml
