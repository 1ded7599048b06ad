// DataItemOut, DataItemIn, DataItemInSkip and GetDataItemType on automation
// byte arrays: the worked example, the conversion table, and arrays a script
// may hand in that are no body or lie about their lengths.
#include <cmath>

#include "wrapper_fixture.h"

using namespace Tolva::Platform;
using namespace tolva_test;

namespace {

using ByteList = std::vector<uint8_t>;

// Builds an automation vector of element type vt from the given values; the DataItemOut tests use
// it to supply source arrays of each element type.
template <typename T>
Variant Array(VARTYPE vt, std::vector<T> values) {
    return Variant::VectorOf<T>(vt, values);
}

// Wraps target in a VT_BYREF | VT_VARIANT, as a script passes a ByRef argument, so the callee can
// write into target. The returned wrapper does not own target, and target must outlive it.
Variant RefTo(VARIANT* target) {
    Variant ref;
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = target;
    return ref;
}

// Each test gets a fresh control. Every member is reached two ways: by name through Call, as a
// script calls it, or through the interface slots, which check the HRESULT and return the out
// value.
class DataItems : public testing::Test {
  protected:
    // As a script calls them: by name, the arrays by reference.
    int32_t OutByName(Variant& raw, int32_t len, int32_t type, Variant data,
                      HRESULT* member_error = nullptr) {
        // DataItemOut answers the number of bytes that one call appended. A failed dispatch maps
        // to -1000 when the member raised an exception and to -2000 otherwise, so failures can
        // never be mistaken for a byte count. member_error, when given, receives the member's own
        // HRESULT.
        Variant result;
        const HRESULT hr = Call(control.get(), u"DataItemOut", DISPATCH_METHOD,
                                {RefTo(&raw), Variant::I4(len), Variant::I4(type), RefTo(&data)},
                                &result, member_error);
        if (hr != S_OK)
            return hr == DISP_E_EXCEPTION ? -1000 : -2000;
        EXPECT_EQ(result.vt, VT_I4);
        return result.lVal;
    }
    // The length and the data go by reference, so DataItemIn can write the element count and the
    // decoded value back. The result is the offset of the next item or a negative error code.
    int32_t InByName(Variant& raw, int32_t offset, int32_t type, int32_t* len, Variant* data) {
        Variant length;
        Variant result;
        EXPECT_EQ(
            Call(control.get(), u"DataItemIn", DISPATCH_METHOD,
                 {RefTo(&raw), Variant::I4(offset), Variant::I4(type), RefTo(&length), RefTo(data)},
                 &result),
            S_OK);
        // len is copied only when the control wrote a VT_I4 back. On an error it is left as the
        // caller set it, which the tests rely on to see that error returns leave the length
        // untouched.
        if (length.vt == VT_I4)
            *len = length.lVal;
        return result.lVal;
    }
    // The result is the offset reached after skipping the given number of items, or a negative
    // code.
    int32_t SkipByName(Variant& raw, int32_t offset, int32_t items) {
        Variant result;
        EXPECT_EQ(Call(control.get(), u"DataItemInSkip", DISPATCH_METHOD,
                       {RefTo(&raw), Variant::I4(offset), Variant::I4(items)}, &result),
                  S_OK);
        return result.lVal;
    }
    // The result is the type of the item whose header starts at offset, or UNKNOWN_TYPE.
    int32_t TypeByName(Variant& raw, int32_t offset) {
        Variant result;
        EXPECT_EQ(Call(control.get(), u"GetDataItemType", DISPATCH_METHOD,
                       {RefTo(&raw), Variant::I4(offset)}, &result),
                  S_OK);
        return result.lVal;
    }

    // Straight through the interface's slots.
    ByteList Encoded(int32_t len, int32_t type, Variant data, HRESULT expected = S_OK) {
        // raw starts empty, so the array holds only this call's bytes. That lets the test check
        // that the count DataItemOut reports equals the size of the body it produced.
        Variant raw;
        int32_t appended = -1;
        EXPECT_EQ(control->DataItemOut(&raw, len, type, &data, &appended), expected);
        const ByteList bytes = BytesOf(raw);
        // appended starts at -1, so a call that never wrote it fails this check.
        EXPECT_EQ(static_cast<size_t>(appended), bytes.size());
        return bytes;
    }
    // next starts at 0, so a call that never wrote it is seen; an offset of 0 is never the answer
    // after reading an item.
    int32_t In(Variant& raw, int32_t offset, int32_t type, int32_t* len, Variant* data) {
        int32_t next = 0;
        EXPECT_EQ(control->DataItemIn(&raw, offset, type, len, data, &next), S_OK);
        return next;
    }
    int32_t Skip(Variant& raw, int32_t offset, int32_t items) {
        int32_t next = 0;
        EXPECT_EQ(control->DataItemInSkip(&raw, offset, items, &next), S_OK);
        return next;
    }
    int32_t TypeAt(Variant& raw, int32_t offset) {
        // The value starts at LIST_TYPE, which differs from UNKNOWN_TYPE, so an UNKNOWN_TYPE
        // result must have come from the call.
        int32_t type = LIST_TYPE;
        EXPECT_EQ(control->GetDataItemType(&raw, offset, &type), S_OK);
        return type;
    }

