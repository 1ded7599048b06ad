/* Automation values: BSTR, SAFEARRAY and VARIANT in the standard OLE
 * Automation memory layout for x86-64, so that C callers and Python ctypes can
 * build and read them directly.
 *
 * Layout (checked by static assertions in the implementation):
 * - BSTR: pointer to UTF-16 units; the 32-bit byte length (without the
 *   terminator) sits in the 4 bytes before them; a NUL unit follows them.
 *   Embedded NULs are kept. A null BSTR is the empty string.
 * - SAFEARRAY: cDims (u16) @0, fFeatures (u16) @2, cbElements (u32) @4,
 *   cLocks (u32) @8, pvData @16, rgsabound @24 ({cElements u32, lLbound i32}
 *   per dimension, the rightmost dimension first). 32 bytes for one dimension.
 *   Arrays made here also carry their element VARTYPE in the 4 bytes before the
 *   descriptor (FADF_HAVEVARTYPE).
 * - VARIANT: vt (u16) @0, three reserved u16, the value @8; 24 bytes.
 *
 * Ownership: BSTRs and arrays freed here must have been made here. A caller
 * that builds an array itself marks it FADF_STATIC (or FADF_AUTO/FADF_EMBEDDED):
 * clearing and destroying then release its elements but never its memory.
 *
 * The exported functions carry the TolvaPlatform_ prefix in front of the
 * familiar names: other runtimes in the same process may export the bare
 * names with a different allocator. No function raises an exception. */
#ifndef TOLVA_PLATFORM_AUTOMATION_H
#define TOLVA_PLATFORM_AUTOMATION_H

#include <tolva/export.h>

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t HRESULT;
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef int32_t DISPID;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

/* Result codes (the standard values). */
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define DISP_E_UNKNOWNINTERFACE ((HRESULT)0x80020001)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003)
#define DISP_E_PARAMNOTFOUND ((HRESULT)0x80020004)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006)
#define DISP_E_NONAMEDARGS ((HRESULT)0x80020007)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009)
#define DISP_E_OVERFLOW ((HRESULT)0x8002000A)
#define DISP_E_BADINDEX ((HRESULT)0x8002000B)
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000D)
#define DISP_E_BADPARAMCOUNT ((HRESULT)0x8002000E)
#define DISP_E_PARAMNOTOPTIONAL ((HRESULT)0x8002000F)

/* VARTYPE values. Scalars handled here: EMPTY, NULL, I2, I4, R4, R8, BSTR,
 * BOOL, I1, UI1, UI2, UI4, I8; VARIANT only as an array element or through
 * VT_BYREF. VT_ARRAY combines with any of the scalars and with VT_VARIANT. */
enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF
};

/* fFeatures bits of a SAFEARRAY. */
#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_VARIANT 0x0800

typedef struct tagSAFEARRAYBOUND {
    uint32_t cElements;
    int32_t lLbound;
} SAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
    uint16_t cDims;
    uint16_t fFeatures;
    uint32_t cbElements;
    uint32_t cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY;

typedef struct tagVARIANT VARIANT;
struct tagVARIANT {
    VARTYPE vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        int64_t llVal;
        int32_t lVal;
        uint8_t bVal;
        int16_t iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        SAFEARRAY* parray;
        char cVal;
        uint16_t uiVal;
        uint32_t ulVal;
        uint8_t* pbVal;
        int16_t* piVal;
        int32_t* plVal;
        int64_t* pllVal;
        float* pfltVal;
        double* pdblVal;
        VARIANT_BOOL* pboolVal;
        BSTR* pbstrVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        char* pcVal;
        uint16_t* puiVal;
        uint32_t* pulVal;
        void* byref;
        struct {
            void* pvRecord;
            void* pRecInfo;
        } brecVal; /* gives the union its 16 bytes */
    };
};

/* ---- BSTR ---- */

/* A new string holding len units of text (zeros when text is null). Null when
 * out of memory or when len is too large for the 32-bit byte length. */
TOLVA_EXPORT BSTR TolvaPlatform_SysAllocStringLen(const OLECHAR* text, uint32_t len);
/* A new string up to text's first NUL; null for a null text. */
TOLVA_EXPORT BSTR TolvaPlatform_SysAllocString(const OLECHAR* text);
/* A new string of len bytes (odd lengths allowed), copied from bytes when
 * not null, followed by a NUL unit. */
TOLVA_EXPORT BSTR TolvaPlatform_SysAllocStringByteLen(const char* bytes, uint32_t len);
/* Frees a string made here; null is ignored. */
TOLVA_EXPORT void TolvaPlatform_SysFreeString(BSTR text);
/* Units (byte length / 2); 0 for null. */
TOLVA_EXPORT uint32_t TolvaPlatform_SysStringLen(BSTR text);
/* Bytes, without the terminator; 0 for null. */
TOLVA_EXPORT uint32_t TolvaPlatform_SysStringByteLen(BSTR text);

/* Text in the process code page (ISO-8859-1), len bytes, to a new BSTR of len
 * units (embedded NULs kept). Null for text null with len above 0. */
TOLVA_EXPORT BSTR TolvaPlatform_BstrFromCodePage(const char* text, uint32_t len);
/* Writes the string in the process code page (units above 0xFF become '?')
 * to buffer, at most size - 1 bytes and a NUL when size > 0. Returns the
 * string's full length in bytes (without NUL), so a caller can size a buffer. */
