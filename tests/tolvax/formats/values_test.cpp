/*
 * Exercises how tag item values are written and read through the TolvaX interface, using the
 * values.sml fixture. It covers raw byte buffers, the conversion of stored values into automation
 * VARIANT arrays and strings, the conversion of VARIANTs back into each item type, round trips,
 * and two threads writing one tag. Each test opens its own Loaded file and addresses tags by that
 * file's nick. Set, Value, ValueCount, SetList, Recognise and X() come from formats_support.h. The
 * helpers in the anonymous namespace wrap Tolva::Platform's VectorView and Variant so that each
 * case can build or inspect a one-dimensional array in one expression.
 */
#include <gtest/gtest.h>
#include <tolva/platform/variant.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax/tolvax.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "formats_support.h"

using namespace formats_test;
using Tolva::Platform::Variant;
using Tolva::Platform::VectorView;

namespace {

// Copies a one-dimensional array VARIANT into a std::vector of T. The copy reads Count() elements
// from Data() as if indexed from zero, which is why the lower bound is expected to be 0. T must
// match the array's element type because the bytes are reinterpreted, not converted.
template <typename T>
std::vector<T> VectorElements(const VARIANT& v) {
    VectorView view(v);
    EXPECT_TRUE(view);
    EXPECT_EQ(view.LowerBound(), 0);
    const auto* first = static_cast<const T*>(view.Data());
    return std::vector<T>(first, first + view.Count());
}

// Builds a one-dimensional array Variant of element type vt from a brace list, as in
// VectorOf<int32_t>(VT_I4, {300, 5}). T should be the C type whose size vt names.
template <typename T>
Variant VectorOf(VARTYPE vt, std::initializer_list<T> values) {
    return Variant::VectorOf<T>(vt, std::span<const T>(values.begin(), values.size()));
}

// Gives the values' bytes in host order, the layout that stored values are compared against.
template <typename T>
Bytes HostBytes(std::initializer_list<T> values) {
    return tolva_test::HostBytes<T>(values);
}

}  // namespace

TEST(TagValues, SlotsAndIndices) {
    Loaded file(Fixture("values.sml"));
    ASSERT_TRUE(file.ok());
    const char* nick = file.nick();
    // Writing index 2 of an empty tag makes three slots, 0 and 1 empty.
    ASSERT_EQ(Set<uint8_t>(nick, "VALUE", 2, UINT_1_TYPE, {5}), 0);
    long type = 0, length = 0;
    unsigned int size = 0;
    // Slot 0 exists but holds no value. The info call reports it as TheItemNotExit, while the
    // value read reports NoSuchTagName, so the two calls name an empty slot differently.
    EXPECT_EQ(X().GetItemInfo(nick, "VALUE", 0, &type, &length, &size), TolvaX::TheItemNotExit);
    uint8_t byte = 0;
    EXPECT_EQ(X().GetItemValue(nick, "VALUE", 0, &byte, 1), TolvaX::NoSuchTagName);
    // Slot 2 holds the single U1 element written above: type UINT_1_TYPE, length 1 element, size 1
    // byte.
    EXPECT_EQ(X().GetItemInfo(nick, "VALUE", 2, &type, &length, &size), TolvaX::Success);
    EXPECT_EQ(type, UINT_1_TYPE);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(size, 1u);
    // Index 3 is one past the last of the three slots.
    EXPECT_EQ(X().GetItemInfo(nick, "VALUE", 3, &type, &length, &size), TolvaX::TheItemNotExit);
    // Reading with a negative index finds nothing; writing with one is refused.
    EXPECT_EQ(X().GetItemInfo(nick, "VALUE", -1, &type, &length, &size), TolvaX::TheItemNotExit);
    EXPECT_EQ(Set<uint8_t>(nick, "VALUE", -1, UINT_1_TYPE, {5}), TolvaX::TheItemNotExit);
    // The count is 0 even though slot 2 holds a value.
    EXPECT_EQ(ValueCount(nick, "VALUE"), 0);  // slot 0 is still empty

    // Writing an index drops every value above it.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Set<uint8_t>(nick, "VALUE", i, UINT_1_TYPE, {uint8_t(i)}), 0);
    EXPECT_EQ(ValueCount(nick, "VALUE"), 3);
    // Rewriting slot 0 with 9 drops slots 1 and 2, leaving one value.
    ASSERT_EQ(Set<uint8_t>(nick, "VALUE", 0, UINT_1_TYPE, {9}), 0);
    EXPECT_EQ(ValueCount(nick, "VALUE"), 1);
    EXPECT_EQ(Value(nick, "VALUE", 0).bytes, Bytes{9});

    // A value keeps its own type and count, whatever the tag declares.
    ASSERT_EQ(Set<uint32_t>(nick, "VALUE", 0, UINT_4_TYPE, {1, 2}), 0);
    EXPECT_EQ(Value(nick, "VALUE", 0).type, UINT_4_TYPE);
    EXPECT_EQ(Value(nick, "VALUE", 0).count, 2);
    EXPECT_EQ(X().GetTagType(nick, "VALUE"), UINT_1_TYPE);
    // TRIPLE's default length of 3 is the element count that BytesOut writes.
    EXPECT_EQ(X().GetTagDefaultLength(nick, "TRIPLE"), 3);
}

