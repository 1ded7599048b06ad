// The text of a message in the communication log: hexadecimal block, stream and
// function, the body as an indented item tree, and the timing line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Tolva {

class CConnection;

struct MessageDumpInput {
    uint16_t stream;
    uint16_t function;
    int32_t wbit;
    const uint8_t* header;  // 10 bytes as on the link
    std::span<const uint8_t> body;
};

// What one message may add to the log. A body from a peer can nest lists a
// million deep, and indentation grows with depth: without bounds a 2 MB body
// would take terabytes. Ordinary messages stay far inside them.
//
// Lines deeper than this many levels keep its indentation; a marker line
// stands before the first of them.
inline constexpr size_t kDumpIndentLevels = 1024;
inline constexpr std::string_view kDumpDeepMarker =
    "... deeper levels are not indented further ...\n";
// Characters of one dump (hexadecimal block included) before it is cut with
// the marker "... dump cut after <limit> characters ...". Text needs at most
// about 9 characters per body byte (hexadecimal block and " 0xFF" per byte).
inline constexpr size_t kDumpLimitBase = size_t{1} << 20;
inline constexpr size_t kDumpLimitPerBodyByte = 16;
inline constexpr size_t DumpLimit(size_t bodyBytes) {
    return kDumpLimitBase + kDumpLimitPerBodyByte * bodyBytes;
}
// Where a stop cut a dump (CConnection::AllowDumpText).
inline constexpr std::string_view kDumpStopMarker = "... dump cut: the log is stopping ...\n";

// Appends "%02X" of the byte; dumps run to megabytes, so not through printf.
inline void AppendHexByte(std::string& out, uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
}

// Writes the dump through connection.WriteText. The body is read in place and
// never past its end. A body that is not a well-formed item is dumped up to
// the last item read whole (the lists around it closed) and followed by the
// line "<timestamp> Illegal SECSII Format ...".
void WriteMessageDump(CConnection& connection, const MessageDumpInput& message);

}  // namespace Tolva
