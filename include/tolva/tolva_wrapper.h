/* The TolvaWrapper control of libtolvaactivex.so: one session behind an
 * automation object for scripting hosts.
 *
 * Create it by ProgID ("TolvaActiveX.TolvaWrapper.1") or CLSID through the
 * class registry (tolva/platform/registry.h) once the module is registered,
 * and drive it through IDispatch by member name, or through the slots of
 * ITolvaWrapper below. Events come as TolvaEvent (DISPID 1) on the
 * _ITolvaWrapperEvents connection point, synchronously on the thread that the
 * session delivers on (by default the thread that loaded the core library,
 * inside its message loop).
 *
 * Automation longs are 32 bits (VT_I4); the session handle is pointer-sized
 * and travels as VT_I8 in the event. */
#ifndef TOLVA_TOLVA_WRAPPER_H
#define TOLVA_TOLVA_WRAPPER_H

#include <tolva/export.h>
#include <tolva/platform/component.h>
#include <tolva/records.h>
#include <tolva/tolva.h>

#define TOLVA_WRAPPER_PROGID "TolvaActiveX.TolvaWrapper.1"
#define TOLVA_WRAPPER_VERSION_INDEPENDENT_PROGID "TolvaActiveX.TolvaWrapper"
#define TOLVA_HSMS_PAGE_PROGID "TolvaActiveX.HSMSSettingsPage.1"
#define TOLVA_SECS_PAGE_PROGID "TolvaActiveX.SECSSettingsPage.1"

/* Identifiers, chosen once and kept. */
#define TOLVA_WRAPPER_LIBID_TEXT "{E620236B-8B3A-432B-A777-0A19CC2BB91D}"
#define TOLVA_WRAPPER_IID_TEXT "{8AC7610E-19EB-43E4-B54D-1289A68D7455}"
#define TOLVA_WRAPPER_EVENTS_IID_TEXT "{604BCBCF-FB8B-40CD-BBB8-9D2C9A81E140}"
#define TOLVA_WRAPPER_CLSID_TEXT "{1E96C0CF-2272-47AF-8221-57B04AB77B4E}"
#define TOLVA_HSMS_PAGE_CLSID_TEXT "{E09E32AA-B58C-4326-BA5E-DD887B36E980}"
#define TOLVA_SECS_PAGE_CLSID_TEXT "{E0228614-1567-4F95-99BA-5AE35B7DDDDF}"
#define TOLVA_EVENT_ID_GUID_TEXT "{D2B0EAD8-019A-42D6-A465-CC18EBADD97D}"
#define TOLVA_COMMMODE_GUID_TEXT "{B1AAA1A9-4032-4077-89EE-AF5D031C4E41}"
#define TOLVA_SECS_COMM_MODE_GUID_TEXT "{9DBE1C19-FC38-4E49-840C-4418CF237516}"
#define TOLVA_HSMS_COMM_MODE_GUID_TEXT "{35689173-A75F-448A-9148-1689C1ADADEF}"
#define TOLVA_SECSII_DATA_TYPE_GUID_TEXT "{22D9E78A-1E1F-40B9-86C4-20BD29520DA4}"

/* Values of the enumerations: HSMS_MODE/SECS_MODE (tolva.h),
 * SECS_EQUIP_MODE/SECS_HOST_MODE and HSMS_PASSIVE_MODE/HSMS_ACTIVE_MODE
 * (records.h), SECSII_DATA_TYPE (records.h; I8 and U8 are not part of the
 * control's enumeration), EVENT_ID (tolva.h). */
typedef int32_t COMMMODE;
typedef int32_t SECS_COMM_MODE;
typedef int32_t HSMS_COMM_MODE;

