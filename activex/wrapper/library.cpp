/*
 * Describes the wrapper control to automation: its type library, two settings property pages, an
 * about dialog and the registry entries that install them. WrapperMembers makes two members, a get
 * and a put, for each property table entry and one member for each method. Each member's handler
 * routes a call to a CTolvaWrapper Dispatch function by DISPID. The library, page and dialog
 * descriptions are function-local statics, built on first call and shared afterwards.
 * RegistrationEntries joins the wrapper class, both page classes and the type library into one
 * list for a given module path.
 */
#include "activex/wrapper/library.h"

#include <tolva/configuration.h>
#include <tolva/tolva_wrapper.h>

#include <algorithm>

#include "activex/wrapper/control.h"
#include "activex/wrapper/properties.h"

namespace Tolva::Wrapper {

namespace {

using namespace Platform;

// Computed at compile time from the GUID text macros, so each enumeration's id in the library is
// whatever those macros spell.
constexpr GUID kEventIdEnum = ParseGuid(TOLVA_EVENT_ID_GUID_TEXT);
constexpr GUID kCommModeEnum = ParseGuid(TOLVA_COMMMODE_GUID_TEXT);
constexpr GUID kSecsCommModeEnum = ParseGuid(TOLVA_SECS_COMM_MODE_GUID_TEXT);
constexpr GUID kHsmsCommModeEnum = ParseGuid(TOLVA_HSMS_COMM_MODE_GUID_TEXT);
constexpr GUID kDataTypeEnum = ParseGuid(TOLVA_SECSII_DATA_TYPE_GUID_TEXT);

template <DISPID Id>
HRESULT GetHandler(void* self, CallArgs& args) {
    return static_cast<CTolvaWrapper*>(self)->DispatchGet(Id, args);
}

template <DISPID Id>
HRESULT PutHandler(void* self, CallArgs& args) {
    return static_cast<CTolvaWrapper*>(self)->DispatchPut(Id, args);
}

VARTYPE TypeOf(Kind kind) {
    // Real maps to a 4-byte float and Text to a BSTR, while Integer and SystemBytes both travel as
    // VT_I4. The switch has no default, so any kind it does not name also ends at VT_I4.
    switch (kind) {
        case Kind::Real:
            return VT_R4;
        case Kind::Text:
            return VT_BSTR;
        case Kind::Integer:
        case Kind::SystemBytes:
            break;
    }
    return VT_I4;
}

template <DISPID Id>
void AddProperty(std::vector<MemberDesc>& members) {
    // FindProperty's result is dereferenced without a check, so every id passed here must have a
    // property table entry.
    const Property& p = *FindProperty(Id);
    const VARTYPE vt = TypeOf(p.kind);
    // Bindable properties get both flags together; the rest get none.
    const uint16_t flags = p.bindable ? FUNCFLAG_FBINDABLE | FUNCFLAG_FREQUESTEDIT : 0;
    // An empty help text is replaced by "property " followed by the property's name.
    const std::string help = *p.help ? p.help : std::string("property ") + p.name;
    // The getter takes no parameters and returns vt as pVal. It carries the property's type name,
    // so enumeration-typed properties show their enumeration.
    members.push_back({Id,
                       p.name,
                       INVOKE_PROPERTYGET,
                       vt,
                       {},
                       flags,
                       help,
                       &GetHandler<Id>,
                       p.type_name,
                       "pVal"});
    // The setter takes one input, newVal, of the same type and returns nothing. It shares the
    // getter's DISPID and is told apart by invoke kind.
    members.push_back({Id,
                       p.name,
                       INVOKE_PROPERTYPUT,
                       VT_EMPTY,
                       {{"newVal", vt, PARAMFLAG_FIN, p.type_name}},
                       flags,
                       help,
                       &PutHandler<Id>});
}

MemberDesc Method(DISPID id, const char* name, Handler handler, std::vector<ParamDesc> params = {},
                  const char* result_name = "", const char* result_type = "") {
    // A non-empty result_name makes the method return VT_I4. With the default empty name it
    // returns nothing, as AboutBox does, which also takes no parameters.
    return {id,
            name,
            INVOKE_FUNC,
            static_cast<VARTYPE>(*result_name ? VT_I4 : VT_EMPTY),
            std::move(params),
            0,
            std::string("method ") + name,
            handler,
            result_type,
            result_name};
}

// Passed by reference in and out, so the data-item methods see the caller's own array and
// DataItemOut can grow or replace it there.
const ParamDesc kRawData{"pRawData", VT_BYREF | VT_VARIANT, PARAMFLAG_FIN | PARAMFLAG_FOUT};

std::vector<MemberDesc> WrapperMembers() {
    // Members appear in this vector in the order pushed, and each AddProperty adds two entries.
    std::vector<MemberDesc> m;
    AddProperty<DISPID_TW_lCOMM_Mode>(m);
    AddProperty<DISPID_TW_lLogEnable>(m);
    // ulSystemBytes is the only by-reference argument here; RawData is taken as a plain VARIANT.
    m.push_back(Method(DISPID_TW_SendSECSIIMessage, "SendSECSIIMessage",
                       Bind<&CTolvaWrapper::DispatchSend>,
                       {{"S", VT_I4},
                        {"F", VT_I4},
                        {"W_Bit", VT_I4},
                        {"ulSystemBytes", VT_BYREF | VT_I4, PARAMFLAG_FIN | PARAMFLAG_FOUT},
                        {"RawData", VT_VARIANT}}));
    m.push_back(Method(DISPID_TW_Initialize, "Initialize", Bind<&CTolvaWrapper::DispatchInitialize>,
                       {}, "pErrorCode"));
    m.push_back(Method(DISPID_TW_Start, "Start", Bind<&CTolvaWrapper::DispatchStart>, {}, "lRC"));
    m.push_back(Method(DISPID_TW_Stop, "Stop", Bind<&CTolvaWrapper::DispatchStop>, {}, "lRC"));
    m.push_back(
        Method(DISPID_TW_Destroy, "Destroy", Bind<&CTolvaWrapper::DispatchDestroy>, {}, "lRC"));
    AddProperty<DISPID_TW_T1>(m);
    AddProperty<DISPID_TW_T2>(m);
    AddProperty<DISPID_TW_T3>(m);
    AddProperty<DISPID_TW_T4>(m);
    AddProperty<DISPID_TW_T5>(m);
    AddProperty<DISPID_TW_T6>(m);
    AddProperty<DISPID_TW_T7>(m);
    AddProperty<DISPID_TW_T8>(m);
    AddProperty<DISPID_TW_SECS_Connect_Mode>(m);
    AddProperty<DISPID_TW_szLocalIP>(m);
    AddProperty<DISPID_TW_nLocalPort>(m);
    AddProperty<DISPID_TW_szRemoteIP>(m);
    AddProperty<DISPID_TW_nRemotePort>(m);
    AddProperty<DISPID_TW_lDeviceID>(m);
    AddProperty<DISPID_TW_lLinkTestPeriod>(m);
    AddProperty<DISPID_TW_lCOMPort>(m);
    AddProperty<DISPID_TW_lBaudRate>(m);
    AddProperty<DISPID_TW_HSMS_Connect_Mode>(m);
    AddProperty<DISPID_TW_RTY>(m);
    m.push_back(Method(DISPID_TW_DataItemInSkip, "DataItemInSkip",
                       Bind<&CTolvaWrapper::DispatchItemInSkip>,
                       {kRawData, {"lCurOffset", VT_I4}, {"lSkipItems", VT_I4}}, "lNewOffset"));
    // lType carries the SECSII_DATA_TYPE type name. pLen is output only, and pData is in and out
    // so a decoded value can be stored in the caller's variant.
    m.push_back(Method(DISPID_TW_DataItemIn, "DataItemIn", Bind<&CTolvaWrapper::DispatchItemIn>,
                       {kRawData,
                        {"lCurOffset", VT_I4},
                        {"lType", VT_I4, PARAMFLAG_FIN, "SECSII_DATA_TYPE"},
                        {"pLen", VT_BYREF | VT_I4, PARAMFLAG_FOUT},
                        {"pData", VT_BYREF | VT_VARIANT, PARAMFLAG_FIN | PARAMFLAG_FOUT}},
                       "lNewOffset"));
    m.push_back(Method(DISPID_TW_DataItemOut, "DataItemOut", Bind<&CTolvaWrapper::DispatchItemOut>,
                       {kRawData,
                        {"lLen", VT_I4},
                        {"lType", VT_I4, PARAMFLAG_FIN, "SECSII_DATA_TYPE"},
                        {"pData", VT_BYREF | VT_VARIANT, PARAMFLAG_FIN | PARAMFLAG_FOUT}},
                       "lOffset"));
    // The only method whose result is typed with an enumeration, so scripts get SECSII_DATA_TYPE
    // names back.
    m.push_back(Method(DISPID_TW_GetDataItemType, "GetDataItemType",
                       Bind<&CTolvaWrapper::DispatchItemType>, {kRawData, {"lCurOffset", VT_I4}},
                       "lItemType", "SECSII_DATA_TYPE"));
    AddProperty<DISPID_TW_lFlowControlEnable>(m);
    AddProperty<DISPID_TW_SystemBytes>(m);
    m.push_back(Method(DISPID_TW_AboutBox, "AboutBox", Bind<&CTolvaWrapper::DispatchAboutBox>));
    return m;
}

std::vector<EnumDesc> Enumerations() {
    // The SECSII_DATA_TYPE values must equal the constants that GetDataItemType returns and that
    // DataItemIn and DataItemOut compare, or a script's named type and the item would disagree.
    return {
        {"EVENT_ID",
         kEventIdEnum,
         "",
         {{"TOLVA_EVENT_RECV_MSG", 1, "Message Received"},
          {"TOLVA_EVENT_SEND_MSG", 2, "Message Sent"},
          {"TOLVA_EVENT_CONNECTED", 3, "Connected"},
          {"TOLVA_EVENT_DISCONNECTED", 4, "Disconnected"},
          {"TOLVA_EVENT_REPLY_TIMEOUT", 5, "Reply / T3 Timeout"}}},
        {"COMMMODE",
         kCommModeEnum,
         "",
         {{"HSMS_MODE", 0, "HSMS-SS Protocol"}, {"SECS_MODE", 1, "SECS-I Protocol"}}},
        {"SECS_COMM_MODE",
         kSecsCommModeEnum,
         "",
         {{"SECS_EQUIP_MODE", 0, "Equipment"}, {"SECS_HOST_MODE", 1, "Host"}}},
        {"HSMS_COMM_MODE",
         kHsmsCommModeEnum,
         "",
         {{"HSMS_PASSIVE_MODE", 0, "Passive"}, {"HSMS_ACTIVE_MODE", 1, "Active"}}},
        {"SECSII_DATA_TYPE",
         kDataTypeEnum,
         "",
         {{"UNKNOWN_TYPE", 0, "UNKNOWN"},
          {"LIST_TYPE", 1, "LIST"},
          {"BINARY_TYPE", 33, "BINARY"},
          {"BOOLEAN_TYPE", 37, "BOOLEAN"},
          {"ASCII_TYPE", 65, "ASCII"},
          {"JIS_TYPE", 69, "JIS"},
          {"CHAR_2_TYPE", 73, "CHAR_2"},
          {"INT_1_TYPE", 101, "INT_1"},
          {"INT_2_TYPE", 105, "INT_2"},
          {"INT_4_TYPE", 113, "INT_4"},
          {"FT_4_TYPE", 145, "FT_4"},
          {"FT_8_TYPE", 129, "FT_8"},
          {"UINT_1_TYPE", 165, "UINT_1"},
          {"UINT_2_TYPE", 169, "UINT_2"},
          {"UINT_4_TYPE", 177, "UINT_4"}}},
    };
}

// The session handle is pointer-sized: VT_I8.
InterfaceDesc EventInterface() {
    // The event has a single member. lMsgID is typed EVENT_ID, so handlers can compare it with the
    // named values above.
    return {"_ITolvaWrapperEvents",
            DIID__ITolvaWrapperEvents,
            "_ITolvaWrapperEvents Interface",
            TYPEFLAG_FDISPATCHABLE,
            {{DISPID_TW_TolvaEvent,
              "TolvaEvent",
              INVOKE_FUNC,
              VT_EMPTY,
              {{"lID", VT_I8},
               {"lMsgID", VT_I4, PARAMFLAG_FIN, "EVENT_ID"},
               {"S", VT_I4},
               {"F", VT_I4},
               {"W_Bit", VT_I4},
               {"ulSystemBytes", VT_I4},
               {"RawData", VT_VARIANT},
               {"Head", VT_VARIANT},
               {"pEventText", VT_BSTR}},
              0,
              "method TolvaEvent"}}};
}

}  // namespace

const TypeLibDesc& WrapperLibrary() {
    // Built once on the first call, since C++ static local initialisation runs once, and returned
    // by reference from then on. The wrapper class sources the event interface; the two page
    // classes expose only IUnknown.
    static const TypeLibDesc lib{
        .name = "TOLVAACTIVEXLib",
        .libid = LIBID_TOLVAACTIVEXLib,
        .major = 1,
        .minor = 0,
        .lcid = 0x409,
        .help = "TolvaActiveX 1.0 Type Library",
        .enums = Enumerations(),
        .interfaces = {{"ITolvaWrapper", ITolvaWrapper::iid, "ITolvaWrapper Interface",
                        TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE, WrapperMembers()},
                       EventInterface()},
        .coclasses = {{"TolvaWrapper",
                       CLSID_TolvaWrapper,
                       "TolvaWrapper Class",
                       TYPEFLAG_FCANCREATE,
                       {{ITolvaWrapper::iid, IMPLTYPEFLAG_FDEFAULT},
                        {DIID__ITolvaWrapperEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}},
                      {"HSMSSettingsPage",
                       CLSID_HSMSSettingsPage,
                       "HSMSSettingsPage Class",
                       TYPEFLAG_FCANCREATE,
                       {{IUnknown::iid, IMPLTYPEFLAG_FDEFAULT}}},
                      {"SECSSettingsPage",
                       CLSID_SECSSettingsPage,
                       "SECSSettingsPage Class",
                       TYPEFLAG_FCANCREATE,
                       {{IUnknown::iid, IMPLTYPEFLAG_FDEFAULT}}}},
    };
    return lib;
}

// Each field pairs a dialog control id with the property it edits. T3 and Device ID use the same
// ids, 201 and 212, on both pages.
const PageDesc& HsmsSettingsPage() {
    // The dropdown options follow HSMS_COMM_MODE order, Passive then Active. The last list holds
    // the same ids as the fields, without the group box's -1, in a different order.
    static const PageDesc page{
        CLSID_HSMSSettingsPage,
        "HSMS Settings",
        "Help File Name",
        "Your Help String",
        {291, 105},
        {
            {-1, TOLVA_CONTROL_GROUP, "Role"},
            {225,
             TOLVA_CONTROL_DROPDOWN,
             "",
             DISPID_TW_HSMS_Connect_Mode,
             FieldFormat::Selection,
             {"Passive", "Active"}},
            {201, TOLVA_CONTROL_EDIT, "T3", DISPID_TW_T3, FieldFormat::Integer},
            {202, TOLVA_CONTROL_EDIT, "T5", DISPID_TW_T5, FieldFormat::Integer},
            {203, TOLVA_CONTROL_EDIT, "T6", DISPID_TW_T6, FieldFormat::Integer},
            {204, TOLVA_CONTROL_EDIT, "T7", DISPID_TW_T7, FieldFormat::Integer},
            {205, TOLVA_CONTROL_EDIT, "T8", DISPID_TW_T8, FieldFormat::Integer},
            {214, TOLVA_CONTROL_EDIT, "Local IP", DISPID_TW_szLocalIP, FieldFormat::Text},
            {209, TOLVA_CONTROL_EDIT, "Local Port", DISPID_TW_nLocalPort, FieldFormat::Integer},
            {215, TOLVA_CONTROL_EDIT, "Remote IP", DISPID_TW_szRemoteIP, FieldFormat::Text},
            {211, TOLVA_CONTROL_EDIT, "Remote Port", DISPID_TW_nRemotePort, FieldFormat::Integer},
            {212, TOLVA_CONTROL_EDIT, "Device ID", DISPID_TW_lDeviceID, FieldFormat::Integer},
            {213, TOLVA_CONTROL_EDIT, "Link Test Period", DISPID_TW_lLinkTestPeriod,
             FieldFormat::Integer},
        },
        {225, 212, 213, 209, 211, 214, 215, 201, 202, 203, 204, 205},
    };
    return page;
}

const PageDesc& SecsSettingsPage() {
    // T1 and T2 use OneDecimal while the other timers are whole numbers. Equipment and Host follow
    // SECS_COMM_MODE's order.
    static const PageDesc page{
        CLSID_SECSSettingsPage,
        "SECS Settings",
        "Help File Name",
        "Your Help String",
        {291, 105},
        {
            {-1, TOLVA_CONTROL_GROUP, "Role"},
            {226,
             TOLVA_CONTROL_DROPDOWN,
             "",
             DISPID_TW_SECS_Connect_Mode,
             FieldFormat::Selection,
             {"Equipment", "Host"}},
            {217, TOLVA_CONTROL_EDIT, "T1", DISPID_TW_T1, FieldFormat::OneDecimal},
            {218, TOLVA_CONTROL_EDIT, "T2", DISPID_TW_T2, FieldFormat::OneDecimal},
            {201, TOLVA_CONTROL_EDIT, "T3", DISPID_TW_T3, FieldFormat::Integer},
            {219, TOLVA_CONTROL_EDIT, "T4", DISPID_TW_T4, FieldFormat::Integer},
            {222, TOLVA_CONTROL_EDIT, "RTY", DISPID_TW_RTY, FieldFormat::Integer},
            {212, TOLVA_CONTROL_EDIT, "Device ID", DISPID_TW_lDeviceID, FieldFormat::Integer},
            {223, TOLVA_CONTROL_EDIT, "COM Port", DISPID_TW_lCOMPort, FieldFormat::Integer},
            {221, TOLVA_CONTROL_EDIT, "Baud Rate", DISPID_TW_lBaudRate, FieldFormat::Integer},
        },
        {226, 212, 222, 221, 223, 217, 218, 201, 219},
    };
    return page;
}

const DialogModel& AboutDialog() {
    static const DialogModel about{
        "About",
        0,
        0,
        158,
        69,
        "System",
        10,
        {{TOLVA_CONTROL_ICON, -1, "", 102},
         {TOLVA_CONTROL_STATIC, -1, "Tolvalink 2.3.5"},
         {TOLVA_CONTROL_STATIC, -1,
          std::string("Copyright (C) ") + CConfiguration::Instance().CompanyName()},
         {TOLVA_CONTROL_BUTTON, 1, "OK"}}};
    return about;
}

// The result lists the wrapper class entries first, then each page's, then the type library's.
std::vector<RegistryEntry> RegistrationEntries(const std::string& module_path) {
    const std::string libid = GuidToString(LIBID_TOLVAACTIVEXLib);
    // Only the wrapper gets the Insertable category and the control keys. Its TypeLib value is the
    // same LIBID the library description uses.
    std::vector<RegistryEntry> all = ClassEntries({CLSID_TolvaWrapper,
                                                   TOLVA_WRAPPER_PROGID,
                                                   TOLVA_WRAPPER_VERSION_INDEPENDENT_PROGID,
                                                   "TolvaWrapper Class",
                                                   "Apartment",
                                                   {"Insertable"},
                                                   {"Programmable", "Control", "Insertable"},
                                                   {{"ToolboxBitmap32", "", "%MODULE%, 101"},
                                                    {"MiscStatus", "", "0"},
                                                    {"MiscStatus\\1", "", "132497"},
                                                    {"TypeLib", "", libid},
                                                    {"Version", "", "1.0"}}},
                                                  module_path);
    // Both pages go through the same ClassEntries call, with only the Programmable category.
    const struct {
        CLSID clsid;
        const char* prog_id;
        const char* independent;
        const char* name;
    } pages[] = {{CLSID_HSMSSettingsPage, TOLVA_HSMS_PAGE_PROGID, "TolvaActiveX.HSMSSettingsPage",
                  "HSMSSettingsPage Class"},
                 {CLSID_SECSSettingsPage, TOLVA_SECS_PAGE_PROGID, "TolvaActiveX.SECSSettingsPage",
                  "SECSSettingsPage Class"}};
    for (const auto& p : pages) {
        std::vector<RegistryEntry> page = ClassEntries(
            {p.clsid, p.prog_id, p.independent, p.name, "Apartment", {}, {"Programmable"}},
            module_path);
        // A page's class key holds only its name, Programmable and InprocServer32.
        const std::string base = "CLSID\\" + GuidToString(p.clsid) + "\\";
        // Keys are compared as exact text, so GuidToString here must render the CLSID the same way
        // ClassEntries does, or the ProgID keys stay in the list.
        std::erase_if(page, [&](const RegistryEntry& e) {
            return e.key == base + "ProgID" || e.key == base + "VersionIndependentProgID";
        });
        all.insert(all.end(), page.begin(), page.end());
    }
    // Version 1.0 matches the major and minor numbers in WrapperLibrary's description.
    std::vector<RegistryEntry> lib = TypeLibEntries(
        LIBID_TOLVAACTIVEXLib, 1, 0, "TolvaActiveX 1.0 Type Library", 0, module_path);
    all.insert(all.end(), lib.begin(), lib.end());
    return all;
}

}  // namespace Tolva::Wrapper
