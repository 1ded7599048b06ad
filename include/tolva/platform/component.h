/* The component layer under the automation controls: GUIDs, reference-counted
 * objects with interface queries, dispatch, connection points, type
 * information, persistence and the design-time models.
 *
 * Interfaces are C++ classes of pure virtual functions without a virtual
 * destructor, so an interface pointer is the familiar binary shape: a pointer
 * to a table of function pointers, each taking the object as its first
 * argument. C and ctypes callers call through the slots listed below; they may
 * also build sinks and surfaces themselves in the same shape.
 *
 * IUnknown, IDispatch, IClassFactory, IConnectionPointContainer,
 * IConnectionPoint and IPropertyNotifySink have the slots and identifiers of
 * the familiar interfaces. The ITolva interfaces are this layer's own (type
 * information, persistence, control site, drawing, property pages), smaller
 * than their familiar counterparts, with identifiers of their own.
 *
 * Threads: there are no apartments. Objects are called on whatever thread the
 * caller is on; reference counts are atomic and connection points take a lock
 * of their own. */
#ifndef TOLVA_PLATFORM_COMPONENT_H
#define TOLVA_PLATFORM_COMPONENT_H

#include <tolva/export.h>
#include <tolva/platform/automation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;

/* Arguments of a dispatch call: rgvarg holds them last first. */
typedef struct tagDISPPARAMS {
    VARIANT* rgvarg;
    DISPID* rgdispidNamedArgs;
    uint32_t cArgs;
    uint32_t cNamedArgs;
} DISPPARAMS;

/* Filled when a member fails: Invoke returns DISP_E_EXCEPTION and scode holds
 * the member's own result. */
typedef struct tagEXCEPINFO {
    uint16_t wCode;
    uint16_t wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    uint32_t dwHelpContext;
    void* pvReserved;
    void* pfnDeferredFillIn;
    HRESULT scode;
} EXCEPINFO;

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_ABOUTBOX (-552)
#define MEMBERID_NIL (-1)
#define LOCALE_USER_DEFAULT 0x0400

#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define REGDB_E_READREGDB ((HRESULT)0x80040150)
#define REGDB_E_WRITEREGDB ((HRESULT)0x80040151)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3)
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9)
#define CONNECT_E_NOCONNECTION ((HRESULT)0x80040200)
#define CONNECT_E_CANNOTCONNECT ((HRESULT)0x80040202)
#define TYPE_E_ELEMENTNOTFOUND ((HRESULT)0x8002802B)
#define TYPE_E_LIBNOTREGISTERED ((HRESULT)0x8002801D)
#define STG_E_READFAULT ((HRESULT)0x8003001E)

/* Type information (ITolvaTypeInfo). Values as in the familiar type libraries. */
#define TKIND_ENUM 0
#define TKIND_DISPATCH 4
#define TKIND_COCLASS 5
#define INVOKE_FUNC 1
#define INVOKE_PROPERTYGET 2
#define INVOKE_PROPERTYPUT 4
#define PARAMFLAG_FIN 0x1
#define PARAMFLAG_FOUT 0x2
#define PARAMFLAG_FRETVAL 0x8
#define FUNCFLAG_FSOURCE 0x2
#define FUNCFLAG_FBINDABLE 0x4
#define FUNCFLAG_FREQUESTEDIT 0x8
#define FUNCFLAG_FHIDDEN 0x40
#define TYPEFLAG_FCANCREATE 0x2
#define TYPEFLAG_FHIDDEN 0x10
#define TYPEFLAG_FCONTROL 0x20
#define TYPEFLAG_FDUAL 0x40
#define TYPEFLAG_FDISPATCHABLE 0x1000
#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2
#define LIBFLAG_FCONTROL 0x2
#define GUIDKIND_DEFAULT_SOURCE_DISP_IID 1

typedef struct tagTOLVA_TYPEATTR {
    GUID guid;
    int32_t typekind;    /* TKIND_ */
    uint16_t cFuncs;     /* members of an interface */
    uint16_t cVars;      /* values of an enumeration */
    uint16_t cImplTypes; /* interfaces of a class */
    uint16_t wTypeFlags; /* TYPEFLAG_ */
} TOLVA_TYPEATTR;

/* Strings in the records below are new BSTRs that the caller frees. */
typedef struct tagTOLVA_FUNCDESC {
    DISPID memid;
    uint16_t invkind;    /* INVOKE_ */
    uint16_t wFuncFlags; /* FUNCFLAG_ */
    VARTYPE vtResult;    /* VT_EMPTY: none */
    uint16_t cParams;    /* the return value counted when it is a parameter */
    BSTR name;
    BSTR docString;
} TOLVA_FUNCDESC;

