"""encode/decode: round trips of every format, the bytes of known items, and
refusals of what is no item."""

import math

import pytest

from tolva import (A, B, BOOLEAN, F4, F8, I1, I2, I4, I8, J, U1, U2, U4, U8, W, decode, encode)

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
    assert U4(7).value == 7 and A("t").value == "t" and B(b"\x05").value == 5
    assert repr(U4([1, 2])) == "U4([1, 2])" and repr(A("t")) == "A('t')"
    assert U4(1) != I4(1) and A("x") != J("x")
    with pytest.raises(ValueError):
        U4([1, 2]).value


@pytest.mark.parametrize("make, error", [
    (lambda: U1(256), OverflowError),
    (lambda: U1(-1), OverflowError),
    (lambda: I8(2**63), OverflowError),
    (lambda: U4(1.5), TypeError),
    (lambda: U4(True), TypeError),
    (lambda: F8("1"), TypeError),
    (lambda: A("\u20ac"), UnicodeEncodeError),
    (lambda: encode(5), TypeError),       # a bare number has no format
    (lambda: encode(1.5), TypeError),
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
    for _ in range(depth):
        value = value[0]
    assert value == []
