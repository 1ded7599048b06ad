"""ctypes declarations of the C functions that the package calls."""

from __future__ import annotations

import ctypes
from ctypes import (POINTER, Structure, c_char, c_char_p, c_float, c_int, c_int32, c_long,
                    c_uint, c_uint32, c_ulong, c_void_p)
from typing import Any

from . import _library

platform = _library.load("tolvaplatform")
core = _library.load("tolva")


class TolvaSettings(Structure):
    """The settings record of one session, field for field."""


TolvaEventProc = ctypes.CFUNCTYPE(c_long, c_long, c_long, c_void_p, c_void_p)

TolvaSettings._fields_ = [
    ("T3", c_int32), ("T5", c_int32), ("T6", c_int32), ("T7", c_int32), ("T8", c_int32),
    ("HSMS_Connect_Mode", c_int32),
    ("szLocalIP", c_char * 20), ("nLocalPort", c_int32),
    ("szRemoteIP", c_char * 20), ("nRemotePort", c_int32),
    ("lDeviceID", c_int32), ("lLinkTestPeriod", c_int32),
    ("lCOMPort", c_int32), ("lDeviceID_SECS", c_int32),
    ("T1", c_float), ("T2", c_float), ("T3_SECS", c_int32), ("T4", c_int32),
    ("RTY", c_int32), ("lBaudRate", c_int32), ("SECS_Connect_Mode", c_int32),
    ("lCOMM_Mode", c_int32), ("lLogEnable", c_int32), ("lFlowControlEnable", c_int32),
    ("pfnEventProc", TolvaEventProc),
]


class EventData(Structure):
    _fields_ = [
        ("Stream", c_uint32), ("Function", c_uint32), ("WBit", c_int32),
        ("SystemBytes", c_uint32), ("BodyLength", c_uint32),
        # Bytes pointers slice straight into bytes (string_at is a foreign call).
        ("Body", POINTER(c_char)), ("Header", POINTER(c_char)), ("Text", c_char_p),
    ]


class TolvaMessage(Structure):
    _fields_ = [("window", c_void_p), ("message", c_uint32), ("wParam", ctypes.c_size_t),
                ("lParam", ctypes.c_ssize_t)]


def declare(lib: ctypes.CDLL, name: str, restype: Any, *argtypes: Any) -> None:
    """Sets the result and argument types of one C function."""
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)


declare(core, "Tolva_Initialize", c_long, POINTER(TolvaSettings), c_long, POINTER(c_long),
         POINTER(c_long))
for _name in ("Tolva_Destroy", "Tolva_Start", "Tolva_Stop"):
    declare(core, _name, c_long, c_long)
declare(core, "Tolva_GetSettings", c_long, c_long, POINTER(TolvaSettings))
declare(core, "Tolva_SendSECSIIMessage", c_long, c_long, c_long, c_long, c_long, POINTER(c_ulong),
         c_void_p, c_ulong)
declare(core, "Tolva_SetSystemBtyes", None, c_long, c_ulong)
declare(core, "Tolva_GetSystemBtyes", None, c_long, POINTER(c_ulong))
declare(core, "Tolva_SetLinkTestPeriod", None, c_long, c_long)
declare(core, "Tolva_DisableWndMsg", None, c_long)
declare(core, "Tolva_DataItemOut", c_long, c_void_p, c_ulong, c_long, c_void_p)

declare(core, "SECSII_CreateDecoder", c_void_p, c_void_p, c_uint)
declare(core, "SECSII_DeleteDecoder", c_long, c_void_p)
declare(core, "SECSII_GoToHeadItem", c_long, c_void_p)
declare(core, "SECSII_GoToNextItem", c_long, c_void_p)
declare(core, "SECSII_GetCurrentItemTypeSizeLength", c_long, c_void_p, POINTER(c_int32),
         POINTER(c_uint32), POINTER(c_uint32))
declare(core, "SECSII_GetCurrentItemData", c_long, c_void_p, c_void_p, c_uint)

declare(platform, "TolvaPlatform_MapComPort", c_long, c_long, c_char_p)
declare(platform, "TolvaPlatform_PumpMessages", c_long, c_uint32)
declare(platform, "TolvaPlatform_PostQuitMessage", None, c_int)
declare(platform, "TolvaPlatform_PeekMessage", c_long, POINTER(TolvaMessage))
declare(platform, "TolvaPlatform_DispatchMessage", ctypes.c_ssize_t, POINTER(TolvaMessage))
