// CTolvaWrapper: one session behind the automation control. The control keeps
// a copy of the session settings as properties, creates and drives the session
// through the Tolva_ functions, and raises each session event as TolvaEvent.
#pragma once

#include <tolva/platform/connection.h>
#include <tolva/platform/dispatch.h>
#include <tolva/tolva.h>
#include <tolva/tolva_wrapper.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace Tolva::Wrapper {
struct Property;
}

// Exported as a class: GetID is part of the module's interface.
class TOLVA_EXPORT CTolvaWrapper final
    : public Tolva::Platform::Object<
          CTolvaWrapper, Tolva::Platform::DispatchImplementation<CTolvaWrapper, ITolvaWrapper>,
          IConnectionPointContainer, ITolvaPersistStream, ITolvaControl, ITolvaProvideClassInfo> {
  public:
    CTolvaWrapper();
    ~CTolvaWrapper() override;
    CTolvaWrapper(const CTolvaWrapper&) = delete;
    CTolvaWrapper& operator=(const CTolvaWrapper&) = delete;

    // The session handle; 0 while there is none.
    long GetID() const;

    static Tolva::Platform::DispatchInfo DispatchDescription();

    // ITolvaWrapper
    HRESULT get_lCOMM_Mode(COMMMODE* value) override;
    HRESULT put_lCOMM_Mode(COMMMODE value) override;
    HRESULT get_lLogEnable(int32_t* value) override;
    HRESULT put_lLogEnable(int32_t value) override;
    HRESULT SendSECSIIMessage(int32_t S, int32_t F, int32_t W_Bit, int32_t* ulSystemBytes,
                              VARIANT RawData) override;
    HRESULT Initialize(int32_t* pErrorCode) override;
    HRESULT Start(int32_t* lRC) override;
    HRESULT Stop(int32_t* lRC) override;
    HRESULT Destroy(int32_t* lRC) override;
    HRESULT get_T1(float* value) override;
    HRESULT put_T1(float value) override;
    HRESULT get_T2(float* value) override;
    HRESULT put_T2(float value) override;
    HRESULT get_T3(int32_t* value) override;
    HRESULT put_T3(int32_t value) override;
    HRESULT get_T4(int32_t* value) override;
    HRESULT put_T4(int32_t value) override;
    HRESULT get_T5(int32_t* value) override;
    HRESULT put_T5(int32_t value) override;
    HRESULT get_T6(int32_t* value) override;
    HRESULT put_T6(int32_t value) override;
    HRESULT get_T7(int32_t* value) override;
    HRESULT put_T7(int32_t value) override;
    HRESULT get_T8(int32_t* value) override;
    HRESULT put_T8(int32_t value) override;
    HRESULT get_SECS_Connect_Mode(SECS_COMM_MODE* value) override;
    HRESULT put_SECS_Connect_Mode(SECS_COMM_MODE value) override;
    HRESULT get_szLocalIP(BSTR* value) override;
    HRESULT put_szLocalIP(BSTR value) override;
    HRESULT get_nLocalPort(int32_t* value) override;
    HRESULT put_nLocalPort(int32_t value) override;
    HRESULT get_szRemoteIP(BSTR* value) override;
    HRESULT put_szRemoteIP(BSTR value) override;
    HRESULT get_nRemotePort(int32_t* value) override;
    HRESULT put_nRemotePort(int32_t value) override;
    HRESULT get_lDeviceID(int32_t* value) override;
    HRESULT put_lDeviceID(int32_t value) override;
    HRESULT get_lLinkTestPeriod(int32_t* value) override;
    HRESULT put_lLinkTestPeriod(int32_t value) override;
    HRESULT get_lCOMPort(int32_t* value) override;
    HRESULT put_lCOMPort(int32_t value) override;
    HRESULT get_lBaudRate(int32_t* value) override;
    HRESULT put_lBaudRate(int32_t value) override;
    HRESULT get_HSMS_Connect_Mode(HSMS_COMM_MODE* value) override;
    HRESULT put_HSMS_Connect_Mode(HSMS_COMM_MODE value) override;
    HRESULT get_RTY(int32_t* value) override;
    HRESULT put_RTY(int32_t value) override;
    HRESULT DataItemInSkip(VARIANT* pRawData, int32_t lCurOffset, int32_t lSkipItems,
                           int32_t* lNewOffset) override;
    HRESULT DataItemIn(VARIANT* pRawData, int32_t lCurOffset, int32_t lType, int32_t* pLen,
                       VARIANT* pData, int32_t* lNewOffset) override;
    HRESULT DataItemOut(VARIANT* pRawData, int32_t lLen, int32_t lType, VARIANT* pData,
                        int32_t* lOffset) override;
    HRESULT GetDataItemType(VARIANT* pRawData, int32_t lCurOffset,
                            int32_t* lItemType) override;
    HRESULT get_lFlowControlEnable(int32_t* value) override;
    HRESULT put_lFlowControlEnable(int32_t value) override;
    HRESULT get_SystemBytes(int32_t* value) override;
    HRESULT put_SystemBytes(int32_t value) override;
    HRESULT AboutBox() override;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IUnknown** enumerator) override;
    HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** point) override;

    // ITolvaPersistStream
    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT IsDirty() override;
    HRESULT Load(const VARIANT* bytes) override;
    HRESULT Save(VARIANT* bytes, int32_t clear_dirty) override;
    HRESULT InitNew() override;

    // ITolvaControl
    HRESULT SetSite(ITolvaSite* site) override;
    HRESULT GetExtent(TOLVA_SIZE* size) override;
    HRESULT SetExtent(const TOLVA_SIZE* size) override;
    HRESULT Draw(ITolvaDrawSurface* surface, const TOLVA_RECT* bounds) override;
    HRESULT GetPages(uint32_t* count, CLSID* pages, uint32_t capacity) override;
    HRESULT MapPropertyToPage(DISPID property, CLSID* page) override;

    // ITolvaProvideClassInfo
    HRESULT GetClassInfo(ITolvaTypeInfo** info) override;
    HRESULT GetGUID(uint32_t kind, GUID* guid) override;

    // Dispatch handlers (the type library binds them).
    HRESULT DispatchGet(DISPID id, Tolva::Platform::CallArgs& args);
    HRESULT DispatchPut(DISPID id, Tolva::Platform::CallArgs& args);
    HRESULT DispatchSend(Tolva::Platform::CallArgs& args);
    HRESULT DispatchInitialize(Tolva::Platform::CallArgs& args);
    HRESULT DispatchStart(Tolva::Platform::CallArgs& args);
    HRESULT DispatchStop(Tolva::Platform::CallArgs& args);
    HRESULT DispatchDestroy(Tolva::Platform::CallArgs& args);
    HRESULT DispatchItemInSkip(Tolva::Platform::CallArgs& args);
    HRESULT DispatchItemIn(Tolva::Platform::CallArgs& args);
    HRESULT DispatchItemOut(Tolva::Platform::CallArgs& args);
    HRESULT DispatchItemType(Tolva::Platform::CallArgs& args);
    HRESULT DispatchAboutBox(Tolva::Platform::CallArgs& args);

    // Raises TolvaEvent for one session event, on the calling thread.
    void RaiseEvent(long session, unsigned long event, const EventData* data);

  private:
    HRESULT GetInteger(DISPID id, int32_t* value);
    HRESULT PutInteger(DISPID id, int32_t value);
    HRESULT GetReal(DISPID id, float* value);
    HRESULT PutReal(DISPID id, float value);
    HRESULT GetText(DISPID id, BSTR* value);
    HRESULT PutText(DISPID id, BSTR value);
    // The put sequence: ask the sinks, store if the value is accepted (store
    // returns false otherwise), mark dirty, tell the sinks.
    template <typename Store>
    HRESULT Change(DISPID id, Store store);

    // Session results reduced to 0 or 1; nothing without a session.
    std::optional<int32_t> StartSession();
    std::optional<int32_t> StopSession();
    std::optional<int32_t> DestroySession();
    HRESULT InitializeSession(int32_t* error_code);

    const long id_;  // this control in the table the session callback looks in; fixed

    // The session: swapped atomically, so that a sink calling from another
    // thread never meets a half-written handle.
    std::atomic<long> session_{0};

    Tolva::Platform::ConnectionPoint events_;  // own lock
    Tolva::Platform::ConnectionPoint notify_;  // own lock

    mutable std::mutex state_lock_;             // a leaf, never held while calling out
    TolvaSettings settings_;                    // under state_lock_
    TOLVA_SIZE extent_;                         // under state_lock_
    bool dirty_ = false;                        // under state_lock_
    Tolva::Platform::ComPtr<ITolvaSite> site_;  // under state_lock_
};
