/*
 * Adapts the process-wide CTolvaX format layer to a scriptable control. LoadFile asks CTolvaX to
 * build message formats and tags for a file under a nick name kept in key_, and each member then
 * passes that key to CTolvaX until Unload deletes both collections and clears it. The Dispatch*
 * handlers unpack CallArgs, call the matching member and place its code, boolean or name in the
 * call's result. Beside this, the control keeps a small persisted state (version and extent) with
 * a dirty flag, draws a background and icon, and hands out its connection points, page and type
 * info. load_lock_ serializes LoadFile and Unload; state_lock_ guards key_, extent_, dirty_ and
 * site_ for short reads and writes.
 */
#include "activex/formats/control.h"

#include <tolva/platform/file.h>
#include <tolva/platform/persist.h>
#include <tolva/platform/ui_model.h>
#include <tolva/platform/variant.h>
#include <tolva/tolvax/tolvax.h>

#include <new>

#include "activex/formats/library.h"

using namespace Tolva::Platform;
using TolvaX::CTolvaX;

namespace {

// Detach hands the value's contents to the call's result slot, so the local Variant does not clear
// them when it goes out of scope. The HRESULT is S_OK even when the member's own code reports a
// failure: scripts read failures from the returned value.
HRESULT SetResult(CallArgs& args, Variant value) {
    *args.Result() = value.Detach();
    return S_OK;
}

// 32 x 32 pixels at 96 pixels to the inch, in 0.01 mm.
constexpr TOLVA_SIZE kDefaultExtent{847, 847};

// The standard control state: its version (1.0) before the extent.
constexpr uint32_t kStateVersion = 0x00010000;

// What the file system says of a path that Load is asked to read, as a
// result code; Success for a file that may be parsed.
long CheckPath(const std::string& path) {
    // Any query error is mapped and returned before the kind is looked at, so a path that cannot
    // be queried never reaches the directory checks.
    const PathAttributes a = QueryPathAttributes(path);
    switch (a.error) {
        case PathAttributes::Error::None:
            break;
        case PathAttributes::Error::FileNotFound:
            return TolvaX::FileNotFound;
        case PathAttributes::Error::PathNotFound:
            return TolvaX::PathNotFound;
        case PathAttributes::Error::AccessDenied:
            return TolvaX::AccessDenied;
        case PathAttributes::Error::Other:
            return TolvaX::UnkownError;
    }
    switch (a.kind) {
        case PathAttributes::Kind::Regular:
            return TolvaX::Success;
        // For example, a directory that is both hidden and read-only gives DirectoryIsHidden,
        // because hidden is tested first.
        case PathAttributes::Kind::Directory:
            // This system has no archive, compressed, encrypted or system
            // attribute: the first of the others decides.
            if (a.hidden)
                return TolvaX::DirectoryIsHidden;
            if (a.read_only)
                return TolvaX::DirectoryIsReadOnly;
            if (a.reparse_point)
                return TolvaX::DirectoryHasAnAssociatedReparsePoint;
            // A directory with none of these flags is still refused, so Load never hands a
            // directory to the parser.
            return TolvaX::UnkownError;
        // Falls out of the switch to the shared refusal below.
        case PathAttributes::Kind::Other:
            break;
    }
    // A pipe or a device: reading it may wait for ever or never end.
    return TolvaX::UnkownError;
}

}  // namespace

// extent_ starts at the default, so a control that is neither InitNew'd nor Loaded still reports a
// size.
CTolvaXActiveXCtrl::CTolvaXActiveXCtrl()
    : events_(Identity(), this, DIID__DTolvaXActiveXEvents, true),
      notify_(Identity(), this, IPropertyNotifySink::iid, false),
      extent_(kDefaultExtent) {}

// What the control loaded stays in CTolvaX: only Unload removes it.
CTolvaXActiveXCtrl::~CTolvaXActiveXCtrl() {
    // Ends the advise connections on both points before the members they belong to are destroyed.
    events_.UnadviseAll();
    notify_.UnadviseAll();
}

// The dispatch interface is taken as the first entry of the library's interfaces, so reordering
// that list in ControlLibrary changes what scripts call.
DispatchInfo CTolvaXActiveXCtrl::DispatchDescription() {
    const TypeLibDesc& lib = Tolva::FormatsControl::ControlLibrary();
    return {&lib, &lib.interfaces[0]};
}

// Returns a copy taken under state_lock_, so a caller keeps a usable key after the lock is
// released even if Unload clears key_ meanwhile. Empty means nothing is loaded.
std::string CTolvaXActiveXCtrl::Key() {
    std::lock_guard<std::mutex> hold(state_lock_);
    return key_;
}