    // Made before each test, because a gtest fixture is built anew for every test.
    ComPtr<ITolvaWrapper> control = NewControl();
};

}  // namespace

// Three items go into one body, 12 bytes in all. Each header byte carries the format in its upper
// bits and, in its low two bits, the number of length bytes that follow. The length counts bytes,
// not elements: the two U2 values 1 and 258 give length 4, then 00 01 01 02, big-endian.
TEST_F(DataItems, AListOfTextAndNumbersBuiltAndReadAsAScriptDoes) {
    Variant raw;  // empty: DataItemOut makes the array
    // Each call returns only the bytes it appended (2, then 4, then 6), not the running size of
    // the body.
    EXPECT_EQ(OutByName(raw, 2, LIST_TYPE, Variant()), 2);
    EXPECT_EQ(OutByName(raw, 2, ASCII_TYPE, Variant::CodePageString("ab")), 4);
    EXPECT_EQ(OutByName(raw, 2, UINT_2_TYPE, Array<int32_t>(VT_I4, {1, 258})), 6);
    ASSERT_EQ(raw.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(BytesOf(raw),
              (ByteList{0x01, 0x02, 0x41, 0x02, 0x61, 0x62, 0xA9, 0x04, 0x00, 0x01, 0x01, 0x02}));

    int32_t len = -1;
    Variant data;
    // A list header reads as its member count with no data. Its next offset is 2, just past the
    // header, because the members follow as items of their own.
    EXPECT_EQ(InByName(raw, 0, LIST_TYPE, &len, &data), 2);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(data.vt, VT_EMPTY);
    EXPECT_EQ(InByName(raw, 2, ASCII_TYPE, &len, &data), 6);
    EXPECT_EQ(len, 2);
    ASSERT_EQ(data.vt, VT_BSTR);
    EXPECT_EQ(BstrToCodePage(data.bstrVal), "ab");
    // len is the element count, 2. The byte length in the header was 4, because each U2 takes two
    // bytes.
    EXPECT_EQ(InByName(raw, 6, UINT_2_TYPE, &len, &data), 12);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(data.vt, VT_ARRAY | VT_I4);
    EXPECT_EQ(NumbersOf(data), (std::vector<double>{1, 258}));

    // The wrong type leaves pData as it was; past the last item nothing is there.
    EXPECT_EQ(InByName(raw, 2, LIST_TYPE, &len, &data), -3);
    EXPECT_EQ(NumbersOf(data), (std::vector<double>{1, 258}));
    // Offset 12 is the end of the 12-byte body, so no item is there: -2, not -3.
    EXPECT_EQ(InByName(raw, 12, UINT_2_TYPE, &len, &data), -2);

    // Three items from offset 0 are the list header (to 2), the text (to 6) and the U2 item (to
    // 12).
    EXPECT_EQ(SkipByName(raw, 0, 1), 2);  // the list header alone is one item
    EXPECT_EQ(SkipByName(raw, 0, 3), 12);
    EXPECT_EQ(SkipByName(raw, 2, 0), 2);
    // A count of zero or less moves nothing and returns the start offset, so negative counts are
    // never taken as an error.
    EXPECT_EQ(SkipByName(raw, 2, -7), 2);
    EXPECT_EQ(TypeByName(raw, 0), LIST_TYPE);
    EXPECT_EQ(TypeByName(raw, 2), ASCII_TYPE);
    EXPECT_EQ(TypeByName(raw, 6), UINT_2_TYPE);
    EXPECT_EQ(TypeByName(raw, 12), UNKNOWN_TYPE);
}

// Each case is a single item at offset 0. The read must report its type, the offset past it, the
// element count and the automation value, and the body must stay unchanged. Every numeric array
// comes out as VT_I4 except F4 (VT_R4) and F8 (VT_R8).
TEST_F(DataItems, EveryItemTypeReadsBackAsItsAutomationValue) {
    const struct {
        const char* what;
        ByteList bytes;
        int32_t type;
        int32_t next;
        int32_t len;
        VARTYPE vt;
        std::vector<double> numbers = {};  // for arrays
        std::string text = {};             // for strings
    } cases[] = {
        {"binary", {0x21, 0x02, 0x00, 0xFF}, BINARY_TYPE, 4, 2, VT_ARRAY | VT_I4, {0, 255}},
        {"boolean bytes as they stand",
         {0x25, 0x02, 0x00, 0x05},
         BOOLEAN_TYPE,
         4,
         2,
         VT_ARRAY | VT_I4,
         {0, 5}},
        {"U1", {0xA5, 0x01, 0x80}, UINT_1_TYPE, 3, 1, VT_ARRAY | VT_I4, {128}},
        {"I1 sign-extended",
         {0x65, 0x02, 0xFF, 0x80},
         INT_1_TYPE,
         4,
         2,
         VT_ARRAY | VT_I4,
         {-1, -128}},
        {"I2 sign-extended", {0x69, 0x02, 0xFF, 0xFE}, INT_2_TYPE, 4, 1, VT_ARRAY | VT_I4, {-2}},
        {"U2 zero-extended",
         {0xA9, 0x02, 0xFF, 0xFE},
         UINT_2_TYPE,
         4,
         1,
         VT_ARRAY | VT_I4,
         {65534}},
        {"I2 of three bytes: one element",
         {0x69, 0x03, 0x00, 0x07, 0x09},
         INT_2_TYPE,
         5,
         1,
         VT_ARRAY | VT_I4,
         {7}},
        {"I4",
         {0x71, 0x04, 0x80, 0x00, 0x00, 0x00},
         INT_4_TYPE,
         6,
         1,
         VT_ARRAY | VT_I4,
         {-2147483648.0}},
        {"U4 beyond 2^31 comes out negative",
         {0xB1, 0x04, 0xFF, 0xFF, 0xFF, 0xFF},
         UINT_4_TYPE,
         6,
         1,
         VT_ARRAY | VT_I4,
         {-1}},
        {"F4", {0x91, 0x04, 0x3F, 0xC0, 0x00, 0x00}, FT_4_TYPE, 6, 1, VT_ARRAY | VT_R4, {1.5}},
        {"F8",
         {0x81, 0x08, 0xBF, 0xE0, 0, 0, 0, 0, 0, 0},
         FT_8_TYPE,
         10,
         1,
         VT_ARRAY | VT_R8,
         {-0.5}},
        {"J", {0x45, 0x02, 0x4A, 0x50}, JIS_TYPE, 4, 2, VT_BSTR, {}, "JP"},
        {"a zero byte ends the text",
         {0x41, 0x03, 0x61, 0x00, 0x62},
         ASCII_TYPE,
         5,
         3,
         VT_BSTR,
         {},
         "a"},
        {"code page text", {0x41, 0x02, 0xE9, 0xFF}, ASCII_TYPE, 4, 2, VT_BSTR, {}, "\xE9\xFF"},
        {"two length bytes", {0x42, 0x00, 0x01, 0x5A}, ASCII_TYPE, 4, 1, VT_BSTR, {}, "Z"},
        {"empty text stays empty", {0x41, 0x00}, ASCII_TYPE, 2, 0, VT_EMPTY},
        {"empty U4", {0xB1, 0x00}, UINT_4_TYPE, 2, 0, VT_EMPTY},
        {"no length bytes", {0xA4}, UINT_1_TYPE, 1, 0, VT_EMPTY},
        {"list of 300 members", {0x02, 0x01, 0x2C}, LIST_TYPE, 3, 300, VT_EMPTY},
    };
    // SCOPED_TRACE tags any failure with the case name, since all cases share one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Variant raw = Bytes(c.bytes);
        // data starts as I4(99), so a VT_EMPTY result shows the read cleared it rather than
        // skipping it.
        Variant data = Variant::I4(99);
        int32_t len = -1;
        EXPECT_EQ(TypeAt(raw, 0), c.type);
        // For the three-byte I2 item, one element is read and the odd byte is dropped, yet next
        // still passes all 5 bytes. Likewise, text that stops at a zero byte reports len 3 and
        // next 5. An empty item, even one with no length bytes at all, gives len 0 and VT_EMPTY.
        EXPECT_EQ(In(raw, 0, c.type, &len, &data), c.next);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(data.vt, c.vt);
        if (c.vt & VT_ARRAY) {
            EXPECT_EQ(NumbersOf(data), c.numbers);
        }
        if (c.vt == VT_BSTR) {
            EXPECT_EQ(BstrToCodePage(data.bstrVal), c.text);
        }
        EXPECT_EQ(BytesOf(raw), c.bytes);  // the body is never changed
    }
}

