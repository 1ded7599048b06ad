#include <gtest/gtest.h>
#include <tolva/platform/automation.h>
#include <tolva/platform/variant.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace Tolva::Platform;

extern "C" int TolvaTest_CCaller(void);

namespace {

// A one-dimensional array built by hand, as a C caller or ctypes builds it.
struct HandArray {
    SAFEARRAY sa{};
    std::vector<unsigned char> data;
    HandArray(uint16_t features, uint32_t element_size, uint32_t count, int32_t lbound)
        : data(size_t{element_size} * count) {
        sa.cDims = 1;
        sa.fFeatures = features;
        sa.cbElements = element_size;
        sa.pvData = data.empty() ? nullptr : data.data();
        sa.rgsabound[0] = {count, lbound};
    }
};

VARIANT Holding(VARTYPE vt, SAFEARRAY* array) {
    VARIANT v{};
    v.vt = vt;
    v.parray = array;
    return v;
}

}  // namespace

// ---- BSTR ----

TEST(Bstr, LengthPrefixTerminatorAndEmbeddedNuls) {
    const char16_t text[] = {u'a', 0, u'b', 0x263A};
    BSTR s = TolvaPlatform_SysAllocStringLen(text, 4);
    ASSERT_NE(s, nullptr);
    uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<unsigned char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 8u);
    EXPECT_EQ(TolvaPlatform_SysStringLen(s), 4u);
    EXPECT_EQ(TolvaPlatform_SysStringByteLen(s), 8u);
    EXPECT_EQ(s[4], 0);
    EXPECT_EQ(BstrView(s), std::u16string_view(text, 4));
    TolvaPlatform_SysFreeString(s);

    BSTR odd = TolvaPlatform_SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(TolvaPlatform_SysStringByteLen(odd), 3u);
    EXPECT_EQ(TolvaPlatform_SysStringLen(odd), 1u);
    EXPECT_EQ(reinterpret_cast<const char*>(odd)[3], 0);
    TolvaPlatform_SysFreeString(odd);

    BSTR zeros = TolvaPlatform_SysAllocStringLen(nullptr, 3);
    EXPECT_EQ(BstrView(zeros), std::u16string_view(u"\0\0\0", 3));
    TolvaPlatform_SysFreeString(zeros);

    BSTR c = TolvaPlatform_SysAllocString(u"HELLO");
    EXPECT_EQ(BstrView(c), u"HELLO");
    TolvaPlatform_SysFreeString(c);
}

