"""Late-bound automation over the component layer, in the manner of pywin32.

::

    from tolva.automation import Dispatch, DispatchWithEvents, PumpWaitingMessages

    control = Dispatch("TolvaActiveX.TolvaWrapper.1")
    control.nLocalPort = 5000              # property put
    error = control.Initialize()          # method; [out, retval] is the result
    control.SendSECSIIMessage(1, 1, 1, 0, b"")   # in/out parameters come back

Members are found by name through ``GetIDsOfNames`` and described by the
object's type information: trailing ``[out]`` and ``[in, out]`` parameters
may be left out (they travel empty), and every
``[in, out]`` or ``[out]`` parameter is returned after the result, as a tuple
``(result, out1, ...)`` (just the value when there is one of them).

Values: ``None`` is empty; ``bool``, ``int`` (32 bits, else 64), ``float``
(8 bytes), ``str``; ``bytes`` is a byte array and a list or tuple an array
(of 32- or 64-bit integers, 8-byte floats, booleans or strings when all its
elements are of one kind, else of variants). :class:`Variant` forces a type,
e.g. ``Variant(VT_ARRAY | VT_R4, [0.5])``. Arrays come back as ``bytes``
(byte arrays) or tuples.

Events of the window-delivery kind run on the thread that imported this
package, inside :func:`PumpWaitingMessages` or :func:`PumpMessages`.
"""

from __future__ import annotations

import ctypes
import threading
import time
import traceback
import weakref
from ctypes import (POINTER, Structure, byref, c_char_p, c_int32, c_uint8, c_uint16, c_uint32,
                    c_void_p)
from typing import Any, Dict, List, Optional, Sequence, Tuple, Type, TypeVar

from . import _capi, _library
from .constants import *  # noqa: F401,F403  (the controls' named values)
from .constants import __all__ as _constant_names
from ._variant import (VARIANT, VT_ARRAY, VT_BOOL, VT_BSTR, VT_BYREF, VT_EMPTY, VT_I1, VT_I2,
                       VT_I4, VT_I8, VT_NULL, VT_R4, VT_R8, VT_UI1, VT_UI2, VT_UI4, VT_VARIANT,
                       Variant, _bstr, _clear, _fill, _take_text, _value)

__all__ = [
    "Dispatch", "DispatchWithEvents", "DispatchError", "UnknownMemberError", "Variant",
    "PumpWaitingMessages", "PumpMessages", "PostQuitMessage", "RegisterModule",
    "UnregisterModule", "SetClassRegistryPath", "GetClassRegistryPath",
    "VT_EMPTY", "VT_NULL", "VT_I2", "VT_I4", "VT_R4", "VT_R8", "VT_BSTR", "VT_BOOL", "VT_VARIANT",
    "VT_I1", "VT_UI1", "VT_UI2", "VT_UI4", "VT_I8", "VT_ARRAY", "VT_BYREF",
] + _constant_names

DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
DISPID_PROPERTYPUT = -3
INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT = 1, 2, 4
PARAMFLAG_FIN, PARAMFLAG_FOUT, PARAMFLAG_FRETVAL = 1, 2, 8
GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1
LOCALE_USER_DEFAULT = 0x0400

S_OK = 0
E_NOINTERFACE = 0x80004002
E_NOTIMPL = 0x80004001
DISP_E_MEMBERNOTFOUND = 0x80020003
DISP_E_TYPEMISMATCH = 0x80020005
DISP_E_UNKNOWNNAME = 0x80020006
DISP_E_EXCEPTION = 0x80020009
DISP_E_BADPARAMCOUNT = 0x8002000E

