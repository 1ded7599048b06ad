// The properties of the wrapper control: which settings fields each one
// keeps, what a put accepts, and how the type library describes it.
#pragma once

#include <tolva/platform/component.h>
#include <tolva/tolva.h>
#include <tolva/tolva_wrapper.h>

#include <span>

namespace Tolva::Wrapper {

enum class Kind {
    Integer,      // VT_I4
    Real,         // VT_R4
    Text,         // VT_BSTR, kept as 8-bit text in a 20-byte field
    SystemBytes,  // VT_I4, not a setting: the session's counter
};

enum class Accept { Any, ZeroOrOne, NonNegative };

struct Property {
    DISPID id;
    const char* name;
    Kind kind;
    Accept accept;
    const char* type_name;  // the enumeration of the value, or ""
    const char* help;
    bool bindable;  // carries the bindable and request-edit attributes
    int32_t TolvaSettings::*field = nullptr;
    int32_t TolvaSettings::*also = nullptr;  // a put writes both; a get reads this one
    float TolvaSettings::*real = nullptr;
    char (TolvaSettings::*text)[20] = nullptr;
};

// Longest text a 20-byte field keeps with its terminator.
inline constexpr size_t kTextFieldChars = 19;

std::span<const Property> Properties();
// The property of that DISPID; null for a method or an unknown DISPID.
const Property* FindProperty(DISPID id);

// What a new control holds.
TolvaSettings DefaultSettings();

// Whether the put of value is accepted by the property's range.
bool Accepts(const Property& p, int32_t value);

// Saved and loaded in this order, after the extent. SECS_Connect_Mode twice:
// streams written so far hold it twice.
inline constexpr DISPID kPersistedOrder[] = {DISPID_TW_lCOMM_Mode,
                                             DISPID_TW_lLogEnable,
                                             DISPID_TW_T1,
                                             DISPID_TW_T2,
                                             DISPID_TW_T3,
                                             DISPID_TW_T4,
                                             DISPID_TW_T5,
                                             DISPID_TW_T6,
                                             DISPID_TW_T7,
                                             DISPID_TW_T8,
                                             DISPID_TW_SECS_Connect_Mode,
                                             DISPID_TW_SECS_Connect_Mode,
                                             DISPID_TW_szLocalIP,
                                             DISPID_TW_nLocalPort,
                                             DISPID_TW_szRemoteIP,
                                             DISPID_TW_nRemotePort,
                                             DISPID_TW_lDeviceID,
                                             DISPID_TW_lLinkTestPeriod,
                                             DISPID_TW_lCOMPort,
                                             DISPID_TW_lBaudRate,
                                             DISPID_TW_HSMS_Connect_Mode,
                                             DISPID_TW_RTY,
                                             DISPID_TW_lFlowControlEnable};

}  // namespace Tolva::Wrapper