TOLVA_EXPORT uint32_t TolvaPlatform_BstrToCodePage(BSTR text, char* buffer, size_t size);

/* ---- SAFEARRAY ---- */

/* Element size of a VARTYPE usable in arrays; 0 for any other. */
TOLVA_EXPORT uint32_t TolvaPlatform_VarTypeSize(VARTYPE vt);

/* New array of cDims dimensions (bounds given leftmost first), zeroed
 * elements. Null for an element type not listed above, no dimensions, or a
 * size beyond what memory can hold. */
TOLVA_EXPORT SAFEARRAY* TolvaPlatform_SafeArrayCreate(VARTYPE vt, uint32_t cDims,
                                                      const SAFEARRAYBOUND* bounds);
/* New one-dimensional array. */
TOLVA_EXPORT SAFEARRAY* TolvaPlatform_SafeArrayCreateVector(VARTYPE vt, int32_t lLbound,
                                                            uint32_t cElements);
/* Releases the elements (strings, variants) and, for arrays made here, the
 * memory. DISP_E_ARRAYISLOCKED while locked; S_OK for null. */
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayDestroy(SAFEARRAY* psa);
/* Deep copy (strings and variants copied); *out null on failure. */
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayCopy(const SAFEARRAY* psa, SAFEARRAY** out);
/* Changes the rightmost bound (for a vector: the only one). New elements are
 * zeroed, dropped ones released. DISP_E_ARRAYISLOCKED while locked,
 * E_INVALIDARG for a fixed-size or caller-built array. */
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* bound);

TOLVA_EXPORT uint32_t TolvaPlatform_SafeArrayGetDim(const SAFEARRAY* psa);
TOLVA_EXPORT uint32_t TolvaPlatform_SafeArrayGetElemsize(const SAFEARRAY* psa);
/* nDim counts from 1 (the leftmost dimension). DISP_E_BADINDEX outside. */
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayGetLBound(const SAFEARRAY* psa, uint32_t nDim,
                                                      int32_t* lbound);
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayGetUBound(const SAFEARRAY* psa, uint32_t nDim,
                                                      int32_t* ubound);
/* The element type: recorded for arrays made here, else from the features
 * (FADF_BSTR, FADF_VARIANT); E_INVALIDARG when unknown. */
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayGetVartype(const SAFEARRAY* psa, VARTYPE* vt);

/* Lock counts: a locked array cannot be destroyed or resized. */
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayLock(SAFEARRAY* psa);
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayUnlock(SAFEARRAY* psa); /* E_UNEXPECTED at 0 */
/* Locks and gives the data pointer; give it back with UnaccessData. */
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayAccessData(SAFEARRAY* psa, void** data);
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayUnaccessData(SAFEARRAY* psa);

/* Address of the element at the given indices (leftmost first), each checked
 * against its bounds: DISP_E_BADINDEX outside. */
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayPtrOfIndex(SAFEARRAY* psa, const int32_t* indices,
                                                       void** element);
/* Copies an element out (a BSTR or VARIANT element is deep-copied; the caller
 * frees it) or in (the old element is released, the new one deep-copied). */
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayGetElement(SAFEARRAY* psa, const int32_t* indices,
                                                       void* value);
TOLVA_EXPORT HRESULT TolvaPlatform_SafeArrayPutElement(SAFEARRAY* psa, const int32_t* indices,
                                                       const void* value);

/* ---- VARIANT ---- */

/* Sets VT_EMPTY; never reads the old content. */
TOLVA_EXPORT void TolvaPlatform_VariantInit(VARIANT* v);
/* Releases what the variant owns (string, array; never what VT_BYREF points
 * at) and sets VT_EMPTY. DISP_E_BADVARTYPE, with the variant unchanged, for
 * a type not handled here. */
TOLVA_EXPORT HRESULT TolvaPlatform_VariantClear(VARIANT* v);
/* Clears dest, then copies src deeply (a VT_BYREF variant is copied as the
 * reference). dest == src is a no-op. On failure dest is VT_EMPTY. */
TOLVA_EXPORT HRESULT TolvaPlatform_VariantCopy(VARIANT* dest, const VARIANT* src);
/* As VariantCopy, but a VT_BYREF source is copied as the value it refers to. */
TOLVA_EXPORT HRESULT TolvaPlatform_VariantCopyInd(VARIANT* dest, const VARIANT* src);
/* Converts src (through VT_BYREF) to vt into dest (dest may be src):
 * - between the numbers I1, UI1, I2, UI2, I4, UI4, I8, R4, R8 and BOOL, with
 *   DISP_E_OVERFLOW outside the target's range; floats to integers round to
 *   the nearest, halves to even; BOOL reads as -1 or 0, any non-zero number
 *   becomes VARIANT_TRUE; VT_EMPTY reads as 0;
 * - any value to its own type (a copy);
 * - an array to an array of another element type, element by element as
 *   above, same shape and bounds; VARIANT elements convert through their
 *   content, and any element converts into a VARIANT element.
 * Everything else (strings to or from numbers, VT_NULL) gives
 * DISP_E_TYPEMISMATCH. flags are not used. dest is unchanged on failure. */
TOLVA_EXPORT HRESULT TolvaPlatform_VariantChangeType(VARIANT* dest, const VARIANT* src,
                                                     uint16_t flags, VARTYPE vt);

#ifdef __cplusplus
}
#endif

#endif
