// The SECS-II item formats in one table: both codes of each format, its name in
// texts, its element size and the kind of value it holds. The encoder, the
// decoder's descriptions, the raw item functions, the message dump, the SML
// parser and the format layer all read it here.
//
// Header only (constexpr data), so libraries above the core read the same
// table without a symbol of the core.
#pragma once

#include <tolva/records.h>
#include <tolva/secs2/item_type.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace SECSII {

enum class ValueKind : uint8_t {
    List,      // members, no elements of its own
    Binary,    // bytes
    Boolean,   // one byte each, 0 false, anything else true
    Text,      // A and J: 8-bit characters
    WideText,  // W: 16-bit characters
    Signed,
    Unsigned,
    Float,
};

struct ItemFormat {
    tag_ItemType type;            // the format byte with its length bits clear
    SECSII_DATA_TYPE dataType;    // the format byte with one length byte: type + 1
    std::string_view name;        // as the log and the descriptions write it: "Boolean", "U1"
    std::string_view smlKeyword;  // the type keyword of SML files; empty where SML has none
    uint8_t elementSize;          // bytes per element; 1 for L, whose length counts members
    ValueKind kind;
    bool coreOnly;  // I8 and U8: the core handles them, the format layer does not
};

inline constexpr std::array<ItemFormat, 16> kItemFormats{{
    {ITEM_L, LIST_TYPE, "L", "L", 1, ValueKind::List, false},
    {ITEM_B, BINARY_TYPE, "B", "B", 1, ValueKind::Binary, false},
    {ITEM_BOOLEAN, BOOLEAN_TYPE, "Boolean", "BOOLEAN", 1, ValueKind::Boolean, false},
    {ITEM_A, ASCII_TYPE, "A", "A", 1, ValueKind::Text, false},
    {ITEM_J, JIS_TYPE, "J", "J", 1, ValueKind::Text, false},
    {ITEM_W, CHAR_2_TYPE, "W", "", 2, ValueKind::WideText, false},
    {ITEM_I8, INT_8_TYPE, "I8", "", 8, ValueKind::Signed, true},
    {ITEM_I1, INT_1_TYPE, "I1", "I1", 1, ValueKind::Signed, false},
    {ITEM_I2, INT_2_TYPE, "I2", "I2", 2, ValueKind::Signed, false},
    {ITEM_I4, INT_4_TYPE, "I4", "I4", 4, ValueKind::Signed, false},
    {ITEM_F8, FT_8_TYPE, "F8", "F8", 8, ValueKind::Float, false},
    {ITEM_F4, FT_4_TYPE, "F4", "F4", 4, ValueKind::Float, false},
    {ITEM_U8, UINT_8_TYPE, "U8", "", 8, ValueKind::Unsigned, true},
    {ITEM_U1, UINT_1_TYPE, "U1", "U1", 1, ValueKind::Unsigned, false},
    {ITEM_U2, UINT_2_TYPE, "U2", "U2", 2, ValueKind::Unsigned, false},
    {ITEM_U4, UINT_4_TYPE, "U4", "U4", 4, ValueKind::Unsigned, false},
}};

namespace detail {

// Position in kItemFormats plus 1 by format code (bits 7..2 of the format
// byte); 0 for a code that is no format.
constexpr std::array<uint8_t, 64> FormatIndexByCode() {
    std::array<uint8_t, 64> index{};
    for (size_t i = 0; i < kItemFormats.size(); ++i)
        index[static_cast<size_t>(kItemFormats[i].type) >> 2] = static_cast<uint8_t>(i + 1);
    return index;
}
inline constexpr std::array<uint8_t, 64> kFormatIndexByCode = FormatIndexByCode();

constexpr const ItemFormat* FormatOfCode(long code) noexcept {
    const uint8_t i = kFormatIndexByCode[static_cast<size_t>(code)];
    return i != 0 ? &kItemFormats[i - 1u] : nullptr;
}

}  // namespace detail

// The format of a tag_ItemType value; null for any value that is not exactly
// one of the sixteen (ITEM_UNKNOWN, a format byte with length bits set).
constexpr const ItemFormat* FindFormat(long type) noexcept {
    return type >= 0 && type <= 0xFF && (type & 3) == 0 ? detail::FormatOfCode(type >> 2) : nullptr;
}

// The format of a SECSII_DATA_TYPE value; null for any value that is not
// exactly one of the sixteen (UNKNOWN_TYPE, two or three length bytes).
constexpr const ItemFormat* FindDataType(long dataType) noexcept {
    return dataType >= 0 && dataType <= 0xFF && (dataType & 3) == 1
               ? detail::FormatOfCode(dataType >> 2)
               : nullptr;
}

// The format named by an SML type keyword (case as written); null for any
// other text.
constexpr const ItemFormat* FindSmlKeyword(std::string_view keyword) noexcept {
    if (keyword.empty())
        return nullptr;
    for (const ItemFormat& format : kItemFormats) {
        if (format.smlKeyword == keyword)
            return &format;
    }
    return nullptr;
}

}  // namespace SECSII