TEST(Bstr, NullIsTheEmptyStringEverywhere) {
    EXPECT_EQ(TolvaPlatform_SysStringLen(nullptr), 0u);
    EXPECT_EQ(TolvaPlatform_SysStringByteLen(nullptr), 0u);
    TolvaPlatform_SysFreeString(nullptr);
    EXPECT_EQ(TolvaPlatform_SysAllocString(nullptr), nullptr);
    EXPECT_EQ(BstrToCodePage(nullptr), "");
    char buffer[4] = "xyz";
    EXPECT_EQ(TolvaPlatform_BstrToCodePage(nullptr, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(TolvaPlatform_BstrFromCodePage(nullptr, 2), nullptr);
    BSTR empty = TolvaPlatform_BstrFromCodePage(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(TolvaPlatform_SysStringLen(empty), 0u);
    TolvaPlatform_SysFreeString(empty);
    EXPECT_EQ(TolvaPlatform_SysAllocStringLen(nullptr, UINT32_MAX / 2), nullptr);
    EXPECT_EQ(TolvaPlatform_SysAllocStringByteLen(nullptr, UINT32_MAX), nullptr);
}

TEST(Bstr, CodePageConversionKeepsEveryByte) {
    const char bytes[] = {'A', '\0', '\xE9', '\xFF', 'z'};
    BSTR s = TolvaPlatform_BstrFromCodePage(bytes, 5);
    EXPECT_EQ(BstrView(s), std::u16string_view(u"A\0\u00E9\u00FFz", 5));
    EXPECT_EQ(BstrToCodePage(s), std::string(bytes, 5));

    char buffer[8];
    EXPECT_EQ(TolvaPlatform_BstrToCodePage(s, buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 6), std::string(bytes, 5) + '\0');
    char small[3] = {'x', 'x', 'x'};
    EXPECT_EQ(TolvaPlatform_BstrToCodePage(s, small, sizeof small), 5u);  // full length
    EXPECT_EQ(std::string(small, 3), std::string("A\0\0", 3));
    EXPECT_EQ(TolvaPlatform_BstrToCodePage(s, nullptr, 0), 5u);
    TolvaPlatform_SysFreeString(s);

    Bstr wide(u"a\u263Ab");
    EXPECT_EQ(wide.ToCodePage(), "a?b");
    EXPECT_EQ(Bstr::FromCodePage("\xC4pfel").View(), u"\u00C4pfel");
}

TEST(Bstr, OwnerCopiesMovesAndDetaches) {
    Bstr a = Bstr::FromCodePage("abc");
    Bstr b = a;
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(b.View(), u"abc");
    Bstr c = std::move(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(c.Length(), 3u);
    BSTR raw = c.Detach();
    EXPECT_EQ(c.get(), nullptr);
    Bstr d = Bstr::Attach(raw);
    EXPECT_EQ(d.View(), u"abc");
}

// ---- SAFEARRAY ----

TEST(SafeArray, VectorBoundsAndElementsWithANegativeLowerBound) {
    SAFEARRAY* sa = TolvaPlatform_SafeArrayCreateVector(VT_I4, -2, 5);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(TolvaPlatform_SafeArrayGetDim(sa), 1u);
    EXPECT_EQ(TolvaPlatform_SafeArrayGetElemsize(sa), 4u);
    int32_t lb = 0, ub = 0;
    EXPECT_EQ(TolvaPlatform_SafeArrayGetLBound(sa, 1, &lb), S_OK);
    EXPECT_EQ(TolvaPlatform_SafeArrayGetUBound(sa, 1, &ub), S_OK);
    EXPECT_EQ(lb, -2);
    EXPECT_EQ(ub, 2);
    EXPECT_EQ(TolvaPlatform_SafeArrayGetLBound(sa, 0, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(TolvaPlatform_SafeArrayGetUBound(sa, 2, &ub), DISP_E_BADINDEX);
    VARTYPE vt = 0;
    EXPECT_EQ(TolvaPlatform_SafeArrayGetVartype(sa, &vt), S_OK);
    EXPECT_EQ(vt, VT_I4);

    for (int32_t i = -2; i <= 2; ++i) {
        const int32_t value = i * 100;
        EXPECT_EQ(TolvaPlatform_SafeArrayPutElement(sa, &i, &value), S_OK);
    }
    const int32_t* data = static_cast<const int32_t*>(sa->pvData);
    EXPECT_EQ(data[0], -200);
    EXPECT_EQ(data[4], 200);
    for (int32_t bad : {-3, 3, INT32_MIN, INT32_MAX}) {
        int32_t value = 7;
        EXPECT_EQ(TolvaPlatform_SafeArrayPutElement(sa, &bad, &value), DISP_E_BADINDEX) << bad;
        EXPECT_EQ(TolvaPlatform_SafeArrayGetElement(sa, &bad, &value), DISP_E_BADINDEX) << bad;
        EXPECT_EQ(value, 7);
    }
    int32_t index = 1, out = 0;
    EXPECT_EQ(TolvaPlatform_SafeArrayGetElement(sa, &index, &out), S_OK);
    EXPECT_EQ(out, 100);
    EXPECT_EQ(TolvaPlatform_SafeArrayDestroy(sa), S_OK);
}

TEST(SafeArray, TwoDimensionsRunLeftmostIndexFastest) {
    const SAFEARRAYBOUND bounds[] = {{2, 0}, {3, 10}};  // [0..1][10..12]
    SAFEARRAY* sa = TolvaPlatform_SafeArrayCreate(VT_I2, 2, bounds);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->rgsabound[0].cElements, 3u);  // rightmost stored first
    EXPECT_EQ(sa->rgsabound[1].cElements, 2u);
    int32_t lb = 0;
    TolvaPlatform_SafeArrayGetLBound(sa, 2, &lb);
    EXPECT_EQ(lb, 10);
    const int32_t at[] = {1, 11};
    void* cell = nullptr;
    ASSERT_EQ(TolvaPlatform_SafeArrayPtrOfIndex(sa, at, &cell), S_OK);
    EXPECT_EQ(static_cast<int16_t*>(cell) - static_cast<int16_t*>(sa->pvData), 3);
    const int32_t outside[] = {2, 10};
    EXPECT_EQ(TolvaPlatform_SafeArrayPtrOfIndex(sa, outside, &cell), DISP_E_BADINDEX);
    EXPECT_EQ(TolvaPlatform_SafeArrayDestroy(sa), S_OK);
}

TEST(SafeArray, RefusesWhatItCannotMake) {
    const SAFEARRAYBOUND huge[] = {{UINT32_MAX, 0}, {UINT32_MAX, 0}, {UINT32_MAX, 0}};
    EXPECT_EQ(TolvaPlatform_SafeArrayCreate(VT_R8, 3, huge), nullptr);
    EXPECT_EQ(TolvaPlatform_SafeArrayCreate(VT_I4, 0, huge), nullptr);
    for (VARTYPE bad : {VARTYPE(VT_EMPTY), VARTYPE(VT_NULL), VARTYPE(9), VARTYPE(VT_ARRAY | VT_I4)})
        EXPECT_EQ(TolvaPlatform_SafeArrayCreateVector(bad, 0, 1), nullptr) << bad;
    EXPECT_EQ(TolvaPlatform_SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, LocksGuardDestroyAndResize) {
    SAFEARRAY* sa = TolvaPlatform_SafeArrayCreateVector(VT_UI1, 0, 4);
    void* data = nullptr;
    ASSERT_EQ(TolvaPlatform_SafeArrayAccessData(sa, &data), S_OK);
    EXPECT_EQ(data, sa->pvData);
    EXPECT_EQ(sa->cLocks, 1u);
    EXPECT_EQ(TolvaPlatform_SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
    const SAFEARRAYBOUND bigger{8, 0};
    EXPECT_EQ(TolvaPlatform_SafeArrayRedim(sa, &bigger), DISP_E_ARRAYISLOCKED);
    VARIANT v = Holding(VT_ARRAY | VT_UI1, sa);
    EXPECT_EQ(TolvaPlatform_VariantClear(&v), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(v.parray, sa);  // unchanged
    EXPECT_EQ(TolvaPlatform_SafeArrayUnaccessData(sa), S_OK);
    EXPECT_EQ(TolvaPlatform_SafeArrayUnlock(sa), E_UNEXPECTED);
    EXPECT_EQ(sa->cLocks, 0u);
    EXPECT_EQ(TolvaPlatform_VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(SafeArray, RedimGrowsZeroedAndShrinkReleasesStrings) {
    SAFEARRAY* bytes = TolvaPlatform_SafeArrayCreateVector(VT_UI1, 0, 2);
    static_cast<uint8_t*>(bytes->pvData)[1] = 0xAB;
    const SAFEARRAYBOUND grown{5, 0};
    ASSERT_EQ(TolvaPlatform_SafeArrayRedim(bytes, &grown), S_OK);
    const uint8_t* d = static_cast<const uint8_t*>(bytes->pvData);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 5), (std::vector<uint8_t>{0, 0xAB, 0, 0, 0}));
    const SAFEARRAYBOUND none{0, 0};
    ASSERT_EQ(TolvaPlatform_SafeArrayRedim(bytes, &none), S_OK);
    EXPECT_EQ(bytes->rgsabound[0].cElements, 0u);
    TolvaPlatform_SafeArrayDestroy(bytes);

    SAFEARRAY* strings = TolvaPlatform_SafeArrayCreateVector(VT_BSTR, 0, 3);
    for (int32_t i = 0; i < 3; ++i) {
        Bstr s = Bstr::FromCodePage(std::string(1, char('a' + i)));
        TolvaPlatform_SafeArrayPutElement(strings, &i, s.get());  // the BSTR itself
    }
    const SAFEARRAYBOUND one{1, 0};
    ASSERT_EQ(TolvaPlatform_SafeArrayRedim(strings, &one), S_OK);  // the sanitizer sees leaks
    BSTR first = nullptr;
    int32_t zero = 0;
    TolvaPlatform_SafeArrayGetElement(strings, &zero, &first);
    EXPECT_EQ(BstrView(first), u"a");
    TolvaPlatform_SysFreeString(first);
    TolvaPlatform_SafeArrayDestroy(strings);

    HandArray hand(FADF_STATIC, 1, 2, 0);
    EXPECT_EQ(TolvaPlatform_SafeArrayRedim(&hand.sa, &grown), E_INVALIDARG);
}

TEST(SafeArray, CopyIsDeepForStringsAndVariants) {
    SAFEARRAY* variants = TolvaPlatform_SafeArrayCreateVector(VT_VARIANT, 1, 2);
    Variant text = Variant::CodePageString("name");
    int32_t i = 1;
    TolvaPlatform_SafeArrayPutElement(variants, &i, &text);
    i = 2;
    Variant number = Variant::I4(9);
    TolvaPlatform_SafeArrayPutElement(variants, &i, &number);
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(TolvaPlatform_SafeArrayCopy(variants, &copy), S_OK);
    TolvaPlatform_SafeArrayDestroy(variants);  // the copy stands alone
    i = 1;
    Variant got;
    ASSERT_EQ(TolvaPlatform_SafeArrayGetElement(copy, &i, &got), S_OK);
    EXPECT_EQ(got.vt, VT_BSTR);
    EXPECT_EQ(BstrToCodePage(got.bstrVal), "name");
    VARTYPE vt = 0;
    TolvaPlatform_SafeArrayGetVartype(copy, &vt);
    EXPECT_EQ(vt, VT_VARIANT);
    TolvaPlatform_SafeArrayDestroy(copy);
}

TEST(SafeArray, HandBuiltArraysAreReadButNeverFreed) {
    HandArray hand(FADF_STATIC, 4, 3, 0);
    const int32_t values[] = {5, -6, 7};
    std::memcpy(hand.data.data(), values, sizeof values);
    VARIANT v = Holding(VT_ARRAY | VT_I4, &hand.sa);
    Variant copy(v);  // a copy of our own
    EXPECT_NE(copy.parray, &hand.sa);
    EXPECT_EQ(static_cast<int32_t*>(copy.parray->pvData)[1], -6);
    VARTYPE vt = 0;
    EXPECT_EQ(TolvaPlatform_SafeArrayGetVartype(&hand.sa, &vt), E_INVALIDARG);
    // A claimed recorded type on a caller's array is not read from before it.
    hand.sa.fFeatures |= FADF_HAVEVARTYPE;
    EXPECT_EQ(TolvaPlatform_SafeArrayGetVartype(&hand.sa, &vt), E_INVALIDARG);
    EXPECT_EQ(TolvaPlatform_VariantClear(&v), S_OK);  // releases nothing of the caller's
    EXPECT_EQ(hand.sa.cDims, 1);
}

// ---- VARIANT ----

TEST(VariantValues, ClearCopyAndReferences) {
    VARIANT v;
    std::memset(&v, 0xCD, sizeof v);
    TolvaPlatform_VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);

    Variant s = Variant::CodePageString("abc");
    Variant copy(s);
    EXPECT_NE(copy.bstrVal, s.bstrVal);
    EXPECT_EQ(BstrView(copy.bstrVal), u"abc");
    EXPECT_EQ(TolvaPlatform_VariantCopy(&copy, &copy), S_OK);
    EXPECT_EQ(BstrView(copy.bstrVal), u"abc");

    int32_t target = 41;
    VARIANT ref{};
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &target;
    Variant shallow;
    ASSERT_EQ(TolvaPlatform_VariantCopy(&shallow, &ref), S_OK);
    EXPECT_EQ(shallow.plVal, &target);
    Variant deep;
    ASSERT_EQ(TolvaPlatform_VariantCopyInd(&deep, &ref), S_OK);
    EXPECT_EQ(deep.vt, VT_I4);
    EXPECT_EQ(deep.lVal, 41);
    EXPECT_EQ(TolvaPlatform_VariantClear(&ref), S_OK);  // the referenced value stays
    EXPECT_EQ(target, 41);

    BSTR text = TolvaPlatform_SysAllocString(u"ref");
    VARIANT bref{};
    bref.vt = VT_BYREF | VT_BSTR;
    bref.pbstrVal = &text;
    ASSERT_EQ(TolvaPlatform_VariantCopyInd(&deep, &bref), S_OK);
    EXPECT_EQ(deep.vt, VT_BSTR);
    EXPECT_NE(deep.bstrVal, text);
    TolvaPlatform_SysFreeString(text);

    VARIANT nullref{};
    nullref.vt = VT_BYREF | VT_BSTR;
    EXPECT_EQ(TolvaPlatform_VariantCopyInd(&deep, &nullref), E_INVALIDARG);
}

TEST(VariantValues, TypesNotHandledAreRefusedUntouched) {
    for (VARTYPE bad :
         {VARTYPE(9), VARTYPE(13), VARTYPE(VT_ARRAY | VT_EMPTY), VARTYPE(VT_BYREF | VT_NULL),
          VARTYPE(0x8000 | VT_I4), VARTYPE(VT_VARIANT)}) {
        SCOPED_TRACE(bad);
        VARIANT v{};
        v.vt = bad;
        v.llVal = 0x1234;
        EXPECT_EQ(TolvaPlatform_VariantClear(&v), DISP_E_BADVARTYPE);
        EXPECT_EQ(v.vt, bad);
        Variant dest = Variant::I4(1);
        EXPECT_EQ(TolvaPlatform_VariantCopy(&dest, &v), DISP_E_BADVARTYPE);
        EXPECT_EQ(dest.vt, VT_I4);
        EXPECT_EQ(TolvaPlatform_VariantChangeType(&dest, &v, 0, VT_I4), DISP_E_BADVARTYPE);
    }
    Variant d;
    Variant one = Variant::I4(1);
    EXPECT_EQ(TolvaPlatform_VariantChangeType(&d, &one, 0, VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
    EXPECT_EQ(TolvaPlatform_VariantClear(nullptr), E_INVALIDARG);
}

TEST(VariantValues, ChangeTypeBetweenNumbers) {
    struct Case {
        Variant from;
        VARTYPE to;
        HRESULT hr;
        double expected;  // read back through VT_R8
    };
    const Case cases[] = {
        {Variant::R8(2.5), VT_I4, S_OK, 2},  // halves to even
        {Variant::R8(3.5), VT_I4, S_OK, 4},
        {Variant::R8(-2.5), VT_I2, S_OK, -2},
        {Variant::R8(2.6), VT_UI1, S_OK, 3},
        {Variant::R8(255.4), VT_UI1, S_OK, 255},
        {Variant::R8(255.5), VT_UI1, DISP_E_OVERFLOW, 0},
        {Variant::R8(-0.4), VT_UI1, S_OK, 0},
        {Variant::R8(std::nan("")), VT_I4, DISP_E_OVERFLOW, 0},
        {Variant::R8(2147483647.0), VT_I4, S_OK, 2147483647.0},
        {Variant::R8(2147483648.0), VT_I4, DISP_E_OVERFLOW, 0},
        {Variant::R8(9.3e18), VT_I8, DISP_E_OVERFLOW, 0},
        {Variant::R8(1e300), VT_R4, DISP_E_OVERFLOW, 0},
        {Variant::R8(0.5), VT_R4, S_OK, 0.5},
        {Variant::I4(300), VT_UI1, DISP_E_OVERFLOW, 0},
        {Variant::I4(-1), VT_UI4, DISP_E_OVERFLOW, 0},
        {Variant::I4(-128), VT_I1, S_OK, -128},
        {Variant::UI4(4294967295u), VT_I4, DISP_E_OVERFLOW, 0},
        {Variant::UI4(4294967295u), VT_I8, S_OK, 4294967295.0},
        {Variant::I2(-5), VT_R8, S_OK, -5},
        {Variant::Bool(true), VT_I4, S_OK, -1},
        {Variant::I4(7), VT_BOOL, S_OK, -1},
        {Variant::R8(0), VT_BOOL, S_OK, 0},
        {Variant(), VT_I4, S_OK, 0},  // empty reads as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from vt " << c.from.vt << " to " << c.to);
        Variant out = Variant::I4(77);
        EXPECT_EQ(TolvaPlatform_VariantChangeType(&out, &c.from, 0, c.to), c.hr);
        if (c.hr != S_OK) {
            EXPECT_EQ(out.vt, VT_I4);  // unchanged
            EXPECT_EQ(out.lVal, 77);
            continue;
        }
        EXPECT_EQ(out.vt, c.to);
        Variant back;
        ASSERT_EQ(TolvaPlatform_VariantChangeType(&back, &out, 0, VT_R8), S_OK);
        EXPECT_EQ(back.dblVal, c.expected);
    }
}

TEST(VariantValues, ChangeTypeRefusesStringsNullAndShapeChanges) {
    Variant text = Variant::CodePageString("45");
    Variant null;
    null.vt = VT_NULL;
    Variant array = Variant::Vector(VT_I4, 1);
    Variant out;
    EXPECT_EQ(TolvaPlatform_VariantChangeType(&out, &text, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(TolvaPlatform_VariantChangeType(&out, &null, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(TolvaPlatform_VariantChangeType(&out, &array, 0, VT_I4), DISP_E_TYPEMISMATCH);
    Variant four = Variant::I4(4);
    EXPECT_EQ(TolvaPlatform_VariantChangeType(&out, &four, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(TolvaPlatform_VariantChangeType(&out, &four, 0, VT_ARRAY | VT_UI1),
              DISP_E_TYPEMISMATCH);
    ASSERT_EQ(TolvaPlatform_VariantChangeType(&out, &text, 0, VT_BSTR), S_OK);
    EXPECT_EQ(BstrToCodePage(out.bstrVal), "45");
    // In place, through a reference.
    int16_t value = 12;
    VARIANT ref{};
    ref.vt = VT_BYREF | VT_I2;
    ref.piVal = &value;
    ASSERT_EQ(TolvaPlatform_VariantChangeType(&ref, &ref, 0, VT_I4), S_OK);
    EXPECT_EQ(ref.vt, VT_I4);
    EXPECT_EQ(ref.lVal, 12);
}

TEST(VariantValues, ChangeTypeOfArraysConvertsEachElement) {
    // What a script hands over: an array of variants holding numbers.
    Variant script = Variant::Vector(VT_VARIANT, 3);
    VARIANT* items = static_cast<VARIANT*>(script.parray->pvData);
    items[0].vt = VT_I4;
    items[0].lVal = 1;
    items[1].vt = VT_R8;
    items[1].dblVal = 254.6;
    items[2].vt = VT_I2;
    items[2].iVal = 0x41;
    Variant bytes;
    ASSERT_EQ(TolvaPlatform_VariantChangeType(&bytes, &script, 0, VT_ARRAY | VT_UI1), S_OK);
    EXPECT_EQ(bytes.vt, VT_ARRAY | VT_UI1);
    VectorView view(bytes);
    ASSERT_TRUE(view);
    const uint8_t* d = static_cast<const uint8_t*>(view.Data());
    EXPECT_EQ(std::vector<uint8_t>(d, d + 3), (std::vector<uint8_t>{1, 255, 0x41}));

    items[2].lVal = 256;
    items[2].vt = VT_I4;
    Variant failed = Variant::I4(3);
    EXPECT_EQ(TolvaPlatform_VariantChangeType(&failed, &script, 0, VT_ARRAY | VT_UI1),
              DISP_E_OVERFLOW);
    EXPECT_EQ(failed.vt, VT_I4);
    items[2].vt = VT_BSTR;
    items[2].bstrVal = TolvaPlatform_SysAllocString(u"x");
    EXPECT_EQ(TolvaPlatform_VariantChangeType(&failed, &script, 0, VT_ARRAY | VT_UI1),
              DISP_E_TYPEMISMATCH);

    // And back into variants, strings and all, keeping the bounds.
    SAFEARRAY* shorts = TolvaPlatform_SafeArrayCreateVector(VT_I2, 3, 2);
    static_cast<int16_t*>(shorts->pvData)[1] = -9;
    Variant source = Variant::TakeArray(VT_I2, shorts);
    Variant wrapped;
    ASSERT_EQ(TolvaPlatform_VariantChangeType(&wrapped, &source, 0, VT_ARRAY | VT_VARIANT), S_OK);
    int32_t lb = 0;
    TolvaPlatform_SafeArrayGetLBound(wrapped.parray, 1, &lb);
    EXPECT_EQ(lb, 3);
    const VARIANT* w = static_cast<const VARIANT*>(wrapped.parray->pvData);
    EXPECT_EQ(w[1].vt, VT_I2);
    EXPECT_EQ(w[1].iVal, -9);

    // A malformed caller's array is refused, not read past.
    HandArray hand(FADF_STATIC, 1, 4, 0);
    VARIANT lying = Holding(VT_ARRAY | VT_I4, &hand.sa);  // claims 4-byte elements
    EXPECT_EQ(TolvaPlatform_VariantChangeType(&failed, &lying, 0, VT_ARRAY | VT_UI1), E_INVALIDARG);
}

// ---- VectorView ----

TEST(VectorViewChecks, HostileHoldersAreNamed) {
    using P = VectorView::Problem;
    Variant scalar = Variant::I4(1);
    EXPECT_EQ(VectorView(scalar).Fault(), P::NotAnArray);
    VARIANT null_array = Holding(VT_ARRAY | VT_UI1, nullptr);
    EXPECT_EQ(VectorView(null_array).Fault(), P::NotAnArray);
    VARIANT bad_type = Holding(VT_ARRAY | 9, nullptr);
    EXPECT_EQ(VectorView(bad_type).Fault(), P::NotAnArray);

    const SAFEARRAYBOUND bounds[] = {{2, 0}, {2, 0}};
    Variant square = Variant::TakeArray(VT_UI1, TolvaPlatform_SafeArrayCreate(VT_UI1, 2, bounds));
    EXPECT_EQ(VectorView(square).Fault(), P::NotOneDimension);

    Variant words = Variant::Vector(VT_I2, 2);
    VARIANT mislabelled = Holding(VT_ARRAY | VT_UI2, words.parray);  // recorded type differs
    EXPECT_EQ(VectorView(mislabelled).Fault(), P::Malformed);

    HandArray wide(FADF_STATIC, 2, 4, 0);
    VARIANT wrong_size = Holding(VT_ARRAY | VT_UI1, &wide.sa);
    EXPECT_EQ(VectorView(wrong_size).Fault(), P::Malformed);
    HandArray no_data(FADF_STATIC, 1, 4, 0);
    no_data.sa.pvData = nullptr;
    VARIANT missing = Holding(VT_ARRAY | VT_UI1, &no_data.sa);
    EXPECT_EQ(VectorView(missing).Fault(), P::Malformed);
    HandArray empty(FADF_STATIC, 1, 0, 0);
    VARIANT nothing = Holding(VT_ARRAY | VT_UI1, &empty.sa);
    VectorView none(nothing);
    EXPECT_TRUE(none);
    EXPECT_EQ(none.Count(), 0u);
    uint64_t bits = 0;
    EXPECT_FALSE(none.IntegerBitsAt(0, &bits));
}

TEST(VectorViewChecks, ReachesThroughReferencesAndLocksWhileAlive) {
    SAFEARRAY* sa = TolvaPlatform_SafeArrayCreateVector(VT_UI1, -4, 3);
    VARIANT inner = Holding(VT_ARRAY | VT_UI1, sa);
    VARIANT byvar{};
    byvar.vt = VT_BYREF | VT_VARIANT;
    byvar.pvarVal = &inner;
    VARIANT byarray{};
    byarray.vt = VT_BYREF | VT_ARRAY | VT_UI1;
    byarray.pparray = &sa;
    for (const VARIANT* holder : {&inner, &byvar, &byarray}) {
        VectorView view(*holder);
        ASSERT_TRUE(view);
        EXPECT_EQ(view.Count(), 3u);
        EXPECT_EQ(view.LowerBound(), -4);
        EXPECT_EQ(TolvaPlatform_SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
    }
    EXPECT_EQ(sa->cLocks, 0u);
    EXPECT_EQ(TolvaPlatform_VariantClear(&inner), S_OK);
}

TEST(VectorViewChecks, ElementsReadAsTheConversionTablesSay) {
    struct Case {
        Variant array;
        std::vector<uint64_t> bits;
        std::vector<double> numbers;
    };
    const Case cases[] = {
        {Variant::VectorOf<int8_t>(VT_I1, std::vector<int8_t>{-1, 5}), {UINT64_MAX, 5}, {-1, 5}},
        {Variant::VectorOf<uint8_t>(VT_UI1, std::vector<uint8_t>{0xFF}), {0xFF}, {255}},
        {Variant::VectorOf<int16_t>(VT_I2, std::vector<int16_t>{-2}), {UINT64_MAX - 1}, {-2}},
        {Variant::VectorOf<uint16_t>(VT_UI2, std::vector<uint16_t>{0xFFFF}), {0xFFFF}, {65535}},
        {Variant::VectorOf<int32_t>(VT_I4, std::vector<int32_t>{300, -1}),
         {300, UINT64_MAX},
         {300, -1}},
        {Variant::VectorOf<uint32_t>(VT_UI4, std::vector<uint32_t>{0xFFFFFFFFu}),
         {0xFFFFFFFFu},
         {4294967295.0}},
        {Variant::VectorOf<int64_t>(VT_I8, std::vector<int64_t>{INT64_MIN}),
         {0x8000000000000000u},
         {-9223372036854775808.0}},
        {Variant::VectorOf<double>(VT_R8, std::vector<double>{-1.7, 300.2, 2.9, -1.5}),
         {UINT64_MAX, 300, 2, UINT64_MAX},
         {-1.7, 300.2, 2.9, -1.5}},
        {Variant::VectorOf<double>(VT_R8, std::vector<double>{1e30, -1e30, INFINITY, NAN}),
         {static_cast<uint64_t>(std::fmod(1e30, 18446744073709551616.0)),
          static_cast<uint64_t>(18446744073709551616.0 - std::fmod(1e30, 18446744073709551616.0)),
          0, 0},
         {}},
        {Variant::VectorOf<float>(VT_R4, std::vector<float>{-0.5f, 65535.9f}),
         {0, 65535},
         {-0.5, double(65535.9f)}},
        {Variant::VectorOf<VARIANT_BOOL>(VT_BOOL, std::vector<VARIANT_BOOL>{VARIANT_TRUE, 0, 5}),
         {1, 0, 1},
         {1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "vt " << (c.array.vt & VT_TYPEMASK));
        VectorView view(c.array);
        ASSERT_TRUE(view);
        for (uint32_t i = 0; i < c.bits.size(); ++i) {
            uint64_t bits = 0;
            ASSERT_TRUE(view.IntegerBitsAt(i, &bits));
            EXPECT_EQ(bits, c.bits[i]) << i;
        }
        for (uint32_t i = 0; i < c.numbers.size(); ++i) {
            double number = 0;
            ASSERT_TRUE(view.NumberAt(i, &number));
            EXPECT_EQ(number, c.numbers[i]) << i;
        }
        uint64_t bits = 0;
        EXPECT_FALSE(view.IntegerBitsAt(view.Count(), &bits));
    }
    Variant strings = Variant::Vector(VT_BSTR, 1);
    VectorView view(strings);
    uint64_t bits = 0;
    double number = 0;
    EXPECT_FALSE(view.IntegerBitsAt(0, &bits));
    EXPECT_FALSE(view.NumberAt(0, &number));
}

TEST(CHeaders, ACallerInCUsesTheValuesThroughTheCInterface) {
    EXPECT_EQ(TolvaTest_CCaller(), 8);
}