TEST(TagValues, BytesOut) {
    Loaded file(Fixture("values.sml"));
    const char* nick = file.nick();
    // Three U2 elements take 6 bytes. The 7s in out show which elements get overwritten.
    ASSERT_EQ(Set<uint16_t>(nick, "TRIPLE", 0, UINT_2_TYPE, {1, 2, 0xFFFF}), 0);
    uint16_t out[4] = {7, 7, 7, 7};
    // One byte too small: nothing written.
    EXPECT_EQ(X().GetItemValue(nick, "TRIPLE", 0, out, 5), TolvaX::MemSizeArgumentError);
    EXPECT_EQ(out[0], 7);
    // A null buffer is refused even when the size given would fit.
    EXPECT_EQ(X().GetItemValue(nick, "TRIPLE", 0, nullptr, 6), TolvaX::MemSizeArgumentError);
    // sizeof out is 8 bytes, two more than needed. Only out[0..2] change, and out[3] keeps its 7.
    EXPECT_EQ(X().GetItemValue(nick, "TRIPLE", 0, out, sizeof out), TolvaX::Success);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 0xFFFF);
    EXPECT_EQ(out[3], 7);

    // A list holds only its count: nothing is copied, whatever the room.
    ASSERT_EQ(SetList(nick, "VALUE", 0, 4), 0);
    EXPECT_EQ(X().GetItemValue(nick, "VALUE", 0, out, 0), TolvaX::Success);
    long type = 0, length = 0;
    unsigned int size = 0;
    // For a list value the size output may be null; length gives the count 4.
    EXPECT_EQ(X().GetItemInfo(nick, "VALUE", 0, &type, &length, nullptr), TolvaX::Success);
    EXPECT_EQ(length, 4);
    // With a size pointer supplied, the list of length 4 reports size 16.
    EXPECT_EQ(X().GetItemInfo(nick, "VALUE", 0, &type, &length, &size), TolvaX::Success);
    EXPECT_EQ(size, 16u);
    // Other values need the size output.
    EXPECT_EQ(X().GetItemInfo(nick, "TRIPLE", 0, &type, &length, nullptr),
              TolvaX::MemSizeArgumentError);
    // The failing call still writes type and length: U2 and 3, replacing the list's values from
    // above.
    EXPECT_EQ(type, UINT_2_TYPE);
    EXPECT_EQ(length, 3);
}

