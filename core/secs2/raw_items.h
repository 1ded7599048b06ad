// The stateless raw item functions: one item at a time, straight on the
// encoded bytes. Format values are SECSII_DATA_TYPE values (tag_ItemType + 1).
// Every exported name of this family forwards here.
#pragma once

#include <tolva/records.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace SECSII::Raw {

constexpr std::array<uint8_t, 256> ElementSizeTable() {
    std::array<uint8_t, 256> sizes{};
    for (int f :
         {LIST_TYPE, BINARY_TYPE, BOOLEAN_TYPE, ASCII_TYPE, JIS_TYPE, INT_1_TYPE, UINT_1_TYPE}) {
        sizes[f] = 1;
    }
    for (int f : {CHAR_2_TYPE, INT_2_TYPE, UINT_2_TYPE})
        sizes[f] = 2;
    for (int f : {INT_4_TYPE, FT_4_TYPE, UINT_4_TYPE})
        sizes[f] = 4;
    for (int f : {INT_8_TYPE, FT_8_TYPE, UINT_8_TYPE})
        sizes[f] = 8;
    return sizes;
}
inline constexpr std::array<uint8_t, 256> kElementSizes = ElementSizeTable();

// Bytes per element of a SECSII_DATA_TYPE value: 1 for a list and the
// one-byte formats, 2, 4 or 8; 0 for a value outside the tables.
inline unsigned int FormatElementSize(long format) {
    return format >= 0 && format <= 0xFF ? kElementSizes[format] : 0;
}

// Header bytes (format byte plus length bytes) and the length field of the
// item at item.
inline unsigned int HeaderSize(const unsigned char* item) {
    return 1 + (item[0] & 3u);
}
uint32_t LengthField(const unsigned char* item);

unsigned char* DataItemIn(unsigned char* item, long format, unsigned long* count, void* data);
long DataItemOut(unsigned char* out, unsigned long count, long format, const void* data);
long GetDataItemType(const unsigned char* item);
long GetDataItemBytes(const unsigned char* item);
unsigned char* DataItemInSkip(unsigned char* item, long n);
long SumItems(const unsigned char* item, unsigned long byteCount);

}  // namespace SECSII::Raw