_CODE_NAMES = {
    0x80004001: "E_NOTIMPL", 0x80004002: "E_NOINTERFACE", 0x80004003: "E_POINTER",
    0x80004005: "E_FAIL", 0x8000FFFF: "E_UNEXPECTED", 0x8007000E: "E_OUTOFMEMORY",
    0x80070057: "E_INVALIDARG", 0x80020001: "DISP_E_UNKNOWNINTERFACE",
    0x80020003: "DISP_E_MEMBERNOTFOUND", 0x80020004: "DISP_E_PARAMNOTFOUND",
    0x80020005: "DISP_E_TYPEMISMATCH", 0x80020006: "DISP_E_UNKNOWNNAME",
    0x80020007: "DISP_E_NONAMEDARGS", 0x80020008: "DISP_E_BADVARTYPE",
    0x80020009: "DISP_E_EXCEPTION", 0x8002000A: "DISP_E_OVERFLOW", 0x8002000B: "DISP_E_BADINDEX",
    0x8002000E: "DISP_E_BADPARAMCOUNT", 0x8002000F: "DISP_E_PARAMNOTOPTIONAL",
    0x80040110: "CLASS_E_NOAGGREGATION", 0x80040111: "CLASS_E_CLASSNOTAVAILABLE",
    0x80040154: "REGDB_E_CLASSNOTREG", 0x800401F3: "CO_E_CLASSSTRING",
    0x800401F8: "CO_E_DLLNOTFOUND", 0x800401F9: "CO_E_ERRORINDLL",
    0x80040200: "CONNECT_E_NOCONNECTION", 0x80040202: "CONNECT_E_CANNOTCONNECT",
}


def _unsigned(hr: int) -> int:
    return hr & 0xFFFFFFFF


class DispatchError(Exception):
    """A failed automation call.

    ``code``: the HRESULT (unsigned); ``member``: the member's name;
    ``scode``: the member's own result when ``code`` is DISP_E_EXCEPTION;
    ``argument``: the position (from 0, in declaration order) of the
    argument that was refused, when the object names one."""

    def __init__(self, code: int, member: str, scode: Optional[int] = None,
                 argument: Optional[int] = None) -> None:
        self.code = _unsigned(code)
        self.member = member
        self.scode = None if scode is None else _unsigned(scode)
        self.argument = argument
        text = f"{member}: {_CODE_NAMES.get(self.code, 'error')} ({self.code:#010x})"
        if self.scode is not None:
            text += f", member failed with {_CODE_NAMES.get(self.scode, '')} ({self.scode:#010x})"
        if argument is not None:
            text += f", argument {argument}"
        super().__init__(text)


class UnknownMemberError(DispatchError, AttributeError):
    """The object has no member of that name."""


# ---- records of the component layer ----

class GUID(Structure):
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16),
                ("Data4", c_uint8 * 8)]

    @classmethod
    def parse(cls, text: str) -> "GUID":
        guid = cls()
        hr = _capi.platform.TolvaPlatform_GUIDFromString(text.encode("ascii"), byref(guid))
        if hr != 0:
            raise ValueError(f"not a GUID: {text!r}")
        return guid

    def __str__(self) -> str:
        buffer = ctypes.create_string_buffer(39)
        _capi.platform.TolvaPlatform_StringFromGUID(byref(self), buffer)
        return buffer.value.decode("ascii")

    def __eq__(self, other: object) -> bool:
        return isinstance(other, GUID) and bytes(self) == bytes(other)

    def __hash__(self) -> int:
        return hash(bytes(self))


class DISPPARAMS(Structure):
    _fields_ = [("rgvarg", POINTER(VARIANT)), ("rgdispidNamedArgs", POINTER(c_int32)),
                ("cArgs", c_uint32), ("cNamedArgs", c_uint32)]


class EXCEPINFO(Structure):
    _fields_ = [("wCode", c_uint16), ("wReserved", c_uint16), ("bstrSource", c_void_p),
                ("bstrDescription", c_void_p), ("bstrHelpFile", c_void_p),
                ("dwHelpContext", c_uint32), ("pvReserved", c_void_p),
                ("pfnDeferredFillIn", c_void_p), ("scode", c_int32)]