// Every type's value as an automation value.
TEST(TagValues, ValuesToVariants) {
    Loaded file(Fixture("values.sml"));
    const char* nick = file.nick();
    // Each case stores data as the given type and count in slot 0 of VALUE, reads that slot back
    // as a VARIANT, and runs check on the result.
    struct Case {
        const char* what;
        long type;
        long count;
        Bytes data;
        std::function<void(const VARIANT&)> check;
    };
    const std::vector<Case> cases = {
        {"L",
         LIST_TYPE,
         4,
         {},
         [](const VARIANT& v) {
             // The list stores no bytes. It reads back as a one-element I4 array holding its
             // count, 4.
             EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
             EXPECT_EQ(VectorElements<int32_t>(v), std::vector<int32_t>{4});
         }},
        {"B",
         BINARY_TYPE,
         2,
         {1, 0xFF},
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
             EXPECT_EQ(VectorElements<uint8_t>(v), (std::vector<uint8_t>{1, 0xFF}));
         }},
        {"U1",
         UINT_1_TYPE,
         1,
         {200},
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
             EXPECT_EQ(VectorElements<uint8_t>(v), std::vector<uint8_t>{200});
         }},
        {"Boolean",
         BOOLEAN_TYPE,
         3,
         {0, 1, 7},
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_ARRAY | VT_BOOL);
             // Any nonzero byte, here 1 and 7, becomes VARIANT_TRUE, and 0 becomes VARIANT_FALSE.
             EXPECT_EQ(VectorElements<VARIANT_BOOL>(v),
                       (std::vector<VARIANT_BOOL>{VARIANT_FALSE, VARIANT_TRUE, VARIANT_TRUE}));
         }},
        {"A up to the first NUL",
         ASCII_TYPE,
         6,
         {'H', 'E', 'L', 0, 'L', 'O'},
         [](const VARIANT& v) {
             // ASCII text reads back as a BSTR, not an array. The NUL at index 3 ends it, so the L
             // and O after it are not included.
             EXPECT_EQ(v.vt, VT_BSTR);
             EXPECT_EQ(Tolva::Platform::BstrView(v.bstrVal), u"HEL");
         }},
        {"A in the process code page",
         ASCII_TYPE,
         3,
         {'c', 0xE9, 'e'},
         [](const VARIANT& v) { EXPECT_EQ(Tolva::Platform::BstrView(v.bstrVal), u"c\u00e9e"); }},
        {"J",
         JIS_TYPE,
         2,
         {'o', 'k'},
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_BSTR);
             EXPECT_EQ(Tolva::Platform::BstrView(v.bstrVal), u"ok");
         }},
        {"W up to the first zero unit", CHAR_2_TYPE, 3, HostBytes<char16_t>({u'h', 0, u'x'}),
         [](const VARIANT& v) {
             // The char16_t units are stored in host order, and the zero unit ends the string
             // after the h.
             EXPECT_EQ(v.vt, VT_BSTR);
             EXPECT_EQ(Tolva::Platform::BstrView(v.bstrVal), u"h");
         }},
        {"I1 sign-extended",
         INT_1_TYPE,
         2,
         {0xFF, 5},
         [](const VARIANT& v) {
             // I1 widens to an I2 array with sign extension: the byte 0xFF becomes -1, and 5 stays
             // 5.
             EXPECT_EQ(v.vt, VT_ARRAY | VT_I2);
             EXPECT_EQ(VectorElements<int16_t>(v), (std::vector<int16_t>{-1, 5}));
         }},
        {"I2", INT_2_TYPE, 2, HostBytes<int16_t>({-2, 300}),
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_ARRAY | VT_I2);
             EXPECT_EQ(VectorElements<int16_t>(v), (std::vector<int16_t>{-2, 300}));
         }},
        {"U2 as its bits", UINT_2_TYPE, 2, HostBytes<uint16_t>({65535, 1}),
         [](const VARIANT& v) {
             // U2 65535 is carried in a signed I2 array as the same 16 bits, so it reads as -1.
             EXPECT_EQ(v.vt, VT_ARRAY | VT_I2);
             EXPECT_EQ(VectorElements<int16_t>(v), (std::vector<int16_t>{-1, 1}));
         }},
        {"I4", INT_4_TYPE, 1, HostBytes<int32_t>({-7}),
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
             EXPECT_EQ(VectorElements<int32_t>(v), std::vector<int32_t>{-7});
         }},
        {"U4 as its bits", UINT_4_TYPE, 1, HostBytes<uint32_t>({0xFFFFFFFF}),
         [](const VARIANT& v) {
             // U4 0xFFFFFFFF is carried in an I4 array as the same bits, so it reads as -1.
             EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
             EXPECT_EQ(VectorElements<int32_t>(v), std::vector<int32_t>{-1});
         }},
        {"F4", FT_4_TYPE, 2, HostBytes<float>({1.5f, -0.25f}),
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_ARRAY | VT_R4);
             EXPECT_EQ(VectorElements<float>(v), (std::vector<float>{1.5f, -0.25f}));
         }},
        {"F8", FT_8_TYPE, 1, HostBytes<double>({-2.5}),
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_ARRAY | VT_R8);
             EXPECT_EQ(VectorElements<double>(v), std::vector<double>{-2.5});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data = c.data;
        ASSERT_EQ(X().SetItemValueWithLock(nick, "VALUE", 0, c.type, c.count, data.data(),
                                           static_cast<unsigned int>(data.size())),
                  TolvaX::Success);
        // out starts as an I4 scalar, so a passing check shows that GetItemValue replaces a
        // VARIANT that already holds a value.
        Variant out = Variant::I4(1);
        ASSERT_EQ(X().GetItemValue(nick, "VALUE", 0, &out), TolvaX::Success);
        c.check(out);
    }
    // A value without elements (setters refuse length 0; storage makes one).
    Received empty(1, 6, false, U1({}));
    // After recognition, tag ANY holds a U1 value with no elements, which reads back as an empty
    // UI1 array.
    ASSERT_EQ(Recognise(nick, empty).rc, TolvaX::Success);
    Variant none;
    ASSERT_EQ(X().GetItemValue(nick, "ANY", 0, &none), TolvaX::Success);
    EXPECT_EQ(none.vt, VT_ARRAY | VT_UI1);
    EXPECT_TRUE(VectorElements<uint8_t>(none).empty());
    // A count of 0 is refused with InternalDataError, even for a tag that already holds an empty
    // value.
    EXPECT_EQ(X().SetItemValueWithLock(nick, "ANY", 0, UINT_1_TYPE, 0, &none, 1),
              TolvaX::InternalDataError);

    Variant untouched;
    // Slot 1 of VALUE is never written in this test, so reading it gives NoSuchTagName, the same
    // code as an unknown tag name.
    EXPECT_EQ(X().GetItemValue(nick, "VALUE", 1, &untouched), TolvaX::NoSuchTagName);
    EXPECT_EQ(X().GetItemValue(nick, "NOTHING", 0, &untouched), TolvaX::NoSuchTagName);
    // A null VARIANT pointer gives VariantCopyError. The cast fixes which GetItemValue overload
    // the bare nullptr reaches.
    EXPECT_EQ(X().GetItemValue(nick, "VALUE", 0, static_cast<VARIANT*>(nullptr)),
              TolvaX::VariantCopyError);
}

