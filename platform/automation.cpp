/*
 * Implements the automation value types (BSTR, SAFEARRAY and VARIANT) over plain heap memory. A
 * BSTR is a malloc block holding a 4-byte byte length, the text and two zero bytes, and the
 * pointer handed out points just past the length. An array is one calloc block with a 16-byte
 * prefix before the descriptor, whose last 4 bytes record the element VARTYPE, plus a separate
 * calloc data block. VariantClear, VariantCopy and VariantCopyInd own and release strings and
 * arrays through SafeArrayDestroy, SafeArrayCopy and ReleaseElements. VariantChangeType first
 * dereferences with VariantCopyInd, then converts scalars through a Number (ReadElement, then
 * NumberTo) and arrays element by element (ChangeArray).
 */
#include <tolva/platform/automation.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <tolva/platform/text.h>

#include "platform/automation_internal.h"

// The layout is the interface: C callers and ctypes build these by hand.
static_assert(sizeof(VARIANT) == 24);
static_assert(offsetof(VARIANT, vt) == 0);
static_assert(offsetof(VARIANT, wReserved1) == 2);
// llVal and parray share the 8-byte payload slot, so the code below moves any scalar payload by
// copying bytes at &llVal.
static_assert(offsetof(VARIANT, llVal) == 8);
static_assert(offsetof(VARIANT, parray) == 8);
static_assert(sizeof(SAFEARRAYBOUND) == 8);
// cElements comes first and lLbound second, so brace initialisers below read {count, lower bound}.
static_assert(offsetof(SAFEARRAYBOUND, lLbound) == 4);
static_assert(sizeof(SAFEARRAY) == 32);
static_assert(offsetof(SAFEARRAY, fFeatures) == 2);
static_assert(offsetof(SAFEARRAY, cbElements) == 4);
static_assert(offsetof(SAFEARRAY, cLocks) == 8);
static_assert(offsetof(SAFEARRAY, pvData) == 16);
static_assert(offsetof(SAFEARRAY, rgsabound) == 24);
static_assert(sizeof(OLECHAR) == 2);
static_assert(sizeof(VARIANT_BOOL) == 2);

namespace Tolva::Platform::Automation {
namespace {

// An array with any of these flags does not come from CreateRaw. SafeArrayDestroy only releases
// its elements, SafeArrayRedim refuses it, and its recorded-vartype slot is never read because the
// prefix may not exist.
constexpr uint16_t kCallerOwned = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
// Room before the descriptor; its last 4 bytes hold the element VARTYPE.
constexpr size_t kArrayPrefix = 16;

// The base types allowed as plain values, array elements or reference targets. VT_VARIANT,
// VT_EMPTY and VT_NULL are admitted separately by IsValidVarType.
bool IsScalar(VARTYPE vt) {
    switch (vt) {
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_BSTR:
        case VT_BOOL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
            return true;
        default:
            return false;
    }
}

// The fixed header up to rgsabound plus one bound per dimension: two dimensions give 24 + 2 x 8 =
// 40 bytes.
size_t DescriptorSize(uint32_t dims) {
    return offsetof(SAFEARRAY, rgsabound) + size_t{dims} * sizeof(SAFEARRAYBOUND);
}

// Only meaningful for arrays from CreateRaw, where kArrayPrefix bytes precede the descriptor.
uint32_t* VartypeSlot(SAFEARRAY* psa) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(psa) - 4);
}

VARTYPE RecordedVartype(const SAFEARRAY* psa) {
    uint32_t vt = 0;
    std::memcpy(&vt, reinterpret_cast<const unsigned char*>(psa) - 4, 4);
    return static_cast<VARTYPE>(vt);
}

// Frees each string or clears each variant in place and zeroes it; other element types own
// nothing. A variant that VariantClear refuses, such as one of an unknown type, is zeroed without
// freeing its content.
void ReleaseElements(void* data, VARTYPE vt, size_t count) {
    if (data == nullptr)
        return;
    if (vt == VT_BSTR) {
        BSTR* items = static_cast<BSTR*>(data);
        for (size_t i = 0; i < count; ++i) {
            TolvaPlatform_SysFreeString(items[i]);
            items[i] = nullptr;
        }
    } else if (vt == VT_VARIANT) {
        VARIANT* items = static_cast<VARIANT*>(data);
        for (size_t i = 0; i < count; ++i) {
            if (FAILED(TolvaPlatform_VariantClear(&items[i])))
                TolvaPlatform_VariantInit(&items[i]);  // content of no known kind: forget it
        }
    }
}

// Element type for the purpose of releasing and copying elements: only
// strings and variants need more than their bytes.
VARTYPE OwningType(const SAFEARRAY* psa) {
    // 0 when the type cannot be told; ReleaseElements and SafeArrayCopy then treat the elements as
    // plain bytes.
    VARTYPE vt = 0;
    if (SUCCEEDED(TolvaPlatform_SafeArrayGetVartype(psa, &vt)))
        return vt;
    return 0;
}

