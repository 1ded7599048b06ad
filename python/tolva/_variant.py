"""Automation values (VARIANT, SAFEARRAY, BSTR) to and from Python values.

The records have the layout of the platform's automation header; strings and
arrays are made and freed by the platform's functions, so the C side can take
them over or free them.
"""

from __future__ import annotations

import ctypes
import struct
from ctypes import (POINTER, Structure, Union, byref, c_int16, c_int32, c_int64, c_uint8, c_uint16,
                    c_uint32, c_void_p)
from typing import Any, Optional

from . import _capi

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8 = 0, 1, 2, 3, 4, 5
VT_BSTR, VT_BOOL, VT_VARIANT, VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8 = 8, 11, 12, 16, 17, 18, 19, 20
VT_ARRAY, VT_BYREF, VT_TYPEMASK = 0x2000, 0x4000, 0x0FFF


class SAFEARRAYBOUND(Structure):
    _fields_ = [("cElements", c_uint32), ("lLbound", c_int32)]


class SAFEARRAY(Structure):
    _fields_ = [("cDims", c_uint16), ("fFeatures", c_uint16), ("cbElements", c_uint32),
                ("cLocks", c_uint32), ("pvData", c_void_p), ("rgsabound", SAFEARRAYBOUND * 1)]


class _Value(Union):
    _fields_ = [("llVal", c_int64), ("lVal", c_int32), ("bVal", c_uint8), ("iVal", c_int16),
                ("fltVal", ctypes.c_float), ("dblVal", ctypes.c_double), ("boolVal", c_int16),
                ("cVal", ctypes.c_int8), ("uiVal", c_uint16), ("ulVal", c_uint32),
                ("ptr", c_void_p), ("pad", c_uint8 * 16)]


class VARIANT(Structure):
    _anonymous_ = ("u",)
    _fields_ = [("vt", c_uint16), ("r1", c_uint16), ("r2", c_uint16), ("r3", c_uint16),
                ("u", _Value)]


assert ctypes.sizeof(VARIANT) == 24 and ctypes.sizeof(SAFEARRAY) == 32


_p = _capi.platform
_capi.declare(_p, "TolvaPlatform_SysAllocStringLen", c_void_p, c_void_p, c_uint32)
_capi.declare(_p, "TolvaPlatform_SysFreeString", None, c_void_p)
_capi.declare(_p, "TolvaPlatform_SysStringByteLen", c_uint32, c_void_p)
_capi.declare(_p, "TolvaPlatform_SafeArrayCreateVector", POINTER(SAFEARRAY), c_uint16, c_int32,
              c_uint32)
_capi.declare(_p, "TolvaPlatform_SafeArrayGetVartype", c_int32, POINTER(SAFEARRAY),
              POINTER(c_uint16))
_capi.declare(_p, "TolvaPlatform_VariantClear", c_int32, POINTER(VARIANT))


# ---- strings and values ----