// Automation values into every type, from every array element type.
TEST(TagValues, VariantsToValues) {
    Loaded file(Fixture("values.sml"));
    const char* nick = file.nick();
    // rc is the expected return code of SetItemValueByVal, and stored holds the expected bytes
    // when that code is 0.
    struct Case {
        const char* what;
        long type;
        long length;
        Variant value;
        long rc;
        Bytes stored;  // host order, when rc is 0
    };
    // byRefString points at referenced, which holds bstr's BSTR, so bstr must outlive every case
    // that uses it.
    Variant bstr = Variant::CodePageString("HELLO");
    BSTR referenced = bstr.bstrVal;
    VARIANT byRefString{};
    byRefString.vt = VT_BYREF | VT_BSTR;
    byRefString.pbstrVal = &referenced;
    // numbers, the I4 array {300, 5}, is the source for most cases. 300 is 0x12C, so taking its
    // low 8 bits gives 44.
    Variant numbers = VectorOf<int32_t>(VT_I4, {300, 5});
    VARIANT byRefArray{};
    byRefArray.vt = VT_BYREF | VT_ARRAY | VT_I4;
    // byRefArray points at numbers' own SAFEARRAY pointer, so it sees the same two elements.
    byRefArray.pparray = &numbers.parray;
    VARIANT byRefVariant{};
    byRefVariant.vt = VT_BYREF | VT_VARIANT;
    byRefVariant.pvarVal = &numbers;
    // Two bounds of 2 elements with lower bound 0 make a 2x2 array, which the "two dimensions"
    // case expects to be refused with UnsupporttedVariantType.
    SAFEARRAYBOUND square[2] = {{2, 0}, {2, 0}};
    Variant twoDimensions =
        Variant::TakeArray(VT_I4, TolvaPlatform_SafeArrayCreate(VT_I4, 2, square));

    std::vector<Case> cases;
    // add copies v into a Variant that the case owns.
    auto add = [&](const char* what, long type, long length, const VARIANT& v, long rc,
                   Bytes stored = {}) {
        cases.push_back({what, type, length, Variant(v), rc, std::move(stored)});
    };
    // One byte: B, Boolean, U1 take the low 8 bits.
    add("U1 from I4", UINT_1_TYPE, 2, numbers, 0, {44, 5});
    // Length 1 reads only the first element of the two-element array.
    add("U1 from fewer", UINT_1_TYPE, 1, numbers, 0, {44});
    // A BOOL source stores 1 for VARIANT_TRUE, not the low bits of its value.
    add("B from BOOL", BINARY_TYPE, 2, VectorOf<VARIANT_BOOL>(VT_BOOL, {VARIANT_TRUE, 0}), 0,
        {1, 0});
    // Boolean keeps the byte 2 as given instead of reducing it to 1.
    add("Boolean from UI1", BOOLEAN_TYPE, 2, VectorOf<uint8_t>(VT_UI1, {0, 2}), 0, {0, 2});
    add("U1 from I1", UINT_1_TYPE, 1, VectorOf<int8_t>(VT_I1, {-1}), 0, {0xFF});
    add("U1 from UI2", UINT_1_TYPE, 1, VectorOf<uint16_t>(VT_UI2, {0x1234}), 0, {0x34});
    // 258.9 is truncated toward zero to 258, whose low byte is 2.
    add("U1 from R4", UINT_1_TYPE, 1, VectorOf<float>(VT_R4, {258.9f}), 0, {2});
    // -2 as 64 bits has the low byte 0xFE.
    add("U1 from I8", UINT_1_TYPE, 1, VectorOf<int64_t>(VT_I8, {-2}), 0, {0xFE});
    // 16 bits.
    add("U2 from R8", UINT_2_TYPE, 2, VectorOf<double>(VT_R8, {2.9, -1.5}), 0,
        HostBytes<uint16_t>({2, 0xFFFF}));
    // The I1 -1 is sign-extended before narrowing, giving 0xFFFF rather than 0x00FF.
    add("U2 from I1", UINT_2_TYPE, 1, VectorOf<int8_t>(VT_I1, {-1}), 0,
        HostBytes<uint16_t>({0xFFFF}));
    add("U2 from UI1", UINT_2_TYPE, 1, VectorOf<uint8_t>(VT_UI1, {255}), 0,
        HostBytes<uint16_t>({255}));
    add("U2 from I2", UINT_2_TYPE, 1, VectorOf<int16_t>(VT_I2, {-2}), 0,
        HostBytes<uint16_t>({0xFFFE}));
    // 70000 is 0x11170, and its low 16 bits, 0x1170, are 4464.
    add("U2 from UI4", UINT_2_TYPE, 1, VectorOf<uint32_t>(VT_UI4, {70000}), 0,
        HostBytes<uint16_t>({70000 & 0xFFFF}));
    add("U2 from BOOL", UINT_2_TYPE, 1, VectorOf<VARIANT_BOOL>(VT_BOOL, {VARIANT_TRUE}), 0,
        HostBytes<uint16_t>({1}));
    // -3.9 truncates toward zero to -3.
    add("I2 from R8", INT_2_TYPE, 1, VectorOf<double>(VT_R8, {-3.9}), 0, HostBytes<int16_t>({-3}));
    // -40000 as 32 bits is 0xFFFF63C0. Its low half, 0x63C0, is 25536, a positive I2.
    add("I2 from I4", INT_2_TYPE, 1, VectorOf<int32_t>(VT_I4, {-40000}), 0,
        HostBytes<int16_t>({static_cast<int16_t>(-40000 & 0xFFFF)}));
    // 8 and 32 bits.
    add("I1 from I4", INT_1_TYPE, 2, VectorOf<int32_t>(VT_I4, {-1, 200}), 0, {0xFF, 200});
    add("I4 from I8", INT_4_TYPE, 1, VectorOf<int64_t>(VT_I8, {-5}), 0, HostBytes<int32_t>({-5}));
    // 4000000000 does not fit an I4, but its 32 bits are stored as they are.
    add("I4 from UI4", INT_4_TYPE, 1, VectorOf<uint32_t>(VT_UI4, {4000000000u}), 0,
        HostBytes<uint32_t>({4000000000u}));
    // 4294967295.0 is exactly 2^32-1 and converts to all ones.
    add("U4 from R8", UINT_4_TYPE, 1, VectorOf<double>(VT_R8, {4294967295.0}), 0,
        HostBytes<uint32_t>({0xFFFFFFFF}));
    add("U4 from I2", UINT_4_TYPE, 1, VectorOf<int16_t>(VT_I2, {-1}), 0,
        HostBytes<uint32_t>({0xFFFFFFFF}));
    // Floating point.
    add("F4 from I4", FT_4_TYPE, 1, VectorOf<int32_t>(VT_I4, {3}), 0, HostBytes<float>({3.0f}));
    // Doubles beyond float range become infinities of matching sign rather than an error.
    add("F4 beyond its range", FT_4_TYPE, 2, VectorOf<double>(VT_R8, {1e300, -1e300}), 0,
        HostBytes<float>(
            {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}));
    add("F4 from BOOL", FT_4_TYPE, 1, VectorOf<VARIANT_BOOL>(VT_BOOL, {VARIANT_TRUE}), 0,
        HostBytes<float>({1.0f}));
    // 4000000000 is read as unsigned, giving 4e9 rather than a negative number.
    add("F8 from UI4", FT_8_TYPE, 1, VectorOf<uint32_t>(VT_UI4, {4000000000u}), 0,
        HostBytes<double>({4e9}));
    add("F8 from R4", FT_8_TYPE, 1, VectorOf<float>(VT_R4, {0.5f}), 0, HostBytes<double>({0.5}));
    add("F8 from I1", FT_8_TYPE, 1, VectorOf<int8_t>(VT_I1, {-8}), 0, HostBytes<double>({-8.0}));
    // Through references.
    add("U1 through VT_BYREF array", UINT_1_TYPE, 2, byRefArray, 0, {44, 5});
    // Both references reach numbers, so they store the same {44, 5} as the direct case.
    add("U1 through VT_BYREF variant", UINT_1_TYPE, 2, byRefVariant, 0, {44, 5});
    // Text.
    add("A shorter", ASCII_TYPE, 3, bstr, 0, {'H', 'E', 'L'});
    // Length 6 for the five-character HELLO takes its terminating NUL as the sixth byte. Length 7
    // would reach past it and is refused.
    add("A with its NUL", ASCII_TYPE, 6, bstr, 0, {'H', 'E', 'L', 'L', 'O', 0});
    add("A longer than the text", ASCII_TYPE, 7, bstr, TolvaX::MemSizeArgumentError);
    add("J through VT_BYREF", JIS_TYPE, 5, byRefString, 0, {'H', 'E', 'L', 'L', 'O'});
    // Length 0 and a null BSTR give SourceDataIllegal, while a negative length gives
    // LengthSettingValueIllegal.
    add("A of length 0", ASCII_TYPE, 0, bstr, TolvaX::SourceDataIllegal);
    add("A of a null string", ASCII_TYPE, 3, Variant::TakeBstr(nullptr), TolvaX::SourceDataIllegal);
    add("A from a number", ASCII_TYPE, 1, Variant::I4(1), TolvaX::UnsupporttedVariantType);
    add("A of negative length", ASCII_TYPE, -1, bstr, TolvaX::LengthSettingValueIllegal);
    // CHAR_2_TYPE cannot be written from a VARIANT and gives UnsupporttedItemType.
    add("W", CHAR_2_TYPE, 1, bstr, TolvaX::UnsupporttedItemType);
    // A list reads nothing.
    add("L", LIST_TYPE, 4, Variant(), 0);
    // Refusals.
    add("no item type", 0, 1, numbers, TolvaX::ItemTypeError);
    // INT_8_TYPE and UINT_8_TYPE are refused with ItemTypeError, the same code as the zero type.
    add("I8", INT_8_TYPE, 1, numbers, TolvaX::ItemTypeError);
    add("U8", UINT_8_TYPE, 1, numbers, TolvaX::ItemTypeError);
    // Codes that are not item types here, 0x66 and -1, give ItemTypeError.
    add("a format byte", 0x66, 1, numbers, TolvaX::ItemTypeError);
    add("negative type", -1, 1, numbers, TolvaX::ItemTypeError);
    // A scalar, BSTR or VARIANT arrays, and a two-dimensional array all give
    // UnsupporttedVariantType.
    add("a scalar", UINT_1_TYPE, 1, Variant::I4(1), TolvaX::UnsupporttedVariantType);
    add("strings", UINT_1_TYPE, 1, Variant::Vector(VT_BSTR, 1), TolvaX::UnsupporttedVariantType);
    add("variants", UINT_1_TYPE, 1, Variant::Vector(VT_VARIANT, 1),
        TolvaX::UnsupporttedVariantType);
    add("two dimensions", UINT_1_TYPE, 1, twoDimensions, TolvaX::UnsupporttedVariantType);
    // Length 0 and an empty array give TgtSrcArgumentError. Asking for more elements than the
    // array's two gives MemSizeArgumentError, for F8 as well as U1.
    add("length 0", UINT_1_TYPE, 0, numbers, TolvaX::TgtSrcArgumentError);
    add("empty array", UINT_1_TYPE, 1, Variant::Vector(VT_I4, 0), TolvaX::TgtSrcArgumentError);
    add("beyond the array", UINT_1_TYPE, 3, numbers, TolvaX::MemSizeArgumentError);
    add("beyond the array, F8", FT_8_TYPE, 3, numbers, TolvaX::MemSizeArgumentError);
    add("negative length", UINT_2_TYPE, -1, numbers, TolvaX::LengthSettingValueIllegal);

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Slot 0 is reset to the single byte 77 before each case, so a refused write can be
        // checked to have left it unchanged.
        ASSERT_EQ(Set<uint8_t>(nick, "VALUE", 0, UINT_1_TYPE, {77}), 0);
        // before is a copy used only to compare vt after the call.
        const Variant before(c.value);
        EXPECT_EQ(X().SetItemValueByVal(nick, "VALUE", 0, c.type, c.length, c.value), c.rc);
        // The caller's value is left as it was.
        EXPECT_EQ(c.value.vt, before.vt);
        const TagValue stored = Value(nick, "VALUE", 0);
        if (c.rc != 0) {
            EXPECT_EQ(stored.bytes, Bytes{77});
            continue;
        }
        EXPECT_EQ(stored.type, c.type);
        EXPECT_EQ(stored.count, c.length);
        EXPECT_EQ(Hex(stored.bytes), Hex(c.stored));
    }
    // The same through a reference.
    EXPECT_EQ(X().SetItemValueByRef(nick, "VALUE", 0, UINT_1_TYPE, 2, &numbers), TolvaX::Success);
    EXPECT_EQ(X().SetItemValueByRef(nick, "VALUE", 0, UINT_1_TYPE, 2, nullptr),
              TolvaX::UnsupporttedVariantType);
    // With length 1 only the first element is stored: 300's low byte, 44.
    EXPECT_EQ(TolvaX_SetItemValue2(nick, "VALUE", 0, UINT_1_TYPE, 1, &numbers), TolvaX::Success);
    EXPECT_EQ(Value(nick, "VALUE", 0).bytes, Bytes{44});
}

