// Byte buffers written as hex text, so tables of expected bytes read like the
// wire ("41 03 61 62 63") and failures show both sides.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace tolva_test {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(std::span<const uint8_t> bytes) {
    std::string text;
    char piece[4];
    for (uint8_t b : bytes) {
        std::snprintf(piece, sizeof piece, text.empty() ? "%02X" : " %02X", b);
        text += piece;
    }
    return text;
}

// "41 03 61" -> {0x41, 0x03, 0x61}
inline Bytes FromHex(const std::string& text) {
    Bytes bytes;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

// Host-order bytes of the given values, as a caller's buffer holds them.
template <typename T>
Bytes HostBytes(std::initializer_list<T> values) {
    Bytes bytes(values.size() * sizeof(T));
    if (!bytes.empty())
        std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

}  // namespace tolva_test