// Rejects zero or more than 65535 dimensions (cDims is 16 bits), a zero element size, and element
// counts or byte sizes that overflow or exceed ptrdiff_t. A zero element count leaves pvData null.
// Bounds arrive leftmost first and are stored reversed: {3,0},{4,1} become rgsabound[0] = {4,1}
// and rgsabound[1] = {3,0}, 12 elements.
SAFEARRAY* CreateRaw(uint32_t dims, const SAFEARRAYBOUND* bounds_leftmost_first,
                     uint32_t element_size, uint16_t features, VARTYPE vt) {
    if (dims == 0 || dims > 0xFFFF || element_size == 0 || bounds_leftmost_first == nullptr)
        return nullptr;
    size_t count = 1;
    for (uint32_t d = 0; d < dims; ++d) {
        if (__builtin_mul_overflow(count, size_t{bounds_leftmost_first[d].cElements}, &count))
            return nullptr;
    }
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size_t{element_size}, &bytes) ||
        bytes > static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()))
        return nullptr;
    // calloc leaves cLocks at 0, pvData null and the vartype slot zeroed.
    auto* block = static_cast<unsigned char*>(std::calloc(1, kArrayPrefix + DescriptorSize(dims)));
    if (block == nullptr)
        return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kArrayPrefix);
    if (bytes > 0) {
        psa->pvData = std::calloc(1, bytes);
        if (psa->pvData == nullptr) {
            std::free(block);
            return nullptr;
        }
    }
    psa->cDims = static_cast<uint16_t>(dims);
    psa->fFeatures = features;
    psa->cbElements = element_size;
    for (uint32_t d = 0; d < dims; ++d)
        psa->rgsabound[dims - 1 - d] = bounds_leftmost_first[d];
    if (features & FADF_HAVEVARTYPE)
        *VartypeSlot(psa) = vt;
    return psa;
}

// Every array made here records its vartype; strings and variants also get the flag that marks
// their elements as owning.
uint16_t FeaturesFor(VARTYPE vt) {
    uint16_t features = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR)
        features |= FADF_BSTR;
    if (vt == VT_VARIANT)
        features |= FADF_VARIANT;
    return features;
}

// ---- numbers ----

bool ReadNumber(const VARIANT& v, Number* n) {
    // VT_EMPTY reads as integer 0. Any other type is read from the payload slot, so references,
    // arrays, strings and VT_NULL fail because ReadElement does not know them.
    if (v.vt == VT_EMPTY) {
        *n = Number{};
        return true;
    }
    return ReadElement(v.vt, &v.llVal, n);
}

// Nearest integer, halves to the even neighbour, independent of the
// thread's rounding mode.
double RoundHalfEven(double x) {
    // Worked values: 2.5 gives floor 2 with diff 0.5, and fmod(2, 2) is 0, so 2; 3.5 gives 4; -2.5
    // gives floor -3, fmod -1, so -2.
    const double below = std::floor(x);
    const double diff = x - below;
    if (diff > 0.5)
        return below + 1;
    if (diff < 0.5)
        return below;
    return std::fmod(below, 2.0) == 0 ? below : below + 1;
}

HRESULT ToInteger(const Number& n, int64_t lo, int64_t hi, int64_t* out) {
    // NaN overflows. Infinities fail the range test after rounding. For UI1, 254.5 rounds to 254,
    // while 255.5 rounds to 256 and overflows.
    if (n.is_float) {
        if (std::isnan(n.real))
            return DISP_E_OVERFLOW;
        const double r = RoundHalfEven(n.real);
        // hi + 1 is a power of two for every target, so the comparison is exact.
        if (r < static_cast<double>(lo) || r >= static_cast<double>(hi) + 1.0)
            return DISP_E_OVERFLOW;
        *out = static_cast<int64_t>(r);
        return S_OK;
    }
    // Integers compare directly in 64 bits, which also holds the UINT32_MAX bound.
    if (n.integer < lo || n.integer > hi)
        return DISP_E_OVERFLOW;
    *out = n.integer;
    return S_OK;
}

// Builds the result in a local and writes *out only on success, so *out is untouched on failure.
// Integer targets round floats half to even. VT_R4 refuses finite values beyond FLT_MAX but passes
// infinities and NaN. VT_R8 never fails. VT_BOOL is true for any nonzero value. Any other target,
// VT_BSTR included, gives DISP_E_TYPEMISMATCH.
HRESULT NumberTo(const Number& n, VARTYPE vt, VARIANT* out) {
    int64_t i = 0;
    HRESULT hr = S_OK;
    VARIANT r{};
    r.vt = vt;
    switch (vt) {
        case VT_I1:
            hr = ToInteger(n, -128, 127, &i);
            r.cVal = static_cast<char>(i);
            break;
        case VT_UI1:
            hr = ToInteger(n, 0, 255, &i);
            r.bVal = static_cast<uint8_t>(i);
            break;
        case VT_I2:
            hr = ToInteger(n, -32768, 32767, &i);
            r.iVal = static_cast<int16_t>(i);
            break;
        case VT_UI2:
            hr = ToInteger(n, 0, 65535, &i);
            r.uiVal = static_cast<uint16_t>(i);
            break;
        case VT_I4:
            hr = ToInteger(n, INT32_MIN, INT32_MAX, &i);
            r.lVal = static_cast<int32_t>(i);
            break;
        case VT_UI4:
            hr = ToInteger(n, 0, UINT32_MAX, &i);
            r.ulVal = static_cast<uint32_t>(i);
            break;
        case VT_I8:
            hr = ToInteger(n, INT64_MIN, INT64_MAX, &i);
            r.llVal = i;
            break;
        case VT_R4: {
            const double d = n.is_float ? n.real : static_cast<double>(n.integer);
            if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
                return DISP_E_OVERFLOW;
            r.fltVal = static_cast<float>(d);
            break;
        }
        case VT_R8:
            r.dblVal = n.is_float ? n.real : static_cast<double>(n.integer);
            break;
        case VT_BOOL:
            r.boolVal = (n.is_float ? n.real != 0 : n.integer != 0) ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        default:
            return DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr))
        return hr;
    *out = r;
    return S_OK;
}