typedef struct tagTOLVA_PARAMDESC {
    VARTYPE vt;           /* VT_BYREF set for a pointer parameter */
    uint16_t wParamFlags; /* PARAMFLAG_ */
    BSTR name;
    BSTR typeName; /* an enumeration's name, or null */
} TOLVA_PARAMDESC;

typedef struct tagTOLVA_VARDESC {
    int32_t value;
    BSTR name;
    BSTR docString;
} TOLVA_VARDESC;

typedef struct tagTOLVA_TLIBATTR {
    GUID guid;
    uint32_t lcid;
    uint16_t wMajorVerNum;
    uint16_t wMinorVerNum;
    uint16_t wLibFlags; /* LIBFLAG_ */
} TOLVA_TLIBATTR;

/* Design-time models. */
typedef struct tagTOLVA_RECT {
    int32_t left, top, right, bottom;
} TOLVA_RECT;

typedef struct tagTOLVA_SIZE {
    int32_t cx, cy;
} TOLVA_SIZE;

#define TOLVA_ALIGN_LEFT 0
#define TOLVA_ALIGN_CENTER 1
#define TOLVA_ALIGN_BASELINE 2

/* Control kinds of dialogs and property pages. */
#define TOLVA_CONTROL_STATIC 1
#define TOLVA_CONTROL_ICON 2
#define TOLVA_CONTROL_BUTTON 3
#define TOLVA_CONTROL_GROUP 4
#define TOLVA_CONTROL_EDIT 5
#define TOLVA_CONTROL_DROPDOWN 6

typedef struct tagTOLVA_DIALOG_ITEM {
    int32_t kind;     /* TOLVA_CONTROL_ */
    int32_t id;       /* -1: none */
    const char* text; /* process code page; for an icon: null */
    int32_t resource; /* icon resource, else 0 */
} TOLVA_DIALOG_ITEM;

/* A modal dialog as data: its caption, size in dialog units, font and items. */
typedef struct tagTOLVA_DIALOG {
    const char* caption;
    int32_t x, y, cx, cy;
    const char* fontName;
    int32_t fontSize;
    uint32_t itemCount;
    const TOLVA_DIALOG_ITEM* items;
} TOLVA_DIALOG;

typedef struct tagTOLVA_PAGECONTROL {
    int32_t id;         /* -1 for a group box */
    int32_t kind;       /* TOLVA_CONTROL_ */
    DISPID property;    /* DISPID_UNKNOWN when it edits none */
    uint32_t itemCount; /* entries of a drop-down list */
    BSTR caption;       /* label or caption; the caller frees it */
} TOLVA_PAGECONTROL;

typedef struct tagTOLVA_PAGEINFO {
    BSTR title;
    BSTR helpFile;
    BSTR docString;
    TOLVA_SIZE size; /* dialog units */
} TOLVA_PAGEINFO;

/* GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex): 39
 * bytes with the NUL. */
TOLVA_EXPORT void TolvaPlatform_StringFromGUID(const GUID* guid, char text[39]);
/* Parses that text (either case, braces required); E_INVALIDARG otherwise. */
TOLVA_EXPORT HRESULT TolvaPlatform_GUIDFromString(const char* text, GUID* guid);

#ifdef __cplusplus
}

#include <atomic>
#include <compare>
#include <cstring>
#include <new>
#include <string>
#include <utility>

inline bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

namespace Tolva::Platform {

// A GUID from its text at compile time: ParseGuid("{01234567-89AB-CDEF-0123-456789ABCDEF}").
consteval GUID ParseGuid(const char (&text)[39]) {
    auto hex = [&](int at, int digits) {
        uint32_t v = 0;
        for (int i = 0; i < digits; ++i) {
            const char c = text[at + i];
            const uint32_t d = c >= '0' && c <= '9'   ? uint32_t(c - '0')
                               : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                               : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
                                                      : throw "not a GUID";
            v = v * 16 + d;
        }
        return v;
    };
    if (text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-' ||
        text[37] != '}')
        throw "not a GUID";
    GUID g{};
    g.Data1 = hex(1, 8);
    g.Data2 = static_cast<uint16_t>(hex(10, 4));
    g.Data3 = static_cast<uint16_t>(hex(15, 4));
    g.Data4[0] = static_cast<uint8_t>(hex(20, 2));
    g.Data4[1] = static_cast<uint8_t>(hex(22, 2));
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<uint8_t>(hex(25 + 2 * i, 2));
    return g;
}

}  // namespace Tolva::Platform

