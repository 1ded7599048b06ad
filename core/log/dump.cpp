#include "core/log/dump.h"

#include <tolva/records.h>
#include <tolva/secs2/item_format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/log/connection.h"
#include "core/log/timestamp.h"

namespace Tolva {

namespace {

using SECSII::ItemFormat;
using SECSII::ValueKind;

// Text is handed to the file in pieces of about this size, so that a large
// message never holds more than one piece.
constexpr size_t kPiece = 4096;

// Collects the dump and writes it in pieces, as far as the dump's limit and a
// stop in progress allow. Past them the dump is cut: a marker line goes to the
// file and the rest of the text is dropped; Cut() tells the writers to stop
// formatting.
class Output {
  public:
    Output(CConnection& connection, size_t limit) : connection_(connection), limit_(limit) {}

    bool Cut() const { return cut_; }

    void Append(std::string_view text) { text_.append(text); }
    void Append(char c) { text_.push_back(c); }
    void Hex(uint8_t byte) { AppendHexByte(text_, byte); }
    void Decimal(auto value) {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        text_.append(digits, result.ptr);
    }
    template <typename... Args>
    void Format(const char* format, Args... args) {
        char piece[64];
        const int n = std::snprintf(piece, sizeof piece, format, args...);
        if (n > 0)
            text_.append(piece, static_cast<size_t>(n) < sizeof piece ? n : sizeof piece - 1);
    }
    void Indent(size_t level) {
        if (level > kDumpIndentLevels) {
            if (!deepMarked_) {
                deepMarked_ = true;
                text_.append(2 * kDumpIndentLevels, ' ');
                text_.append(kDumpDeepMarker);
            }
            level = kDumpIndentLevels;
        }
        text_.append(2 * level, ' ');
    }
    // Hands a full piece to the file; false once the dump is cut.
    bool CheckPoint() {
        if (text_.size() > kPiece)
            Flush();
        return !cut_;
    }
    // " 0x1F": one element of a B or Boolean item.
    void HexElement(uint8_t byte) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        const char piece[] = {' ', '0', 'x', kDigits[byte >> 4], kDigits[byte & 0x0F]};
        text_.append(piece, sizeof piece);
    }

    void Flush() {
        if (text_.empty())
            return;
        if (cut_) {
            text_.clear();
            return;
        }
        const size_t wanted = std::min(text_.size(), limit_ - written_);
        const size_t allowed = connection_.AllowDumpText(wanted);
        if (allowed == text_.size()) {
            Write();
            return;
        }
        // Cut: what fits goes out, then the marker on a line of its own.
        std::string marker =
            allowed < wanted ? std::string(kDumpStopMarker)
                             : "... dump cut after " + std::to_string(limit_) + " characters ...\n";
        text_.resize(allowed);
        Write();
        if (!atLineStart_)
            marker.insert(marker.begin(), '\n');
        connection_.WriteText(marker);
        cut_ = true;
    }

    // The closing lines, which a cut dump keeps too.
    void Close(const std::string& tail) {
        Flush();
        connection_.WriteText(tail);
    }

  private:
    void Write() {
        if (!text_.empty()) {
            connection_.WriteText(text_);
            written_ += text_.size();
            atLineStart_ = text_.back() == '\n';
        }
        text_.clear();
    }