class TYPEATTR(Structure):
    _fields_ = [("guid", GUID), ("typekind", c_int32), ("cFuncs", c_uint16), ("cVars", c_uint16),
                ("cImplTypes", c_uint16), ("wTypeFlags", c_uint16)]


class FUNCDESC(Structure):
    _fields_ = [("memid", c_int32), ("invkind", c_uint16), ("wFuncFlags", c_uint16),
                ("vtResult", c_uint16), ("cParams", c_uint16), ("name", c_void_p),
                ("docString", c_void_p)]


class PARAMDESC(Structure):
    _fields_ = [("vt", c_uint16), ("wParamFlags", c_uint16), ("name", c_void_p),
                ("typeName", c_void_p)]


_p = _capi.platform


def _declare(name: str, restype: Any, *argtypes: Any) -> None:
    _capi.declare(_p, name, restype, *argtypes)


_declare("TolvaPlatform_GUIDFromString", c_int32, c_char_p, POINTER(GUID))
_declare("TolvaPlatform_StringFromGUID", None, POINTER(GUID), c_char_p)
_declare("TolvaPlatform_SetClassRegistryPath", c_int32, c_char_p)
_declare("TolvaPlatform_GetClassRegistryPath", ctypes.c_size_t, c_char_p, ctypes.c_size_t)
_declare("TolvaPlatform_CreateInstance", c_int32, POINTER(GUID), c_void_p, POINTER(GUID),
         POINTER(c_void_p))
_declare("TolvaPlatform_CreateInstanceByProgID", c_int32, c_char_p, POINTER(GUID),
         POINTER(c_void_p))
_declare("TolvaPlatform_RegisterModule", c_int32, c_char_p)
_declare("TolvaPlatform_UnregisterModule", c_int32, c_char_p)

IID_NULL = GUID()
IID_IUnknown = GUID.parse("{00000000-0000-0000-C000-000000000046}")
IID_IDispatch = GUID.parse("{00020400-0000-0000-C000-000000000046}")
IID_IConnectionPointContainer = GUID.parse("{B196B284-BAB4-101A-B69C-00AA00341D07}")
IID_ITolvaProvideClassInfo = GUID.parse("{ADD53E51-4ED5-4B89-9EF3-140ED3EF05E1}")


# ---- calls through interface tables ----

_prototypes: Dict[Tuple[Any, ...], Any] = {}


def _call(obj: int, slot: int, *args: Any, argtypes: Sequence[Any] = (),
          restype: Any = c_int32) -> Any:
    """Calls slot ``slot`` of the interface at ``obj``."""
    key = (restype, *argtypes)
    prototype = _prototypes.get(key)
    if prototype is None:
        prototype = _prototypes[key] = ctypes.CFUNCTYPE(restype, c_void_p, *argtypes)
    table = ctypes.cast(obj, POINTER(POINTER(c_void_p)))[0]
    return prototype(table[slot])(obj, *args)


def _release(obj: int) -> None:
    _call(obj, 2, restype=c_uint32)


def _query(obj: int, iid: GUID) -> Optional[int]:
    out = c_void_p()
    hr = _call(obj, 0, byref(iid), byref(out), argtypes=(POINTER(GUID), POINTER(c_void_p)))
    return out.value if hr == 0 and out.value else None


def _check(hr: int, member: str) -> None:
    if hr < 0:
        raise DispatchError(hr, member)


# ---- type information ----

class _Member:
    __slots__ = ("name", "dispid", "get", "put", "func")

    def __init__(self, name: str, dispid: int) -> None:
        self.name = name
        self.dispid = dispid
        # Parameters [(vt, flags)] without the return value, and whether
        # there is one; None where the object has no such kind of member.
        self.get: Optional[Tuple[List[Tuple[int, int]], bool]] = None
        self.put: Optional[Tuple[List[Tuple[int, int]], bool]] = None
        self.func: Optional[Tuple[List[Tuple[int, int]], bool]] = None


