"""encode/decode: round trips of every format, the bytes of known items, and
refusals of what is no item."""

import math

import pytest

from tolva import (A, B, BOOLEAN, F4, F8, I1, I2, I4, I8, J, L, U1, U2, U4, U8, W, decode, encode,
                   plain)

ROUND_TRIPS = [
    U1([0, 255]), U2([0, 65535]), U4([0, 2**32 - 1]), U8([0, 2**64 - 1]),
    I1([-128, 127]), I2([-32768, 32767]), I4([-2**31, 2**31 - 1]), I8([-2**63, 2**63 - 1]),
    F4([0.5, -1.25, float("inf")]), F8([1e300, -0.0, math.pi, float("nan")]),
    A("text"), A(""), A("caf\xe9"), J("jis"), W("w\u20ac"), B(b"\x00\xff"), B(b""),
    BOOLEAN([True, False]), BOOLEAN([]), U4([]),
    [], [U1(1)], [[[]], [A("x"), [F8(0.5), BOOLEAN(True)]]],
    U1(list(range(256)) * 1000),  # three length bytes
]


@pytest.mark.parametrize("value", ROUND_TRIPS, ids=lambda v: repr(v)[:40])
def test_round_trip(value):
    assert decode(encode(value)) == value


@pytest.mark.parametrize("value, hex_bytes", [
    ([A("ab"), U2([1, 258])], "010241026162a90400010102"),
    (U4(1), "b10400000001"),
    (I1([-1, 44]), "6502ff2c"),
    (BOOLEAN(True), "250101"),
    (B([1, 2]), "21020102"),
    (F4(0.5), "91043f000000"),
    ("ab", "41026162"),          # plain str is A
    (b"\x01", "210101"),         # plain bytes is B
    (False, "250100"),           # plain bool is BOOLEAN
    ((U1(1), U1(2)), "0102a50101a50102"),  # a tuple is a list
    (None, ""),
    (A("x" * 256), "42010078" + "78" * 255),  # two length bytes
])
def test_known_bytes(value, hex_bytes):
    assert encode(value).hex() == hex_bytes


def test_values_read_like_sequences():
    assert U4([1, 2])[1] == 2 and len(U4([1, 2])) == 2 and list(U4([1, 2])) == [1, 2]
    assert repr(U4([1, 2])) == "U4([1, 2])" and repr(A("t")) == "A('t')"
    assert int(U4(7)) == 7 and float(F4(0.5)) == 0.5
    with pytest.raises(ValueError):
        int(U4([1, 2]))


@pytest.mark.parametrize("item, value", [
    (U4(5), 5), (U4([5]), 5), (U4([1, 2]), [1, 2]), (U4([]), []), (I1(-1), -1),
    (U8(2**64 - 1), 2**64 - 1), (F8(0.5), 0.5), (F4([0.5, 1.5]), [0.5, 1.5]),
    (BOOLEAN(True), True), (BOOLEAN([True, False]), [True, False]),
    (A("x"), "x"), (A(""), ""), (J("j"), "j"), (W("w\u20ac"), "w\u20ac"),
    (B(b"\x01\x02"), b"\x01\x02"), (B(b"\x05"), b"\x05"), (B(b""), b""),
], ids=repr)
def test_items_equal_their_plain_values(item, value):
    assert item == value and value == item and not item != value
    assert item.value == value and type(item.value) is type(value)
    if not isinstance(value, list):  # equal values hash alike: one finds the other as a key
        assert hash(item) == hash(value) and {item: "found"}.get(value) == "found"


@pytest.mark.parametrize("item, other", [
    (U4(5), I4(5)),                  # between items the format counts
    (A("x"), J("x")),
    (U4(5), 6),
    (U4([1, 2]), 1),
    (U4([1, 2]), [U4(1), U4(2)]),    # a list of items is an L, not an array
    (U4([]), L()),                   # an empty array is no empty list item
    (U4([1, 2]), [1, 2, 3]),
    (A("x"), b"x"),
    (B(b"\x05"), 5),
    (BOOLEAN(True), "True"),
    (F8(float("nan")), float("nan")),
], ids=repr)
def test_items_differ_from_other_values(item, other):
    assert item != other and other != item and not item == other


def test_lists_equal_lists_of_plain_values():
    body = decode(encode([A("LOT1"), U4(3), [F8(0.5), BOOLEAN(True), B(b"\x00")], U2([1, 2])]))
    assert isinstance(body, L)
    assert body == ["LOT1", 3, [0.5, True, b"\x00"], [1, 2]]
    value = body.value
    assert value == ["LOT1", 3, [0.5, True, b"\x00"], [1, 2]]
    assert [type(v) for v in value] == [str, int, list, list]
    assert [type(v) for v in value[2]] == [float, bool, bytes]
    assert plain(A("x")) == "x" and plain(None) is None and plain(L()) == []


def test_a_bare_number_says_how_to_give_its_format():
    with pytest.raises(TypeError, match=r"e.g. U4\(5\) or I4\(5\)"):
        encode([A("x"), 5])
    with pytest.raises(TypeError, match=r"e.g. F8\(1.5\)"):
        encode(1.5)


@pytest.mark.parametrize("make, error", [
    (lambda: U1(256), OverflowError),
    (lambda: U1(-1), OverflowError),
    (lambda: I8(2**63), OverflowError),
    (lambda: U4(1.5), TypeError),
    (lambda: U4(True), TypeError),
    (lambda: F8("1"), TypeError),
    (lambda: A("\u20ac"), UnicodeEncodeError),
    (lambda: encode(5), TypeError),       # a bare number has no format
    (lambda: encode([1.5]), TypeError),
    (lambda: encode([object()]), TypeError),
])
def test_refused_values(make, error):
    with pytest.raises(error):
        make()


@pytest.mark.parametrize("hex_bytes, message", [
    ("b104000000", "past the end"),       # data cut short
    ("b1", "past the end"),               # header cut short
    ("0102a50101", "missing 1"),          # a list without its second member
    ("a50101a50102", "after the body"),   # two items
    ("0d0100", "unknown item format"),
])
def test_malformed_bodies(hex_bytes, message):
    with pytest.raises(ValueError, match=message):
        decode(bytes.fromhex(hex_bytes))


def test_empty_body_is_none():
    assert decode(b"") is None


def test_deep_nesting_is_not_recursive():
    depth = 5000
    body = bytes.fromhex("0101") * depth + bytes.fromhex("0100")
    value = decode(body)
    plain_value = plain(value)
    for _ in range(depth):
        value, plain_value = value[0], plain_value[0]
    assert value == [] and plain_value == [] and type(plain_value) is list
