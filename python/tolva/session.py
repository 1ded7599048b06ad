"""A Pythonic session over the core library's ``Tolva_`` functions."""

from __future__ import annotations

import ctypes
import queue
import threading
import weakref
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, Optional, Union

from . import _capi
from .items import decode, encode

__all__ = ["Session", "Message", "TolvaError", "SessionClosedError", "ReplyTimeout",
           "HSMS_PASSIVE_MODE", "HSMS_ACTIVE_MODE", "map_com_port"]

HSMS_PASSIVE_MODE = 0
HSMS_ACTIVE_MODE = 1
HSMS_MODE = 0
SECS_MODE = 1

_RECV, _SENT, _CONNECTED, _DISCONNECTED, _TIMEOUT = 1, 2, 3, 4, 5


class TolvaError(Exception):
    """A failure of the session layer."""


class SessionClosedError(TolvaError):
    """The session was closed (or never started)."""


class ReplyTimeout(TolvaError, TimeoutError):
    """No reply came: the session's T3 expired, or the caller's time-out."""

    def __init__(self, message: str, system_bytes: int) -> None:
        super().__init__(message)
        self.system_bytes = system_bytes


@dataclass(frozen=True)
class Message:
    """One SECS-II message: stream, function, W-bit, system bytes and body."""

    stream: int
    function: int
    wbit: bool
    system_bytes: int
    body: bytes = b""
    header: bytes = b""
    text: str = ""

    @property
    def item(self) -> Any:
        """The body decoded (see :func:`tolva.decode`); None for no body."""
        return decode(self.body)

    @property
    def name(self) -> str:
        return f"S{self.stream}F{self.function}{' W' if self.wbit else ''}"


@dataclass
class _Waiter:
    done: threading.Event = field(default_factory=threading.Event)
    reply: Optional[Message] = None
    timed_out: bool = False


# Sessions by handle, for the one callback all sessions share. Weak, so a
# session that is dropped without close() still gets collected and destroyed.
_sessions: "weakref.WeakValueDictionary[int, Session]" = weakref.WeakValueDictionary()


def _on_event(handle: int, event: int, data: Optional[int], _user: Optional[int]) -> int:
    session = _sessions.get(handle)
    if session is not None:
        try:
            session._event(event, _capi.EventData.from_address(data) if data else None)
        except Exception:  # nothing may escape into the driver's thread
            import traceback
            traceback.print_exc()
    return 0


_callback = _capi.TolvaEventProc(_on_event)


def map_com_port(com_port: int, device: Optional[str]) -> None:
    """Makes SECS-I port ``com_port`` open ``device`` (e.g. "/dev/ttyUSB0")
    from now on in this process; None goes back to ``/dev/ttyS<n-1>``."""
    if not _capi.platform.TolvaPlatform_MapComPort(com_port, None if device is None
                                                   else device.encode()):
        raise ValueError(f"no COM port {com_port}")


def _ip(text: str) -> bytes:
    data = text.encode("ascii")
    if len(data) > 19:
        raise ValueError(f"IP address {text!r} is too long")
    return data


