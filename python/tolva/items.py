"""SECS-II items as Python values, and their encoding through the core library.

A body is one item. Lists are Python lists (or tuples) of items; the other
formats are typed values::

    [U4([1, 2]), A("text"), B(b"\\x01\\x02"), BOOLEAN(True), [F8(0.5)]]

Plain ``str``, ``bytes`` and ``bool`` stand for ``A``, ``B`` and ``BOOLEAN``;
plain numbers are refused, since their format cannot be told from them.
:func:`decode` gives :class:`L` lists and typed values back.

Items compare equal to the plain values they hold (``U4(5) == 5``,
``A("x") == "x"``, ``U4([1, 2]) == [1, 2]``), and to items of their own
format only (``U4(5) != I4(5)``). ``value`` gives the plain value of any
item or list (:func:`plain` of anything).
"""

from __future__ import annotations

import ctypes
import math
import struct
from typing import Any, ClassVar, Dict, Iterable, Iterator, List, Sequence, Tuple, Type, Union

from . import _capi

__all__ = [
    "Item", "L", "A", "J", "W", "B", "BOOLEAN", "U1", "U2", "U4", "U8", "I1", "I2", "I4", "I8",
    "F4", "F8", "encode", "decode", "plain", "FORMATS",
]


class Item:
    """A typed item value. ``format`` is its format code (the format byte
    without length bits), ``name`` its name in SML."""

    format: ClassVar[int] = -1
    name: ClassVar[str] = "?"

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Item):
            return type(self) is type(other) and self._key() == other._key()
        if isinstance(other, L) or isinstance(other, (list, tuple)) and _holds_items(other):
            return False  # an L (or a list of items) is a list item, never another format
        return self._equals_plain(other)

    def __hash__(self) -> int:
        # Equal to the hash of the plain value it equals.
        return hash(self._plain_key())

    @property
    def value(self) -> Any:
        """The plain Python value."""
        raise NotImplementedError

    def _key(self) -> Any:
        raise NotImplementedError

    def _plain_key(self) -> Any:
        return self.value

    def _equals_plain(self, other: object) -> bool:
        return bool(self.value == other)

    def _data(self) -> Tuple[int, bytes]:
        """Element count and elements in host order."""
        raise NotImplementedError


def _holds_items(values: Union[List[Any], Tuple[Any, ...]]) -> bool:
    return any(isinstance(v, (Item, list, tuple)) for v in values)


class _Numbers(Item):
    code: ClassVar[str] = ""  # struct code of one element

    def __init__(self, values: Union[int, float, Iterable[Any]] = ()) -> None:
        if isinstance(values, (int, float)):
            values = (values,)
        self.values: Tuple[Any, ...] = tuple(self._check(v) for v in values)

    def _check(self, value: Any) -> Any:
        raise NotImplementedError

    @property
    def value(self) -> Any:
        """The element of a one-element item, else the list of elements."""
        if len(self.values) == 1:
            return self.values[0]
        return list(self.values)

    def _plain_key(self) -> Any:
        return self.values[0] if len(self.values) == 1 else self.values

    def _equals_plain(self, other: object) -> bool:
        if isinstance(other, (list, tuple)):
            return list(self.values) == list(other)
        return len(self.values) == 1 and bool(self.values[0] == other)

    def _single(self) -> Any:
        if len(self.values) != 1:
            raise ValueError(f"{self.name} holds {len(self.values)} elements, not 1")
        return self.values[0]

    def __int__(self) -> int:
        return int(self._single())

    def __float__(self) -> float:
        return float(self._single())

    def __len__(self) -> int:
        return len(self.values)

    def __iter__(self) -> Iterator[Any]:
        return iter(self.values)

    def __getitem__(self, index: int) -> Any:
        return self.values[index]

    def __repr__(self) -> str:
        return f"{self.name}({list(self.values)!r})"

    def _key(self) -> Any:
        return self.values

    def _data(self) -> Tuple[int, bytes]:
        return len(self.values), struct.pack(f"={len(self.values)}{self.code}", *self.values)


