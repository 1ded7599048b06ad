// The stateless raw item functions: one item at a time, straight on the
// encoded bytes. Format values are SECSII_DATA_TYPE values (tag_ItemType + 1).
// Every exported name of this family forwards here.
#pragma once

#include <tolva/records.h>
#include <tolva/secs2/item_format.h>

#include <cstddef>
#include <cstdint>

namespace SECSII::Raw {

// Bytes per element of a SECSII_DATA_TYPE value: 1 for a list and the
// one-byte formats, 2, 4 or 8; 0 for a value outside the table.
inline unsigned int FormatElementSize(long format) {
    const ItemFormat* f = FindDataType(format);
    return f != nullptr ? f->elementSize : 0;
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
