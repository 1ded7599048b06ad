#include "core/log/dump.h"

#include <tolva/records.h>
#include <tolva/secs2/item_format.h>

#include <algorithm>
#include <array>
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
    Output(CConnection& connection, size_t limit)
        : connection_(connection), limit_(limit), text_(Scratch()) {
        text_.clear();
    }

    bool Cut() const { return cut_; }

    void Append(std::string_view text) { text_.append(text); }
    void Append(char c) { text_.push_back(c); }
    void Decimal(auto value) {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        text_.append(digits, result.ptr);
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
    // One buffer per thread that writes dumps, kept from dump to dump: a
    // fresh one would grow (allocate and copy) several times for each.
    static std::string& Scratch() {
        thread_local std::string scratch = [] {
            std::string s;
            s.reserve(2 * kPiece);
            return s;
        }();
        return scratch;
    }

    std::string& text_;
    size_t written_ = 0;
    bool atLineStart_ = true;
    bool cut_ = false;
    bool deepMarked_ = false;
};

// Builds text in a small buffer of its own and hands it to the output in
// pieces: one append per piece instead of one per character or number.
// Room() must be asked before each part of at most kSlack characters.
class Piece {
  public:
    explicit Piece(Output& out) : out_(out) {}
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;

    void Put(char c) { *p_++ = c; }
    void Put(std::string_view text) {
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    void Decimal(auto value) { p_ = std::to_chars(p_, p_ + 24, value).ptr; }
    // "%.7g" (to_chars with a precision is printf's conversion, without its cost).
    void General7(double value) {
        p_ = std::to_chars(p_, p_ + 32, value, std::chars_format::general, 7).ptr;
    }
    // " 0x1F": one element of a B or Boolean item.
    void HexElement(uint8_t byte) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        p_[0] = ' ';
        p_[1] = '0';
        p_[2] = 'x';
        p_[3] = kDigits[byte >> 4];
        p_[4] = kDigits[byte & 0x0F];
        p_ += 5;
    }
    // The blanks before an item at this level: here for ordinary depths, by
    // the output (which knows the deepest indentation) beyond them.
    void Indent(size_t level) {
        if (level <= kShallow) {
            std::memset(p_, ' ', 2 * level);
            p_ += 2 * level;
            return;
        }
        Hand();
        out_.Indent(level);
    }
    // Hands the piece over when little room is left; false once the dump is cut.
    bool Room() {
        if (static_cast<size_t>(buffer_ + sizeof buffer_ - p_) >= kSlack)
            return true;
        Hand();
        return out_.CheckPoint();
    }
    void Hand() {
        out_.Append(std::string_view(buffer_, static_cast<size_t>(p_ - buffer_)));
        p_ = buffer_;
    }

  private:
    static constexpr size_t kSlack = 64;
    static constexpr size_t kShallow = 64;  // 128 blanks: a piece begins with room for them
    Output& out_;
    char buffer_[512];
    char* p_ = buffer_;
};

// "%02X " of every byte value, as four bytes to copy (the fourth is overwritten).
constexpr auto kHexTable = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<std::array<char, 4>, 256> table{};
    for (size_t b = 0; b < 256; ++b)
        table[b] = {kDigits[b >> 4], kDigits[b & 0x0F], ' ', ' '};
    return table;
}();