inline constexpr IID IID_NULL{};

/* ---- Interfaces (slot numbers for C callers in the comments) ---- */

/* Each interface names its identifier (iid) and the interface it extends (Base). */
struct IUnknown {
    using Base = void;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{00000000-0000-0000-C000-000000000046}");
    virtual HRESULT QueryInterface(const IID& riid, void** object) = 0; /* 0 */
    virtual uint32_t AddRef() = 0;                                      /* 1 */
    virtual uint32_t Release() = 0;                                     /* 2 */

  protected:
    ~IUnknown() = default;
};

struct ITolvaTypeInfo;
struct ITolvaTypeLib;

struct IDispatch : IUnknown {
    using Base = IUnknown;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{00020400-0000-0000-C000-000000000046}");
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0; /* 3 */
    /* The interface's ITolvaTypeInfo. */
    virtual HRESULT GetTypeInfo(uint32_t index, uint32_t lcid, ITolvaTypeInfo** info) = 0; /* 4 */
    /* Member names compare without regard to ASCII case. */
    virtual HRESULT GetIDsOfNames(const IID& riid, OLECHAR** names, uint32_t count, uint32_t lcid,
                                  DISPID* ids) = 0; /* 5 */
    virtual HRESULT Invoke(DISPID member, const IID& riid, uint32_t lcid, uint16_t flags,
                           DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                           uint32_t* arg_error) = 0; /* 6 */

  protected:
    ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
    using Base = IUnknown;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{00000001-0000-0000-C000-000000000046}");
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& riid, void** object) = 0; /* 3 */
    virtual HRESULT LockServer(int32_t lock) = 0;                                        /* 4 */

  protected:
    ~IClassFactory() = default;
};

struct IConnectionPoint;

struct IConnectionPointContainer : IUnknown {
    using Base = IUnknown;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{B196B284-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT EnumConnectionPoints(IUnknown** enumerator) = 0; /* 3: E_NOTIMPL */
    virtual HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** point) = 0; /* 4 */

  protected:
    ~IConnectionPointContainer() = default;
};

struct IConnectionPoint : IUnknown {
    using Base = IUnknown;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{B196B286-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT GetConnectionInterface(IID* riid) = 0;                          /* 3 */
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** c) = 0; /* 4 */
    /* Cookies start at 1 and are never reused; sinks are called in Advise order. */
    virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0; /* 5 */
    virtual HRESULT Unadvise(uint32_t cookie) = 0;                /* 6 */
    virtual HRESULT EnumConnections(IUnknown** enumerator) = 0;   /* 7: E_NOTIMPL */

  protected:
    ~IConnectionPoint() = default;
};

struct IPropertyNotifySink : IUnknown {
    using Base = IUnknown;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{9BFBBC02-EFF1-101A-84ED-00AA00341D07}");
    virtual HRESULT OnChanged(DISPID property) = 0; /* 3 */
    /* S_FALSE refuses the change. */
    virtual HRESULT OnRequestEdit(DISPID property) = 0; /* 4 */

  protected:
    ~IPropertyNotifySink() = default;
};

struct ITolvaTypeInfo : IUnknown {
    using Base = IUnknown;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{EB755E80-99E8-4DBA-8252-E37F7E5E549A}");
    virtual HRESULT GetTypeAttr(TOLVA_TYPEATTR* attr) = 0; /* 3 */
    /* MEMBERID_NIL: the type itself. */
    virtual HRESULT GetDocumentation(DISPID member, BSTR* name, BSTR* doc) = 0;             /* 4 */
    virtual HRESULT GetFuncDesc(uint32_t index, TOLVA_FUNCDESC* desc) = 0;                  /* 5 */
    virtual HRESULT GetParamDesc(uint32_t func, uint32_t param, TOLVA_PARAMDESC* desc) = 0; /* 6 */
    virtual HRESULT GetVarDesc(uint32_t index, TOLVA_VARDESC* desc) = 0;                    /* 7 */
    virtual HRESULT GetImplType(uint32_t index, IID* iid_out, int32_t* flags) = 0;          /* 8 */
    virtual HRESULT GetContainingTypeLib(ITolvaTypeLib** lib, uint32_t* index) = 0;         /* 9 */

  protected:
    ~ITolvaTypeInfo() = default;
};