// Declared ahead because ChangeArray, defined first, converts each element with it.
HRESULT ChangeScalar(const VARIANT& src, VARTYPE vt, VARIANT* out);

// A null source gives a null result and S_OK. Otherwise the source must pass ArrayIsSound, and the
// result has the same dimensions and bounds with dst_elem elements. Each element becomes a
// borrowed variant, then an owned copy through VariantCopyInd, then is moved or converted into the
// result. The first failure destroys the partly filled result, releasing what was converted, and
// returns that code.
HRESULT ChangeArray(SAFEARRAY* src, VARTYPE src_elem, VARTYPE dst_elem, SAFEARRAY** out) {
    *out = nullptr;
    if (src == nullptr)
        return S_OK;
    if (!ArrayIsSound(*src, src_elem))
        return E_INVALIDARG;
    const uint32_t dims = src->cDims;
    // Bounds leftmost first for CreateRaw.
    SAFEARRAYBOUND* leftmost =
        static_cast<SAFEARRAYBOUND*>(std::malloc(sizeof(SAFEARRAYBOUND) * dims));
    if (leftmost == nullptr)
        return E_OUTOFMEMORY;
    for (uint32_t d = 0; d < dims; ++d)
        leftmost[d] = src->rgsabound[dims - 1 - d];
    SAFEARRAY* dst = CreateRaw(dims, leftmost, TolvaPlatform_VarTypeSize(dst_elem),
                               FeaturesFor(dst_elem), dst_elem);
    std::free(leftmost);
    if (dst == nullptr)
        return E_OUTOFMEMORY;
    // Held for the loop so that SafeArrayDestroy refuses the source meanwhile.
    TolvaPlatform_SafeArrayLock(src);
    // Cannot be SIZE_MAX here: ArrayIsSound already rejected an overflowing count.
    const size_t count = ElementCount(*src);
    const auto* from = static_cast<const unsigned char*>(src->pvData);
    auto* to = static_cast<unsigned char*>(dst->pvData);
    HRESULT hr = S_OK;
    for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        const unsigned char* cell = from + i * src->cbElements;
        // The element as a variant that borrows its content, then an owned copy of it.
        VARIANT borrowed{};
        if (src_elem == VT_VARIANT) {
            std::memcpy(&borrowed, cell, sizeof borrowed);
        } else {
            borrowed.vt = src_elem;
            // cbElements matched VarTypeSize(src_elem) in ArrayIsSound, so at most 8 bytes land in
            // the payload slot.
            std::memcpy(&borrowed.llVal, cell, src->cbElements);
        }
        VARIANT element{};
        hr = TolvaPlatform_VariantCopyInd(&element, &borrowed);
        if (FAILED(hr))
            break;
        void* target = to + i * dst->cbElements;
        if (dst_elem == VT_VARIANT) {
            // The owned copy now belongs to the result cell and is deliberately not cleared.
            std::memcpy(target, &element, sizeof(VARIANT));  // moved in
            continue;
        }
        VARIANT converted{};
        hr = ChangeScalar(element, dst_elem, &converted);
        TolvaPlatform_VariantClear(&element);
        if (FAILED(hr))
            break;
        // A string result is stored as the BSTR pointer itself; other results copy their payload
        // bytes.
        if (dst_elem == VT_BSTR)
            std::memcpy(target, &converted.bstrVal, sizeof(BSTR));
        else
            std::memcpy(target, &converted.llVal, dst->cbElements);
    }
    TolvaPlatform_SafeArrayUnlock(src);
    if (FAILED(hr)) {
        TolvaPlatform_SafeArrayDestroy(dst);
        return hr;
    }
    *out = dst;
    return S_OK;
}

// src holds no reference; out receives a new value.
HRESULT ChangeScalar(const VARIANT& src, VARTYPE vt, VARIANT* out) {
    if (src.vt == vt)
        return TolvaPlatform_VariantCopy(out, &src);
    Number n;
    if (!ReadNumber(src, &n) || vt == VT_EMPTY)
        return DISP_E_TYPEMISMATCH;
    return NumberTo(n, vt, out);
}

}  // namespace

// Reads the cell with memcpy, so it needs no alignment. Unsigned types widen without sign (UI4
// 0xFFFFFFFF gives 4294967295). Any nonzero VARIANT_BOOL reads as -1, the VARIANT_TRUE value.
bool ReadElement(VARTYPE vt, const void* cell, Number* n) {
    auto load = [cell]<typename T>(T) {
        T value;
        std::memcpy(&value, cell, sizeof value);
        return value;
    };
    *n = Number{};
    switch (vt) {
        case VT_I1:
            n->integer = load(int8_t{});
            return true;
        case VT_UI1:
            n->integer = load(uint8_t{});
            return true;
        case VT_I2:
            n->integer = load(int16_t{});
            return true;
        case VT_UI2:
            n->integer = load(uint16_t{});
            return true;
        case VT_I4:
            n->integer = load(int32_t{});
            return true;
        case VT_UI4:
            n->integer = load(uint32_t{});
            return true;
        case VT_I8:
            n->integer = load(int64_t{});
            return true;
        case VT_BOOL:
            n->integer = load(VARIANT_BOOL{}) ? -1 : 0;
            return true;
        case VT_R4:
            n->is_float = true;
            n->real = load(float{});
            return true;
        case VT_R8:
            n->is_float = true;
            n->real = load(double{});
            return true;
        default:
            return false;
    }
}