// Header 0x49 is typed CHAR_2_TYPE, but reading it fails with -8 and writing it appends nothing.
TEST_F(DataItems, WideTextIsRecognisedButNotRead) {
    Variant raw = Bytes({0x49, 0x02, 0x00, 0x41});
    EXPECT_EQ(TypeAt(raw, 0), CHAR_2_TYPE);
    Variant data = Variant::I4(5);
    int32_t len = 77;
    // -8 clears data to VT_EMPTY yet leaves len at 77. The same pattern appears in the
    // hostile-array test for every code below -4.
    EXPECT_EQ(In(raw, 0, CHAR_2_TYPE, &len, &data), -8);
    EXPECT_EQ(data.vt, VT_EMPTY);
    EXPECT_EQ(len, 77);
    // Refusal here is S_OK with nothing appended, not a failing HRESULT.
    EXPECT_EQ(Encoded(1, CHAR_2_TYPE, Variant::CodePageString("A")), ByteList{});
    // Eight-byte integers are not among the types the control handles.
    Variant i8 = Bytes({0x61, 0x08, 0, 0, 0, 0, 0, 0, 0, 1});
    // Header 0x61 is not typed at all, so asking for INT_8_TYPE there finds nothing: -2.
    EXPECT_EQ(TypeAt(i8, 0), UNKNOWN_TYPE);
    EXPECT_EQ(In(i8, 0, INT_8_TYPE, &len, &data), -2);
}