struct ITolvaTypeLib : IUnknown {
    using Base = IUnknown;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{B307C9CF-90BC-4B3E-BFA1-29741E807595}");
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;                          /* 3 */
    virtual HRESULT GetTypeInfo(uint32_t index, ITolvaTypeInfo** info) = 0;         /* 4 */
    virtual HRESULT GetTypeInfoOfGuid(const GUID& guid, ITolvaTypeInfo** info) = 0; /* 5 */
    virtual HRESULT GetLibAttr(TOLVA_TLIBATTR* attr) = 0;                           /* 6 */
    /* index -1: the library (name, help string, help file). */
    virtual HRESULT GetDocumentation(int32_t index, BSTR* name, BSTR* doc,
                                     BSTR* help_file) = 0; /* 7 */
    /* By name, without regard to ASCII case; then in the imported libraries. */
    virtual HRESULT FindTypeInfo(const OLECHAR* name, ITolvaTypeInfo** info) = 0; /* 8 */

  protected:
    ~ITolvaTypeLib() = default;
};

struct ITolvaProvideClassInfo : IUnknown {
    using Base = IUnknown;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{ADD53E51-4ED5-4B89-9EF3-140ED3EF05E1}");
    virtual HRESULT GetClassInfo(ITolvaTypeInfo** info) = 0; /* 3 */
    virtual HRESULT GetGUID(uint32_t kind, GUID* guid) = 0;  /* 4 */

  protected:
    ~ITolvaProvideClassInfo() = default;
};

struct ITolvaPersistStream : IUnknown {
    using Base = IUnknown;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{55311590-E5B3-4528-9D8A-F08E8BD019E0}");
    virtual HRESULT GetClassID(CLSID* clsid) = 0; /* 3 */
    virtual HRESULT IsDirty() = 0;                /* 4: S_OK dirty, S_FALSE clean */
    /* bytes: VT_ARRAY|VT_UI1 (or a reference to one). */
    virtual HRESULT Load(const VARIANT* bytes) = 0;                /* 5 */
    virtual HRESULT Save(VARIANT* bytes, int32_t clear_dirty) = 0; /* 6 */
    virtual HRESULT InitNew() = 0;                                 /* 7 */

  protected:
    ~ITolvaPersistStream() = default;
};

/* What a container offers a control: modal dialogs. */
struct ITolvaSite : IUnknown {
    using Base = IUnknown;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{A70C44A5-6500-4EA6-AFC7-2467085D613A}");
    /* Shows the dialog modally; *result receives the id of the closing button. */
    virtual HRESULT ShowDialog(const TOLVA_DIALOG* dialog, int32_t* result) = 0; /* 3 */

  protected:
    ~ITolvaSite() = default;
};

/* Where a control draws; borrowed for the call, not reference counted. Text
 * is in the process code page. */
struct ITolvaDrawSurface {
    virtual void FillBackground(const TOLVA_RECT* bounds) = 0;                     /* 0 */
    virtual void Rectangle(const TOLVA_RECT* bounds) = 0;                          /* 1 */
    virtual void Text(int32_t x, int32_t y, uint32_t align, const char* text) = 0; /* 2 */
    virtual void Icon(int32_t x, int32_t y, int32_t resource) = 0;                 /* 3 */

  protected:
    ~ITolvaDrawSurface() = default;
};

struct ITolvaControl : IUnknown {
    using Base = IUnknown;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{9B70D7B0-8890-4C29-8754-FF42802D8337}");
    virtual HRESULT SetSite(ITolvaSite* site) = 0;         /* 3: null detaches */
    virtual HRESULT GetExtent(TOLVA_SIZE* size) = 0;       /* 4 */
    virtual HRESULT SetExtent(const TOLVA_SIZE* size) = 0; /* 5 */
    virtual HRESULT Draw(ITolvaDrawSurface* surface, const TOLVA_RECT* bounds) = 0; /* 6 */
    /* *count receives the number of pages; up to capacity CLSIDs are written. */
    virtual HRESULT GetPages(uint32_t* count, CLSID* pages, uint32_t capacity) = 0; /* 7 */
    /* S_FALSE with a zero CLSID for a property that no page edits. */
    virtual HRESULT MapPropertyToPage(DISPID property, CLSID* page) = 0; /* 8 */

  protected:
    ~ITolvaControl() = default;
};