def _type_info_members(info: int) -> Dict[str, _Member]:
    """Members by lower-case name, read from an ITolvaTypeInfo."""
    attr = TYPEATTR()
    _check(_call(info, 3, byref(attr), argtypes=(POINTER(TYPEATTR),)), "GetTypeAttr")
    members: Dict[str, _Member] = {}
    for index in range(attr.cFuncs):
        desc = FUNCDESC()
        if _call(info, 5, index, byref(desc), argtypes=(c_uint32, POINTER(FUNCDESC))) != 0:
            continue
        name = _take_text(desc.name)
        _p.TolvaPlatform_SysFreeString(desc.docString)
        params: List[Tuple[int, int]] = []
        retval = False
        for j in range(desc.cParams):
            pd = PARAMDESC()
            if _call(info, 6, index, j, byref(pd),
                     argtypes=(c_uint32, c_uint32, POINTER(PARAMDESC))) != 0:
                continue
            _p.TolvaPlatform_SysFreeString(pd.name)
            _p.TolvaPlatform_SysFreeString(pd.typeName)
            if pd.wParamFlags & PARAMFLAG_FRETVAL:
                retval = True
            else:
                params.append((pd.vt, pd.wParamFlags))
        m = members.setdefault(name.lower(), _Member(name, desc.memid))
        kind = {INVOKE_FUNC: "func", INVOKE_PROPERTYGET: "get", INVOKE_PROPERTYPUT: "put"}.get(
            desc.invkind)
        if kind is not None:
            setattr(m, kind, (params, retval or desc.vtResult != VT_EMPTY))
    return members


def _type_info(obj: int) -> Optional[int]:
    count = c_uint32(0)
    if _call(obj, 3, byref(count), argtypes=(POINTER(c_uint32),)) != 0 or count.value == 0:
        return None
    info = c_void_p()
    if _call(obj, 4, 0, LOCALE_USER_DEFAULT, byref(info),
             argtypes=(c_uint32, c_uint32, POINTER(c_void_p))) != 0:
        return None
    return info.value


# ---- calls ----

def _invoke(obj: int, dispid: int, name: str, flags: int, args: Sequence[Any],
            params: Optional[List[Tuple[int, int]]] = None) -> Tuple[Any, List[Any]]:
    """One Invoke: the result's value and the values of the by-reference
    parameters afterwards."""
    args = list(args)
    if params is not None:
        # Trailing by-reference parameters the caller left out travel empty.
        while len(args) < len(params) and params[len(args)][0] & VT_BYREF:
            args.append(None)
    n = len(args)
    rgvarg = (VARIANT * max(n, 1))()
    slots = (VARIANT * max(n, 1))()
    by_reference: List[int] = []
    try:
        for i, value in enumerate(args):
            target = rgvarg[n - 1 - i]  # arguments travel last first
            param = params[i] if params is not None and i < len(params) else None
            if param is not None and param[0] & VT_BYREF:
                _fill(slots[i], value)
                target.vt = VT_BYREF | VT_VARIANT
                target.ptr = ctypes.addressof(slots[i])
                # Returned unless declared [in] only.
                if param[1] & PARAMFLAG_FOUT or not param[1] & PARAMFLAG_FIN:
                    by_reference.append(i)
            else:
                _fill(target, value)
        named = c_int32(DISPID_PROPERTYPUT)
        put = bool(flags & DISPATCH_PROPERTYPUT)
        dp = DISPPARAMS(ctypes.cast(rgvarg, POINTER(VARIANT)),
                        ctypes.pointer(named) if put else None, n, 1 if put else 0)
        result = VARIANT()
        excepinfo = EXCEPINFO()
        arg_error = c_uint32(0xFFFFFFFF)
        hr = _call(obj, 6, dispid, byref(IID_NULL), LOCALE_USER_DEFAULT, flags, byref(dp),
                   byref(result), byref(excepinfo), byref(arg_error),
                   argtypes=(c_int32, POINTER(GUID), c_uint32, c_uint16, POINTER(DISPPARAMS),
                             POINTER(VARIANT), POINTER(EXCEPINFO), POINTER(c_uint32)))
        for text in (excepinfo.bstrSource, excepinfo.bstrDescription, excepinfo.bstrHelpFile):
            _p.TolvaPlatform_SysFreeString(text)
        if hr < 0:
            position = None
            if arg_error.value < n:
                position = n - 1 - arg_error.value
            error = UnknownMemberError if _unsigned(hr) == DISP_E_MEMBERNOTFOUND else DispatchError
            raise error(hr, name, excepinfo.scode if _unsigned(hr) == DISP_E_EXCEPTION else None,
                        position)
        try:
            return _value(result), [_value(slots[i]) for i in by_reference]
        finally:
            _clear(result)
    finally:
        for i in range(n):
            _clear(rgvarg[i])
            _clear(slots[i])


