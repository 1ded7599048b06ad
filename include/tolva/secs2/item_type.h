// SECS-II item formats and the functions that classify them.
//
// An item on the wire is a format byte (format code in bits 7..2, number of
// length bytes 1..3 in bits 1..0), the length most significant byte first
// (data bytes, or members for a list), then the elements, each most
// significant byte first.
#pragma once

#include <tolva/export.h>

namespace SECSII {

// The format byte with its two length bits cleared. Underlying int, so that a
// negative value reaches TypeSize and ItemType intact and is refused there.
enum tag_ItemType : int {
    ITEM_L = 0x00,
    ITEM_B = 0x20,
    ITEM_BOOLEAN = 0x24,
    ITEM_A = 0x40,
    ITEM_J = 0x44,
    ITEM_W = 0x48,
    ITEM_I8 = 0x60,
    ITEM_I1 = 0x64,
    ITEM_I2 = 0x68,
    ITEM_I4 = 0x70,
    ITEM_F8 = 0x80,
    ITEM_F4 = 0x90,
    ITEM_U8 = 0xA0,
    ITEM_U1 = 0xA4,
    ITEM_U2 = 0xA8,
    ITEM_U4 = 0xB0,
    ITEM_UNKNOWN = 0xFC
};

// Bytes per element (1 for L, where the length counts members); 0 for any
// value that is not one of the sixteen formats.
TOLVA_EXPORT unsigned int TypeSize(tag_ItemType type);

// The value itself when it is one of the sixteen formats exactly, else ITEM_UNKNOWN.
TOLVA_EXPORT tag_ItemType ItemType(int value);

// The format of the item whose format byte is at item (not null).
TOLVA_EXPORT tag_ItemType ItemType(const unsigned char* item);

// Whether the host keeps multi-byte numbers least significant byte first.
TOLVA_EXPORT bool LittleEndian();

}  // namespace SECSII
