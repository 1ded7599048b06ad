// CTolvaXActiveXCtrl: one SML file's message formats and tags, loaded into
// the process-wide CTolvaX under one nick name (the key), behind a
// dispatch-only automation interface.
#pragma once

#include <tolva/platform/connection.h>
#include <tolva/platform/dispatch.h>
#include <tolva/tolvax_activex.h>

#include <mutex>
#include <string>

class CTolvaXActiveXCtrl final
    : public Tolva::Platform::Object<
          CTolvaXActiveXCtrl,
          Tolva::Platform::DispatchImplementation<CTolvaXActiveXCtrl, DTolvaXActiveX>,
          IConnectionPointContainer, ITolvaPersistStream, ITolvaControl, ITolvaProvideClassInfo> {
  public:
    CTolvaXActiveXCtrl();
    ~CTolvaXActiveXCtrl() override;
    CTolvaXActiveXCtrl(const CTolvaXActiveXCtrl&) = delete;
    CTolvaXActiveXCtrl& operator=(const CTolvaXActiveXCtrl&) = delete;

    static Tolva::Platform::DispatchInfo DispatchDescription();

    // The members of _DTolvaXActiveX; results are ReturnValue codes.
    long GetMsgNames(VARIANT* names);  // VT_EMPTY when the layer has none to give
    long GetTagNames(VARIANT* names);
    long LoadFile(const std::string& path);
    bool IsLoading();
    std::string CompareFormatAndStorageItems(int32_t S, int32_t F, int32_t W_Bit,
                                             const VARIANT* RawData);
    long EncodeMessage(const std::string& msg, int32_t* S, int32_t* F, int32_t* W_Bit,
                       VARIANT* item);
    long GetItemValue(const std::string& tag, int32_t index, VARIANT* data);
    long SetItemValueByRef(const std::string& tag, int32_t index, int32_t type, int32_t length,
                           VARIANT* data);
    long SetItemValueByVal(const std::string& tag, int32_t index, int32_t type, int32_t length,
                           const VARIANT& data);
    bool Unload();
    long GetItemInfo(const std::string& tag, int32_t index, int32_t* type, int32_t* length);
    HRESULT AboutBox();

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IUnknown** enumerator) override;
    HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** point) override;

    // ITolvaPersistStream: the standard control state (version and extent).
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
    HRESULT DispatchMsgNames(Tolva::Platform::CallArgs& args);
    HRESULT DispatchTagNames(Tolva::Platform::CallArgs& args);
    HRESULT DispatchLoad(Tolva::Platform::CallArgs& args);
    HRESULT DispatchIsLoading(Tolva::Platform::CallArgs& args);
    HRESULT DispatchCompare(Tolva::Platform::CallArgs& args);
    HRESULT DispatchEncode(Tolva::Platform::CallArgs& args);
    HRESULT DispatchGetItemValue(Tolva::Platform::CallArgs& args);
    HRESULT DispatchSetByRef(Tolva::Platform::CallArgs& args);
    HRESULT DispatchSetByVal(Tolva::Platform::CallArgs& args);
    HRESULT DispatchUnload(Tolva::Platform::CallArgs& args);
    HRESULT DispatchGetItemInfo(Tolva::Platform::CallArgs& args);
    HRESULT DispatchAboutBox(Tolva::Platform::CallArgs& args);

  private:
    std::string Key();

    Tolva::Platform::ConnectionPoint events_;  // own lock; nothing is ever raised
    Tolva::Platform::ConnectionPoint notify_;  // own lock

    // Held for the whole of Load and Unload, so that two of them on one
    // control never both load or both unload; taken before CTolvaX's lock.
    std::mutex load_lock_;
    std::string key_;  // changed under both locks; read under either

    mutable std::mutex state_lock_;             // a leaf
    TOLVA_SIZE extent_;                         // under state_lock_
    bool dirty_ = false;                        // under state_lock_
    Tolva::Platform::ComPtr<ITolvaSite> site_;  // under state_lock_
};