def _shape(result: Any, outputs: List[Any], has_result: bool) -> Any:
    if not outputs:
        return result
    if has_result:
        return (result, *outputs)
    return outputs[0] if len(outputs) == 1 else tuple(outputs)


class _Method:
    """A method of a dispatch object, bound to it."""

    def __init__(self, owner: "CDispatch", member: _Member) -> None:
        self._owner = owner
        self._member = member

    def __call__(self, *args: Any) -> Any:
        m = self._member
        if m.func is not None:
            params, has_result = m.func
            flags = DISPATCH_METHOD
        elif m.get is not None:  # a property with parameters
            params, has_result = m.get
            flags = DISPATCH_PROPERTYGET
        else:
            params, has_result, flags = None, True, DISPATCH_METHOD | DISPATCH_PROPERTYGET
        result, outputs = _invoke(self._owner._oleobj_, m.dispid, m.name, flags, args, params)
        return _shape(result, outputs, has_result)

    def __repr__(self) -> str:
        return f"<method {self._member.name} of {self._owner!r}>"


class CDispatch:
    """An automation object: properties are attributes, methods are calls."""

    _events_class = False
    _oleobj_: int
    _members: Dict[str, _Member]

    def __init__(self, obj: int, name: str = "") -> None:
        """Takes over one reference to the IDispatch at ``obj``."""
        object.__setattr__(self, "_oleobj_", obj)
        object.__setattr__(self, "_username_", name)
        object.__setattr__(self, "_finalizer", weakref.finalize(self, _release, obj))
        members: Dict[str, _Member] = {}
        info = _type_info(obj)
        if info is not None:
            try:
                members = _type_info_members(info)
            finally:
                _release(info)
        object.__setattr__(self, "_members", members)
        object.__setattr__(self, "_type_info", info is not None)

    def _member(self, name: str) -> _Member:
        m = self._members.get(name.lower())
        if m is not None:
            return m
        # Not described: ask the object itself.
        text = ctypes.c_void_p(_bstr(name))
        try:
            dispid = c_int32(-1)
            names = (c_void_p * 1)(text.value)
            hr = _call(self._oleobj_, 5, byref(IID_NULL), ctypes.addressof(names), 1,
                       LOCALE_USER_DEFAULT,
                       byref(dispid), argtypes=(POINTER(GUID), c_void_p, c_uint32, c_uint32,
                                                POINTER(c_int32)))
        finally:
            _p.TolvaPlatform_SysFreeString(text.value)
        if hr < 0:
            raise UnknownMemberError(hr, name)
        m = _Member(name, dispid.value)
        self._members[name.lower()] = m
        return m

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        m = self._member(name)
        if m.func is not None or (m.get is not None and m.get[0]):
            return _Method(self, m)
        if m.get is not None:
            result, _ = _invoke(self._oleobj_, m.dispid, m.name, DISPATCH_PROPERTYGET, ())
            return result
        if m.put is not None:
            raise AttributeError(f"{m.name} can only be set")
        # Undescribed: a property get without arguments, else a method.
        try:
            result, _ = _invoke(self._oleobj_, m.dispid, m.name, DISPATCH_PROPERTYGET, ())
            return result
        except DispatchError as e:
            if e.code not in (DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT):
                raise
            return _Method(self, m)

    def __setattr__(self, name: str, value: Any) -> None:
        if name.startswith("_") or name in self.__dict__ or hasattr(type(self), name):
            object.__setattr__(self, name, value)
            return
        try:
            m = self._member(name)
        except UnknownMemberError:
            if self._events_class:  # a handler's own attribute
                object.__setattr__(self, name, value)
                return
            raise
        params = m.put[0] if m.put is not None else None
        _invoke(self._oleobj_, m.dispid, m.name, DISPATCH_PROPERTYPUT, (value,), params)

    def __dir__(self) -> List[str]:
        return sorted(set(object.__dir__(self)) | {m.name for m in self._members.values()})

    def __repr__(self) -> str:
        return f"<tolva.automation.CDispatch {self._username_ or 'object'}>"