/* DISPIDs of ITolvaWrapper. */
enum TolvaWrapperDispid {
    DISPID_TW_lCOMM_Mode = 1,
    DISPID_TW_lLogEnable = 2,
    DISPID_TW_SendSECSIIMessage = 3,
    DISPID_TW_Initialize = 4,
    DISPID_TW_Start = 5,
    DISPID_TW_Stop = 6,
    DISPID_TW_Destroy = 7,
    DISPID_TW_T1 = 8,
    DISPID_TW_T2 = 9,
    DISPID_TW_T3 = 10,
    DISPID_TW_T4 = 11,
    DISPID_TW_T5 = 12,
    DISPID_TW_T6 = 13,
    DISPID_TW_T7 = 14,
    DISPID_TW_T8 = 15,
    DISPID_TW_SECS_Connect_Mode = 16,
    DISPID_TW_szLocalIP = 17,
    DISPID_TW_nLocalPort = 18,
    DISPID_TW_szRemoteIP = 19,
    DISPID_TW_nRemotePort = 20,
    DISPID_TW_lDeviceID = 21,
    DISPID_TW_lLinkTestPeriod = 22,
    DISPID_TW_lCOMPort = 23,
    DISPID_TW_lBaudRate = 24,
    DISPID_TW_HSMS_Connect_Mode = 25,
    DISPID_TW_RTY = 26,
    DISPID_TW_DataItemInSkip = 27,
    DISPID_TW_DataItemIn = 29,
    DISPID_TW_DataItemOut = 30,
    DISPID_TW_GetDataItemType = 31,
    DISPID_TW_lFlowControlEnable = 32,
    DISPID_TW_SystemBytes = 33,
    DISPID_TW_AboutBox = -552,
    /* Of _ITolvaWrapperEvents: TolvaEvent(lID, lMsgID, S, F, W_Bit,
     * ulSystemBytes, RawData, Head, pEventText). */
    DISPID_TW_TolvaEvent = 1
};

/* What DataItemOut returns for a source array whose element type it cannot convert. */
#define TOLVA_E_UNSUPPORTED_ARRAY ((HRESULT)0x8000470D)

#ifdef __cplusplus

inline constexpr GUID LIBID_TOLVAACTIVEXLib = Tolva::Platform::ParseGuid(TOLVA_WRAPPER_LIBID_TEXT);
inline constexpr IID DIID__ITolvaWrapperEvents =
    Tolva::Platform::ParseGuid(TOLVA_WRAPPER_EVENTS_IID_TEXT);
inline constexpr CLSID CLSID_TolvaWrapper = Tolva::Platform::ParseGuid(TOLVA_WRAPPER_CLSID_TEXT);
inline constexpr CLSID CLSID_HSMSSettingsPage =
    Tolva::Platform::ParseGuid(TOLVA_HSMS_PAGE_CLSID_TEXT);
inline constexpr CLSID CLSID_SECSSettingsPage =
    Tolva::Platform::ParseGuid(TOLVA_SECS_PAGE_CLSID_TEXT);

/* The dual interface: IDispatch (slots 0 to 6), then the members in this
 * order, a property's get before its put. Every slot returns an HRESULT;
 * refused puts return S_FALSE. Item types (lType, lItemType) are
 * SECSII_DATA_TYPE values carried as 32-bit integers: a caller may pass any. */
struct ITolvaWrapper : IDispatch {
    using Base = IDispatch;
    static constexpr IID iid = Tolva::Platform::ParseGuid(TOLVA_WRAPPER_IID_TEXT);

