"""tolva.automation: two wrapper controls over a real HSMS-SS link, driven by
name, with events through DispatchWithEvents; values both ways; errors."""

from __future__ import annotations

import gc
import threading

import pytest

from conftest import pump_until
from tolva import A, U2, decode, encode
from tolva.automation import (VT_ARRAY, VT_BOOL, VT_I2, VT_R4, Dispatch,
                              DispatchError, DispatchWithEvents, PumpMessages,
                              PumpWaitingMessages, PostQuitMessage, UnknownMemberError, Variant)

PROG_ID = "TolvaActiveX.TolvaWrapper.1"
RECV, SENT, CONNECTED, DISCONNECTED, TIMEOUT = 1, 2, 3, 4, 5
LIST_TYPE, ASCII_TYPE, INT_1_TYPE, UINT_2_TYPE, FT_4_TYPE = 1, 65, 101, 169, 145
DISP_E_UNKNOWNNAME = 0x80020006
DISP_E_TYPEMISMATCH = 0x80020005


class Recorder:
    """Records TolvaEvent calls; the equipment answers S1F1 from inside the event."""

    def __init__(self):
        self.events = []
        self.thread = threading.get_ident()
        self.answer = False

    def OnTolvaEvent(self, lID, lMsgID, S, F, W_Bit, ulSystemBytes, RawData, Head, pEventText):
        assert threading.get_ident() == self.thread  # window delivery: the loading thread
        self.events.append((lMsgID, S, F, W_Bit, ulSystemBytes, RawData, Head, pEventText))
        if self.answer and lMsgID == RECV and W_Bit:
            body = encode([A("MDLN"), A("2.3.5")])
            self.SendSECSIIMessage(S, F + 1, 0, ulSystemBytes, body)

    def of(self, kind):
        return [e for e in self.events if e[0] == kind]


def configure(control, passive, port):
    control.lLogEnable = 0
    control.HSMS_Connect_Mode = 0 if passive else 1
    if passive:
        control.szLocalIP, control.nLocalPort = "127.0.0.1", port
    else:
        control.szRemoteIP, control.nRemotePort = "127.0.0.1", port
    for timer in ("T3", "T5", "T6", "T7", "T8"):
        setattr(control, timer, 2)


def test_hsms_exchange_between_two_controls(registry, port):
    equipment = DispatchWithEvents(PROG_ID, Recorder)
    host = DispatchWithEvents(PROG_ID, Recorder)
    equipment.answer = True  # an attribute of the handler, not a property
    configure(equipment, True, port)
    configure(host, False, port)
    assert equipment.Initialize() == 0 and host.Initialize() == 0
    assert equipment.Start() == 1 and host.Start() == 1
    assert pump_until(lambda: host.of(CONNECTED) and equipment.of(CONNECTED))

    body = b""
    _, body, _ = host.DataItemOut(body, 1, LIST_TYPE)
    _, body, _ = host.DataItemOut(body, 1, UINT_2_TYPE, [258])
    system_bytes = host.SendSECSIIMessage(1, 1, 1, 0, body)  # the in/out system bytes
    assert isinstance(system_bytes, int)
    assert pump_until(lambda: host.of(RECV))

    sent = host.of(SENT)[0]
    assert sent[1:5] == (1, 1, 1, system_bytes) and sent[5] == body
    primary = equipment.of(RECV)[0]
    assert primary[1:4] == (1, 1, 1) and decode(primary[5]) == [U2(258)]
    kind, s, f, w, sb, raw, head, text = host.of(RECV)[0]
    assert (s, f, w, sb) == (1, 2, 0, system_bytes)
    assert decode(raw) == [A("MDLN"), A("2.3.5")]
    assert len(head) == 10 and all(isinstance(b, int) for b in head)
    assert (head[2] & 0x7F, head[3]) == (1, 2)
    assert tuple(head[6:]) == tuple(system_bytes.to_bytes(4, "big"))
    assert isinstance(text, str) and text

    # Reading the reply through the data-item methods, with out-parameters.
    offset, _, count, _ = host.DataItemIn(raw, 0, LIST_TYPE)
    assert (offset, count) == (2, 2)
    offset, _, count, text = host.DataItemIn(raw, offset, ASCII_TYPE)
    assert (count, text) == (4, "MDLN")

    equipment.Stop()
    assert pump_until(lambda: host.of(DISCONNECTED))
    assert host.of(DISCONNECTED)[0][1:] == (0, 0, 0, 0, b"", (), "")
    assert host.Destroy() == 1 and equipment.Destroy() == 1
    del equipment, host  # noqa: F821 (the lambdas above ran before)
    gc.collect()
    PumpWaitingMessages()


