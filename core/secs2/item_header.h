// The header of one item read inside known bounds, shared by the decoder and
// the item object parser.
#pragma once

#include <tolva/secs2/item_type.h>

#include "core/secs2/byte_order.h"
#include "core/secs2/raw_items.h"

#include <cstddef>
#include <cstdint>

namespace SECSII::detail {

struct ItemHeader {
    tag_ItemType type;
    unsigned int headerSize;  // format byte and length bytes
    uint32_t length;          // data bytes, or members of a list

    // Bytes of data that follow the header (none for a list).
    size_t DataBytes() const { return type == ITEM_L ? 0 : length; }
    // Bytes from this item to the next one of the flat walk.
    size_t Step() const { return headerSize + DataBytes(); }
};

// Reads the header of the item at item, of which available bytes are
// readable. False when the header or the data reach past them.
inline bool ReadCompleteItem(const unsigned char* item, size_t available, ItemHeader& header) {
    if (available == 0)
        return false;
    header.headerSize = Raw::HeaderSize(item);
    if (header.headerSize > available)
        return false;
    header.type = ItemType(item);
    header.length = GetBigEndian(item + 1, header.headerSize - 1);
    return header.DataBytes() <= available - header.headerSize;
}

}  // namespace SECSII::detail
