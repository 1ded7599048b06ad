/*
 * Looks up element sizes and item types in the format table, and reports the host byte order.
 */
#include <tolva/secs2/item_format.h>
#include <tolva/secs2/item_type.h>

#include <bit>

namespace SECSII {

unsigned int TypeSize(tag_ItemType type) {
    const ItemFormat* format = FindFormat(type);
    return format != nullptr ? format->elementSize : 0;
}

tag_ItemType ItemType(int value) {
    return FindFormat(value) != nullptr ? static_cast<tag_ItemType>(value) : ITEM_UNKNOWN;
}

// Masks off the two length-count bits so the header byte's format code is looked up.
tag_ItemType ItemType(const unsigned char* item) {
    return ItemType(item[0] & 0xFC);
}

bool LittleEndian() {
    return std::endian::native == std::endian::little;
}

}  // namespace SECSII