def _bstr(text: str) -> int:
    units = text.encode("utf-16-le", "surrogatepass")
    bstr: int = _p.TolvaPlatform_SysAllocStringLen(units, len(units) // 2)
    if not bstr:
        raise MemoryError("no memory for a string")
    return bstr


def _text(bstr: Optional[int]) -> str:
    if not bstr:
        return ""
    return ctypes.string_at(bstr, _p.TolvaPlatform_SysStringByteLen(bstr)).decode(
        "utf-16-le", "surrogatepass")


def _take_text(bstr: Optional[int]) -> str:
    try:
        return _text(bstr)
    finally:
        _p.TolvaPlatform_SysFreeString(bstr)


class Variant:
    """A value with its automation type chosen by the caller, e.g.
    ``Variant(VT_I2, 5)`` or ``Variant(VT_ARRAY | VT_R4, [0.5, 1.5])``."""

    def __init__(self, vt: int, value: Any) -> None:
        self.vt = vt
        self.value = value

    def __repr__(self) -> str:
        return f"Variant({self.vt:#x}, {self.value!r})"


# element VARTYPE -> (struct code, union field)
_SCALARS = {
    VT_I1: ("b", "cVal"), VT_UI1: ("B", "bVal"), VT_I2: ("h", "iVal"), VT_UI2: ("H", "uiVal"),
    VT_I4: ("i", "lVal"), VT_UI4: ("I", "ulVal"), VT_I8: ("q", "llVal"), VT_R4: ("f", "fltVal"),
    VT_R8: ("d", "dblVal"), VT_BOOL: ("h", "boolVal"),
}


def _infer(value: Any) -> int:
    """The VARTYPE a Python value travels as."""
    if value is None:
        return VT_EMPTY
    if isinstance(value, Variant):
        return value.vt
    if isinstance(value, bool):
        return VT_BOOL
    if isinstance(value, int):
        if -(1 << 31) <= value < (1 << 31):
            return VT_I4
        if -(1 << 63) <= value < (1 << 63):
            return VT_I8
        raise OverflowError(f"{value} does not fit 64 bits")
    if isinstance(value, float):
        return VT_R8
    if isinstance(value, str):
        return VT_BSTR
    if isinstance(value, (bytes, bytearray, memoryview)):
        return VT_ARRAY | VT_UI1
    if isinstance(value, (list, tuple)):
        kinds = {_infer(v) for v in value}
        if kinds == {VT_BOOL}:
            return VT_ARRAY | VT_BOOL
        if kinds and kinds <= {VT_I4, VT_I8}:
            return VT_ARRAY | (VT_I8 if VT_I8 in kinds else VT_I4)
        if kinds and kinds <= {VT_I4, VT_I8, VT_R8}:
            return VT_ARRAY | VT_R8
        if kinds == {VT_BSTR}:
            return VT_ARRAY | VT_BSTR
        return VT_ARRAY | VT_VARIANT
    raise TypeError(f"a {type(value).__name__} cannot travel as an automation value")


def _scalar(v: VARIANT, vt: int, value: Any) -> None:
    """Fills the value of a variant already set to VT_EMPTY."""
    if vt in (VT_EMPTY, VT_NULL):
        pass
    elif vt == VT_BSTR:
        if not isinstance(value, str):
            raise TypeError(f"VT_BSTR takes a str, not {type(value).__name__}")
        v.ptr = _bstr(value)
    elif vt == VT_BOOL:
        v.boolVal = -1 if value else 0
    elif vt in _SCALARS:
        code, name = _SCALARS[vt]
        number = float(value) if code in "fd" else int(value)
        struct.pack("=" + code, number)  # range check: struct.error names the problem
        setattr(v, name, number)
    else:
        raise TypeError(f"VARTYPE {vt:#x} is not handled")
    v.vt = vt


def _array(vt: int, values: Any) -> Any:
    element = vt & VT_TYPEMASK
    if isinstance(values, (bytes, bytearray, memoryview)):
        values = bytes(values)
    count = len(values)
    array = _p.TolvaPlatform_SafeArrayCreateVector(element, 0, count)
    if not array:
        raise TypeError(f"no array of VARTYPE {element:#x}")
    data = array.contents.pvData
    try:
        if element == VT_UI1 and isinstance(values, bytes):
            ctypes.memmove(data, values, count)
        elif element in _SCALARS:
            code, _ = _SCALARS[element]
            if element == VT_BOOL:
                values = [-1 if x else 0 for x in values]
            elif code in "fd":
                values = [float(x) for x in values]
            else:
                values = [int(x) for x in values]
            packed = struct.pack(f"={count}{code}", *values)
            ctypes.memmove(data, packed, len(packed))
        elif element == VT_BSTR:
            slots = (c_void_p * count).from_address(data)
            for i, x in enumerate(values):
                slots[i] = _bstr(x)
        elif element == VT_VARIANT:
            for i, x in enumerate(values):
                _fill(VARIANT.from_address(data + 24 * i), x)
        else:
            raise TypeError(f"no array of VARTYPE {element:#x}")
    except BaseException:
        holder = VARIANT(vt=VT_ARRAY | element)
        holder.ptr = ctypes.cast(array, c_void_p).value
        _p.TolvaPlatform_VariantClear(byref(holder))
        raise
    return array


def _fill(v: VARIANT, value: Any) -> None:
    """Makes v (VT_EMPTY on entry) hold the value; what it holds is v's to free."""
    vt = _infer(value)
    if isinstance(value, Variant):
        value = value.value
    if vt & VT_ARRAY:
        array = _array(vt, value)
        v.ptr = ctypes.cast(array, c_void_p).value
        v.vt = vt
    else:
        _scalar(v, vt, value)


def _from_array(address: int, vt: int) -> Any:
    if not address:
        return ()
    array = SAFEARRAY.from_address(address)
    element = c_uint16(vt & VT_TYPEMASK)
    _p.TolvaPlatform_SafeArrayGetVartype(ctypes.cast(address, POINTER(SAFEARRAY)), byref(element))
    count = 1
    bounds = (SAFEARRAYBOUND * array.cDims).from_address(address + 24)
    for b in bounds:
        count *= b.cElements
    data = array.pvData
    e = element.value
    if count == 0 or not data:
        return b"" if e == VT_UI1 else ()
    if e == VT_UI1:
        return ctypes.string_at(data, count)
    if e in _SCALARS:
        code, _ = _SCALARS[e]
        size = count * struct.calcsize(code)
        values = struct.unpack(f"={count}{code}", ctypes.string_at(data, size))
        return tuple(x != 0 for x in values) if e == VT_BOOL else values
    if e == VT_BSTR:
        return tuple(_text(x) for x in (c_void_p * count).from_address(data))
    if e == VT_VARIANT:
        return tuple(_value(VARIANT.from_address(data + 24 * i)) for i in range(count))
    raise TypeError(f"arrays of VARTYPE {e:#x} are not handled")


def _value(v: VARIANT) -> Any:
    """The Python value of a variant (which keeps what it holds)."""
    vt = v.vt
    if vt & VT_BYREF:
        base = vt & ~VT_BYREF
        if not v.ptr:
            return None
        if base == VT_VARIANT:
            return _value(VARIANT.from_address(v.ptr))
        if base & VT_ARRAY:
            return _from_array(c_void_p.from_address(v.ptr).value or 0, base)
        holder = VARIANT()
        ctypes.memmove(ctypes.addressof(holder) + 8, v.ptr,
                       8 if base in (VT_BSTR, VT_I8, VT_R8) else 4 if base in (VT_I4, VT_UI4, VT_R4)
                       else 2 if base in (VT_I2, VT_UI2, VT_BOOL) else 1)
        holder.vt = base
        return _value(holder)
    if vt & VT_ARRAY:
        return _from_array(v.ptr or 0, vt)
    if vt in (VT_EMPTY, VT_NULL):
        return None
    if vt == VT_BOOL:
        return v.boolVal != 0
    if vt == VT_BSTR:
        return _text(v.ptr)
    if vt in _SCALARS:
        return getattr(v, _SCALARS[vt][1])
    raise TypeError(f"VARTYPE {vt:#x} is not handled")


def _clear(v: VARIANT) -> None:
    _p.TolvaPlatform_VariantClear(byref(v))