// ---- The members ----

long CTolvaXActiveXCtrl::GetMsgNames(VARIANT* names) {
    // The key is copied before CTolvaX is called, so the layer runs without this control's locks
    // held.
    return CTolvaX::Instance().GetMsgNames(Key().c_str(), names);
}

long CTolvaXActiveXCtrl::GetTagNames(VARIANT* names) {
    return CTolvaX::Instance().GetTagNames(Key().c_str(), names);
}

long CTolvaXActiveXCtrl::LoadFile(const std::string& path) {
    // load_lock_ is held across the path check and the layer call, so two concurrent loads cannot
    // both see key_ empty and both create collections. Reading key_ here under load_lock_ alone is
    // enough because key_ changes only under both locks.
    std::lock_guard<std::mutex> loading(load_lock_);
    if (!key_.empty())
        return TolvaX::FileAlreadyLoaded;
    // The file is checked before the layer is touched; a missing path returns FileNotFound and
    // nothing is created.
    const long checked = CheckPath(path);
    if (checked != TolvaX::Success)
        return checked;
    std::string nick;
    // The layer fills nick with the nick name it chose. The key is stored only on success, so a
    // failed load leaves the control unloaded and passes the layer's code through.
    const long rc = CTolvaX::Instance().NewMsgFmtCltAndTagClt(nick, path);
    if (rc == TolvaX::Success) {
        // state_lock_ is taken inside load_lock_, the order the header requires.
        std::lock_guard<std::mutex> hold(state_lock_);
        key_ = std::move(nick);
    }
    return rc;
}

// True from a successful LoadFile until a successful Unload.
bool CTolvaXActiveXCtrl::IsLoading() {
    std::lock_guard<std::mutex> hold(state_lock_);
    return !key_.empty();
}

bool CTolvaXActiveXCtrl::Unload() {
    std::lock_guard<std::mutex> loading(load_lock_);
    if (key_.empty())
        return false;
    // A collection that someone else removed under this nick name is gone
    // all the same: the control must not stay loaded for ever.
    CTolvaX& layer = CTolvaX::Instance();
    // Formats are deleted before tags. If tag deletion fails after formats are gone, key_ is kept;
    // a retry then gets NoSuchTargetExit for formats, accepts it, and goes on to the tags.
    long rc = layer.DeleteFmtClt(key_.c_str());
    if (rc != TolvaX::Success && rc != TolvaX::NoSuchTargetExit)
        return false;
    rc = layer.DeleteTagClt(key_.c_str());
    if (rc != TolvaX::Success && rc != TolvaX::NoSuchTargetExit)
        return false;
    std::lock_guard<std::mutex> hold(state_lock_);
    key_.clear();
    return true;
}

std::string CTolvaXActiveXCtrl::CompareFormatAndStorageItems(int32_t S, int32_t F, int32_t W_Bit,
                                                             const VARIANT* RawData) {
    const std::string key = Key();
    // Without a loaded file or any RawData there is nothing to compare, and the name is empty.
    if (key.empty() || RawData == nullptr)
        return {};
    // The body: a copy of a one-dimensional byte array, or of whatever
    // converts to one (a script's array of numbers); nothing is a message
    // without a body. Anything else names no format.
    Variant body = Variant::Vector(VT_UI1, 0);
    // Scripts pass RawData by reference, as the library declares it, so one level of
    // VT_BYREF|VT_VARIANT is looked through to find the type that decides emptiness.
    const VARTYPE vt = RawData->vt == (VT_BYREF | VT_VARIANT) && RawData->pvarVal != nullptr
                           ? RawData->pvarVal->vt
                           : RawData->vt;
    // Empty or null keeps the zero-length byte vector, so a header-only message can still be
    // matched.
    if (vt != VT_EMPTY && vt != VT_NULL) {
        body.Clear();
        // Conversion goes from RawData itself, not from the inner type, so the by-reference
        // wrapper is resolved by the conversion call.
        if (FAILED(TolvaPlatform_VariantChangeType(&body, RawData, 0, VT_ARRAY | VT_UI1)))
            return {};
    }
    const VectorView bytes(body);
    // A body that is not a usable vector gives an empty name.
    if (!bytes)
        return {};
    EventData record{};
    record.Stream = static_cast<uint32_t>(S);
    record.Function = static_cast<uint32_t>(F);
    record.WBit = W_Bit;
    // A zero count sends a null Body, so the layer never receives a pointer into an empty array.
    record.BodyLength = bytes.Count();
    record.Body = bytes.Count() > 0 ? static_cast<uint8_t*>(bytes.MutableData()) : nullptr;
    std::string name;
    // The same key names both the format collection and the tag collection, since LoadFile creates
    // both under one nick name. The returned name is whatever the layer wrote into name.
    CTolvaX::Instance().CompareFormatAndStorageItems(key.c_str(), key.c_str(), &record, name);
    return name;
}

