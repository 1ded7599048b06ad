// The text of a message in the communication log: hexadecimal block, stream and
// function, the body as an indented item tree, and the timing line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tolva {

class CConnection;

struct MessageDumpInput {
    uint16_t stream;
    uint16_t function;
    int32_t wbit;
    const uint8_t* header;  // 10 bytes as on the link
    const std::vector<uint8_t>& body;
};

// Appends "%02X" of the byte; dumps run to megabytes, so not through printf.
inline void AppendHexByte(std::string& out, uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
}

// Writes the dump through connection.WriteText. A body that is not a
// well-formed item is dumped as far as it parses and followed by the line
// "<timestamp> Illegal SECSII Format ...".
void WriteMessageDump(CConnection& connection, const MessageDumpInput& message);

}  // namespace Tolva