    CConnection& connection_;
    const size_t limit_;
    std::string text_;
    size_t written_ = 0;
    bool atLineStart_ = true;
    bool cut_ = false;
    bool deepMarked_ = false;
};

void WriteHex(Output& out, const uint8_t* header, const std::vector<uint8_t>& body) {
    const size_t total = 10 + body.size();
    for (size_t k = 0; k < total; ++k) {
        if (k > 0 && k % 10 == 0) {
            out.Append("  ");
            if (k % 20 == 0)
                out.Append('\n');
        }
        out.Hex(k < 10 ? header[k] : body[k - 10]);
        out.Append(' ');
        if (k >= 10 && !out.CheckPoint())
            break;
    }
    out.Append('\n');
    out.Flush();
}

// The element at index of size bytes, most significant byte first.
uint64_t BigEndianElement(const uint8_t* data, size_t index, unsigned size) {
    uint64_t value = 0;
    for (const uint8_t* p = data + index * size; p != data + (index + 1) * size; ++p)
        value = value << 8 | *p;
    return value;
}

// " 7", " -2", " 1.5": one element of a numeric item.
void WriteElement(Output& out, const ItemFormat& format, const uint8_t* data, size_t index) {
    const uint64_t value = BigEndianElement(data, index, format.elementSize);
    out.Append(' ');
    switch (format.kind) {
        case ValueKind::Unsigned:
            out.Decimal(value);
            break;
        case ValueKind::Signed:
            switch (format.elementSize) {
                case 1:
                    out.Decimal(static_cast<int8_t>(value));
                    break;
                case 2:
                    out.Decimal(static_cast<int16_t>(value));
                    break;
                case 4:
                    out.Decimal(static_cast<int32_t>(value));
                    break;
                default:
                    out.Decimal(static_cast<int64_t>(value));
                    break;
            }
            break;
        case ValueKind::Float:
            if (format.elementSize == 4) {
                const auto single = std::bit_cast<float>(static_cast<uint32_t>(value));
                out.Format("%.7g", static_cast<double>(single));
            } else {
                out.Format("%.7g", std::bit_cast<double>(value));
            }
            break;
        default:
            break;
    }
}

// One line for an item that is not a list, of length data bytes at data;
// formats without a text (W, codes outside the table) give nothing.
void WriteLeaf(Output& out, int32_t dataType, const uint8_t* data, uint32_t length, size_t level) {
    const ItemFormat* format = SECSII::FindDataType(dataType);
    if (format == nullptr || format->kind == ValueKind::WideText || out.Cut())
        return;
    // Whole elements only: an I2 item of 3 bytes holds one.
    const uint32_t count = length / format->elementSize;
    out.Indent(level);
    out.Append('<');
    out.Append(format->name);
    out.Append('[');
    out.Decimal(count);
    out.Append(']');
    if (format->kind == ValueKind::Text) {
        const auto* text = reinterpret_cast<const char*>(data);
        out.Append(" \"");
        out.Append(std::string_view(text, strnlen(text, count)));
        out.Append("\">\n");
        return;
    }
    // A large item is one long line: it too is written in pieces.
    if (format->kind == ValueKind::Binary || format->kind == ValueKind::Boolean) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!out.CheckPoint())
                return;
            out.HexElement(data[i]);
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            if (!out.CheckPoint())
                return;
            WriteElement(out, *format, data, i);
        }
    }
    out.Append(">\n");
}

// Writes the first item of the body as an indented tree, reading the bytes in
// place, without recursion (a body from a peer may nest lists deeply). Returns
// false when the bytes end before the item does: every item read whole is
// written, and the lists still open are closed. Once the output is cut the
// walk goes on without text, to tell a well-formed body from one that is not.
bool WriteBody(Output& out, const uint8_t* p, const uint8_t* const end) {
    std::vector<uint32_t> open;  // members still to come, per open list
    bool whole = false;
    for (;;) {
        out.CheckPoint();
        if (p >= end)
            break;
        const unsigned lengthBytes = p[0] & 3u;
        if (static_cast<size_t>(end - p) <= lengthBytes)
            break;
        uint32_t length = 0;
        for (unsigned i = 1; i <= lengthBytes; ++i)
            length = length << 8 | p[i];
        const int32_t dataType = (p[0] & 0xFC) + 1;
        p += 1 + lengthBytes;
        if (dataType == LIST_TYPE) {
            if (!out.Cut()) {
                out.Indent(open.size());
                out.Append("<L[");
                out.Decimal(length);
                out.Append("]\n");
            }
            if (length > 0) {
                open.push_back(length);
                continue;
            }
            if (!out.Cut()) {
                out.Indent(open.size());
                out.Append(">\n");
            }
        } else {
            if (length > static_cast<size_t>(end - p))
                break;
            WriteLeaf(out, dataType, p, length, open.size());
            p += length;
        }
        // The item is complete: count it off its list, closing the lists it completes.
        while (!open.empty() && --open.back() == 0) {
            open.pop_back();
            if (!out.Cut()) {
                out.Indent(open.size());
                out.Append(">\n");
            }
        }
        if (open.empty()) {
            whole = true;
            break;
        }
    }
    while (!open.empty()) {
        open.pop_back();
        if (!out.Cut()) {
            out.Indent(open.size());
            out.Append(">\n");
        }
    }
    return whole;
}

}  // namespace

void WriteMessageDump(CConnection& connection, const MessageDumpInput& message) {
    const std::time_t start = std::time(nullptr);
    Output out(connection, DumpLimit(message.body.size()));
    WriteHex(out, message.header, message.body);
    if (message.wbit == 1) {
        out.Format("S%dF%d W\n", message.stream, message.function);
    } else {
        out.Format("S%dF%d\n", message.stream, message.function);
    }
    if (!message.body.empty()) {
        const uint8_t* begin = message.body.data();
        if (!WriteBody(out, begin, begin + message.body.size())) {
            // Queued from the writer: it follows this dump's last line.
            connection.Log(LogTimestamp() + " Illegal SECSII Format ...\n");
        }
    }
    out.Flush();
    const double seconds = std::difftime(std::time(nullptr), start);
    char timing[80];
    std::snprintf(timing, sizeof timing, ".\nProgram takes %6.0f seconds to log this message.\n",
                  seconds);
    out.Close(timing);
}

}  // namespace Tolva