void WriteHex(Output& out, const uint8_t* header, std::span<const uint8_t> body) {
    const size_t total = 10 + body.size();
    // One line of the block at a time: two groups of ten "%02X ", two blanks
    // after each group, and the line end before the next line.
    char line[3 + 20 * 3 + 2 + 1];
    for (size_t k = 0; k < total;) {
        char* p = line;
        if (k > 0) {
            std::memcpy(p, "  \n", 3);
            p += 3;
        }
        for (int group = 0; group < 2 && k < total; ++group) {
            if (group == 1) {
                std::memcpy(p, "  ", 2);
                p += 2;
            }
            const size_t groupEnd = std::min(total, k + 10);
            for (; k < groupEnd; ++k) {
                std::memcpy(p, kHexTable[k < 10 ? header[k] : body[k - 10]].data(), 4);
                p += 3;
            }
        }
        out.Append(std::string_view(line, static_cast<size_t>(p - line)));
        if (k > 10 && !out.CheckPoint())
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
void WriteElement(Piece& out, const ItemFormat& format, const uint8_t* data, size_t index) {
    const uint64_t value = BigEndianElement(data, index, format.elementSize);
    out.Put(' ');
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
                out.General7(static_cast<double>(single));
            } else {
                out.General7(std::bit_cast<double>(value));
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
    Piece line(out);
    line.Indent(level);
    line.Put('<');
    line.Put(format->name);
    line.Put('[');
    line.Decimal(count);
    line.Put(']');
    if (format->kind == ValueKind::Text) {
        const auto* text = reinterpret_cast<const char*>(data);
        line.Put(" \"");
        line.Hand();
        out.Append(std::string_view(text, strnlen(text, count)));
        out.Append("\">\n");
        return;
    }
    // A large item is one long line: it too is written in pieces.
    if (format->kind == ValueKind::Binary || format->kind == ValueKind::Boolean) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!line.Room())
                return;
            line.HexElement(data[i]);
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            if (!line.Room())
                return;
            WriteElement(line, *format, data, i);
        }
    }
    line.Put(">\n");
    line.Hand();
}

// The ">" line that closes a list at this level.
void CloseList(Output& out, size_t level) {
    Piece line(out);
    line.Indent(level);
    line.Put(">\n");
    line.Hand();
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
                Piece line(out);
                line.Indent(open.size());
                line.Put("<L[");
                line.Decimal(length);
                line.Put("]\n");
                line.Hand();
            }
            if (length > 0) {
                open.push_back(length);
                continue;
            }
            if (!out.Cut())
                CloseList(out, open.size());
        } else {
            if (length > static_cast<size_t>(end - p))
                break;
            WriteLeaf(out, dataType, p, length, open.size());
            p += length;
        }
        // The item is complete: count it off its list, closing the lists it completes.
        while (!open.empty() && --open.back() == 0) {
            open.pop_back();
            if (!out.Cut())
                CloseList(out, open.size());
        }
        if (open.empty()) {
            whole = true;
            break;
        }
    }
    while (!open.empty()) {
        open.pop_back();
        if (!out.Cut())
            CloseList(out, open.size());
    }
    return whole;
}

// ".", then the timing line: the seconds as "%6.0f".
std::string TimingLines(double seconds) {
    char number[64];
    const auto whole = static_cast<long long>(seconds);
    int n;
    if (static_cast<double>(whole) == seconds && whole > -100000 && whole < 1000000) {
        // Nearly always 0: "%6.0f" of a whole number is the number right-aligned in six.
        char digits[8];
        const auto r = std::to_chars(digits, digits + sizeof digits, whole);
        const auto length = static_cast<int>(r.ptr - digits);
        n = 6 - length;
        std::memset(number, ' ', static_cast<size_t>(n));
        std::memcpy(number + n, digits, static_cast<size_t>(length));
        n = 6;
    } else {
        n = std::snprintf(number, sizeof number, "%6.0f", seconds);
        n = std::clamp(n, 0, static_cast<int>(sizeof number) - 1);
    }
    std::string text = ".\nProgram takes ";
    text.append(number, static_cast<size_t>(n));
    text += " seconds to log this message.\n";
    return text;
}

}  // namespace

void WriteMessageDump(CConnection& connection, const MessageDumpInput& message) {
    const std::time_t start = std::time(nullptr);
    Output out(connection, DumpLimit(message.body.size()));
    WriteHex(out, message.header, message.body);
    out.Append('S');
    out.Decimal(message.stream);
    out.Append('F');
    out.Decimal(message.function);
    out.Append(message.wbit == 1 ? " W\n" : "\n");
    if (!message.body.empty()) {
        const uint8_t* begin = message.body.data();
        if (!WriteBody(out, begin, begin + message.body.size())) {
            // Queued from the writer: it follows this dump's last line.
            connection.Log(LogTimestamp() + " Illegal SECSII Format ...\n");
        }
    }
    out.Flush();
    out.Close(TimingLines(std::difftime(std::time(nullptr), start)));
}

}  // namespace Tolva