class Session:
    """One HSMS-SS (or SECS-I) session.

    Events arrive on the drivers' threads (the session switches window
    delivery off), so no message loop is needed. Received primaries go to
    ``on_message`` when given (called on a driver thread; it may answer with
    :meth:`reply`), else into a queue read by :meth:`receive` and by
    iterating the session. Replies to :meth:`send` with ``wait=True`` go to
    the sender::

        with Session(mode=HSMS_ACTIVE_MODE, remote_ip="127.0.0.1",
                     remote_port=5000) as s:
            s.wait_connected(10)
            reply = s.send(1, 1, wait=True)   # S1F1 W
            print(reply.item)
    """

    def __init__(self, *, mode: int = HSMS_PASSIVE_MODE, local_ip: str = "",
                 local_port: int = 0, remote_ip: str = "", remote_port: int = 0,
                 device_id: int = 0, t3: int = 45, t5: int = 10, t6: int = 5, t7: int = 10,
                 t8: int = 5, link_test_period: int = 0, log: bool = False,
                 flow_control: bool = False, comm_mode: int = HSMS_MODE,
                 com_port: int = 1, baud_rate: int = 9600, t1: float = 0.5, t2: float = 10.0,
                 t4: int = 45, rty: int = 3, secs_host: bool = False,
                 on_message: Optional[Callable[["Session", Message], None]] = None,
                 start: bool = True) -> None:
        s = _capi.TolvaSettings()
        s.T3, s.T5, s.T6, s.T7, s.T8 = t3, t5, t6, t7, t8
        s.HSMS_Connect_Mode = mode
        s.szLocalIP, s.nLocalPort = _ip(local_ip), local_port
        s.szRemoteIP, s.nRemotePort = _ip(remote_ip), remote_port
        s.lDeviceID = s.lDeviceID_SECS = device_id
        s.lLinkTestPeriod = link_test_period
        s.lCOMPort, s.lBaudRate, s.T1, s.T2, s.T3_SECS, s.T4, s.RTY = (
            com_port, baud_rate, t1, t2, t3, t4, rty)
        s.SECS_Connect_Mode = 1 if secs_host else 0
        s.lCOMM_Mode = comm_mode
        s.lLogEnable = 1 if log else 0
        s.lFlowControlEnable = 1 if flow_control else 0
        s.pfnEventProc = _callback
        self._settings = s
        self.t3 = t3
        self.on_message = on_message
        # start, stop and close take turns: the C functions want one thread
        # at a time for a session's lifecycle.
        self._life = threading.Lock()
        self._lock = threading.Lock()
        self._waiters: Dict[int, _Waiter] = {}  # by system bytes; under _lock
        self._early: Dict[int, Message] = {}     # replies ahead of their sender; under _lock
        self._registering = 0                   # sends between call and wait; under _lock
        self._received: "queue.Queue[Optional[Message]]" = queue.Queue()
        self._connected = threading.Event()  # set and cleared by the drivers' threads
        self.disconnects = 0  # lost links so far; counted on the notification thread
        handle, error = ctypes.c_long(0), ctypes.c_long(0)
        ok = _capi.core.Tolva_Initialize(ctypes.byref(s), 0, ctypes.byref(handle),
                                         ctypes.byref(error))
        self._handle = handle.value
        if not ok:
            if self._handle:
                _capi.core.Tolva_Destroy(self._handle)
            self._handle = 0
            raise TolvaError(f"the session could not be initialised (error {error.value})")
        _capi.core.Tolva_DisableWndMsg(self._handle)
        _sessions[self._handle] = self
        self._finalizer = weakref.finalize(self, _capi.core.Tolva_Destroy, self._handle)
        if start:
            self.start()

    # ---- lifecycle ----

    @property
    def handle(self) -> int:
        """The session handle of the C functions; 0 once closed."""
        return self._handle

    @property
    def closed(self) -> bool:
        return self._handle == 0

    def _live(self) -> int:
        if self._handle == 0:
            raise SessionClosedError("the session is closed")
        return self._handle

    def start(self) -> None:
        """Starts (or, after a lost link, restarts) the driver. Not from
        ``on_message``, nor ``stop`` and ``close``: they wait for the drivers'
        threads."""
        with self._life:
            # A new start waits for a new selection, even if the old link's
            # loss has not been reported yet.
            was_connected = self._connected.is_set()
            self._connected.clear()
            if not _capi.core.Tolva_Start(self._live()):
                if was_connected:
                    self._connected.set()
                self._live()  # closed meanwhile?
                raise TolvaError("the session could not start (address in use, or no port?)")

    def stop(self) -> None:
        """Stops the driver; open transactions end."""
        with self._life:
            _capi.core.Tolva_Stop(self._live())
            self._connected.clear()

    def close(self) -> None:
        """Destroys the session; waiting senders and receivers return. Safe to
        repeat, and from several threads."""
        with self._life:
            with self._lock:
                handle, self._handle = self._handle, 0
                waiters = list(self._waiters.values())
            if handle == 0:
                return
            self._finalizer.detach()
            _capi.core.Tolva_Destroy(handle)
        _sessions.pop(handle, None)
        self._connected.clear()
        for w in waiters:
            w.done.set()
        self._received.put(None)

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def connected(self) -> bool:
        """True while the link is selected."""
        return self._connected.is_set()

    def wait_connected(self, timeout: Optional[float] = None) -> bool:
        """Waits until the link is selected; False after the time-out."""
        return self._connected.wait(timeout)

    # ---- sending ----

    def send(self, stream: int, function: int, body: Any = None, wait: bool = True,
             timeout: Optional[float] = None) -> Union[Message, int]:
        """Sends a primary message. ``body`` is bytes (sent as they are) or an
        item value (encoded). With ``wait`` the W-bit is set and the reply
        :class:`Message` is returned; :class:`ReplyTimeout` when T3 expires
        first or ``timeout`` seconds pass (by default T3 plus a margin, for a
        message dropped on a link that is down). Without ``wait`` the system
        bytes used are returned."""
        if function % 2 == 0:
            raise ValueError("send() is for primaries (odd functions); use reply()")
        data = self._body(body)
        system_bytes = ctypes.c_ulong(0)
        handle = self._live()
        if not wait:
            self._call_send(handle, stream, function, 0, system_bytes, data)
            return system_bytes.value
        with self._lock:
            self._registering += 1
        try:
            self._call_send(handle, stream, function, 1, system_bytes, data)
            waiter = _Waiter()
            with self._lock:
                early = self._early.pop(system_bytes.value, None)
                if early is not None:
                    waiter.reply = early
                    waiter.done.set()
                elif self._handle == 0:  # closed before the waiter was in: close() missed it
                    raise SessionClosedError("the session was closed while sending")
                else:
                    self._waiters[system_bytes.value] = waiter
        finally:
            self._release_registration()
        if timeout is None and self.t3 > 0:
            timeout = self.t3 + 5
        arrived = waiter.done.wait(timeout)
        with self._lock:
            self._waiters.pop(system_bytes.value, None)
        if waiter.reply is not None:
            return waiter.reply
        if self._handle == 0:
            raise SessionClosedError("the session was closed while waiting for the reply")
        what = "T3 expired" if waiter.timed_out or arrived else f"no reply within {timeout} s"
        raise ReplyTimeout(f"S{stream}F{function} W: {what}", system_bytes.value)

    def reply(self, primary: Message, body: Any = None, function: Optional[int] = None) -> None:
        """Answers a received primary (function + 1 unless given)."""
        system_bytes = ctypes.c_ulong(primary.system_bytes)
        self._call_send(self._live(), primary.stream,
                        primary.function + 1 if function is None else function, 0, system_bytes,
                        self._body(body))

    @property
    def system_bytes(self) -> int:
        """The system bytes the next primary gets."""
        value = ctypes.c_ulong(0)
        _capi.core.Tolva_GetSystemBtyes(self._live(), ctypes.byref(value))
        return value.value

    @system_bytes.setter
    def system_bytes(self, value: int) -> None:
        _capi.core.Tolva_SetSystemBtyes(self._live(), value)

    @staticmethod
    def _body(body: Any) -> bytes:
        if body is None:
            return b""
        if isinstance(body, (bytes, bytearray, memoryview)):
            return bytes(body)
        return encode(body)

    def _call_send(self, handle: int, stream: int, function: int, wbit: int,
                   system_bytes: ctypes.c_ulong, data: bytes) -> None:
        if not 0 <= stream <= 127 or not 0 <= function <= 255:
            raise ValueError(f"S{stream}F{function} is not a message")
        if not _capi.core.Tolva_SendSECSIIMessage(handle, stream, function, wbit,
                                                  ctypes.byref(system_bytes), data or None,
                                                  len(data)):
            self._live()  # closed meanwhile: the handle is no longer known
            raise TolvaError(f"S{stream}F{function} was refused (flow control?)")

    def _release_registration(self) -> None:
        with self._lock:
            self._registering -= 1
            if self._registering:
                return
            leftovers, self._early = list(self._early.values()), {}
        for message in leftovers:  # replies nobody waited for
            self._deliver(message)

    # ---- receiving ----

    def receive(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next received message that no sender took; None after the
        time-out or once the session is closed."""
        if self._handle == 0 and self._received.empty():
            return None
        try:
            return self._received.get(timeout=timeout)
        except queue.Empty:
            return None

    def messages(self, timeout: Optional[float] = None) -> Iterator[Message]:
        """Received messages until ``timeout`` seconds pass without one, or
        the session closes."""
        while True:
            message = self.receive(timeout)
            if message is None:
                return
            yield message

    def __iter__(self) -> Iterator[Message]:
        return self.messages()

    def _deliver(self, message: Message) -> None:
        if self.on_message is not None:
            self.on_message(self, message)
        else:
            self._received.put(message)

    def _event(self, event: int, data: Optional[_capi.EventData]) -> None:
        if event == _CONNECTED:
            self._connected.set()
            return
        if event == _DISCONNECTED:
            self._connected.clear()
            self.disconnects += 1
            return
        if data is None or event not in (_RECV, _TIMEOUT):
            return
        if event == _TIMEOUT:
            with self._lock:
                waiter = self._waiters.get(data.SystemBytes)
            if waiter is not None:
                waiter.timed_out = True
                waiter.done.set()
            return
        message = Message(
            data.Stream, data.Function, bool(data.WBit), data.SystemBytes,
            ctypes.string_at(data.Body, data.BodyLength) if data.BodyLength else b"",
            ctypes.string_at(data.Header, 10) if data.Header else b"",
            data.Text.decode("latin-1") if data.Text else "")
        if message.function % 2 == 0:
            with self._lock:
                waiter = self._waiters.get(message.system_bytes)
                if waiter is None and self._registering:
                    self._early[message.system_bytes] = message
                    return
            if waiter is not None:
                waiter.reply = message
                waiter.done.set()
                return
        self._deliver(message)