long CTolvaXActiveXCtrl::EncodeMessage(const std::string& msg, int32_t* S, int32_t* F,
                                       int32_t* W_Bit, VARIANT* item) {
    // Null out-parameters return InternalError before the layer is reached.
    if (S == nullptr || F == nullptr || W_Bit == nullptr)
        return TolvaX::InternalError;
    const std::string key = Key();
    // The caller's values are read in and widened to long for the layer's long pointers; after the
    // call, the layer's values are narrowed back into the caller's variables.
    long stream = *S, function = *F, wbit = *W_Bit;
    const long rc = CTolvaX::Instance().EncodeMessage(key.c_str(), msg.c_str(), key.c_str(),
                                                      &stream, &function, &wbit, item);
    *S = static_cast<int32_t>(stream);
    *F = static_cast<int32_t>(function);
    *W_Bit = static_cast<int32_t>(wbit);
    return rc;
}

long CTolvaXActiveXCtrl::GetItemValue(const std::string& tag, int32_t index, VARIANT* data) {
    return CTolvaX::Instance().GetItemValue(Key().c_str(), tag.c_str(), index, data);
}

long CTolvaXActiveXCtrl::SetItemValueByRef(const std::string& tag, int32_t index, int32_t type,
                                           int32_t length, VARIANT* data) {
    // The layer gets the caller's VARIANT pointer itself, where SetItemValueByVal below passes a
    // const reference.
    return CTolvaX::Instance().SetItemValueByRef(Key().c_str(), tag.c_str(), index, type, length,
                                                 data);
}

long CTolvaXActiveXCtrl::SetItemValueByVal(const std::string& tag, int32_t index, int32_t type,
                                           int32_t length, const VARIANT& data) {
    return CTolvaX::Instance().SetItemValueByVal(Key().c_str(), tag.c_str(), index, type, length,
                                                 data);
}

long CTolvaXActiveXCtrl::GetItemInfo(const std::string& tag, int32_t index, int32_t* type,
                                     int32_t* length) {
    if (type == nullptr || length == nullptr)
        return TolvaX::InternalError;
    long t = *type, n = *length;
    // The layer's third output has no place in the scripted interface and is dropped.
    unsigned int discarded = 0;
    const long rc =
        CTolvaX::Instance().GetItemInfo(Key().c_str(), tag.c_str(), index, &t, &n, &discarded);
    *type = static_cast<int32_t>(t);
    *length = static_cast<int32_t>(n);
    return rc;
}

HRESULT CTolvaXActiveXCtrl::AboutBox() {
    ComPtr<ITolvaSite> site;
    {
        std::lock_guard<std::mutex> hold(state_lock_);
        // The site is copied under the lock and the dialog is shown without it, so other calls
        // that need state_lock_ are not blocked while the dialog is up.
        site = site_;
    }
    return Guarded([&] {
        ShowDialogOn(site.get(), Tolva::FormatsControl::AboutDialog(), nullptr);
        return S_OK;
    });
}

// ---- IConnectionPointContainer ----

HRESULT CTolvaXActiveXCtrl::EnumConnectionPoints(IUnknown** enumerator) {
    if (enumerator != nullptr)
        *enumerator = nullptr;
    // The out-parameter is nulled before E_NOTIMPL; clients must ask FindConnectionPoint for a
    // known IID instead.
    return E_NOTIMPL;
}

HRESULT CTolvaXActiveXCtrl::FindConnectionPoint(const IID& riid, IConnectionPoint** point) {
    // Only two points exist: the control's event dispinterface and IPropertyNotifySink.
    return FindConnectionPointAmong({&events_, &notify_}, riid, point);
}

// ---- ITolvaPersistStream ----

HRESULT CTolvaXActiveXCtrl::GetClassID(CLSID* clsid) {
    if (clsid == nullptr)
        return E_POINTER;
    *clsid = CLSID_TolvaXActiveX;
    return S_OK;
}

HRESULT CTolvaXActiveXCtrl::IsDirty() {
    std::lock_guard<std::mutex> hold(state_lock_);
    // S_OK means there are unsaved changes and S_FALSE means there are none, the usual IsDirty
    // convention.
    return dirty_ ? S_OK : S_FALSE;
}