def _create(prog_id: str) -> int:
    obj = c_void_p()
    if prog_id.startswith("{"):
        try:
            clsid = GUID.parse(prog_id)
        except ValueError:
            raise DispatchError(0x800401F3, prog_id) from None
        hr = _p.TolvaPlatform_CreateInstance(byref(clsid), None, byref(IID_IDispatch), byref(obj))
    else:
        hr = _p.TolvaPlatform_CreateInstanceByProgID(prog_id.encode("latin-1"),
                                                      byref(IID_IDispatch), byref(obj))
    if hr < 0 or not obj.value:
        raise DispatchError(hr if hr < 0 else 0x80004002, prog_id)
    return obj.value


def Dispatch(prog_id: str) -> CDispatch:
    """A new object of the class registered under the ProgID (or CLSID text
    "{...}"); DispatchError when it is not registered or cannot be made."""
    return CDispatch(_create(prog_id), prog_id)


# ---- event sinks ----

_QueryInterface = ctypes.CFUNCTYPE(c_int32, c_void_p, POINTER(GUID), POINTER(c_void_p))
_AddRef = ctypes.CFUNCTYPE(c_uint32, c_void_p)
_GetTypeInfoCount = ctypes.CFUNCTYPE(c_int32, c_void_p, POINTER(c_uint32))
_GetTypeInfo = ctypes.CFUNCTYPE(c_int32, c_void_p, c_uint32, c_uint32, POINTER(c_void_p))
_GetIDsOfNames = ctypes.CFUNCTYPE(c_int32, c_void_p, POINTER(GUID), c_void_p, c_uint32, c_uint32,
                                  POINTER(c_int32))
_Invoke = ctypes.CFUNCTYPE(c_int32, c_void_p, c_int32, POINTER(GUID), c_uint32, c_uint16,
                           POINTER(DISPPARAMS), POINTER(VARIANT), POINTER(EXCEPINFO),
                           POINTER(c_uint32))

_sink_lock = threading.Lock()
_live_sinks: Dict[int, "_EventSink"] = {}  # by address, while the C side counts on them


class _SinkObject(Structure):
    _fields_ = [("table", c_void_p)]