    virtual HRESULT get_lCOMM_Mode(COMMMODE* value) = 0; /* 7 */
    virtual HRESULT put_lCOMM_Mode(COMMMODE value) = 0;
    virtual HRESULT get_lLogEnable(int32_t* value) = 0;
    virtual HRESULT put_lLogEnable(int32_t value) = 0; /* 10 */
    virtual HRESULT SendSECSIIMessage(int32_t S, int32_t F, int32_t W_Bit, int32_t* ulSystemBytes,
                                      VARIANT RawData) = 0;
    virtual HRESULT Initialize(int32_t* pErrorCode) = 0;
    /* Start, Stop and Destroy leave *lRC unwritten when there is no session. */
    virtual HRESULT Start(int32_t* lRC) = 0;
    virtual HRESULT Stop(int32_t* lRC) = 0;
    virtual HRESULT Destroy(int32_t* lRC) = 0; /* 15 */
    virtual HRESULT get_T1(float* value) = 0;
    virtual HRESULT put_T1(float value) = 0;
    virtual HRESULT get_T2(float* value) = 0;
    virtual HRESULT put_T2(float value) = 0;
    virtual HRESULT get_T3(int32_t* value) = 0; /* 20 */
    virtual HRESULT put_T3(int32_t value) = 0;
    virtual HRESULT get_T4(int32_t* value) = 0;
    virtual HRESULT put_T4(int32_t value) = 0;
    virtual HRESULT get_T5(int32_t* value) = 0;
    virtual HRESULT put_T5(int32_t value) = 0; /* 25 */
    virtual HRESULT get_T6(int32_t* value) = 0;
    virtual HRESULT put_T6(int32_t value) = 0;
    virtual HRESULT get_T7(int32_t* value) = 0;
    virtual HRESULT put_T7(int32_t value) = 0;
    virtual HRESULT get_T8(int32_t* value) = 0; /* 30 */
    virtual HRESULT put_T8(int32_t value) = 0;
    virtual HRESULT get_SECS_Connect_Mode(SECS_COMM_MODE* value) = 0;
    virtual HRESULT put_SECS_Connect_Mode(SECS_COMM_MODE value) = 0;
    /* *value receives a new BSTR. */
    virtual HRESULT get_szLocalIP(BSTR* value) = 0;
    virtual HRESULT put_szLocalIP(BSTR value) = 0; /* 35 */
    virtual HRESULT get_nLocalPort(int32_t* value) = 0;
    virtual HRESULT put_nLocalPort(int32_t value) = 0;
    virtual HRESULT get_szRemoteIP(BSTR* value) = 0;
    virtual HRESULT put_szRemoteIP(BSTR value) = 0;
    virtual HRESULT get_nRemotePort(int32_t* value) = 0; /* 40 */
    virtual HRESULT put_nRemotePort(int32_t value) = 0;
    virtual HRESULT get_lDeviceID(int32_t* value) = 0;
    virtual HRESULT put_lDeviceID(int32_t value) = 0;
    virtual HRESULT get_lLinkTestPeriod(int32_t* value) = 0;
    virtual HRESULT put_lLinkTestPeriod(int32_t value) = 0; /* 45 */
    virtual HRESULT get_lCOMPort(int32_t* value) = 0;
    virtual HRESULT put_lCOMPort(int32_t value) = 0;
    virtual HRESULT get_lBaudRate(int32_t* value) = 0;
    virtual HRESULT put_lBaudRate(int32_t value) = 0;
    virtual HRESULT get_HSMS_Connect_Mode(HSMS_COMM_MODE* value) = 0; /* 50 */
    virtual HRESULT put_HSMS_Connect_Mode(HSMS_COMM_MODE value) = 0;
    virtual HRESULT get_RTY(int32_t* value) = 0;
    virtual HRESULT put_RTY(int32_t value) = 0;
    virtual HRESULT DataItemInSkip(VARIANT* pRawData, int32_t lCurOffset, int32_t lSkipItems,
                                   int32_t* lNewOffset) = 0;
    virtual HRESULT DataItemIn(VARIANT* pRawData, int32_t lCurOffset, int32_t lType,
                               int32_t* pLen, VARIANT* pData, int32_t* lNewOffset) = 0; /* 55 */
    virtual HRESULT DataItemOut(VARIANT* pRawData, int32_t lLen, int32_t lType,
                                VARIANT* pData, int32_t* lOffset) = 0;
    virtual HRESULT GetDataItemType(VARIANT* pRawData, int32_t lCurOffset,
                                    int32_t* lItemType) = 0;
    virtual HRESULT get_lFlowControlEnable(int32_t* value) = 0;
    virtual HRESULT put_lFlowControlEnable(int32_t value) = 0;
    virtual HRESULT get_SystemBytes(int32_t* value) = 0; /* 60 */
    virtual HRESULT put_SystemBytes(int32_t value) = 0;
    virtual HRESULT AboutBox() = 0;

  protected:
    ~ITolvaWrapper() = default;
};

#endif /* __cplusplus */

#endif