class _Integers(_Numbers):
    bits = 8
    signed = False

    def _check(self, value: Any) -> int:
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{self.name} takes integers, not {type(value).__name__}")
        low = -(1 << (self.bits - 1)) if self.signed else 0
        high = (1 << (self.bits - 1 if self.signed else self.bits)) - 1
        if not low <= value <= high:
            raise OverflowError(f"{value} is outside {self.name} ({low}..{high})")
        return value


class _Floats(_Numbers):
    def _check(self, value: Any) -> float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{self.name} takes numbers, not {type(value).__name__}")
        return float(value)

    def _key(self) -> Any:
        # NaN equals NaN here, so that decoded values compare with what was sent.
        return tuple("nan" if math.isnan(v) else v for v in self.values)


class U1(_Integers):
    """U1: unsigned 8-bit integers, e.g. U1([1, 2])."""
    format, name, code, bits, signed = 0xA4, "U1", "B", 8, False


class U2(_Integers):
    """U2: unsigned 16-bit integers, e.g. U2([1, 2])."""
    format, name, code, bits, signed = 0xA8, "U2", "H", 16, False


class U4(_Integers):
    """U4: unsigned 32-bit integers, e.g. U4([1, 2])."""
    format, name, code, bits, signed = 0xB0, "U4", "I", 32, False


class U8(_Integers):
    """U8: unsigned 64-bit integers, e.g. U8([1, 2])."""
    format, name, code, bits, signed = 0xA0, "U8", "Q", 64, False


class I1(_Integers):
    """I1: signed 8-bit integers, e.g. I1([1, 2])."""
    format, name, code, bits, signed = 0x64, "I1", "b", 8, True


class I2(_Integers):
    """I2: signed 16-bit integers, e.g. I2([1, 2])."""
    format, name, code, bits, signed = 0x68, "I2", "h", 16, True


class I4(_Integers):
    """I4: signed 32-bit integers, e.g. I4([1, 2])."""
    format, name, code, bits, signed = 0x70, "I4", "i", 32, True


class I8(_Integers):
    """I8: signed 64-bit integers, e.g. I8([1, 2])."""
    format, name, code, bits, signed = 0x60, "I8", "q", 64, True


class F4(_Floats):
    """F4: 4-byte floats (stored values are rounded to single precision)."""
    format, name, code = 0x90, "F4", "f"

    def _check(self, value: Any) -> float:
        rounded: float = struct.unpack("=f", struct.pack("=f", super()._check(value)))[0]
        return rounded


class F8(_Floats):
    """F8: 8-byte floats."""
    format, name, code = 0x80, "F8", "d"


class BOOLEAN(_Numbers):
    """BOOLEAN: truth values, e.g. BOOLEAN([True, False])."""
    format, name, code = 0x24, "BOOLEAN", "?"

    def __init__(self, values: Union[bool, Iterable[Any]] = ()) -> None:
        if isinstance(values, bool):
            values = (values,)
        super().__init__(values)

    def _check(self, value: Any) -> bool:
        return bool(value)


class B(Item):
    """B: binary bytes, e.g. B(b"\\x01\\x02") or B([1, 2])."""
    format, name = 0x20, "B"

    def __init__(self, data: Union[bytes, bytearray, Iterable[int], int] = b"") -> None:
        if isinstance(data, int):
            data = (data,)
        self.data = bytes(data)

    @property
    def value(self) -> bytes:
        return self.data

    def _equals_plain(self, other: object) -> bool:
        return isinstance(other, (bytes, bytearray, memoryview)) and self.data == bytes(other)

    def __len__(self) -> int:
        return len(self.data)

    def __repr__(self) -> str:
        return f"B({self.data!r})"

    def _key(self) -> Any:
        return self.data

    def _data(self) -> Tuple[int, bytes]:
        return len(self.data), self.data