// Allows only the VT_ARRAY and VT_BYREF flags, either or both. A flagged type must have a scalar
// or VT_VARIANT base; a plain type may be a scalar, VT_EMPTY or VT_NULL. So a plain VT_VARIANT,
// and VT_ARRAY with VT_EMPTY, are refused.
bool IsValidVarType(VARTYPE vt) {
    const VARTYPE base = vt & VT_TYPEMASK;
    const VARTYPE flags = vt & ~VT_TYPEMASK;
    if (flags & ~(VT_ARRAY | VT_BYREF))
        return false;
    if (flags & VT_ARRAY)
        return IsScalar(base) || base == VT_VARIANT;
    if (flags & VT_BYREF)
        return IsScalar(base) || base == VT_VARIANT;
    return IsScalar(base) || base == VT_EMPTY || base == VT_NULL;
}

// 0 for no dimensions or for any zero-length dimension; SIZE_MAX when the product overflows.
size_t ElementCount(const SAFEARRAY& psa) {
    size_t count = psa.cDims == 0 ? 0 : 1;
    for (uint32_t d = 0; d < psa.cDims; ++d) {
        if (__builtin_mul_overflow(count, size_t{psa.rgsabound[d].cElements}, &count))
            return SIZE_MAX;
    }
    return count;
}

// The element size must equal VarTypeSize of the expected type, and a recorded vartype, when one
// can be read, must match it. An array whose type cannot be told is accepted on size alone. The
// byte total must fit in ptrdiff_t, and data must exist unless the array is empty.
bool ArrayIsSound(const SAFEARRAY& psa, VARTYPE element_vt) {
    if (psa.cDims == 0 || psa.cbElements != TolvaPlatform_VarTypeSize(element_vt))
        return false;
    VARTYPE recorded = 0;
    if (SUCCEEDED(TolvaPlatform_SafeArrayGetVartype(&psa, &recorded)) && recorded != element_vt)
        return false;
    const size_t count = ElementCount(psa);
    size_t bytes = 0;
    if (count == SIZE_MAX || __builtin_mul_overflow(count, size_t{psa.cbElements}, &bytes) ||
        bytes > static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()))
        return false;
    return count == 0 || psa.pvData != nullptr;
}

}  // namespace Tolva::Platform::Automation

using namespace Tolva::Platform::Automation;

// ---- BSTR ----

BSTR TolvaPlatform_SysAllocStringByteLen(const char* bytes, uint32_t len) {
    // The cap keeps len + 6 within bounds. A null bytes pointer gives a zero-filled string of len
    // bytes.
    if (len > UINT32_MAX - 8)
        return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size_t{len} + 4 + 2));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, &len, 4);
    if (bytes != nullptr)
        std::memcpy(block + 4, bytes, len);
    else
        std::memset(block + 4, 0, len);
    // Two zero bytes end the text for a UTF-16 reader, also after an odd byte length.
    block[4 + size_t{len}] = 0;
    block[5 + size_t{len}] = 0;
    return reinterpret_cast<BSTR>(block + 4);
}

// len counts UTF-16 units and is doubled into bytes; the cap keeps the doubling from overflowing.
BSTR TolvaPlatform_SysAllocStringLen(const OLECHAR* text, uint32_t len) {
    if (len > (UINT32_MAX - 8) / 2)
        return nullptr;
    return TolvaPlatform_SysAllocStringByteLen(reinterpret_cast<const char*>(text), len * 2);
}

// Counts units up to the terminating zero; a null text gives a null string.
BSTR TolvaPlatform_SysAllocString(const OLECHAR* text) {
    if (text == nullptr)
        return nullptr;
    size_t len = 0;
    while (text[len] != 0)
        ++len;
    if (len > UINT32_MAX)
        return nullptr;
    return TolvaPlatform_SysAllocStringLen(text, static_cast<uint32_t>(len));
}

// Frees from the start of the length prefix, so it must only get strings made by these allocators.
void TolvaPlatform_SysFreeString(BSTR text) {
    if (text != nullptr)
        std::free(reinterpret_cast<unsigned char*>(text) - 4);
}

// The byte length comes from the prefix; a null string has length 0.
uint32_t TolvaPlatform_SysStringByteLen(BSTR text) {
    if (text == nullptr)
        return 0;
    uint32_t len = 0;
    std::memcpy(&len, reinterpret_cast<const unsigned char*>(text) - 4, 4);
    return len;
}

// Units are bytes / 2, so an odd byte length rounds down.
uint32_t TolvaPlatform_SysStringLen(BSTR text) {
    return TolvaPlatform_SysStringByteLen(text) / 2;
}

// Null text with a nonzero length gives null; an exception from the conversion also gives null.
BSTR TolvaPlatform_BstrFromCodePage(const char* text, uint32_t len) {
    if (text == nullptr && len > 0)
        return nullptr;
    try {
        const std::u16string units = Tolva::Platform::CodePageToUtf16({text, len});
        return TolvaPlatform_SysAllocStringLen(units.data(), len);
    } catch (...) {
        return nullptr;
    }
}