struct ITolvaPropertyPage : IUnknown {
    using Base = IUnknown;
    static constexpr IID iid = Tolva::Platform::ParseGuid("{E4A4D548-1430-4EE6-9DD9-EFC3864A4501}");
    /* Keeps the objects (each answering IDispatch) and loads the fields from
     * the first; count 0 lets them go. The page is clean afterwards. */
    virtual HRESULT SetObjects(uint32_t count, IUnknown* const* objects) = 0;   /* 3 */
    virtual HRESULT GetPageInfo(TOLVA_PAGEINFO* info) = 0;                      /* 4 */
    virtual HRESULT GetControlCount(uint32_t* count) = 0;                       /* 5 */
    virtual HRESULT GetControl(uint32_t index, TOLVA_PAGECONTROL* control) = 0; /* 6 */
    virtual HRESULT GetListItem(int32_t id, uint32_t index, BSTR* text) = 0;    /* 7 */
    virtual HRESULT GetFieldText(int32_t id, BSTR* text) = 0;                   /* 8 */
    virtual HRESULT SetFieldText(int32_t id, BSTR text) = 0;                    /* 9: marks dirty */
    virtual HRESULT GetSelection(int32_t id, int32_t* index) = 0;               /* 10 */
    virtual HRESULT SetSelection(int32_t id, int32_t index) = 0; /* 11: marks dirty */
    virtual HRESULT IsPageDirty() = 0;                           /* 12: S_OK dirty, S_FALSE clean */
    virtual HRESULT Apply() = 0;                                 /* 13 */

  protected:
    ~ITolvaPropertyPage() = default;
};

namespace Tolva::Platform {

TOLVA_EXPORT std::string GuidToString(const GUID& guid);

// Owning interface pointer.
template <typename T>
class ComPtr {
  public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Adds a reference.
    explicit ComPtr(T* p) noexcept : p_(p) {
        if (p_)
            p_->AddRef();
    }
    static ComPtr Attach(T* p) noexcept {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() {
        if (p_)
            p_->Release();
    }
    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T* Detach() noexcept { return std::exchange(p_, nullptr); }
    // Releases the current pointer and gives the slot to fill.
    T** Receive() noexcept {
        *this = nullptr;
        return &p_;
    }
    void Reset() noexcept { *this = nullptr; }
    // QueryInterface for U; empty when the object does not answer it.
    template <typename U>
    ComPtr<U> As() const noexcept {
        ComPtr<U> out;
        if (p_)
            p_->QueryInterface(U::iid, reinterpret_cast<void**>(out.Receive()));
        return out;
    }

  private:
    T* p_ = nullptr;
};

namespace Detail {
template <typename I>
bool Answers(const IID& riid) {
    if constexpr (std::is_same_v<I, void>) {
        return false;
    } else {
        return riid == I::iid || Answers<typename I::Base>(riid);
    }
}
template <typename I, typename... Rest>
struct First {
    using Type = I;
};
}  // namespace Detail

// Reference counting and interface queries for an object implementing the
// given interfaces. QueryInterface answers each interface and every interface
// it extends, and IUnknown with the first interface. The count starts at 0:
// make objects with MakeObject, which hands out the first reference.
template <typename Derived, typename... Interfaces>
class Object : public Interfaces... {
  public:
    HRESULT QueryInterface(const IID& riid, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (riid == IUnknown::iid) {
            *object = static_cast<typename Detail::First<Interfaces...>::Type*>(this);
        } else {
            (void)((Detail::Answers<Interfaces>(riid) &&
                    (*object = static_cast<Interfaces*>(this), true)) ||
                   ...);
        }
        if (*object == nullptr)
            return static_cast<Derived*>(this)->QueryMore(riid, object);
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() override {
        const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete static_cast<Derived*>(this);
        return left;
    }
    // Adds a reference unless the count has already reached 0, that is unless
    // the object is being destroyed: for tables that know objects without
    // owning them and must not bring one back from its destructor.
    bool TryAddRef() noexcept {
        uint32_t refs = refs_.load(std::memory_order_relaxed);
        while (refs != 0) {
            if (refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    // The IUnknown of this object.
    IUnknown* Identity() { return static_cast<typename Detail::First<Interfaces...>::Type*>(this); }

    // Derived classes may answer further identifiers here.
    HRESULT QueryMore(const IID&, void**) { return E_NOINTERFACE; }

    virtual ~Object() = default;

  private:
    std::atomic<uint32_t> refs_{0};
};

template <typename T, typename... Args>
ComPtr<T> MakeObject(Args&&... args) {
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}

// Runs body behind an interface slot, where nothing may be thrown: what it
// throws becomes E_OUTOFMEMORY (std::bad_alloc) or E_FAIL.
template <typename Body>
HRESULT Guarded(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace Tolva::Platform

#endif /* __cplusplus */

#endif