def test_properties_both_ways(registry):
    control = Dispatch(PROG_ID)
    assert (control.T1, control.T2, control.T3, control.RTY) == (0.5, 10.0, 45, 3)
    assert control.szLocalIP == "" and isinstance(control.T3, int)
    control.T1 = 1.25
    control.T3 = 30
    control.szRemoteIP = "192.168.0.1"
    control.lDeviceID = Variant(VT_I2, 7)
    assert (control.T1, control.T3, control.szRemoteIP, control.lDeviceID) == (
        1.25, 30, "192.168.0.1", 7)
    control.RTY = -1  # refused by the control (S_FALSE): the value stays
    assert control.RTY == 3
    assert "SendSECSIIMessage" in dir(control)


@pytest.mark.parametrize("data, item_type, expected", [
    (b"\x01\xff", INT_1_TYPE, "6502" + "01ff"),
    ([1, -1], INT_1_TYPE, "6502" + "01ff"),
    (Variant(VT_ARRAY | VT_R4, [-1.7, 300.2]), INT_1_TYPE, "6502ff2c"),
    ([-1.7, 300.2], INT_1_TYPE, "6502ff2c"),
    ([True, False], INT_1_TYPE, "65020100"),
    (Variant(VT_ARRAY | VT_BOOL, [True]), FT_4_TYPE, "91043f800000"),
    ([1, 258], UINT_2_TYPE, "a90400010102"),
    ("ab", ASCII_TYPE, "41026162"),
])
def test_arrays_in(registry, data, item_type, expected):
    control = Dispatch(PROG_ID)
    count = len(data.value if isinstance(data, Variant) else data)
    appended, body, _ = control.DataItemOut(b"", count, item_type, data)
    assert body.hex() == expected and appended == len(body)


def test_arrays_out(registry):
    control = Dispatch(PROG_ID)
    body = bytes.fromhex("010241026162a90400010102")
    assert control.GetDataItemType(body, 6) == (UINT_2_TYPE, body)
    assert control.DataItemIn(body, 6, UINT_2_TYPE) == (12, body, 2, (1, 258))
    assert control.DataItemIn(body, 2, LIST_TYPE)[0] == -3
    assert control.DataItemInSkip(body, 0, 3) == (12, body)
    f4 = bytes.fromhex("91083f800000c0000000")
    assert control.DataItemIn(f4, 0, FT_4_TYPE) == (10, f4, 2, (1.0, -2.0))


@pytest.mark.parametrize("action, code, member", [
    (lambda c: c.NoSuchMember, DISP_E_UNKNOWNNAME, "NoSuchMember"),
    (lambda c: setattr(c, "NoSuchMember", 1), DISP_E_UNKNOWNNAME, "NoSuchMember"),
    (lambda c: setattr(c, "nLocalPort", "five thousand"), DISP_E_TYPEMISMATCH, "nLocalPort"),
    (lambda c: c.DataItemInSkip(b"", "x", 1), DISP_E_TYPEMISMATCH, "DataItemInSkip"),
    (lambda c: c.SendSECSIIMessage(1), 0x8002000E, "SendSECSIIMessage"),  # too few
    (lambda c: setattr(c, "T3", 2**40), 0x8002000A, "T3"),  # overflow
])
def test_dispatch_errors(registry, action, code, member):
    control = Dispatch(PROG_ID)
    with pytest.raises(DispatchError) as caught:
        action(control)
    assert caught.value.code == code and caught.value.member == member
    assert member in str(caught.value)


def test_error_details(registry):
    control = Dispatch(PROG_ID)
    with pytest.raises(UnknownMemberError):
        control.Nothing
    assert not hasattr(control, "Nothing")  # an AttributeError too
    with pytest.raises(DispatchError) as caught:
        control.nLocalPort = "x"
    assert caught.value.argument == 0
    # A member that fails: its own result rides along.
    with pytest.raises(DispatchError) as caught:
        control.DataItemOut(b"", 1, INT_1_TYPE, [[1]])
    assert caught.value.code == 0x80020009 and caught.value.scode == 0x8000470D
    with pytest.raises(TypeError):
        control.T3 = object()
    with pytest.raises(DispatchError) as caught:
        Dispatch("Tolva.NoSuchClass.1")
    assert caught.value.member == "Tolva.NoSuchClass.1"


def test_handler_failure_is_reported_not_raised(registry, port, capsys):
    class Failing:
        def OnTolvaEvent(self, *args):
            raise RuntimeError("handler broke")

    control = DispatchWithEvents(PROG_ID, Failing)
    configure(control, True, port)
    control.Initialize()
    control.Start()
    peer = Dispatch(PROG_ID)
    configure(peer, False, port)
    peer.Initialize()
    peer.Start()
    assert pump_until(lambda: "handler broke" in capsys.readouterr().err)
    del control, peer
    gc.collect()
    PumpWaitingMessages()


def test_message_loop():
    assert PumpMessages(0.01) is False
    PostQuitMessage(0)
    assert PumpMessages(5) is True
    PostQuitMessage(0)
    assert PumpWaitingMessages() is True
    assert PumpWaitingMessages() is False