// Always returns the string's length in units. With a buffer of nonzero size it writes at most
// size - 1 bytes and a terminating zero; a conversion exception returns 0 before the terminator is
// written.
uint32_t TolvaPlatform_BstrToCodePage(BSTR text, char* buffer, size_t size) {
    const uint32_t len = TolvaPlatform_SysStringLen(text);
    if (buffer != nullptr && size > 0) {
        const size_t n = len < size - 1 ? len : size - 1;
        try {
            const std::string bytes = Tolva::Platform::Utf16ToCodePage({text, n});
            std::memcpy(buffer, bytes.data(), n);
        } catch (...) {
            return 0;
        }
        buffer[n] = '\0';
    }
    return len;
}

// ---- SAFEARRAY ----

uint32_t TolvaPlatform_VarTypeSize(VARTYPE vt) {
    // Bytes per element slot; a BSTR slot holds its 8-byte pointer. 0 for any other type, which
    // makes SafeArrayCreate refuse it.
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_R4:
            return 4;
        case VT_I8:
        case VT_R8:
        case VT_BSTR:
            return 8;
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

// Bounds are given leftmost first, in caller order; CreateRaw stores them reversed.
SAFEARRAY* TolvaPlatform_SafeArrayCreate(VARTYPE vt, uint32_t cDims, const SAFEARRAYBOUND* bounds) {
    const uint32_t size = TolvaPlatform_VarTypeSize(vt);
    if (size == 0)
        return nullptr;
    return CreateRaw(cDims, bounds, size, FeaturesFor(vt), vt);
}

// {cElements, lLbound}: a vector of cElements elements starting at index lLbound.
SAFEARRAY* TolvaPlatform_SafeArrayCreateVector(VARTYPE vt, int32_t lLbound, uint32_t cElements) {
    const SAFEARRAYBOUND bound{cElements, lLbound};
    return TolvaPlatform_SafeArrayCreate(vt, 1, &bound);
}

// Refuses a locked array. Elements are released even in caller-owned arrays, whose memory is then
// left alone. Otherwise the data and the whole block, starting at its prefix, are freed.
HRESULT TolvaPlatform_SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr)
        return S_OK;
    if (psa->cLocks > 0)
        return DISP_E_ARRAYISLOCKED;
    ReleaseElements(psa->pvData, OwningType(psa), ElementCount(*psa));
    if (psa->fFeatures & kCallerOwned)
        return S_OK;
    std::free(psa->pvData);
    std::free(reinterpret_cast<unsigned char*>(psa) - kArrayPrefix);
    return S_OK;
}

// A null source gives a null copy and S_OK. The copy has the same bounds and element size, deep
// copies of strings and variants, and raw bytes for anything else. Caller-owned flags are dropped,
// so the copy is freed normally, and it records the vartype only when that is known. A failure
// destroys the partial copy.
HRESULT TolvaPlatform_SafeArrayCopy(const SAFEARRAY* psa, SAFEARRAY** out) {
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (psa == nullptr)
        return S_OK;
    if (psa->cDims == 0 || psa->cbElements == 0)
        return E_INVALIDARG;
    const size_t count = ElementCount(*psa);
    if (count > 0 && psa->pvData == nullptr)
        return E_INVALIDARG;
    const VARTYPE vt = OwningType(psa);
    // For owning types the loops step by the string or variant size, so the slot size must match
    // it.
    if ((vt == VT_BSTR || vt == VT_VARIANT) && psa->cbElements != TolvaPlatform_VarTypeSize(vt))
        return E_INVALIDARG;
    const uint32_t dims = psa->cDims;
    auto* leftmost = static_cast<SAFEARRAYBOUND*>(std::malloc(sizeof(SAFEARRAYBOUND) * dims));
    if (leftmost == nullptr)
        return E_OUTOFMEMORY;
    for (uint32_t d = 0; d < dims; ++d)
        leftmost[d] = psa->rgsabound[dims - 1 - d];
    const uint16_t features =
        (psa->fFeatures & (FADF_BSTR | FADF_VARIANT)) | (vt != 0 ? FADF_HAVEVARTYPE : 0);
    SAFEARRAY* copy = CreateRaw(dims, leftmost, psa->cbElements, features, vt);
    std::free(leftmost);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    if (vt == VT_BSTR) {
        const BSTR* from = static_cast<const BSTR*>(psa->pvData);
        BSTR* to = static_cast<BSTR*>(copy->pvData);
        for (size_t i = 0; i < count; ++i) {
            // Null string elements stay null in the zero-filled copy.
            if (from[i] == nullptr)
                continue;
            to[i] = TolvaPlatform_SysAllocStringByteLen(reinterpret_cast<const char*>(from[i]),
                                                        TolvaPlatform_SysStringByteLen(from[i]));
            if (to[i] == nullptr) {
                TolvaPlatform_SafeArrayDestroy(copy);
                return E_OUTOFMEMORY;
            }
        }
    } else if (vt == VT_VARIANT) {
        const VARIANT* from = static_cast<const VARIANT*>(psa->pvData);
        VARIANT* to = static_cast<VARIANT*>(copy->pvData);
        for (size_t i = 0; i < count; ++i) {
            const HRESULT hr = TolvaPlatform_VariantCopy(&to[i], &from[i]);
            if (FAILED(hr)) {
                TolvaPlatform_SafeArrayDestroy(copy);
                return hr;
            }
        }
    } else if (count > 0) {
        std::memcpy(copy->pvData, psa->pvData, count * psa->cbElements);
    }
    *out = copy;
    return S_OK;
}