class _EventSink:
    """An IDispatch made in Python that turns event calls into handler
    method calls ("On" + the event's name)."""

    def __init__(self, events_iid: GUID, names: Dict[int, str], handler: Any) -> None:
        self.iid = events_iid
        self.names = names
        self.handler = weakref.ref(handler)
        self.count = 0
        self.functions = (
            _QueryInterface(self._query_interface), _AddRef(self._add_ref),
            _AddRef(self._release), _GetTypeInfoCount(self._get_type_info_count),
            _GetTypeInfo(self._get_type_info), _GetIDsOfNames(self._get_ids_of_names),
            _Invoke(self._invoke))
        # The table has the two words that precede a C++ table (offset to
        # the top, 0; type information, none), so that run-time type checks
        # in the component layer see a foreign object rather than read wild.
        self.table = (c_void_p * 9)(None, None,
                                    *[ctypes.cast(f, c_void_p) for f in self.functions])
        self.object = _SinkObject(ctypes.addressof(self.table) + 2 * ctypes.sizeof(c_void_p))
        self.address = ctypes.addressof(self.object)

    def _query_interface(self, _this: int, iid: Any, out: Any) -> int:
        wanted = iid.contents
        if wanted in (IID_IUnknown, IID_IDispatch, self.iid):
            out[0] = self.address
            self._add_ref(_this)
            return S_OK
        out[0] = None
        return _signed(E_NOINTERFACE)

    def _add_ref(self, _this: Optional[int]) -> int:
        with _sink_lock:
            self.count += 1
            _live_sinks[self.address] = self
            return self.count

    def _release(self, _this: Optional[int]) -> int:
        with _sink_lock:
            self.count -= 1
            if self.count == 0:
                _live_sinks.pop(self.address, None)
            return self.count

    def _get_type_info_count(self, _this: int, count: Any) -> int:
        count[0] = 0
        return S_OK

    def _get_type_info(self, *_: Any) -> int:
        return _signed(E_NOTIMPL)

    def _get_ids_of_names(self, *_: Any) -> int:
        return _signed(E_NOTIMPL)

    def _invoke(self, _this: int, dispid: int, _iid: Any, _lcid: int, _flags: int, params: Any,
                _result: Any, _excepinfo: Any, _arg_error: Any) -> int:
        handler = self.handler()
        name = self.names.get(dispid)
        if handler is None or name is None:
            return S_OK
        method = getattr(handler, "On" + name, None)
        if method is None:
            return S_OK
        try:
            p = params.contents
            args = [_value(p.rgvarg[p.cArgs - 1 - i]) for i in range(p.cArgs)]
            method(*args)
        except Exception:  # an event handler's failure is reported, not raised into C
            traceback.print_exc()
        return S_OK


def _signed(code: int) -> int:
    return code - (1 << 32) if code & 0x80000000 else code


def _event_interface(obj: int) -> Tuple[GUID, Dict[int, str]]:
    """The default source interface of the object and its event names."""
    provider = _query(obj, IID_ITolvaProvideClassInfo)
    if provider is None:
        raise DispatchError(E_NOINTERFACE, "GetGUID")
    try:
        iid = GUID()
        _check(_call(provider, 4, GUIDKIND_DEFAULT_SOURCE_DISP_IID, byref(iid),
                     argtypes=(c_uint32, POINTER(GUID))), "GetGUID")
    finally:
        _release(provider)
    names: Dict[int, str] = {}
    info = _type_info(obj)
    if info is not None:
        try:
            lib, index = c_void_p(), c_uint32()
            if _call(info, 9, byref(lib), byref(index),
                     argtypes=(POINTER(c_void_p), POINTER(c_uint32))) == 0 and lib.value:
                try:
                    events = c_void_p()
                    if _call(lib.value, 5, byref(iid), byref(events),
                             argtypes=(POINTER(GUID), POINTER(c_void_p))) == 0 and events.value:
                        try:
                            for m in _type_info_members(events.value).values():
                                names[m.dispid] = m.name
                        finally:
                            _release(events.value)
                finally:
                    _release(lib.value)
        finally:
            _release(info)
    return iid, names


def _connect(obj: int, iid: GUID, sink: _EventSink) -> Tuple[int, int]:
    container = _query(obj, IID_IConnectionPointContainer)
    if container is None:
        raise DispatchError(E_NOINTERFACE, "FindConnectionPoint")
    try:
        point = c_void_p()
        _check(_call(container, 4, byref(iid), byref(point),
                     argtypes=(POINTER(GUID), POINTER(c_void_p))), "FindConnectionPoint")
    finally:
        _release(container)
    if not point.value:
        raise DispatchError(E_NOINTERFACE, "FindConnectionPoint")
    address: int = point.value
    cookie = c_uint32(0)
    hr = _call(address, 5, sink.address, byref(cookie), argtypes=(c_void_p, POINTER(c_uint32)))
    if hr < 0:
        _release(address)
        raise DispatchError(hr, "Advise")
    return address, cookie.value


