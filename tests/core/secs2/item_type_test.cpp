/*
 * Tests the tag_ItemType helpers. ItemType(int) maps each of the sixteen format codes to itself
 * and every other value to ITEM_UNKNOWN. ItemType on a format byte ignores the two length bits.
 * TypeSize gives each format's element size, and 0 for anything unknown.
 */
#include <gtest/gtest.h>
#include <tolva/secs2/item_type.h>

namespace {

using namespace SECSII;

TEST(ItemTypeTest, SixteenFormatsAndTheirElementSizes) {
    const struct {
        tag_ItemType type;
        unsigned int size;
    } cases[] = {{ITEM_L, 1},  {ITEM_B, 1},  {ITEM_BOOLEAN, 1}, {ITEM_A, 1},
                 {ITEM_J, 1},  {ITEM_W, 2},  {ITEM_I8, 8},      {ITEM_I1, 1},
                 {ITEM_I2, 2}, {ITEM_I4, 4}, {ITEM_F8, 8},      {ITEM_F4, 4},
                 {ITEM_U8, 8}, {ITEM_U1, 1}, {ITEM_U2, 2},      {ITEM_U4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(TypeSize(c.type), c.size);
        EXPECT_EQ(ItemType(static_cast<int>(c.type)), c.type);
        // Setting both length bits shows that the pointer overload masks them off before the
        // lookup.
        const unsigned char formatByte = static_cast<unsigned char>(c.type | 3);
        EXPECT_EQ(ItemType(&formatByte), c.type);
    }
}

TEST(ItemTypeTest, EverythingElseIsUnknown) {
    int known = 0;
    // The scan from -2 to 0x100 must find exactly sixteen known values, and every other value must
    // have size 0.
    for (int value = -2; value <= 0x100; ++value) {
        const tag_ItemType type = ItemType(value);
        if (type == ITEM_UNKNOWN) {
            EXPECT_EQ(TypeSize(static_cast<tag_ItemType>(value)), 0u) << value;
        } else {
            EXPECT_EQ(type, value);
            ++known;
        }
    }
    EXPECT_EQ(known, 16);
    EXPECT_EQ(ItemType(0x41), ITEM_UNKNOWN);  // a format byte, not a format
    EXPECT_EQ(TypeSize(ITEM_UNKNOWN), 0u);
    // Masked, 0x31 becomes 0x30, which is not a format code.
    const unsigned char oddCode = 0x31;
    EXPECT_EQ(ItemType(&oddCode), ITEM_UNKNOWN);
}

// These tests assume a little-endian host.
TEST(ItemTypeTest, HostIsLittleEndian) {
    EXPECT_TRUE(LittleEndian());
}

}  // namespace