HRESULT CTolvaXActiveXCtrl::Load(const VARIANT* bytes) {
    if (bytes == nullptr)
        return E_POINTER;
    return Guarded([&] {
        std::vector<uint8_t> data;
        const HRESULT hr = VariantBytes(*bytes, &data);
        if (FAILED(hr))
            return hr;
        PropertyReader in(data);
        uint32_t version = 0, cx = 0, cy = 0;
        // Twelve bytes are needed: version, cx and cy. Fewer gives STG_E_READFAULT and leaves the
        // extent and dirty flag unchanged.
        if (!in.U32(&version) || !in.U32(&cx) || !in.U32(&cy))
            return STG_E_READFAULT;
        std::lock_guard<std::mutex> hold(state_lock_);
        // The unsigned fields are cast back to int32, the reverse of Save, so a saved extent loads
        // as the same value.
        extent_ = {static_cast<int32_t>(cx), static_cast<int32_t>(cy)};
        dirty_ = false;
        return S_OK;
    });
}

HRESULT CTolvaXActiveXCtrl::Save(VARIANT* bytes, int32_t clear_dirty) {
    if (bytes == nullptr)
        return E_POINTER;
    return Guarded([&] {
        PropertyWriter out;
        TOLVA_SIZE extent;
        {
            std::lock_guard<std::mutex> hold(state_lock_);
            // The extent is snapshotted under the lock and serialized outside it.
            extent = extent_;
        }
        // The layout mirrors Load. The default extent writes 0x00010000, 847, 847.
        out.U32(kStateVersion);
        out.U32(static_cast<uint32_t>(extent.cx));
        out.U32(static_cast<uint32_t>(extent.cy));
        const HRESULT hr = BytesToVariant(out.Bytes(), bytes);
        // The flag is cleared only when the bytes reached the caller's VARIANT and the caller
        // asked for it.
        if (SUCCEEDED(hr) && clear_dirty) {
            std::lock_guard<std::mutex> hold(state_lock_);
            dirty_ = false;
        }
        return hr;
    });
}

HRESULT CTolvaXActiveXCtrl::InitNew() {
    std::lock_guard<std::mutex> hold(state_lock_);
    // Restores the default extent and a clean state, matching a freshly constructed control.
    extent_ = kDefaultExtent;
    dirty_ = false;
    return S_OK;
}

// ---- ITolvaControl ----

HRESULT CTolvaXActiveXCtrl::SetSite(ITolvaSite* site) {
    std::lock_guard<std::mutex> hold(state_lock_);
    // Replaces any previous site; a null site leaves site_ empty, and AboutBox then passes null to
    // ShowDialogOn.
    site_ = ComPtr<ITolvaSite>(site);
    return S_OK;
}