// Changes only the rightmost dimension, rgsabound[0], count and lower bound alike. per_step is the
// product of the other dimensions. Example: leftmost 2, rightmost 3, redimmed to 5 gives 10
// elements, with the 4 new ones zeroed at the end; shrinking releases the dropped tail first.
HRESULT TolvaPlatform_SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* bound) {
    if (psa == nullptr || bound == nullptr || psa->cDims == 0)
        return E_INVALIDARG;
    if (psa->cLocks > 0)
        return DISP_E_ARRAYISLOCKED;
    if (psa->fFeatures & (kCallerOwned | FADF_FIXEDSIZE))
        return E_INVALIDARG;
    const size_t old_count = ElementCount(*psa);
    size_t per_step = 1;  // elements per step of the rightmost index
    for (uint32_t d = 1; d < psa->cDims; ++d)
        per_step *= psa->rgsabound[d].cElements;
    size_t new_count = 0;
    size_t new_bytes = 0;
    if (__builtin_mul_overflow(per_step, size_t{bound->cElements}, &new_count) ||
        __builtin_mul_overflow(new_count, size_t{psa->cbElements}, &new_bytes) ||
        new_bytes > static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()))
        return E_OUTOFMEMORY;
    // The rightmost dimension is stored first but, with the leftmost index
    // running fastest, it is the slowest: changing it adds or drops whole
    // slices at the end of the data.
    const VARTYPE vt = OwningType(psa);
    if (new_count < old_count) {
        ReleaseElements(static_cast<unsigned char*>(psa->pvData) + new_count * psa->cbElements, vt,
                        old_count - new_count);
    }
    void* data = nullptr;
    if (new_bytes > 0) {
        data = std::realloc(psa->pvData, new_bytes);
        if (data == nullptr)
            return E_OUTOFMEMORY;
        if (new_count > old_count) {
            std::memset(static_cast<unsigned char*>(data) + old_count * psa->cbElements, 0,
                        (new_count - old_count) * psa->cbElements);
        }
    } else {
        // A new size of zero frees the data and leaves pvData null.
        std::free(psa->pvData);
    }
    psa->pvData = data;
    psa->rgsabound[0] = *bound;
    return S_OK;
}

uint32_t TolvaPlatform_SafeArrayGetDim(const SAFEARRAY* psa) {
    return psa ? psa->cDims : 0;
}

uint32_t TolvaPlatform_SafeArrayGetElemsize(const SAFEARRAY* psa) {
    return psa ? psa->cbElements : 0;
}