// Narrowing keeps the lowest bits. Signed sources sign-extend and unsigned ones zero-extend.
// Floats truncate toward zero, so -2.75 becomes -2, which is 0xFE. A NaN becomes 0, a double
// beyond the single range becomes single infinity, and any nonzero BOOL becomes 1.
TEST_F(DataItems, DataItemOutConvertsEverySourceElementTypeByTheTable) {
    const struct {
        const char* what;
        Variant source;
        int32_t type;
        ByteList bytes;
    } cases[] = {
        {"I1 to U1", Array<int8_t>(VT_I1, {-1}), UINT_1_TYPE, {0xA5, 0x01, 0xFF}},
        {"I1 sign-extended to I2",
         Array<int8_t>(VT_I1, {-1}),
         INT_2_TYPE,
         {0x69, 0x02, 0xFF, 0xFF}},
        {"I1 sign-extended to U4",
         Array<int8_t>(VT_I1, {-1}),
         UINT_4_TYPE,
         {0xB1, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"I1 to F4", Array<int8_t>(VT_I1, {-1}), FT_4_TYPE, {0x91, 0x04, 0xBF, 0x80, 0x00, 0x00}},
        {"UI1 zero-extended to I2",
         Array<uint8_t>(VT_UI1, {0xFF}),
         INT_2_TYPE,
         {0x69, 0x02, 0x00, 0xFF}},
        {"UI1 zero-extended to I4",
         Array<uint8_t>(VT_UI1, {0xFF}),
         INT_4_TYPE,
         {0x71, 0x04, 0x00, 0x00, 0x00, 0xFF}},
        {"UI1 to F8",
         Array<uint8_t>(VT_UI1, {0xFF}),
         FT_8_TYPE,
         {0x81, 0x08, 0x40, 0x6F, 0xE0, 0, 0, 0, 0, 0}},
        {"I2 lowest 8 bits to U1", Array<int16_t>(VT_I2, {-2}), UINT_1_TYPE, {0xA5, 0x01, 0xFE}},
        {"I2 to U2", Array<int16_t>(VT_I2, {-2}), UINT_2_TYPE, {0xA9, 0x02, 0xFF, 0xFE}},
        {"I2 sign-extended to I4",
         Array<int16_t>(VT_I2, {-2}),
         INT_4_TYPE,
         {0x71, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"I2 to F4", Array<int16_t>(VT_I2, {-2}), FT_4_TYPE, {0x91, 0x04, 0xC0, 0x00, 0x00, 0x00}},
        {"UI2 lowest 8 bits to B",
         Array<uint16_t>(VT_UI2, {0xFFFE}),
         BINARY_TYPE,
         {0x21, 0x01, 0xFE}},
        {"UI2 zero-extended to I4",
         Array<uint16_t>(VT_UI2, {0xFFFE}),
         INT_4_TYPE,
         {0x71, 0x04, 0x00, 0x00, 0xFF, 0xFE}},
        {"I4 lowest 8 bits", Array<int32_t>(VT_I4, {0x12345678}), UINT_1_TYPE, {0xA5, 0x01, 0x78}},
        {"I4 lowest 16 bits",
         Array<int32_t>(VT_I4, {0x12345678}),
         UINT_2_TYPE,
         {0xA9, 0x02, 0x56, 0x78}},
        {"I4 to I4",
         Array<int32_t>(VT_I4, {0x12345678}),
         INT_4_TYPE,
         {0x71, 0x04, 0x12, 0x34, 0x56, 0x78}},
        {"I4 to F8",
         Array<int32_t>(VT_I4, {0x12345678}),
         FT_8_TYPE,
         {0x81, 0x08, 0x41, 0xB2, 0x34, 0x56, 0x78, 0, 0, 0}},
        {"UI4 lowest 16 bits",
         Array<uint32_t>(VT_UI4, {0xFFFFFFFF}),
         INT_2_TYPE,
         {0x69, 0x02, 0xFF, 0xFF}},
        {"UI4 to U4",
         Array<uint32_t>(VT_UI4, {0xFFFFFFFF}),
         UINT_4_TYPE,
         {0xB1, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"UI4 to F8 unsigned",
         Array<uint32_t>(VT_UI4, {0xFFFFFFFF}),
         FT_8_TYPE,
         {0x81, 0x08, 0x41, 0xEF, 0xFF, 0xFF, 0xFF, 0xE0, 0, 0}},
        {"I8 lowest 8 bits", Array<int64_t>(VT_I8, {0x123456789}), UINT_1_TYPE, {0xA5, 0x01, 0x89}},
        {"I8 lowest 16 bits",
         Array<int64_t>(VT_I8, {0x123456789}),
         INT_2_TYPE,
         {0x69, 0x02, 0x67, 0x89}},
        {"I8 lowest 32 bits",
         Array<int64_t>(VT_I8, {0x123456789}),
         INT_4_TYPE,
         {0x71, 0x04, 0x23, 0x45, 0x67, 0x89}},
        {"I8 to F8",
         Array<int64_t>(VT_I8, {0x123456789}),
         FT_8_TYPE,
         {0x81, 0x08, 0x41, 0xF2, 0x34, 0x56, 0x78, 0x90, 0, 0}},
        {"R4 truncated to I1", Array<float>(VT_R4, {-2.75f}), INT_1_TYPE, {0x65, 0x01, 0xFE}},
        {"R4 truncated to I2", Array<float>(VT_R4, {-2.75f}), INT_2_TYPE, {0x69, 0x02, 0xFF, 0xFE}},
        {"R4 truncated to U4",
         Array<float>(VT_R4, {-2.75f}),
         UINT_4_TYPE,
         {0xB1, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"R4 to F4",
         Array<float>(VT_R4, {-2.75f}),
         FT_4_TYPE,
         {0x91, 0x04, 0xC0, 0x30, 0x00, 0x00}},
        {"R8 truncated, lowest 32 bits",
         Array<double>(VT_R8, {1e10}),
         UINT_4_TYPE,
         {0xB1, 0x04, 0x54, 0x0B, 0xE4, 0x00}},
        {"R8 rounded to single precision",
         Array<double>(VT_R8, {0.1}),
         FT_4_TYPE,
         {0x91, 0x04, 0x3D, 0xCC, 0xCC, 0xCD}},
        {"R8 beyond the single range",
         Array<double>(VT_R8, {1e300}),
         FT_4_TYPE,
         {0x91, 0x04, 0x7F, 0x80, 0x00, 0x00}},
        {"R8 NaN to an integer",
         Array<double>(VT_R8, {std::nan("")}),
         INT_2_TYPE,
         {0x69, 0x02, 0x00, 0x00}},
        {"BOOL to U1",
         Array<int16_t>(VT_BOOL, {VARIANT_TRUE, VARIANT_FALSE}),
         UINT_1_TYPE,
         {0xA5, 0x02, 0x01, 0x00}},
        {"BOOL to Boolean",
         Array<int16_t>(VT_BOOL, {2, 0}),
         BOOLEAN_TYPE,
         {0x25, 0x02, 0x01, 0x00}},
        {"BOOL to I4",
         Array<int16_t>(VT_BOOL, {VARIANT_TRUE}),
         INT_4_TYPE,
         {0x71, 0x04, 0x00, 0x00, 0x00, 0x01}},
        {"BOOL to F8",
         Array<int16_t>(VT_BOOL, {VARIANT_TRUE}),
         FT_8_TYPE,
         {0x81, 0x08, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
    };
    // One element per case, except the two BOOL-to-U1/Boolean cases with two, so each expected
    // body is one header, one length and the converted bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // lLen is taken from the source array's own element count.
        const uint32_t count = c.source.parray->rgsabound[0].cElements;
        EXPECT_EQ(Encoded(static_cast<int32_t>(count), c.type, c.source), c.bytes);
    }
    // The worked example: two R8 values to I1.
    EXPECT_EQ(Encoded(2, INT_1_TYPE, Array<double>(VT_R8, {-1.7, 300.2})),
              (ByteList{0x65, 0x02, 0xFF, 0x2C}));
    // Only the first lLen elements go.
    EXPECT_EQ(Encoded(1, UINT_1_TYPE, Array<int32_t>(VT_I4, {7, 8, 9})), (ByteList{0xA5, 0x01, 7}));
}

// Arrays whose element type has no conversion fail with TOLVA_E_UNSUPPORTED_ARRAY. Every other
// unusable input returns S_OK and appends nothing. Neither kind touches the body.
TEST_F(DataItems, DataItemOutRefusesWhatItCannotEncode) {
    // An array of elements the table does not list fails the call.
    Variant variants = Variant::Vector(VT_VARIANT, 2);
    // Encoded sees both the failing HRESULT and an appended count of 0, which matches the empty
    // body it produced.
    EXPECT_EQ(Encoded(2, UINT_1_TYPE, variants, TOLVA_E_UNSUPPORTED_ARRAY), ByteList{});
    Variant strings = Variant::Vector(VT_BSTR, 1);
    EXPECT_EQ(Encoded(1, INT_4_TYPE, strings, TOLVA_E_UNSUPPORTED_ARRAY), ByteList{});
    HRESULT member_error = S_OK;
    Variant raw = Bytes({0x01, 0x00});
    // By name, the failing HRESULT arrives as DISP_E_EXCEPTION, hence -1000. The member's own code
    // comes back through member_error, and the existing body keeps its two bytes.
    EXPECT_EQ(OutByName(raw, 2, UINT_1_TYPE, variants, &member_error), -1000);
    EXPECT_EQ(member_error, TOLVA_E_UNSUPPORTED_ARRAY);
    EXPECT_EQ(BytesOf(raw), (ByteList{0x01, 0x00}));

    // Everything else appends nothing and answers 0.
    SAFEARRAYBOUND bounds[2] = {{1, 0}, {1, 0}};
    // A 1x1 array of I4: right element type but two dimensions, so it is refused as a source.
    Variant two_dims = Variant::TakeArray(VT_I4, TolvaPlatform_SafeArrayCreate(VT_I4, 2, bounds));
    // A list length of 0x1000000 is 2^24, one past the largest three length bytes can hold. A type
    // of 3 is rejected like values outside the enumeration.
    const struct {
        const char* what;
        int32_t len;
        int32_t type;
        Variant data;
    } refused[] = {
        {"negative list length", -1, LIST_TYPE, Variant()},
        {"list beyond three length bytes", 0x1000000, LIST_TYPE, Variant()},
        {"text shorter than lLen", 3, ASCII_TYPE, Variant::CodePageString("ab")},
        {"null text with lLen", 1, ASCII_TYPE, Variant::TakeBstr(nullptr)},
        {"no string for text", 1, JIS_TYPE, Variant::I4(65)},
        {"negative text length", -1, ASCII_TYPE, Variant::CodePageString("ab")},
        {"fewer elements than lLen", 3, UINT_2_TYPE, Array<int32_t>(VT_I4, {1, 2})},
        {"no array", 1, UINT_4_TYPE, Variant::I4(1)},
        {"two dimensions", 1, UINT_4_TYPE, two_dims},
        {"negative element count", -2, UINT_4_TYPE, Array<int32_t>(VT_I4, {1, 2})},
        {"wide text", 1, CHAR_2_TYPE, Variant::CodePageString("a")},
        {"eight-byte integers", 1, INT_8_TYPE, Array<int64_t>(VT_I8, {1})},
        {"unknown type", 1, 3, Array<int32_t>(VT_I4, {1})},
        {"type beyond the enumeration", 1, 1000, Array<int32_t>(VT_I4, {1})},
        {"negative type", 1, -65, Array<int32_t>(VT_I4, {1})},
    };
    // Each case starts from the two-byte body 01 00, so appending anything would show in the final
    // comparison.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        Variant body = Bytes({0x01, 0x00});
        // The case table is const, so the data is copied into a variant that DataItemOut can be
        // given by pointer.
        Variant data(c.data);
        int32_t appended = -1;
        EXPECT_EQ(control->DataItemOut(&body, c.len, c.type, &data, &appended), S_OK);
        EXPECT_EQ(appended, 0);
        EXPECT_EQ(BytesOf(body), (ByteList{0x01, 0x00}));
    }

    // Empty items need no data; text comes also by reference.
    EXPECT_EQ(Encoded(0, ASCII_TYPE, Variant()), (ByteList{0x41, 0x00}));
    // With lLen 0, an empty variant is accepted as data for text, integers and lists alike, and
    // yields a bare two-byte header.
    EXPECT_EQ(Encoded(0, UINT_4_TYPE, Variant()), (ByteList{0xB1, 0x00}));
    EXPECT_EQ(Encoded(0, LIST_TYPE, Variant()), (ByteList{0x01, 0x00}));
    // A VT_BYREF | VT_BSTR is followed to its string, and only the first lLen characters are
    // written: "xy" of "xyz".
    Bstr text(u"xyz");
    BSTR held = text.get();
    Variant text_ref;
    text_ref.vt = VT_BYREF | VT_BSTR;
    text_ref.pbstrVal = &held;
    EXPECT_EQ(Encoded(2, ASCII_TYPE, text_ref), (ByteList{0x41, 0x02, 'x', 'y'}));

    // A body that is not one is left alone.
    Variant not_a_body = Variant::I4(3);
    // An I4 in place of the body fails silently: S_OK and 0, and its type is not changed.
    Variant list;
    int32_t appended = -1;
    EXPECT_EQ(control->DataItemOut(&not_a_body, 1, LIST_TYPE, &list, &appended), S_OK);
    EXPECT_EQ(appended, 0);
    EXPECT_EQ(not_a_body.vt, VT_I4);
}

// The number of length bytes grows with the length. 300 needs two, so the header is 0x22 followed
// by 0x01 0x2C (300 big-endian), and the item takes 303 bytes.
TEST_F(DataItems, LongItemsGetLongerHeadersAndStopAtThreeLengthBytes) {
    Variant source = Variant::Vector(VT_UI1, 300);
    // The source holds exactly 300 one-byte elements, so the body is 300 bytes plus the three-byte
    // header.
    const ByteList b300 = Encoded(300, BINARY_TYPE, source);
    ASSERT_EQ(b300.size(), 303u);
    EXPECT_EQ(ByteList(b300.begin(), b300.begin() + 3), (ByteList{0x22, 0x01, 0x2C}));
    Variant raw = Bytes(b300);
    int32_t len = 0;
    Variant data;
    // Reading back passes the whole 303 bytes and reports all 300 elements.
    EXPECT_EQ(In(raw, 0, BINARY_TYPE, &len, &data), 303);
    EXPECT_EQ(len, 300);

    // 8,388,608 two-byte elements would need 2^24 bytes: one more than fits.
    Variant many = Variant::Vector(VT_UI1, 8388608);
    // 8,388,608 elements times 2 bytes is 16,777,216 = 2^24, over the 16,777,215 that three length
    // bytes allow. The call appends nothing.
    EXPECT_EQ(Encoded(8388608, UINT_2_TYPE, many), ByteList{});
    // One element fewer gives 16,777,214 data bytes, which fit, plus a header byte and three
    // length bytes: 4 + 16,777,214. Only the first lLen elements of the source are used.
    EXPECT_EQ(Encoded(8388607, UINT_2_TYPE, many).size(), 4u + 16777214u);
}

TEST_F(DataItems, BodiesTheCallerBuiltGrowIntoNewArrays) {
    // A caller-built array (ctypes) cannot be resized: the body moves.
    uint8_t storage[2] = {0x01, 0x01};
    // A hand-made descriptor over stack storage, marked FADF_STATIC. It cannot be grown in place,
    // so DataItemOut must copy its bytes into a new array.
    SAFEARRAY fixed{};
    fixed.cDims = 1;
    fixed.fFeatures = FADF_STATIC;
    fixed.cbElements = 1;
    fixed.pvData = storage;
    fixed.rgsabound[0] = {2, 0};
    VARIANT raw{};
    raw.vt = VT_ARRAY | VT_UI1;
    raw.parray = &fixed;
    Variant data = Array<int32_t>(VT_I4, {5});
    int32_t appended = 0;
    // The U1 item 0xA5 0x01 0x05 makes 3 appended bytes.
    ASSERT_EQ(control->DataItemOut(&raw, 1, UINT_1_TYPE, &data, &appended), S_OK);
    EXPECT_EQ(appended, 3);
    // The variant now points at a new array holding the old two bytes and the new item. The old
    // descriptor still points at the stack storage.
    ASSERT_NE(raw.parray, &fixed);
    EXPECT_EQ(BytesOf(raw), (ByteList{0x01, 0x01, 0xA5, 0x01, 0x05}));
    EXPECT_EQ(fixed.pvData, storage);
    // raw is a plain VARIANT, not a Variant wrapper, so the new array it now owns has to be freed
    // by hand.
    TolvaPlatform_VariantClear(&raw);

    // A body by reference grows where it is.
    Variant body = Bytes({0x01, 0x01});
    Variant by_ref;
    by_ref.vt = VT_BYREF | VT_ARRAY | VT_UI1;
    // pparray points at the owning Variant's own array pointer. Growth through the reference
    // therefore replaces that pointer, and body sees the new bytes.
    by_ref.pparray = &body.parray;
    ASSERT_EQ(control->DataItemOut(&by_ref, 1, UINT_1_TYPE, &data, &appended), S_OK);
    EXPECT_EQ(BytesOf(body), (ByteList{0x01, 0x01, 0xA5, 0x01, 0x05}));
    int32_t len = 0;
    Variant read;
    // Reads follow the reference too: the U1 item at offset 2 ends at 5.
    EXPECT_EQ(In(by_ref, 2, UINT_1_TYPE, &len, &read), 5);

    // A body someone holds locked is not moved under them.
    ASSERT_EQ(TolvaPlatform_SafeArrayLock(body.parray), S_OK);
    // A locked body cannot be replaced, so the call fails with DISP_E_ARRAYISLOCKED, appends
    // nothing, and leaves all 5 bytes as they were.
    EXPECT_EQ(control->DataItemOut(&body, 1, UINT_1_TYPE, &data, &appended), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(appended, 0);
    EXPECT_EQ(BytesOf(body).size(), 5u);
    // Unlocked again so that destroying body does not fail on a locked array.
    TolvaPlatform_SafeArrayUnlock(body.parray);
}

// Each case runs DataItemIn, DataItemInSkip over one item, and GetDataItemType at the same offset.
// len must never change. data survives codes -1 to -4 and is cleared from -5 down. The body is
// accepted only as a one-dimensional byte vector with lower bound 0.
TEST_F(DataItems, HostileArraysGiveErrorCodesAndAreNeverReadOutside) {
    // Builds a byte vector with the given lower bound and copies the bytes into it. Bounds of -1
    // and 1 are both refused with -2.
    auto vector_with_bound = [](int32_t lower, ByteList bytes) {
        SAFEARRAYBOUND bound{static_cast<uint32_t>(bytes.size()), lower};
        SAFEARRAY* a = TolvaPlatform_SafeArrayCreate(VT_UI1, 1, &bound);
        std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(a->pvData));
        return Variant::TakeArray(VT_UI1, a);
    };
    SAFEARRAYBOUND square[2] = {{2, 0}, {2, 0}};
    Variant two_dims = Variant::TakeArray(VT_UI1, TolvaPlatform_SafeArrayCreate(VT_UI1, 2, square));
    // Filled with 0xA5 so its bytes would look like a U1 header if the two dimensions were
    // ignored.
    std::fill_n(static_cast<uint8_t*>(two_dims.parray->pvData), 4, uint8_t{0xA5});
    // in is the DataItemIn code and skip the DataItemInSkip code. -5, -6 and -7 mark integer,
    // float and text items that run past the end. Skip reports -4 for any item cut short, while a
    // wrong type still skips normally (3).
    const struct {
        const char* what;
        Variant raw;
        int32_t offset;
        int32_t type;
        int32_t in;    // DataItemIn with that type
        int32_t skip;  // DataItemInSkip over one item
        int32_t type_at;
    } cases[] = {
        {"no array", Variant::I4(0xA5), 0, UINT_1_TYPE, -2, -2, UNKNOWN_TYPE},
        {"empty variant", Variant(), 0, UINT_1_TYPE, -2, -2, UNKNOWN_TYPE},
        {"empty array", Bytes({}), 0, UINT_1_TYPE, -2, -2, UNKNOWN_TYPE},
        {"I4 elements", Array<int32_t>(VT_I4, {0x0105A5}), 0, UINT_1_TYPE, -2, -2, UNKNOWN_TYPE},
        {"variant elements", Variant::Vector(VT_VARIANT, 3), 0, UINT_1_TYPE, -2, -2, UNKNOWN_TYPE},
        {"two dimensions", two_dims, 0, UINT_1_TYPE, -2, -2, UNKNOWN_TYPE},
        {"negative lower bound", vector_with_bound(-1, {0xA5, 0x01, 0x05}), 0, UINT_1_TYPE, -2, -2,
         UNKNOWN_TYPE},
        {"lower bound 1", vector_with_bound(1, {0xA5, 0x01, 0x05}), 0, UINT_1_TYPE, -2, -2,
         UNKNOWN_TYPE},
        {"negative offset", Bytes({0xA5, 0x01, 0x05}), -1, UINT_1_TYPE, -1, -1, UNKNOWN_TYPE},
        {"offset at the end", Bytes({0xA5, 0x01, 0x05}), 3, UINT_1_TYPE, -2, -2, UNKNOWN_TYPE},
        {"offset far past the end", Bytes({0xA5, 0x01, 0x05}), 100000, UINT_1_TYPE, -2, -2,
         UNKNOWN_TYPE},
        {"integers past the end", Bytes({0xA5, 0x05, 0x07}), 0, UINT_1_TYPE, -5, -4, UINT_1_TYPE},
        {"I4 length past the end", Bytes({0x71, 0x04, 0, 0, 0}), 0, INT_4_TYPE, -5, -4, INT_4_TYPE},
        {"floats past the end", Bytes({0x91, 0x08, 0, 0, 0, 0}), 0, FT_4_TYPE, -6, -4, FT_4_TYPE},
        {"F8 past the end", Bytes({0x81, 0x08, 0}), 0, FT_8_TYPE, -6, -4, FT_8_TYPE},
        {"text past the end", Bytes({0x41, 0x0A, 0x61, 0x62}), 0, ASCII_TYPE, -7, -4, ASCII_TYPE},
        {"text whose length bytes are cut", Bytes({0x43, 0x00}), 0, ASCII_TYPE, -7, -4, ASCII_TYPE},
        {"three-byte length at the last byte", Bytes({0x01, 0x01, 0xA7}), 2, UINT_1_TYPE, -5, -4,
         UINT_1_TYPE},
        {"list whose length bytes are cut", Bytes({0x02, 0x00}), 0, LIST_TYPE, -4, -4, LIST_TYPE},
        {"list header alone at the end", Bytes({0x03}), 0, LIST_TYPE, -4, -4, LIST_TYPE},
        {"wide text cut short", Bytes({0x49, 0x09}), 0, CHAR_2_TYPE, -8, -4, CHAR_2_TYPE},
        {"the wrong type asked for", Bytes({0xA5, 0x01, 0x05}), 0, INT_1_TYPE, -3, 3, UINT_1_TYPE},
        {"a type beyond the enumeration", Bytes({0xA5, 0x01, 0x05}), 0, 1000, -3, 3, UINT_1_TYPE},
        {"a negative type", Bytes({0xA5, 0x01, 0x05}), 0, -1, -3, 3, UINT_1_TYPE},
        {"an unknown format", Bytes({0xFC, 0x00}), 0, UINT_1_TYPE, -2, -2, UNKNOWN_TYPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Variant raw(c.raw);
        Variant data = Variant::I4(42);
        // -9 is never a real length, so any write to len would show.
        int32_t len = -9;
        // A header whose length bytes are cut off counts as a cut item of its type: -5 for
        // integers, -7 for text, -4 for a list. The three-byte-length header 0xA7 at the last byte
        // is one such integer case.
        const int32_t in = In(raw, c.offset, c.type, &len, &data);
        EXPECT_EQ(in, c.in);
        EXPECT_EQ(len, -9);
        EXPECT_EQ(data.vt, in >= -4 ? VT_I4 : VT_EMPTY);  // -1 to -4 leave it as it was
        // Skipping ignores the type asked for, so a wrong or out-of-range type still gets past the
        // U1 item to offset 3.
        EXPECT_EQ(Skip(raw, c.offset, 1), c.skip);
        EXPECT_EQ(TypeAt(raw, c.offset), c.type_at);
    }
}

// The walk counts the list header as one item, then each member. Offsets are 0 for the header, 2
// for the U1 item and 5 for the text, and the body ends at 8.
TEST_F(DataItems, SkippingStaysInsideTheBody) {
    // L[2] {U1 1, A "x"}
    Variant raw = Bytes({0x01, 0x02, 0xA5, 0x01, 0x01, 0x41, 0x01, 0x78});
    // Starting exactly at the end gives -2, but running out of items partway through a walk gives
    // -4. Even the largest count stops at -4 rather than looping on.
    const struct {
        int32_t offset;
        int32_t items;
        int32_t next;
    } cases[] = {
        {0, 1, 2}, {0, 2, 5},  {0, 3, 8},  {0, 4, -4},  {0, 0x7FFFFFFF, -4}, {2, 2, 8},
        {5, 1, 8}, {5, 2, -4}, {8, 1, -2}, {-3, 1, -1}, {0, 0, 0},           {5, -1, 5},
    };
    // Each failure message shows the start offset and the item count.
    for (const auto& c : cases)
        EXPECT_EQ(Skip(raw, c.offset, c.items), c.next) << c.offset << " + " << c.items;
    // Items that claim more than the body holds stop the walk there.
    Variant lying = Bytes({0x01, 0x02, 0xA5, 0x01, 0x01, 0x41, 0x09, 0x78});
    // The text item claims 9 bytes but has only 1. Walking up to it is still fine, returning 5.
    EXPECT_EQ(Skip(lying, 0, 2), 5);
    // Stepping over the text item would leave the body, so the walk stops with -4.
    EXPECT_EQ(Skip(lying, 0, 3), -4);
}