def _disconnect(point: int, cookie: int) -> None:
    _call(point, 6, cookie, argtypes=(c_uint32,))
    _release(point)


T = TypeVar("T")


def DispatchWithEvents(prog_id: str, user_event_class: Type[T]) -> Any:
    """A new object whose events call ``On<Event>`` methods of
    ``user_event_class``: the object returned is both a dispatch object and
    an instance of that class (its ``__init__`` runs without arguments).
    The sink stays connected while the object lives."""
    obj = _create(prog_id)
    try:
        iid, names = _event_interface(obj)
    except BaseException:
        _release(obj)
        raise
    bases: Tuple[type, ...] = (CDispatch, user_event_class)
    cls: Any = type(user_event_class.__name__, bases, {"_events_class": True})
    instance = cls.__new__(cls)
    CDispatch.__init__(instance, obj, prog_id)
    sink = _EventSink(iid, names, instance)
    sink._add_ref(None)  # ours, given back when the object goes
    try:
        point, cookie = _connect(obj, iid, sink)
    except BaseException:
        sink._release(None)
        raise

    def disconnect_and_release() -> None:
        _disconnect(point, cookie)
        sink._release(None)
        _release(obj)

    instance._finalizer.detach()
    object.__setattr__(instance, "_finalizer", weakref.finalize(instance, disconnect_and_release))
    if user_event_class.__init__ is not object.__init__:
        user_event_class.__init__(instance)
    return instance


# ---- the message loop ----

def PumpWaitingMessages() -> bool:
    """Runs what waits in this thread's message loop (events sent to it
    among them), without waiting. True when the quit message was taken."""
    return bool(_capi.platform.TolvaPlatform_PumpMessages(0) < 0)


def PumpMessages(timeout: Optional[float] = None) -> bool:
    """Runs this thread's message loop until the quit message comes (True)
    or ``timeout`` seconds have passed (False); None waits for the quit."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        left = 0.25 if deadline is None else min(0.25, deadline - time.monotonic())
        if left <= 0:
            return False
        if _capi.platform.TolvaPlatform_PumpMessages(max(1, int(left * 1000))) < 0:
            return True


def PostQuitMessage(exit_code: int = 0) -> None:
    """Posts the quit message to this thread, ending PumpMessages."""
    _capi.platform.TolvaPlatform_PostQuitMessage(exit_code)


# ---- registration ----

def SetClassRegistryPath(path: Optional[str]) -> None:
    """Uses the registry file at ``path`` (absolute) for this process; None
    goes back to the environment's choice."""
    hr = _p.TolvaPlatform_SetClassRegistryPath(None if path is None else path.encode())
    _check(hr, "SetClassRegistryPath")


def GetClassRegistryPath() -> str:
    """The registry file in use."""
    buffer = ctypes.create_string_buffer(4096)
    _p.TolvaPlatform_GetClassRegistryPath(buffer, len(buffer))
    return buffer.value.decode()


def _module(path: Optional[str], name: str) -> bytes:
    return (path if path is not None else _library.path_of(name)).encode()


def RegisterModule(path: Optional[str] = None, library: str = "tolvaactivex") -> None:
    """Registers the classes of a control module (by default the wrapper
    control's library, found as the package finds its libraries)."""
    _check(_p.TolvaPlatform_RegisterModule(_module(path, library)), "RegisterModule")


def UnregisterModule(path: Optional[str] = None, library: str = "tolvaactivex") -> None:
    """Removes what RegisterModule wrote."""
    _check(_p.TolvaPlatform_UnregisterModule(_module(path, library)), "UnregisterModule")