// nDim is 1-based and counts from the leftmost dimension, which is stored last: with two
// dimensions, nDim 1 reads rgsabound[1].
HRESULT TolvaPlatform_SafeArrayGetLBound(const SAFEARRAY* psa, uint32_t nDim, int32_t* lbound) {
    if (psa == nullptr || lbound == nullptr)
        return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    *lbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT TolvaPlatform_SafeArrayGetUBound(const SAFEARRAY* psa, uint32_t nDim, int32_t* ubound) {
    if (psa == nullptr || ubound == nullptr)
        return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *ubound = static_cast<int32_t>(int64_t{b.lLbound} + int64_t{b.cElements} - 1);
    return S_OK;
}

// Arrays from CreateRaw report their recorded type. Others are inferred from the FADF_BSTR or
// FADF_VARIANT flags, and E_INVALIDARG means the type cannot be told.
HRESULT TolvaPlatform_SafeArrayGetVartype(const SAFEARRAY* psa, VARTYPE* vt) {
    if (psa == nullptr || vt == nullptr)
        return E_INVALIDARG;
    // Only arrays made here are known to have the 4 bytes before the descriptor.
    if ((psa->fFeatures & FADF_HAVEVARTYPE) && !(psa->fFeatures & kCallerOwned)) {
        *vt = RecordedVartype(psa);
        return S_OK;
    }
    if (psa->fFeatures & FADF_BSTR) {
        *vt = VT_BSTR;
        return S_OK;
    }
    if (psa->fFeatures & FADF_VARIANT) {
        *vt = VT_VARIANT;
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT TolvaPlatform_SafeArrayLock(SAFEARRAY* psa) {
    if (psa == nullptr)
        return E_INVALIDARG;
    if (psa->cLocks == UINT32_MAX)
        return E_UNEXPECTED;
    // The count changes atomically; a count already at UINT32_MAX is refused by the test above.
    __atomic_add_fetch(&psa->cLocks, 1, __ATOMIC_ACQ_REL);
    return S_OK;
}

HRESULT TolvaPlatform_SafeArrayUnlock(SAFEARRAY* psa) {
    if (psa == nullptr)
        return E_INVALIDARG;
    // The compare-exchange loop never lets the count go below zero: unlocking an unlocked array
    // gives E_UNEXPECTED.
    uint32_t locks = __atomic_load_n(&psa->cLocks, __ATOMIC_ACQUIRE);
    do {
        if (locks == 0)
            return E_UNEXPECTED;
    } while (!__atomic_compare_exchange_n(&psa->cLocks, &locks, locks - 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    return S_OK;
}

// Locks the array and hands out pvData; each call pairs with SafeArrayUnaccessData, which unlocks.
HRESULT TolvaPlatform_SafeArrayAccessData(SAFEARRAY* psa, void** data) {
    if (psa == nullptr || data == nullptr)
        return E_INVALIDARG;
    const HRESULT hr = TolvaPlatform_SafeArrayLock(psa);
    if (SUCCEEDED(hr))
        *data = psa->pvData;
    return hr;
}

HRESULT TolvaPlatform_SafeArrayUnaccessData(SAFEARRAY* psa) {
    return TolvaPlatform_SafeArrayUnlock(psa);
}

// Indices are given leftmost first; stride grows by each dimension's count. Example: bounds
// {3,0},{4,1} and indices {2,3} give offsets 2 and 2, so cell 2 + 2 x 3 = 8. Any index outside its
// dimension gives DISP_E_BADINDEX.
HRESULT TolvaPlatform_SafeArrayPtrOfIndex(SAFEARRAY* psa, const int32_t* indices, void** element) {
    if (psa == nullptr || indices == nullptr || element == nullptr || psa->cDims == 0)
        return E_INVALIDARG;
    // The leftmost index runs fastest; its bound is stored last.
    size_t cell = 0;
    size_t stride = 1;
    for (uint32_t d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
        const int64_t offset = int64_t{indices[d]} - b.lLbound;
        if (offset < 0 || offset >= int64_t{b.cElements})
            return DISP_E_BADINDEX;
        cell += static_cast<size_t>(offset) * stride;
        stride *= b.cElements;
    }
    if (psa->pvData == nullptr)
        return E_INVALIDARG;
    *element = static_cast<unsigned char*>(psa->pvData) + cell * psa->cbElements;
    return S_OK;
}

// value receives an owned copy that the caller frees: a new BSTR (a null one stays null), a
// VariantCopy, or the raw bytes of other types. The array stays locked during the copy.
HRESULT TolvaPlatform_SafeArrayGetElement(SAFEARRAY* psa, const int32_t* indices, void* value) {
    if (value == nullptr)
        return E_INVALIDARG;
    void* cell = nullptr;
    HRESULT hr = TolvaPlatform_SafeArrayPtrOfIndex(psa, indices, &cell);
    if (FAILED(hr))
        return hr;
    TolvaPlatform_SafeArrayLock(psa);
    const VARTYPE vt = OwningType(psa);
    if (vt == VT_BSTR && psa->cbElements == sizeof(BSTR)) {
        BSTR source = nullptr;
        std::memcpy(&source, cell, sizeof source);
        BSTR copy = nullptr;
        if (source != nullptr) {
            copy = TolvaPlatform_SysAllocStringByteLen(reinterpret_cast<const char*>(source),
                                                       TolvaPlatform_SysStringByteLen(source));
            if (copy == nullptr)
                hr = E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr))
            std::memcpy(value, &copy, sizeof copy);
    } else if (vt == VT_VARIANT && psa->cbElements == sizeof(VARIANT)) {
        auto* out = static_cast<VARIANT*>(value);
        // VariantCopy clears its destination first, and value may hold uninitialised memory, so it
        // is zeroed.
        TolvaPlatform_VariantInit(out);
        hr = TolvaPlatform_VariantCopy(out, static_cast<const VARIANT*>(cell));
    } else {
        std::memcpy(value, cell, psa->cbElements);
    }
    TolvaPlatform_SafeArrayUnlock(psa);
    return hr;
}

HRESULT TolvaPlatform_SafeArrayPutElement(SAFEARRAY* psa, const int32_t* indices,
                                          const void* value) {
    void* cell = nullptr;
    HRESULT hr = TolvaPlatform_SafeArrayPtrOfIndex(psa, indices, &cell);
    if (FAILED(hr))
        return hr;
    const VARTYPE vt = OwningType(psa);
    TolvaPlatform_SafeArrayLock(psa);
    if (vt == VT_BSTR && psa->cbElements == sizeof(BSTR)) {
        // As the familiar interface has it, a string element is given as the BSTR itself.
        BSTR source = static_cast<BSTR>(const_cast<void*>(value));
        BSTR copy = nullptr;
        if (source != nullptr) {
            copy = TolvaPlatform_SysAllocStringByteLen(reinterpret_cast<const char*>(source),
                                                       TolvaPlatform_SysStringByteLen(source));
            if (copy == nullptr)
                hr = E_OUTOFMEMORY;
        }
        // The old string is freed only after the new copy exists, so a failed allocation leaves
        // the cell unchanged.
        if (SUCCEEDED(hr)) {
            BSTR old = nullptr;
            std::memcpy(&old, cell, sizeof old);
            std::memcpy(cell, &copy, sizeof copy);
            TolvaPlatform_SysFreeString(old);
        }
    } else if (vt == VT_VARIANT && psa->cbElements == sizeof(VARIANT)) {
        if (value == nullptr) {
            hr = E_INVALIDARG;
        } else {
            // The copy is made before the target is cleared, so a failed copy leaves the cell
            // unchanged.
            VARIANT copy{};
            hr = TolvaPlatform_VariantCopy(&copy, static_cast<const VARIANT*>(value));
            if (SUCCEEDED(hr)) {
                VARIANT* target = static_cast<VARIANT*>(cell);
                TolvaPlatform_VariantClear(target);
                *target = copy;
            }
        }
    } else if (value == nullptr) {
        hr = E_INVALIDARG;
    } else {
        std::memcpy(cell, value, psa->cbElements);
    }
    TolvaPlatform_SafeArrayUnlock(psa);
    return hr;
}

// ---- VARIANT ----

void TolvaPlatform_VariantInit(VARIANT* v) {
    // All-zero bytes are VT_EMPTY.
    if (v != nullptr)
        std::memset(v, 0, sizeof *v);
}

// An unknown type is refused without being touched. References are borrowed and never freed. If
// the array cannot be destroyed, for example because it is locked, the error is returned and the
// variant kept. Otherwise it ends as VT_EMPTY.
HRESULT TolvaPlatform_VariantClear(VARIANT* v) {
    if (v == nullptr)
        return E_INVALIDARG;
    if (!IsValidVarType(v->vt))
        return DISP_E_BADVARTYPE;
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            const HRESULT hr = TolvaPlatform_SafeArrayDestroy(v->parray);
            if (FAILED(hr))
                return hr;
        } else if (v->vt == VT_BSTR) {
            TolvaPlatform_SysFreeString(v->bstrVal);
        }
    }
    std::memset(v, 0, sizeof *v);
    return S_OK;
}

// Strings and arrays are copied deeply; a reference is copied as the bare pointer. dest must hold
// a valid or zeroed variant, because it is cleared only once the copy exists. If that clear fails,
// the copy is freed and dest is left unchanged.
HRESULT TolvaPlatform_VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr)
        return E_INVALIDARG;
    if (dest == src)
        return S_OK;
    if (!IsValidVarType(src->vt))
        return DISP_E_BADVARTYPE;
    // The copy is made before dest is cleared: src may live inside dest.
    VARIANT copy = *src;
    copy.wReserved1 = copy.wReserved2 = copy.wReserved3 = 0;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            const HRESULT hr = TolvaPlatform_SafeArrayCopy(src->parray, &copy.parray);
            if (FAILED(hr))
                return hr;
        } else if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
            copy.bstrVal =
                TolvaPlatform_SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                                    TolvaPlatform_SysStringByteLen(src->bstrVal));
            if (copy.bstrVal == nullptr)
                return E_OUTOFMEMORY;
        }
    }
    const HRESULT hr = TolvaPlatform_VariantClear(dest);
    if (FAILED(hr)) {
        TolvaPlatform_VariantClear(&copy);
        return hr;
    }
    *dest = copy;
    return S_OK;
}

