#include "core/log/dump.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/secs2/item_node.h"
#include "core/log/connection.h"
#include "core/log/timestamp.h"

namespace Tolva {

namespace {

// Collects the dump and hands it to the file in pieces of about 4 kB, so that a
// large message never holds more than one piece of text.
class Output {
  public:
    explicit Output(CConnection& connection) : connection_(connection) {}
    ~Output() { Flush(); }

    void Append(const char* text) { text_ += text; }
    void Append(const char* text, size_t n) { text_.append(text, n); }
    template <typename... Args>
    void Format(const char* format, Args... args) {
        char piece[64];
        const int n = std::snprintf(piece, sizeof piece, format, args...);
        if (n > 0)
            text_.append(piece, static_cast<size_t>(n) < sizeof piece ? n : sizeof piece - 1);
    }
    void Indent(unsigned level) { text_.append(2 * static_cast<size_t>(level), ' '); }
    void Hex(uint8_t byte) { AppendHexByte(text_, byte); }
    void CheckPoint() {
        if (text_.size() > 4096)
            Flush();
    }
    void Flush() {
        if (text_.empty())
            return;
        connection_.WriteText(text_);
        text_.clear();
    }

  private:
    CConnection& connection_;
    std::string text_;
};

void WriteHex(Output& out, const uint8_t* header, const std::vector<uint8_t>& body) {
    const size_t total = 10 + body.size();
    for (size_t k = 0; k < total; ++k) {
        if (k > 0 && k % 10 == 0) {
            out.Append("  ");
            if (k % 20 == 0)
                out.Append("\n");
        }
        out.Hex(k < 10 ? header[k] : body[k - 10]);
        out.Append(" ");
        if (k >= 10)
            out.CheckPoint();
    }
    out.Append("\n");
    out.Flush();
}

template <typename T>
T Element(const ITEM_NODE& node, uint32_t i) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(node.data) + i * sizeof(T), sizeof(T));
    return value;
}

// One line for a non-list item; formats without a text give nothing.
void WriteLeaf(Output& out, const ITEM_NODE& node, unsigned level) {
    const char* name = nullptr;
    switch (node.format) {
        case ASCII_TYPE:
            name = "A";
            break;
        case JIS_TYPE:
            name = "J";
            break;
        case BINARY_TYPE:
            name = "B";
            break;
        case BOOLEAN_TYPE:
            name = "Boolean";
            break;
        case UINT_1_TYPE:
            name = "U1";
            break;
        case UINT_2_TYPE:
            name = "U2";
            break;
        case UINT_4_TYPE:
            name = "U4";
            break;
        case UINT_8_TYPE:
            name = "U8";
            break;
        case INT_1_TYPE:
            name = "I1";
            break;
        case INT_2_TYPE:
            name = "I2";
            break;
        case INT_4_TYPE:
            name = "I4";
            break;
        case INT_8_TYPE:
            name = "I8";
            break;
        case FT_4_TYPE:
            name = "F4";
            break;
        case FT_8_TYPE:
            name = "F8";
            break;
        default:
            return;
    }
    out.Indent(level);
    out.Format("<%s[%d]", name, static_cast<int>(node.count));
    const uint32_t n = node.data != nullptr ? node.count : 0;
    if (node.format == ASCII_TYPE || node.format == JIS_TYPE) {
        const char* text = static_cast<const char*>(node.data);
        out.Append(" \"");
        if (text != nullptr)
            out.Append(text, strnlen(text, n));
        out.Append("\">\n");
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // A large item is one long line: it too is written in pieces.
        out.CheckPoint();
        switch (node.format) {
            case BINARY_TYPE:
            case BOOLEAN_TYPE:
                out.Append(" 0x");
                out.Hex(Element<uint8_t>(node, i));
                break;
            case UINT_1_TYPE:
                out.Format(" %u", Element<uint8_t>(node, i));
                break;
            case UINT_2_TYPE:
                out.Format(" %u", Element<uint16_t>(node, i));
                break;
            case UINT_4_TYPE:
                out.Format(" %" PRIu32, Element<uint32_t>(node, i));
                break;
            case UINT_8_TYPE:
                out.Format(" %" PRIu64, Element<uint64_t>(node, i));
                break;
            case INT_1_TYPE:
                out.Format(" %d", Element<int8_t>(node, i));
                break;
            case INT_2_TYPE:
                out.Format(" %d", Element<int16_t>(node, i));
                break;
            case INT_4_TYPE:
                out.Format(" %" PRId32, Element<int32_t>(node, i));
                break;
            case INT_8_TYPE:
                out.Format(" %" PRId64, Element<int64_t>(node, i));
                break;
            case FT_4_TYPE:
                out.Format(" %.7g", static_cast<double>(Element<float>(node, i)));
                break;
            case FT_8_TYPE:
                out.Format(" %.7g", Element<double>(node, i));
                break;
        }
    }
    out.Append(">\n");
}

// Walks the tree without recursion: a body from a peer may nest lists deeply.
void WriteTree(Output& out, const ITEM_NODE& root) {
    struct Frame {
        const ITEM_NODE* list;
        uint32_t next;
    };
    std::vector<Frame> open;
    auto visit = [&](const ITEM_NODE& node) {
        out.CheckPoint();
        if (node.format != LIST_TYPE) {
            WriteLeaf(out, node, static_cast<unsigned>(open.size()));
            return;
        }
        out.Indent(static_cast<unsigned>(open.size()));
        out.Format("<L[%d]\n", static_cast<int>(node.count));
        open.push_back(Frame{&node, 0});
    };
    visit(root);
    while (!open.empty()) {
        Frame& top = open.back();
        if (top.list->members != nullptr && top.next < top.list->count) {
            visit(top.list->members[top.next++]);
            continue;
        }
        open.pop_back();
        out.Indent(static_cast<unsigned>(open.size()));
        out.Append(">\n");
    }
}

}  // namespace

void WriteMessageDump(CConnection& connection, const MessageDumpInput& message) {
    const std::time_t start = std::time(nullptr);
    Output out(connection);
    WriteHex(out, message.header, message.body);
    if (message.wbit == 1) {
        out.Format("S%dF%d W\n", message.stream, message.function);
    } else {
        out.Format("S%dF%d\n", message.stream, message.function);
    }
    if (!message.body.empty()) {
        ITEM_NODE root{};
        const uint8_t* begin = message.body.data();
        if (SECSII::ParseItem(&root, begin, begin + message.body.size()) == nullptr) {
            connection.Log(LogTimestamp() + " Illegal SECSII Format ...\n");
        }
        WriteTree(out, root);
        SECSII::ReleaseItem(&root);
    }
    out.Append(".\n");
    out.Flush();
    const double seconds = std::difftime(std::time(nullptr), start);
    out.Format("Program takes %6.0f seconds to log this message.\n", seconds);
}

}  // namespace Tolva