HRESULT CTolvaXActiveXCtrl::GetExtent(TOLVA_SIZE* size) {
    if (size == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(state_lock_);
    *size = extent_;
    return S_OK;
}

HRESULT CTolvaXActiveXCtrl::SetExtent(const TOLVA_SIZE* size) {
    if (size == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(state_lock_);
    extent_ = *size;
    // A changed extent marks the state dirty, so IsDirty tells the container to save.
    dirty_ = true;
    return S_OK;
}

// Its background, then its icon at the top-left corner.
HRESULT CTolvaXActiveXCtrl::Draw(ITolvaDrawSurface* surface, const TOLVA_RECT* bounds) {
    if (surface == nullptr || bounds == nullptr)
        return E_POINTER;
    surface->FillBackground(bounds);
    // Icon number 1 is the same number the About dialog's icon and the ToolboxBitmap32 entry use.
    surface->Icon(bounds->left, bounds->top, 1);
    return S_OK;
}

HRESULT CTolvaXActiveXCtrl::GetPages(uint32_t* count, CLSID* pages, uint32_t capacity) {
    if (count == nullptr)
        return E_POINTER;
    *count = 1;
    if (pages != nullptr && capacity > 0)
        pages[0] = CLSID_TolvaXActiveXPropPage;
    return S_OK;
}

// The page edits no property.
HRESULT CTolvaXActiveXCtrl::MapPropertyToPage(DISPID, CLSID* page) {
    if (page == nullptr)
        return E_POINTER;
    *page = CLSID{};
    return S_FALSE;
}

// ---- ITolvaProvideClassInfo ----

HRESULT CTolvaXActiveXCtrl::GetClassInfo(ITolvaTypeInfo** info) {
    return CreateTypeInfo(Tolva::FormatsControl::ControlLibrary(), CLSID_TolvaXActiveX, info);
}

HRESULT CTolvaXActiveXCtrl::GetGUID(uint32_t kind, GUID* guid) {
    if (guid == nullptr)
        return E_POINTER;
    // Only the default source dispinterface kind is answered; it is the events interface that the
    // coclass marks as its default source.
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID)
        return E_INVALIDARG;
    *guid = DIID__DTolvaXActiveXEvents;
    return S_OK;
}

// ---- Dispatch handlers ----

namespace {

// A names array, or VT_EMPTY when the layer gives none.
Variant NamesOr(long rc, Variant& names) {
    // On failure, whatever the layer may have put in names is cleared, so the script sees Empty
    // rather than a partial array.
    if (rc != TolvaX::Success)
        names.Clear();
    return std::move(names);
}

}  // namespace

HRESULT CTolvaXActiveXCtrl::DispatchMsgNames(CallArgs& args) {
    Variant names;
    const long rc = GetMsgNames(&names);
    return SetResult(args, NamesOr(rc, names));
}

HRESULT CTolvaXActiveXCtrl::DispatchTagNames(CallArgs& args) {
    Variant names;
    const long rc = GetTagNames(&names);
    return SetResult(args, NamesOr(rc, names));
}

HRESULT CTolvaXActiveXCtrl::DispatchLoad(CallArgs& args) {
    // The BSTR argument is converted to a code-page string before LoadFile, and the layer's code
    // comes back to the script as an I4.
    const long rc = LoadFile(BstrToCodePage(args.Bstr(0)));
    return SetResult(args, Variant::I4(static_cast<int32_t>(rc)));
}

HRESULT CTolvaXActiveXCtrl::DispatchIsLoading(CallArgs& args) {
    return SetResult(args, Variant::Bool(IsLoading()));
}

HRESULT CTolvaXActiveXCtrl::DispatchCompare(CallArgs& args) {
    // Argument positions 0 to 3 follow the parameter order declared for this member in
    // ControlMembers.
    const std::string name =
        CompareFormatAndStorageItems(args.I4(0), args.I4(1), args.I4(2), args.VariantRef(3));
    return SetResult(args, Variant::CodePageString(name));
}

HRESULT CTolvaXActiveXCtrl::DispatchEncode(CallArgs& args) {
    // Ref<int32_t> yields pointers into the by-reference arguments, so the values EncodeMessage
    // writes reach the script's variables.
    const long rc = EncodeMessage(BstrToCodePage(args.Bstr(0)), args.Ref<int32_t>(1),
                                  args.Ref<int32_t>(2), args.Ref<int32_t>(3), args.VariantRef(4));
    return SetResult(args, Variant::I4(static_cast<int32_t>(rc)));
}

HRESULT CTolvaXActiveXCtrl::DispatchGetItemValue(CallArgs& args) {
    const long rc = GetItemValue(BstrToCodePage(args.Bstr(0)), args.I4(1), args.VariantRef(2));
    return SetResult(args, Variant::I4(static_cast<int32_t>(rc)));
}

HRESULT CTolvaXActiveXCtrl::DispatchSetByRef(CallArgs& args) {
    const long rc = SetItemValueByRef(BstrToCodePage(args.Bstr(0)), args.I4(1), args.I4(2),
                                      args.I4(3), args.VariantRef(4));
    return SetResult(args, Variant::I4(static_cast<int32_t>(rc)));
}

HRESULT CTolvaXActiveXCtrl::DispatchSetByVal(CallArgs& args) {
    // The Data argument is taken by value here, where DispatchSetByRef takes it as a VARIANT
    // pointer.
    const long rc = SetItemValueByVal(BstrToCodePage(args.Bstr(0)), args.I4(1), args.I4(2),
                                      args.I4(3), args.Value(4));
    return SetResult(args, Variant::I4(static_cast<int32_t>(rc)));
}

HRESULT CTolvaXActiveXCtrl::DispatchUnload(CallArgs& args) {
    return SetResult(args, Variant::Bool(Unload()));
}

HRESULT CTolvaXActiveXCtrl::DispatchGetItemInfo(CallArgs& args) {
    const long rc = GetItemInfo(BstrToCodePage(args.Bstr(0)), args.I4(1), args.Ref<int32_t>(2),
                                args.Ref<int32_t>(3));
    return SetResult(args, Variant::I4(static_cast<int32_t>(rc)));
}

HRESULT CTolvaXActiveXCtrl::DispatchAboutBox(CallArgs&) {
    // AboutBox's HRESULT is returned directly and no result is set, matching the VT_EMPTY result
    // declared for this member.
    return AboutBox();
}
