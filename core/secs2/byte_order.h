// Conversion of item elements between host order and wire order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace SECSII::detail {

// Reverses each whole element of type T (a fixed-width unsigned integer).
template <typename T>
void SwapEach(unsigned char* dst, const unsigned char* src, size_t bytes) {
    for (size_t i = 0; i + sizeof(T) <= bytes; i += sizeof(T)) {
        T v;
        std::memcpy(&v, src + i, sizeof(T));
        if constexpr (sizeof(T) == 2)
            v = __builtin_bswap16(v);
        else if constexpr (sizeof(T) == 4)
            v = __builtin_bswap32(v);
        else
            v = __builtin_bswap64(v);
        std::memcpy(dst + i, &v, sizeof(T));
    }
}

// Copies the whole elements of elementSize bytes found in the first bytes of
// src to dst, each with its bytes reversed on a little-endian host (the
// conversion is its own inverse). A remainder shorter than one element is not
// copied. Buffers must not overlap.
inline void CopyElements(unsigned char* dst, const unsigned char* src, size_t bytes,
                         unsigned int elementSize) {
    if (bytes == 0)
        return;
    if (std::endian::native == std::endian::big || elementSize <= 1) {
        std::memcpy(dst, src, elementSize <= 1 ? bytes : bytes - bytes % elementSize);
        return;
    }
    switch (elementSize) {
        case 2:
            SwapEach<uint16_t>(dst, src, bytes);
            break;
        case 4:
            SwapEach<uint32_t>(dst, src, bytes);
            break;
        case 8:
            SwapEach<uint64_t>(dst, src, bytes);
            break;
        default:
            for (size_t e = 0; e + elementSize <= bytes; e += elementSize) {
                for (unsigned int b = 0; b < elementSize; ++b) {
                    dst[e + b] = src[e + elementSize - 1 - b];
                }
            }
            break;
    }
}

// Writes value into out[0..width) most significant byte first.
inline void PutBigEndian(unsigned char* out, uint32_t value, unsigned int width) {
    for (unsigned int i = 0; i < width; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
    }
}

// Reads width bytes most significant first.
inline uint32_t GetBigEndian(const unsigned char* in, unsigned int width) {
    uint32_t value = 0;
    for (unsigned int i = 0; i < width; ++i)
        value = value << 8 | in[i];
    return value;
}

}  // namespace SECSII::detail
