/*
 * Builds the module's static descriptions. The type library both describes _DTolvaXActiveX to
 * scripts and binds each member to a CTolvaXActiveXCtrl handler; alongside it come the General
 * property page, the About dialog and the registry entries. ControlLibrary, GeneralPage and
 * AboutDialog each build a function-local static on first call and return it by reference, so all
 * callers share one object for the rest of the process. The control reads ControlLibrary for
 * dispatch and class info and AboutDialog for AboutBox. RegistrationEntries, by contrast, builds
 * fresh vectors on every call.
 */
#include "activex/formats/library.h"

#include <tolva/tolva_wrapper.h>
#include <tolva/tolvax_activex.h>

#include "activex/formats/control.h"

namespace Tolva::FormatsControl {

namespace {

using namespace Platform;

// constexpr makes the enum's GUID parse from its text form at compile time.
constexpr GUID kReturnValueEnum = ParseGuid(TOLVAX_RETURN_VALUE_GUID_TEXT);

// The result codes of the format layer in value order; two names share 0.
std::vector<EnumValue> ReturnValues() {
    // The position of each name fixes its value, so a name inserted or removed mid-list shifts
    // every value after it.
    static const char* const kNames[] = {"Success",
                                         "MatchedFormatExit",
                                         "SourceDataError",
                                         "StringSizeTooSmall",
                                         "NoSuchMessageID",
                                         "NoSuchTagName",
                                         "InternalError",
                                         "NoSupportThisFunction",
                                         "NoSuchHandleIDforFmts",
                                         "NoSuchHandleIDforTags",
                                         "NoSuchStreamNumber",
                                         "NoSuchFunctionNumber",
                                         "NoSuchMessageFormat",
                                         "VariantCopyError",
                                         "SourceDataIllegal",
                                         "ListItemNotSupport",
                                         "InternalDataError",
                                         "LengthSettingValueIllegal",
                                         "TypeSettingValueIllegal",
                                         "LevelSettingValueIllegal",
                                         "NotSupportThisFunc",
                                         "NotAddElement",
                                         "LengthTypeSettingValueIllegal",
                                         "DataTypeSettingValueIllegal",
                                         "NoSuportThisLengthType",
                                         "MemSizeArgumentError",
                                         "TgtSrcArgumentError",
                                         "UnsupporttedVariantType",
                                         "UnsupporttedItemType",
                                         "ItemTypeError",
                                         "EventDataArgumentError",
                                         "LoadedAlready",
                                         "FileNotFound",
                                         "PathNotFound",
                                         "AccessDenied",
                                         "UnkownError",
                                         "DirectoryIsArchiveFile",
                                         "DirectoryIsCompressed",
                                         "DirectoryIsEncrypted",
                                         "DirectoryIsHidden",
                                         "DirectoryIsReadOnly",
                                         "DirectoryHasAnAssociatedReparsePoint",
                                         "DirectoryIsPartOrUsedExclusivelyByTheOperatingSystem",
                                         "FileIsArchiveFile",
                                         "FileIsCompressed",
                                         "FileIsEncrypted",
                                         "FileIsHidden",
                                         "FileWillNotBeIndexed",
                                         "DataOfFileIsNotImmediatelyAvailable",
                                         "FileAlreadyLoaded",
                                         "StrNumSetValIllegal",
                                         "FuncNumSetValIllegal",
                                         "Stream_Function_WBit_NotMatch",
                                         "MsgFmtNotMatch",
                                         "ItemTypeNotMatch",
                                         "ItemLengthNotMatch",
                                         "ItemDataNotMatch",
                                         "AddItemActionError",
                                         "NoSupplySendMessageFunction",
                                         "NoSuchMsgName",
                                         "ParsingError",
                                         "NoSuchTargetExit",
                                         "ThisNickNameExit",
                                         "ThisTagNotExit",
                                         "TheItemNotExit",
                                         "ThereIsNoItem",
                                         "ThereIsNoTagName",
                                         "NickNameArgumentError"};
    std::vector<EnumValue> values;
    // Index 0 and index 1 both get 0, and each later name gets its index minus one. For example,
    // SourceDataError at index 2 gets 1, and the last name, NickNameArgumentError at index 67,
    // gets 66.
    for (size_t i = 0; i < std::size(kNames); ++i)
        values.push_back({kNames[i], i == 0 ? 0 : static_cast<int32_t>(i - 1)});
    return values;
}

// The handler is a template argument, so Bind<Method> produces a separate invoker for each
// handler. result_type names an enum for a typed result; members returning layer codes pass
// "ReturnValue".
template <HRESULT (CTolvaXActiveXCtrl::*Method)(CallArgs&)>
MemberDesc Member(DISPID id, const char* name, uint16_t kind, VARTYPE result,
                  std::vector<ParamDesc> params = {}, const char* result_type = "") {
    return {id, name, kind, result, std::move(params), 0, "", Bind<Method>, result_type};
}

// These are the standard automation parameter-direction flags, used in the type library to mark in
// and out parameters.
constexpr uint16_t kIn = PARAMFLAG_FIN;
constexpr uint16_t kOut = PARAMFLAG_FOUT;

std::vector<MemberDesc> ControlMembers() {
    using C = CTolvaXActiveXCtrl;
    // These parameter descriptions are shared by several members. The Type description carries
    // SECSII_DATA_TYPE as its type name, which resolves through the imported wrapper library.
    const ParamDesc tag{"Tag", VT_BSTR};
    const ParamDesc index{"Index", VT_I4};
    const ParamDesc length{"Length", VT_I4};
    const ParamDesc type{"Type", VT_I4, kIn, "SECSII_DATA_TYPE"};
    // Each member's DISPID is given explicitly, so this order does not set the IDs. A member's
    // parameter order must match the argument indices its Dispatch handler reads.
    return {
        Member<&C::DispatchMsgNames>(DISPID_TXA_MsgNames, "MsgNames", INVOKE_PROPERTYGET,
                                     VT_VARIANT),
        Member<&C::DispatchTagNames>(DISPID_TXA_TagNames, "TagNames", INVOKE_PROPERTYGET,
                                     VT_VARIANT),
        Member<&C::DispatchLoad>(DISPID_TXA_Load, "Load", INVOKE_FUNC, VT_I4,
                                 {{"FilePathName", VT_BSTR}}, "ReturnValue"),
        Member<&C::DispatchIsLoading>(DISPID_TXA_IsLoading, "IsLoading", INVOKE_FUNC, VT_BOOL),
        Member<&C::DispatchCompare>(
            DISPID_TXA_CompareFormatAndStorageItems, "CompareFormatAndStorageItems", INVOKE_FUNC,
            VT_BSTR,
            {{"S", VT_I4}, {"F", VT_I4}, {"W_Bit", VT_I4}, {"RawData", VT_BYREF | VT_VARIANT}}),
        Member<&C::DispatchEncode>(DISPID_TXA_EncodeMessage, "EncodeMessage", INVOKE_FUNC, VT_I4,
                                   {{"Msg", VT_BSTR},
                                    {"S", VT_BYREF | VT_I4, kOut},
                                    {"F", VT_BYREF | VT_I4, kOut},
                                    {"W_Bit", VT_BYREF | VT_I4, kOut},
                                    {"Item", VT_BYREF | VT_VARIANT, kOut}},
                                   "ReturnValue"),
        Member<&C::DispatchGetItemValue>(DISPID_TXA_GetItemValue, "GetItemValue", INVOKE_FUNC,
                                         VT_I4, {tag, index, {"Data", VT_BYREF | VT_VARIANT, kOut}},
                                         "ReturnValue"),
        Member<&C::DispatchSetByRef>(
            DISPID_TXA_SetItemValueByRef, "SetItemValueByRef", INVOKE_FUNC, VT_I4,
            {tag, index, type, length, {"Data", VT_BYREF | VT_VARIANT}}, "ReturnValue"),
        Member<&C::DispatchSetByVal>(DISPID_TXA_SetItemValueByVal, "SetItemValueByVal", INVOKE_FUNC,
                                     VT_I4, {tag, index, type, length, {"Data", VT_VARIANT}},
                                     "ReturnValue"),
        Member<&C::DispatchUnload>(DISPID_TXA_Unload, "Unload", INVOKE_FUNC, VT_BOOL),
        Member<&C::DispatchGetItemInfo>(DISPID_TXA_GetItemInfo, "GetItemInfo", INVOKE_FUNC, VT_I4,
                                        {tag,
                                         index,
                                         {"Type", VT_BYREF | VT_I4, kOut, "SECSII_DATA_TYPE"},
                                         {"Length", VT_BYREF | VT_I4, kOut}},
                                        "ReturnValue"),
        Member<&C::DispatchAboutBox>(DISPID_TXA_AboutBox, "AboutBox", INVOKE_FUNC, VT_EMPTY),
    };
}

}  // namespace

const TypeLibDesc& ControlLibrary() {
    // The control's dispatch interface must stay first in interfaces, because the control's
    // DispatchDescription reads interfaces[0]. The events interface lists no members. The coclass
    // marks it as the default source, which is the IID GetGUID returns.
    static const TypeLibDesc lib{
        .name = "TOLVAXACTIVEXLib",
        .libid = LIBID_TOLVAXACTIVEXLib,
        .major = 1,
        .minor = 0,
        .lcid = 0x409,
        .help = "TolvaX ActiveX Control Library",
        .help_file = "TolvaXActiveX.hlp",
        .flags = LIBFLAG_FCONTROL,
        // SECSII_DATA_TYPE comes from the wrapper control's library.
        .imports = {{LIBID_TOLVAACTIVEXLib, 1, 0}},
        .enums = {{"ReturnValue", kReturnValueEnum, "Return Value of TolvaXActiveX Method",
                   ReturnValues()}},
        .interfaces = {{"_DTolvaXActiveX", DIID__DTolvaXActiveX,
                        "Dispatch interface for TolvaX ActiveX Control",
                        TYPEFLAG_FDISPATCHABLE | TYPEFLAG_FHIDDEN, ControlMembers()},
                       {"_DTolvaXActiveXEvents", DIID__DTolvaXActiveXEvents,
                        "Event interface for TolvaX ActiveX Control", TYPEFLAG_FDISPATCHABLE}},
        .coclasses = {{"TolvaXActiveX",
                       CLSID_TolvaXActiveX,
                       "TolvaX ActiveX Control",
                       TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL,
                       {{DIID__DTolvaXActiveX, IMPLTYPEFLAG_FDEFAULT},
                        {DIID__DTolvaXActiveXEvents,
                         IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}}},
    };
    return lib;
}

const PageDesc& GeneralPage() {
    // The page holds one static text with ID -1 and no editable controls, in line with
    // MapPropertyToPage reporting no page for any property.
    static const PageDesc page{
        CLSID_TolvaXActiveXPropPage,
        "General",
        "",
        "",
        {250, 62},
        {{-1, TOLVA_CONTROL_STATIC, "The TolvaX ActiveX Control has no properties to set."}},
        {},
    };
    return page;
}

const DialogModel& AboutDialog() {
    // The icon entry uses number 1, as Draw does; the OK button is the dialog's only control with
    // an ID other than -1.
    static const DialogModel about{
        "About TolvaXActiveX Control",
        34,
        22,
        260,
        55,
        "MS Sans Serif",
        8,
        {{TOLVA_CONTROL_ICON, -1, "", 1},
         {TOLVA_CONTROL_STATIC, -1, "TolvaXActiveX Control, Version 1.0"},
         {TOLVA_CONTROL_STATIC, -1, "Message formats and tags of SML files for scripts"},
         {TOLVA_CONTROL_BUTTON, 1, "OK"}}};
    return about;
}

std::vector<RegistryEntry> RegistrationEntries(const std::string& module_path) {
    const std::string libid = GuidToString(LIBID_TOLVAXACTIVEXLib);
    // The control is registered with the Apartment threading model and the Control category. Its
    // TypeLib value is the library's GUID text, and its Version of 1.0 matches the major and minor
    // numbers in ControlLibrary.
    std::vector<RegistryEntry> all = ClassEntries({CLSID_TolvaXActiveX,
                                                   TOLVAX_ACTIVEX_PROGID,
                                                   TOLVAX_ACTIVEX_VERSION_INDEPENDENT_PROGID,
                                                   "TolvaX ActiveX Control",
                                                   "Apartment",
                                                   {},
                                                   {"Control"},
                                                   {{"ToolboxBitmap32", "", "%MODULE%, 1"},
                                                    {"MiscStatus", "", "0"},
                                                    {"MiscStatus\\1", "", "132497"},
                                                    {"TypeLib", "", libid},
                                                    {"Version", "", "1.0"}}},
                                                  module_path);
    // The page gets an empty version-independent ProgID and no extra values.
    std::vector<RegistryEntry> page =
        ClassEntries({CLSID_TolvaXActiveXPropPage, TOLVAX_ACTIVEX_PAGE_PROGID, "",
                      "TolvaX ActiveX Property Page", "Apartment"},
                     module_path);
    // Entries are appended in a fixed order: the control, then the page, then the type library.
    all.insert(all.end(), page.begin(), page.end());
    // The type library is registered as version 1.0 with LIBFLAG_FCONTROL, the same version and
    // flag that ControlLibrary declares.
    std::vector<RegistryEntry> lib =
        TypeLibEntries(LIBID_TOLVAXACTIVEXLib, 1, 0, "TolvaX ActiveX Control Library",
                       LIBFLAG_FCONTROL, module_path);
    all.insert(all.end(), lib.begin(), lib.end());
    return all;
}

}  // namespace Tolva::FormatsControl