// A value set from an automation value reads back as the same automation value.
TEST(TagValues, VariantsRoundTrip) {
    Loaded file(Fixture("values.sml"));
    const char* nick = file.nick();
    struct Case {
        long type;
        Variant in;
    };
    // Each input uses the VARIANT type that reading the item gives back, such as I2 for INT_1 and
    // UINT_2, so out.vt can equal in.vt.
    const std::vector<Case> cases = {
        {BINARY_TYPE, VectorOf<uint8_t>(VT_UI1, {0, 128, 255})},
        {UINT_1_TYPE, VectorOf<uint8_t>(VT_UI1, {7})},
        {BOOLEAN_TYPE, VectorOf<VARIANT_BOOL>(VT_BOOL, {VARIANT_TRUE, VARIANT_FALSE})},
        {INT_1_TYPE, VectorOf<int16_t>(VT_I2, {-128, 127})},
        {INT_2_TYPE, VectorOf<int16_t>(VT_I2, {-32768, 32767})},
        {UINT_2_TYPE, VectorOf<int16_t>(VT_I2, {-1, 2})},
        {INT_4_TYPE, VectorOf<int32_t>(VT_I4, {INT32_MIN, INT32_MAX})},
        {UINT_4_TYPE, VectorOf<int32_t>(VT_I4, {-1, 0})},
        {FT_4_TYPE, VectorOf<float>(VT_R4, {0.1f, -1e30f})},
        {FT_8_TYPE, VectorOf<double>(VT_R8, {0.1, 1e300})},
        {ASCII_TYPE, Variant::CodePageString("text \xE9")},
        {JIS_TYPE, Variant::CodePageString("jis")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The length is the string's character count or the array's element count, so every
        // element is stored.
        long length = 0;
        if (c.in.vt == VT_BSTR) {
            length = static_cast<long>(TolvaPlatform_SysStringLen(c.in.bstrVal));
        } else {
            VectorView view(c.in);
            length = static_cast<long>(view.Count());
        }
        ASSERT_EQ(X().SetItemValueByVal(nick, "VALUE", 0, c.type, length, c.in), TolvaX::Success);
        Variant out;
        ASSERT_EQ(X().GetItemValue(nick, "VALUE", 0, &out), TolvaX::Success);
        // The VARIANT type must come back unchanged. The ASCII text with byte 0xE9 converts both
        // ways and must still match.
        ASSERT_EQ(out.vt, c.in.vt);
        if (c.in.vt == VT_BSTR) {
            EXPECT_EQ(Tolva::Platform::BstrView(out.bstrVal),
                      Tolva::Platform::BstrView(c.in.bstrVal));
            continue;
        }
        VectorView a(c.in), b(out);
        ASSERT_EQ(a.Count(), b.Count());
        // Arrays are compared bit for bit over Count times the element size, so 0.1f and 0.1 must
        // come back with identical bits.
        EXPECT_EQ(
            std::memcmp(a.Data(), b.Data(), a.Count() * TolvaPlatform_VarTypeSize(a.ElementType())),
            0);
    }
}

// Values written and read from two threads at once stay whole.
TEST(TagValues, TwoThreadsOneTag) {
    Loaded file(Fixture("values.sml"));
    const char* nick = file.nick();
    // Each writer stores three equal U2 elements and reads them back. A successful read must see
    // all three equal, so a write of 1s and a write of 2s never mix within one value.
    auto writer = [&](uint16_t fill) {
        for (int i = 0; i < 2000; ++i) {
            const uint16_t v[3] = {fill, fill, fill};
            EXPECT_EQ(X().SetItemValueWithLock(nick, "TRIPLE", 0, UINT_2_TYPE, 3,
                                               const_cast<uint16_t*>(v), sizeof v),
                      0);
            uint16_t out[3] = {};
            // A read that fails is skipped; only successful reads are checked.
            if (X().GetItemValue(nick, "TRIPLE", 0, out, sizeof out) == 0) {
                EXPECT_EQ(out[0], out[1]);
                EXPECT_EQ(out[1], out[2]);
            }
        }
    };
    // One writer runs on a second thread with fill 1 while this thread writes 2, each 2000 times.
    std::thread other(writer, uint16_t{1});
    writer(2);
    other.join();
}