// Follows one level of reference. A referenced variant is copied directly, but must not itself be
// a reference. Any other target is wrapped in a borrowed variant of the base type (an array
// through *pparray, a scalar or BSTR pointer through its payload bytes) and deep-copied from
// there.
HRESULT TolvaPlatform_VariantCopyInd(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr)
        return E_INVALIDARG;
    if (!(src->vt & VT_BYREF))
        return TolvaPlatform_VariantCopy(dest, src);
    if (!IsValidVarType(src->vt))
        return DISP_E_BADVARTYPE;
    if (src->byref == nullptr)
        return E_INVALIDARG;
    const VARTYPE vt = src->vt & ~VT_BYREF;
    VARIANT value{};
    if (vt == VT_VARIANT) {
        if (src->pvarVal->vt & VT_BYREF)
            return E_INVALIDARG;  // one level of reference only
        return TolvaPlatform_VariantCopy(dest, src->pvarVal);
    }
    value.vt = vt;
    if (vt & VT_ARRAY)
        value.parray = *src->pparray;
    else
        std::memcpy(&value.llVal, src->byref, TolvaPlatform_VarTypeSize(vt));
    return TolvaPlatform_VariantCopy(dest, &value);  // value borrows; the copy owns
}

// flags are ignored, and the target must be a valid type that is not a reference. Equal types are
// moved, array-to-array conversions go element by element, scalar-to-scalar conversions go through
// ChangeScalar, and mixing the two is refused. Example: VT_R8 2.5 to VT_I2 gives 2, and VT_I4 300
// to VT_UI1 gives DISP_E_OVERFLOW.
HRESULT TolvaPlatform_VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags,
                                        VARTYPE vt) {
    (void)flags;
    if (dest == nullptr || src == nullptr)
        return E_INVALIDARG;
    if (!IsValidVarType(vt) || (vt & VT_BYREF))
        return DISP_E_BADVARTYPE;
    VARIANT value{};
    HRESULT hr = TolvaPlatform_VariantCopyInd(&value, src);
    if (FAILED(hr))
        return hr;
    VARIANT result{};
    if (value.vt == vt) {
        result = value;
        // Emptied so that the clear below does not free the content just moved into result.
        value = VARIANT{};
    } else if ((value.vt & VT_ARRAY) && (vt & VT_ARRAY)) {
        result.vt = vt;
        hr = ChangeArray(value.parray, value.vt & VT_TYPEMASK, vt & VT_TYPEMASK, &result.parray);
    } else if (!(value.vt & VT_ARRAY) && !(vt & VT_ARRAY)) {
        hr = ChangeScalar(value, vt, &result);
    } else {
        hr = DISP_E_TYPEMISMATCH;
    }
    TolvaPlatform_VariantClear(&value);
    if (FAILED(hr))
        return hr;
    // src was read in full into value before this clear, so dest and src may name the same
    // variant.
    hr = TolvaPlatform_VariantClear(dest);
    if (FAILED(hr)) {
        TolvaPlatform_VariantClear(&result);
        return hr;
    }
    *dest = result;
    return S_OK;
}
