#include "activex/wrapper/properties.h"

#include <vector>

namespace Tolva::Wrapper {

namespace {

using S = TolvaSettings;

Property Integer(DISPID id, const char* name, int32_t S::*field, int32_t S::*also = nullptr,
                 Accept accept = Accept::Any, const char* type_name = "", bool bindable = true) {
    Property p{id, name, Kind::Integer, accept, type_name, "", bindable};
    p.field = field;
    p.also = also;
    return p;
}

Property Real(DISPID id, const char* name, float S::*field) {
    Property p{id, name, Kind::Real, Accept::Any, "", "", true};
    p.real = field;
    return p;
}

Property Text(DISPID id, const char* name, char (S::*field)[20]) {
    Property p{id, name, Kind::Text, Accept::Any, "", "", true};
    p.text = field;
    return p;
}

// In the order of the interface. Help strings are "property <name>" unless given.
const std::vector<Property>& Table() {
    static const std::vector<Property> table = [] {
        std::vector<Property> t = {
            Integer(DISPID_TW_lCOMM_Mode, "lCOMM_Mode", &S::lCOMM_Mode, nullptr, Accept::ZeroOrOne,
                    "COMMMODE"),
            Integer(DISPID_TW_lLogEnable, "lLogEnable", &S::lLogEnable, nullptr, Accept::ZeroOrOne),
            Real(DISPID_TW_T1, "T1", &S::T1),
            Real(DISPID_TW_T2, "T2", &S::T2),
            Integer(DISPID_TW_T3, "T3", &S::T3, &S::T3_SECS),
            Integer(DISPID_TW_T4, "T4", &S::T4),
            Integer(DISPID_TW_T5, "T5", &S::T5),
            Integer(DISPID_TW_T6, "T6", &S::T6),
            Integer(DISPID_TW_T7, "T7", &S::T7),
            Integer(DISPID_TW_T8, "T8", &S::T8),
            Integer(DISPID_TW_SECS_Connect_Mode, "SECS_Connect_Mode", &S::SECS_Connect_Mode,
                    nullptr, Accept::ZeroOrOne, "SECS_COMM_MODE", false),
            Text(DISPID_TW_szLocalIP, "szLocalIP", &S::szLocalIP),
            Integer(DISPID_TW_nLocalPort, "nLocalPort", &S::nLocalPort),
            Text(DISPID_TW_szRemoteIP, "szRemoteIP", &S::szRemoteIP),
            Integer(DISPID_TW_nRemotePort, "nRemotePort", &S::nRemotePort),
            Integer(DISPID_TW_lDeviceID, "lDeviceID", &S::lDeviceID, &S::lDeviceID_SECS),
            Integer(DISPID_TW_lLinkTestPeriod, "lLinkTestPeriod", &S::lLinkTestPeriod),
            Integer(DISPID_TW_lCOMPort, "lCOMPort", &S::lCOMPort),
            Integer(DISPID_TW_lBaudRate, "lBaudRate", &S::lBaudRate),
            Integer(DISPID_TW_HSMS_Connect_Mode, "HSMS_Connect_Mode", &S::HSMS_Connect_Mode,
                    nullptr, Accept::ZeroOrOne, "HSMS_COMM_MODE", false),
            Integer(DISPID_TW_RTY, "RTY", &S::RTY, nullptr, Accept::NonNegative),
            Integer(DISPID_TW_lFlowControlEnable, "lFlowControlEnable", &S::lFlowControlEnable,
                    nullptr, Accept::ZeroOrOne),
            Property{DISPID_TW_SystemBytes, "SystemBytes", Kind::SystemBytes, Accept::Any, "", "",
                     false},
        };
        t[0].help = "Communication Mode";
        t[1].help = "Enable/Disable Logging";
        return t;
    }();
    return table;
}

}  // namespace

std::span<const Property> Properties() {
    return Table();
}

const Property* FindProperty(DISPID id) {
    for (const Property& p : Table()) {
        if (p.id == id)
            return &p;
    }
    return nullptr;
}

TolvaSettings DefaultSettings() {
    TolvaSettings s{};
    s.T3 = s.T3_SECS = 45;
    s.T5 = 10;
    s.T6 = 5;
    s.T7 = 10;
    s.T8 = 5;
    s.HSMS_Connect_Mode = HSMS_PASSIVE_MODE;
    s.nLocalPort = 5000;
    s.nRemotePort = 5000;
    s.lDeviceID = s.lDeviceID_SECS = 0;
    s.lLinkTestPeriod = 60;
    s.lCOMPort = 1;
    s.T1 = 0.5f;
    s.T2 = 10.0f;
    s.T4 = 45;
    s.RTY = 3;
    s.lBaudRate = 9600;
    s.SECS_Connect_Mode = SECS_EQUIP_MODE;
    s.lCOMM_Mode = HSMS_MODE;
    s.lLogEnable = 1;
    s.lFlowControlEnable = 0;
    s.pfnEventProc = nullptr;  // events come through the control's own callback
    return s;
}

bool Accepts(const Property& p, int32_t value) {
    switch (p.accept) {
        case Accept::ZeroOrOne:
            return value == 0 || value == 1;
        case Accept::NonNegative:
            return value >= 0;
        case Accept::Any:
            break;
    }
    return true;
}

}  // namespace Tolva::Wrapper