class A(Item):
    """A: text of 8-bit characters (ISO-8859-1), e.g. A("text")."""
    format, name = 0x40, "A"

    def __init__(self, text: Union[str, bytes] = "") -> None:
        if isinstance(text, (bytes, bytearray)):
            text = bytes(text).decode("latin-1")
        if not isinstance(text, str):
            raise TypeError(f"{self.name} takes text, not {type(text).__name__}")
        text.encode("latin-1")  # characters above 0xFF have no 8-bit form
        self.text = text

    @property
    def value(self) -> str:
        return self.text

    def __len__(self) -> int:
        return len(self.text)

    def __str__(self) -> str:
        return self.text

    def __repr__(self) -> str:
        return f"{self.name}({self.text!r})"

    def _key(self) -> Any:
        return self.text

    def _data(self) -> Tuple[int, bytes]:
        data = self.text.encode("latin-1")
        return len(data), data


class J(A):
    """J: JIS-8 text, held as its 8-bit characters."""
    format, name = 0x44, "J"


class W(A):
    """W: text of 16-bit characters."""
    format, name = 0x48, "W"

    def __init__(self, text: str = "") -> None:
        if not isinstance(text, str):
            raise TypeError(f"W takes text, not {type(text).__name__}")
        self.text = text

    def _data(self) -> Tuple[int, bytes]:
        units = self.text.encode("utf-16-le")
        count = len(units) // 2
        return count, struct.pack(f"={count}H", *struct.unpack(f"<{count}H", units))


class L(List[Any]):
    """L: a list of items. Plain lists and tuples are lists too; decode gives
    L lists."""
    format: ClassVar[int] = 0x00
    name: ClassVar[str] = "L"

    @property
    def value(self) -> List[Any]:
        """The members' plain values, lists for lists."""
        result: List[Any] = plain(self)
        return result


def plain(value: Any) -> Any:
    """The plain Python value of an item, a list of items (nested lists
    become lists) or a plain value. Deep nesting is walked without
    recursion."""
    if isinstance(value, Item):
        return value.value
    if not isinstance(value, (list, tuple)):
        return value
    root: List[Any] = []
    stack: List[Tuple[Iterator[Any], List[Any]]] = [(iter(value), root)]
    while stack:
        members, out = stack[-1]
        for member in members:
            if isinstance(member, (list, tuple)):
                inner: List[Any] = []
                out.append(inner)
                stack.append((iter(member), inner))
                break
            out.append(member.value if isinstance(member, Item) else member)
        else:
            stack.pop()
    return root


_NUMBERS: Dict[int, Type[_Numbers]] = {
    cls.format: cls for cls in (I8, I1, I2, I4, F8, F4, U8, U1, U2, U4)}
#: The item classes by format code.
FORMATS: Dict[int, Type[Item]] = {B.format: B, BOOLEAN.format: BOOLEAN, A.format: A, J.format: J,
                                  W.format: W, **_NUMBERS}

#: What a body may be built from: items, lists (and tuples) of such values,
#: and the plain values whose format can be told.
Value = Union[Item, Sequence[Any], str, bytes, bytearray, memoryview, bool, None]

_MAX_LENGTH = 0xFFFFFF


