/*
 * Tests the kItemFormats table of item formats and its three lookups: by format code, by data
 * type, and by SML keyword. Each entry carries a format code and a data type one above it, an
 * element size, a name, an optional SML keyword, and a coreOnly flag. The tests check that each
 * lookup finds exactly its own entry and returns null for every other value. They also check that
 * TypeSize, Raw::FormatElementSize and ItemType agree with the table.
 */
#include <gtest/gtest.h>
#include <tolva/secs2/item_format.h>
#include <tolva/secs2/item_type.h>

#include <cctype>
#include <set>
#include <string>

#include "core/secs2/raw_items.h"

namespace {

using namespace SECSII;

// This compiles only if FindDataType and the table can be evaluated at compile time.
static_assert(FindDataType(UINT_2_TYPE)->elementSize == 2, "usable at compile time");

TEST(ItemFormatTable, BothCodesOfEveryFormatFindItAndNothingElseIs) {
    std::set<long> types, dataTypes;
    for (const ItemFormat& format : kItemFormats) {
        SCOPED_TRACE(std::string(format.name));
        // The data type is the format code written with one length byte. The same format with two
        // length bytes, ASCII_TYPE + 1, must not be found.
        EXPECT_EQ(format.dataType, format.type + 1);
        EXPECT_EQ(FindFormat(format.type), &format);
        EXPECT_EQ(FindDataType(format.dataType), &format);
        types.insert(format.type);
        dataTypes.insert(format.dataType);
    }
    // All sixteen formats have distinct codes.
    EXPECT_EQ(types.size(), 16u);
    // The scan covers negative values and values above one byte, and each must miss unless it is a
    // code from the table.
    for (long value = -300; value <= 0x300; ++value) {
        if (!types.count(value)) {
            EXPECT_EQ(FindFormat(value), nullptr) << value;
        }
        if (!dataTypes.count(value)) {
            EXPECT_EQ(FindDataType(value), nullptr) << value;
        }
    }
    EXPECT_EQ(FindFormat(ITEM_UNKNOWN), nullptr);
    EXPECT_EQ(FindDataType(UNKNOWN_TYPE), nullptr);
    EXPECT_EQ(FindDataType(ASCII_TYPE + 1), nullptr);  // two length bytes
}

// TypeSize is keyed by format code and Raw::FormatElementSize by data type. Both must give the
// table's element size, or 0 when the lookup misses.
TEST(ItemFormatTable, EveryReaderOfElementSizesAgreesWithTheTable) {
    for (long value = -2; value <= 0x101; ++value) {
        SCOPED_TRACE(value);
        const ItemFormat* asType = FindFormat(value);
        const ItemFormat* asDataType = FindDataType(value);
        EXPECT_EQ(TypeSize(static_cast<tag_ItemType>(value)), asType ? asType->elementSize : 0u);
        EXPECT_EQ(Raw::FormatElementSize(value), asDataType ? asDataType->elementSize : 0u);
        EXPECT_EQ(ItemType(static_cast<int>(value)) != ITEM_UNKNOWN, asType != nullptr);
    }
}

TEST(ItemFormatTable, WhatEachLayerTakes) {
    // The format layer takes fourteen codes; SML files have thirteen keywords,
    // written in upper case.
    std::set<long> formatLayer, sml;
    // Entries marked coreOnly are left out of the format layer, and entries with an empty keyword
    // are left out of SML. 73 is in the format layer but has no keyword. 97 and 161, which are I8
    // and U8 in the item-node cases, are in neither set.
    for (const ItemFormat& format : kItemFormats) {
        if (!format.coreOnly)
            formatLayer.insert(format.dataType);
        if (!format.smlKeyword.empty()) {
            sml.insert(format.dataType);
            EXPECT_EQ(FindSmlKeyword(format.smlKeyword), &format);
            // Each keyword must equal the format's name in upper case.
            std::string upper(format.name);
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(format.smlKeyword, upper);
        }
    }
    EXPECT_EQ(formatLayer,
              (std::set<long>{1, 33, 37, 65, 69, 73, 101, 105, 113, 129, 145, 165, 169, 177}));
    EXPECT_EQ(sml, (std::set<long>{1, 33, 37, 65, 69, 101, 105, 113, 129, 145, 165, 169, 177}));
    // Keyword lookup is exact and case-sensitive. Lower case, a trailing space, the empty string,
    // and names that have no keyword all return null.
    for (const char* text : {"", "Boolean", "boolean", "W", "I8", "U8", "u1", "L "})
        EXPECT_EQ(FindSmlKeyword(text), nullptr) << text;
}

}  // namespace
