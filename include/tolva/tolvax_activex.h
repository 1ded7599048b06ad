/* The TolvaXActiveX control of libtolvaxactivex.so: the format layer (one
 * SML file's message formats and tags) behind an automation object for
 * scripting hosts.
 *
 * Register the module (TolvaPlatform_RegisterModule), create the control by
 * ProgID ("TOLVAXACTIVEX.TolvaXActiveXCtrl.1") or CLSID through the class
 * registry (tolva/platform/registry.h), and call its members by name through
 * IDispatch. The interface is dispatch-only: it has no slots beyond those of
 * IDispatch. Results are ReturnValue codes (tolva/tolvax.h); the control
 * raises no events.
 *
 * Every control works on the process-wide format layer (TolvaX::CTolvaX):
 * what one control loads stays registered there until that control unloads
 * it, also after the control is released. */
#ifndef TOLVA_TOLVAX_ACTIVEX_H
#define TOLVA_TOLVAX_ACTIVEX_H

#include <tolva/platform/component.h>

#define TOLVAX_ACTIVEX_PROGID "TOLVAXACTIVEX.TolvaXActiveXCtrl.1"
#define TOLVAX_ACTIVEX_VERSION_INDEPENDENT_PROGID "TOLVAXACTIVEX.TolvaXActiveXCtrl"
#define TOLVAX_ACTIVEX_PAGE_PROGID "TOLVAXACTIVEX.TolvaXActiveXPropPage.1"

/* Identifiers, chosen once and kept. */
#define TOLVAX_ACTIVEX_LIBID_TEXT "{69BE114D-A458-4475-9101-3B14E2A5A801}"
#define TOLVAX_ACTIVEX_DIID_TEXT "{E70564DE-C6E0-479B-A347-8BB945EF18E0}"
#define TOLVAX_ACTIVEX_EVENTS_DIID_TEXT "{7844D4F1-8D21-47A8-9FE8-0947CD773827}"
#define TOLVAX_ACTIVEX_CLSID_TEXT "{E4CB9AFB-17AB-4754-8574-BAFBA4BD3872}"
#define TOLVAX_ACTIVEX_PAGE_CLSID_TEXT "{D3BE4B16-2FAB-435E-828B-C4C85C94F094}"
#define TOLVAX_RETURN_VALUE_GUID_TEXT "{EAB3E33C-2368-4336-9124-5C9D76114011}"

/* DISPIDs of _DTolvaXActiveX. */
enum TolvaXActiveXDispid {
    DISPID_TXA_MsgNames = 1,  /* read-only: VT_ARRAY|VT_VARIANT of names, or VT_EMPTY */
    DISPID_TXA_TagNames = 2,  /* read-only: likewise */
    DISPID_TXA_Load = 3,      /* (FilePathName) */
    DISPID_TXA_IsLoading = 4, /* () VT_BOOL */
    DISPID_TXA_CompareFormatAndStorageItems = 5, /* (S, F, W_Bit, RawData) VT_BSTR */
    DISPID_TXA_EncodeMessage = 6,                /* (Msg, S*, F*, W_Bit*, Item*) */
    DISPID_TXA_GetItemValue = 7,                 /* (Tag, Index, Data*) */
    DISPID_TXA_SetItemValueByRef = 8,            /* (Tag, Index, Type, Length, Data*) */
    DISPID_TXA_SetItemValueByVal = 9,            /* (Tag, Index, Type, Length, Data) */
    DISPID_TXA_Unload = 10,                      /* () VT_BOOL */
    DISPID_TXA_GetItemInfo = 11,                 /* (Tag, Index, Type*, Length*) */
    DISPID_TXA_AboutBox = -552
};

#ifdef __cplusplus

inline constexpr GUID LIBID_TOLVAXACTIVEXLib =
    Tolva::Platform::ParseGuid(TOLVAX_ACTIVEX_LIBID_TEXT);
inline constexpr IID DIID__DTolvaXActiveXEvents =
    Tolva::Platform::ParseGuid(TOLVAX_ACTIVEX_EVENTS_DIID_TEXT);
inline constexpr CLSID CLSID_TolvaXActiveX = Tolva::Platform::ParseGuid(TOLVAX_ACTIVEX_CLSID_TEXT);
inline constexpr CLSID CLSID_TolvaXActiveXPropPage =
    Tolva::Platform::ParseGuid(TOLVAX_ACTIVEX_PAGE_CLSID_TEXT);

/* The dispatch interface _DTolvaXActiveX (a C++ name may not begin with an
 * underscore and a capital). */
struct DTolvaXActiveX : IDispatch {
    using Base = IDispatch;
    static constexpr IID iid = Tolva::Platform::ParseGuid(TOLVAX_ACTIVEX_DIID_TEXT);

  protected:
    ~DTolvaXActiveX() = default;
};
inline constexpr IID DIID__DTolvaXActiveX = DTolvaXActiveX::iid;

#endif /* __cplusplus */

#endif