def _typed(value: Any) -> Any:
    if isinstance(value, Item):
        return value
    if isinstance(value, (list, tuple)):
        return value
    if isinstance(value, bool):
        return BOOLEAN(value)
    if isinstance(value, str):
        return A(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return B(bytes(value))
    if isinstance(value, int):
        example = f"U4({value!r}) or I4({value!r})"
    elif isinstance(value, float):
        example = f"F8({value!r})"
    else:
        raise TypeError(f"{type(value).__name__} is no item value: {value!r}")
    raise TypeError(f"cannot tell the item format of {value!r}: give it one, e.g. {example}")


def _flatten(value: Any, out: List[Tuple[int, int, bytes]], depth: int) -> None:
    if depth > 1000:
        raise ValueError("items nested too deeply")
    item = _typed(value)
    if isinstance(item, (list, tuple)):
        if len(item) > _MAX_LENGTH:
            raise ValueError("a list holds at most 16,777,215 items")
        out.append((1, len(item), b""))
        for member in item:
            _flatten(member, out, depth + 1)
        return
    count, data = item._data()
    if len(data) > _MAX_LENGTH:
        raise ValueError(f"{item.name} data above 16,777,215 bytes")
    out.append((item.format + 1, count, data))


def encode(value: Value) -> bytes:
    """The SECS-II bytes of one item (``None`` gives an empty body)."""
    if value is None:
        return b""
    items: List[Tuple[int, int, bytes]] = []
    _flatten(value, items, 0)
    buffer = ctypes.create_string_buffer(sum(4 + len(d) for _, _, d in items))
    base = ctypes.addressof(buffer)
    position = 0
    for fmt, count, data in items:
        written = _capi.core.Tolva_DataItemOut(base + position, count, fmt, data or None)
        if written <= 0:
            raise ValueError(f"the core refused an item of format {fmt - 1:#04x}")
        position += written
    return buffer.raw[:position]


def _element(fmt: int, size: int, data: bytes) -> Item:
    if fmt == B.format:
        return B(data)
    if fmt == A.format:
        return A(data.decode("latin-1"))
    if fmt == J.format:
        return J(data.decode("latin-1"))
    if fmt == W.format:
        units = struct.unpack(f"={size // 2}H", data)
        return W(struct.pack(f"<{len(units)}H", *units).decode("utf-16-le", "replace"))
    if fmt == BOOLEAN.format:
        return BOOLEAN([b != 0 for b in data])
    cls = _NUMBERS[fmt]
    n = size // struct.calcsize(cls.code)
    return cls(struct.unpack(f"={n}{cls.code}", data))


def decode(body: Union[bytes, bytearray, memoryview]) -> Any:
    """The item that the SECS-II bytes hold: an :class:`Item` or an
    :class:`L` of them (None for an empty body).
    ValueError for bytes that are not exactly one complete item."""
    body = bytes(body)
    if not body:
        return None
    decoder = _capi.core.SECSII_CreateDecoder(body, len(body))
    if not decoder:
        raise MemoryError("no decoder")
    try:
        return _walk(decoder, len(body))
    finally:
        _capi.core.SECSII_DeleteDecoder(decoder)


def _walk(decoder: int, body_size: int) -> Any:
    core = _capi.core
    fmt, size, length = ctypes.c_int32(), ctypes.c_uint32(), ctypes.c_uint32()
    buffer = ctypes.create_string_buffer(max(body_size, 1))
    # The walk is flat: a list header is followed by its members. Open lists
    # are kept as [members so far, members still expected].
    stack: List[List[Any]] = []
    root: Any = None
    code = core.SECSII_GoToHeadItem(decoder)
    while True:
        if code != 0 or core.SECSII_GetCurrentItemTypeSizeLength(
                decoder, ctypes.byref(fmt), ctypes.byref(size), ctypes.byref(length)) != 0:
            raise ValueError("an item runs past the end of the body")
        if fmt.value == 0:
            value: Any = L()
        elif fmt.value in FORMATS:
            if size.value and core.SECSII_GetCurrentItemData(decoder, buffer, body_size) != 0:
                raise ValueError("unreadable item data")
            value = _element(fmt.value, size.value, ctypes.string_at(buffer, size.value))
        else:
            raise ValueError(f"unknown item format code {fmt.value:#04x}")
        if stack:
            stack[-1][0].append(value)
            stack[-1][1] -= 1
        else:
            root = value
        if fmt.value == 0 and length.value > 0:
            stack.append([value, length.value])
        while stack and stack[-1][1] == 0:
            stack.pop()
        code = core.SECSII_GoToNextItem(decoder)
        if code == 5:  # the walk passed the last item
            break
        if not stack:
            raise ValueError("bytes after the body's item")
    if stack:
        raise ValueError(f"a list is missing {stack[-1][1]} of its items")
    return root
