// Identifiers of the demonstration control, shared by its module and its tests.
#pragma once

#include <tolva/platform/component.h>

inline constexpr GUID kDemoLibrary =
    Tolva::Platform::ParseGuid("{EAEBFA27-D5F3-43FB-916A-5025BA6676EC}");
inline constexpr IID kDemoInterface =
    Tolva::Platform::ParseGuid("{9A0FD5E3-F628-4CBE-ADBE-96FA9AD2C148}");
inline constexpr IID kDemoEvents =
    Tolva::Platform::ParseGuid("{FC3295FD-130E-4853-8080-2408D19BBD48}");
inline constexpr CLSID kDemoClass =
    Tolva::Platform::ParseGuid("{A4FBEC02-4B23-4946-9FE8-DBA1C8F06A02}");
inline constexpr CLSID kDemoPage =
    Tolva::Platform::ParseGuid("{62901F22-A076-477C-AE8A-E6C07636553D}");
inline constexpr GUID kDemoColorEnum =
    Tolva::Platform::ParseGuid("{DA45D645-9C53-4518-980D-5B4C75A266D9}");

inline constexpr DISPID kCount = 1;
inline constexpr DISPID kLabel = 2;
inline constexpr DISPID kRatio = 3;
inline constexpr DISPID kColor = 4;
inline constexpr DISPID kSubtract = 10;
inline constexpr DISPID kAppend = 11;
inline constexpr DISPID kFire = 12;
inline constexpr DISPID kFail = 13;
inline constexpr DISPID kHappened = 1;  // of the event interface
