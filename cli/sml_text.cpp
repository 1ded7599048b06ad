#include "cli/sml_text.h"

#include <tolva/secs2/item_format.h>

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace TolvaCli {

namespace {

using SECSII::ItemFormat;
using SECSII::ValueKind;

uint64_t BigEndian(const uint8_t* p, unsigned size) {
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i)
        value = value << 8 | p[i];
    return value;
}

void AppendNumber(std::string& text, auto value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, result.ptr);
}

// Enough digits to read back the same bits, and always a fraction or an
// exponent: the parser takes a value list of integers or of floats, not both.
void AppendFloat(std::string& text, double value, bool single) {
    char digits[40];
    const int n = std::snprintf(digits, sizeof digits, single ? "%.9g" : "%.17g", value);
    std::string_view written(digits, n > 0 ? static_cast<size_t>(n) : 0);
    text.append(written);
    if (written.find_first_of(".eEni") == std::string_view::npos)
        text.append(".0");
}

void AppendHexByte(std::string& text, uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    text.append("0x");
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
}

// A quoted string with a quote character that the text does not hold; text
// holding both kinds keeps double quotes.
void AppendQuoted(std::string& text, const uint8_t* data, size_t length) {
    const std::string_view value(reinterpret_cast<const char*>(data), length);
    const char quote =
        value.find('"') != std::string_view::npos && value.find('\'') == std::string_view::npos
            ? '\''
            : '"';
    text.push_back(quote);
    text.append(value);
    text.push_back(quote);
}

void AppendElements(std::string& text, const ItemFormat& format, const uint8_t* data,
                    uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = data + static_cast<size_t>(i) * format.elementSize;
        text.push_back(' ');
        const uint64_t bits = BigEndian(p, format.elementSize);
        switch (format.kind) {
            case ValueKind::Binary:
                AppendHexByte(text, *p);
                break;
            case ValueKind::Boolean:
                if (count == 1 && bits <= 1)
                    text.append(bits ? "TRUE" : "FALSE");
                else
                    AppendNumber(text, bits);
                break;
            case ValueKind::Unsigned:
                AppendNumber(text, bits);
                break;
            case ValueKind::Signed: {
                const unsigned shift = 64 - 8 * format.elementSize;
                AppendNumber(text, static_cast<int64_t>(bits << shift) >> shift);
                break;
            }
            case ValueKind::Float:
                if (format.elementSize == 4)
                    AppendFloat(text, std::bit_cast<float>(static_cast<uint32_t>(bits)), true);
                else
                    AppendFloat(text, std::bit_cast<double>(bits), false);
                break;
            default:  // W: 16-bit code units
                AppendNumber(text, bits);
                break;
        }
    }
}

class Writer {
  public:
    Writer(SmlLayout layout, std::string& text) : layout_(layout), text_(text) {}

    void Open(size_t level) {
        if (layout_ == SmlLayout::Indented) {
            if (!text_.empty() && text_.back() != '\n')
                text_.push_back('\n');
            text_.append(2 * std::min(level, kMaxIndentLevels), ' ');
        } else if (!text_.empty() && text_.back() != '<') {
            text_.push_back(' ');
        }
    }
    void Close(size_t level, bool ownLine) {
        if (ownLine && layout_ == SmlLayout::Indented)
            Open(level);
        text_.push_back('>');
    }
    std::string& text() { return text_; }

  private:
    SmlLayout layout_;
    std::string& text_;
};

}  // namespace

bool BodyToSml(const uint8_t* body, size_t length, SmlLayout layout, std::string& text) {
    std::string out;
    Writer writer(layout, out);
    std::vector<uint32_t> open;  // members still to come in each open list
    const uint8_t* p = body;
    const uint8_t* const end = body + length;
    bool whole = true;
    while (p != end) {
        const unsigned lengthBytes = p[0] & 3u;
        const ItemFormat* format = SECSII::FindFormat(p[0] & 0xFC);
        if (lengthBytes == 0 || format == nullptr || static_cast<size_t>(end - p) <= lengthBytes) {
            whole = false;
            break;
        }
        const uint32_t field = static_cast<uint32_t>(BigEndian(p + 1, lengthBytes));
        const uint8_t* data = p + 1 + lengthBytes;
        if (format->kind != ValueKind::List &&
            (field > static_cast<size_t>(end - data) || field % format->elementSize != 0)) {
            whole = false;
            break;
        }
        writer.Open(open.size());
        out.push_back('<');
        out.append(format->smlKeyword.empty() ? format->name : format->smlKeyword);
        if (format->kind == ValueKind::List) {
            out.append(" [");
            AppendNumber(out, field);
            out.push_back(']');
            p = data;
            if (field > 0) {
                open.push_back(field);
                continue;
            }
            writer.Close(open.size(), false);
        } else {
            const uint32_t count = field / format->elementSize;
            if (format->kind == ValueKind::Text) {
                out.push_back(' ');
                AppendQuoted(out, data, count);
            } else if (count == 0) {
                out.append(" [0]");
            } else {
                AppendElements(out, *format, data, count);
            }
            writer.Close(open.size(), false);
            p = data + field;
        }
        while (!open.empty() && --open.back() == 0) {
            open.pop_back();
            writer.Close(open.size(), true);
        }
    }
    while (!open.empty()) {
        whole = false;
        open.pop_back();
        writer.Close(open.size(), true);
    }
    if (!whole) {
        if (!out.empty())
            out.push_back(layout == SmlLayout::Indented ? '\n' : ' ');
        out.append("* the body breaks off at byte ");
        AppendNumber(out, static_cast<size_t>(p - body));
        out.append(" of ");
        AppendNumber(out, length);
    }
    text.append(out);
    return whole;
}

}  // namespace TolvaCli
