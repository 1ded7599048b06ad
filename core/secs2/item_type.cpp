#include <tolva/secs2/item_type.h>

#include <bit>

namespace SECSII {

unsigned int TypeSize(tag_ItemType type) {
    switch (type) {
        case ITEM_L:
        case ITEM_B:
        case ITEM_BOOLEAN:
        case ITEM_A:
        case ITEM_J:
        case ITEM_I1:
        case ITEM_U1:
            return 1;
        case ITEM_W:
        case ITEM_I2:
        case ITEM_U2:
            return 2;
        case ITEM_I4:
        case ITEM_F4:
        case ITEM_U4:
            return 4;
        case ITEM_I8:
        case ITEM_F8:
        case ITEM_U8:
            return 8;
        default:
            return 0;
    }
}

tag_ItemType ItemType(int value) {
    const auto type = static_cast<tag_ItemType>(value);
    return TypeSize(type) != 0 ? type : ITEM_UNKNOWN;
}

tag_ItemType ItemType(const unsigned char* item) {
    return ItemType(item[0] & 0xFC);
}

bool LittleEndian() {
    return std::endian::native == std::endian::little;
}

}  // namespace SECSII
