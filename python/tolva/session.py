"""A Pythonic session over the core library's ``Tolva_`` functions."""

from __future__ import annotations

import ctypes
import queue
import socket
import threading
import traceback
import weakref
from typing import Any, Callable, Dict, Iterator, Literal, Optional, Tuple, Union, overload

from . import _capi, _threads
from .constants import HSMS_ACTIVE_MODE, HSMS_MODE, HSMS_PASSIVE_MODE, SECS_MODE
from .items import Value, decode, encode, plain

__all__ = ["Session", "Message", "TolvaError", "SessionClosedError", "NotSelectedError",
           "ReplyTimeout", "UnknownHostError", "HSMS_PASSIVE_MODE", "HSMS_ACTIVE_MODE",
           "HSMS_MODE", "SECS_MODE", "map_com_port", "resolve"]

_RECV, _SENT, _CONNECTED, _DISCONNECTED, _TIMEOUT = 1, 2, 3, 4, 5


class TolvaError(Exception):
    """A failure of the session layer."""


class SessionClosedError(TolvaError):
    """The session was closed (or never started)."""


class NotSelectedError(TolvaError, ConnectionError):
    """A send on an HSMS-SS link that is not selected (not connected yet, or
    lost)."""


class UnknownHostError(TolvaError, ValueError):
    """A host name that does not resolve to an IPv4 address."""


class ReplyTimeout(TolvaError, TimeoutError):
    """No reply came: the session's T3 expired, or the caller's time-out."""

    def __init__(self, message: str, system_bytes: int) -> None:
        super().__init__(message)
        self.system_bytes = system_bytes


class Message:
    """One SECS-II message: stream, function, W-bit, system bytes and body
    (``header`` the 10 header bytes, ``text`` the core's text of the event)."""

    __slots__ = ("stream", "function", "wbit", "system_bytes", "body", "header", "text")

    def __init__(self, stream: int, function: int, wbit: bool, system_bytes: int,
                 body: bytes = b"", header: bytes = b"", text: str = "") -> None:
        self.stream = stream
        self.function = function
        self.wbit = wbit
        self.system_bytes = system_bytes
        self.body = body
        self.header = header
        self.text = text

    @property
    def item(self) -> Any:
        """The body decoded (see :func:`tolva.decode`); None for no body."""
        return decode(self.body)

    @property
    def value(self) -> Any:
        """The body as plain Python values (see :func:`tolva.plain`)."""
        return plain(self.item)

    @property
    def name(self) -> str:
        return f"S{self.stream}F{self.function}{' W' if self.wbit else ''}"

    def _fields(self) -> Tuple[Any, ...]:
        return (self.stream, self.function, self.wbit, self.system_bytes, self.body, self.header,
                self.text)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Message) and self._fields() == other._fields()

    def __hash__(self) -> int:
        return hash(self._fields())

    def __repr__(self) -> str:
        return (f"Message({self.name}, system_bytes={self.system_bytes}, "
                f"body={self.body!r})")


def resolve(host: str) -> str:
    """The dotted IPv4 address of a host name or address text ("" stays "").
    :class:`UnknownHostError` for a name that does not resolve."""
    if not host:
        return ""
    try:
        infos = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError) as e:
        raise UnknownHostError(f"cannot resolve host name {host!r}: {e}") from None
    address: str = infos[0][4][0]
    return address


def map_com_port(com_port: int, device: Optional[str]) -> None:
    """Makes SECS-I port ``com_port`` open ``device`` (e.g. "/dev/ttyUSB0")
    from now on in this process; None goes back to ``/dev/ttyS<n-1>``."""
    if not _capi.platform.TolvaPlatform_MapComPort(com_port, None if device is None
                                                   else device.encode()):
        raise ValueError(f"no COM port {com_port}")


class _Waiter:
    """One send that waits for its reply; finished by a driver thread (reply
    or T3) or by close (neither). The finishing thread writes ``reply`` and
    ``timed_out`` before ``finish()``, the waiter reads them after."""

    __slots__ = ("reply", "timed_out")

    def __init__(self) -> None:
        self.reply: Optional[Message] = None
        self.timed_out = False

    def finish(self) -> None:
        raise NotImplementedError


class _ThreadWaiter(_Waiter):
    # A lock taken now and given back by finish(): cheaper than an Event,
    # whose wait and set run Python code on both threads.
    __slots__ = ("_done",)

    def __init__(self) -> None:
        super().__init__()
        self._done = threading.Lock()
        self._done.acquire()

    def wait(self, timeout: Optional[float]) -> None:
        self._done.acquire(timeout=-1 if timeout is None else timeout)

    def finish(self) -> None:
        try:
            self._done.release()
        except RuntimeError:  # finished twice (a reply racing close): once is enough
            pass


# Sessions by handle, for the one callback all sessions share. Weak, so a
# session that is dropped without close() still gets collected and destroyed.
_sessions: "weakref.WeakValueDictionary[int, _SessionBase]" = weakref.WeakValueDictionary()


def _on_event(handle: int, event: int, data: Optional[int], _user: Optional[int]) -> int:
    _threads.keep_state()
    if event == _SENT:  # nobody here needs it; leave at once
        return 0
    session = _sessions.get(handle)
    if session is not None:
        try:
            session._event(event, _capi.EventData.from_address(data) if data else None)
        except Exception:  # nothing may escape into the driver's thread
            traceback.print_exc()
    return 0


_callback = _capi.TolvaEventProc(_on_event)


class _SessionBase:
    """The C session and what every face of it shares: lifecycle, sending
    with replies matched to their senders, and events from the drivers'
    threads. Subclasses say how senders wait and where received messages go."""

    def __init__(self, *, mode: int, local_ip: str, local_port: int, remote_ip: str,
                 remote_port: int, device_id: int, t3: int, t5: int, t6: int, t7: int, t8: int,
                 link_test_period: int, log: bool, flow_control: bool, comm_mode: int,
                 com_port: int, baud_rate: int, t1: float, t2: float, t4: int, rty: int,
                 secs_host: bool) -> None:
        s = _capi.TolvaSettings()
        s.T3, s.T5, s.T6, s.T7, s.T8 = t3, t5, t6, t7, t8
        s.HSMS_Connect_Mode = mode
        s.nLocalPort, s.nRemotePort = local_port, remote_port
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
        self._hosts = (local_ip, remote_ip)
        self.t3 = t3
        self._hsms = comm_mode == HSMS_MODE
        self._flow_control = flow_control
        # start, stop and close take turns: the C functions want one thread
        # at a time for a session's lifecycle.
        self._life = threading.Lock()
        self._lock = threading.Lock()
        self._waiters: Dict[int, _Waiter] = {}  # by system bytes; under _lock
        self._early: Dict[int, Message] = {}     # replies ahead of their sender; under _lock
        self._registering = 0                   # sends between call and wait; under _lock
        self._selected = threading.Event()  # set and cleared by the drivers' threads
        self.disconnects = 0  # lost links so far; counted on the notification thread
        self._handle = 0  # 0 until initialised and once closed; changed under _life and _lock

    def _initialize(self, local_ip: str, remote_ip: str) -> None:
        """Creates the C session with the resolved addresses."""
        s = self._settings
        s.szLocalIP, s.szRemoteIP = _ip(local_ip), _ip(remote_ip)
        handle, error = ctypes.c_long(0), ctypes.c_long(0)
        ok = _capi.core.Tolva_Initialize(ctypes.byref(s), 0, ctypes.byref(handle),
                                         ctypes.byref(error))
        if not ok:
            if handle.value:
                _capi.core.Tolva_Destroy(handle.value)
            raise TolvaError(f"the session could not be initialised (error {error.value})")
        _capi.core.Tolva_DisableWndMsg(handle.value)
        self._handle = handle.value
        _sessions[self._handle] = self
        self._finalizer = weakref.finalize(self, _capi.core.Tolva_Destroy, self._handle)

    # ---- lifecycle ----

    @property
    def handle(self) -> int:
        """The session handle of the C functions; 0 once closed."""
        return self._handle

    @property
    def closed(self) -> bool:
        return self._handle == 0

    @property
    def connected(self) -> bool:
        """True while the link is selected."""
        return self._selected.is_set()

    def _live(self) -> int:
        if self._handle == 0:
            raise SessionClosedError("the session is closed")
        return self._handle

    def _start(self) -> None:
        with self._life:
            # A new start waits for a new selection, even if the old link's
            # loss has not been reported yet.
            was_selected = self._selected.is_set()
            self._set_selected(False)
            started = _capi.core.Tolva_Start(self._live())
            _threads.free_ended()  # the threads of a lost link are gone now
            if not started:
                if was_selected:
                    self._set_selected(True)
                self._live()  # closed meanwhile?
                raise TolvaError("the session could not start (address in use, or no port?)")

    def _stop(self) -> None:
        with self._life:
            _capi.core.Tolva_Stop(self._live())
            _threads.free_ended()
            self._set_selected(False)

    def _close(self) -> None:
        with self._life:
            with self._lock:
                handle, self._handle = self._handle, 0
                waiters = list(self._waiters.values())
            if handle == 0:
                return
            self._finalizer.detach()
            _capi.core.Tolva_Destroy(handle)
            _threads.free_ended()
        _sessions.pop(handle, None)
        self._set_selected(False)
        for w in waiters:
            w.finish()
        self._closed()

    # ---- hooks of the faces ----

    def _set_selected(self, selected: bool) -> None:
        if selected:
            self._selected.set()
        else:
            self._selected.clear()

    def _deliver(self, message: Message) -> None:
        """A received message that no sender waits for (driver thread)."""
        raise NotImplementedError

    def _closed(self) -> None:
        """The session was closed: wake whoever waits for messages."""
        raise NotImplementedError

    # ---- sending ----

    @staticmethod
    def _body(body: Value) -> bytes:
        if body is None:
            return b""
        if isinstance(body, (bytes, bytearray, memoryview)):
            return bytes(body)
        return encode(body)

    def _send_primary(self, stream: int, function: int, body: Value,
                      waiter: Optional[_Waiter]) -> int:
        """Sends a primary; with a waiter, the W-bit is set and the waiter is
        registered for the reply before this returns. The system bytes used."""
        if function % 2 == 0:
            raise ValueError("send() is for primaries (odd functions); use reply()")
        data = self._body(body)
        system_bytes = ctypes.c_ulong(0)
        handle = self._live()
        if waiter is None:
            self._call_send(handle, stream, function, 0, system_bytes, data)
            return system_bytes.value
        with self._lock:
            self._registering += 1
        try:
            self._call_send(handle, stream, function, 1, system_bytes, data)
            with self._lock:
                early = self._early.pop(system_bytes.value, None)
                if early is not None:
                    waiter.reply = early
                elif self._handle == 0:  # closed before the waiter was in: close() missed it
                    raise SessionClosedError("the session was closed while sending")
                else:
                    self._waiters[system_bytes.value] = waiter
            if early is not None:
                waiter.finish()
        finally:
            self._release_registration()
        return system_bytes.value

    def _forget(self, system_bytes: int) -> None:
        with self._lock:
            self._waiters.pop(system_bytes, None)

    def _outcome(self, stream: int, function: int, waiter: _Waiter, system_bytes: int,
                 timeout: Optional[float]) -> Message:
        """The reply of a finished (or abandoned) wait, or its error."""
        if waiter.reply is not None:  # the thread that gave it took the waiter out
            return waiter.reply
        self._forget(system_bytes)
        if self._handle == 0:
            raise SessionClosedError("the session was closed while waiting for the reply")
        what = "T3 expired" if waiter.timed_out else f"no reply within {timeout} s"
        raise ReplyTimeout(f"S{stream}F{function} W: {what}", system_bytes)

    def _default_timeout(self, timeout: Optional[float]) -> Optional[float]:
        # A primary queued just before the link goes down is never written
        # and no T3 event follows: a waiting send gives up after T3 + 5 s.
        if timeout is None and self.t3 > 0:
            return float(self.t3 + 5)
        return timeout

    def reply(self, primary: Message, body: Value = None, function: Optional[int] = None) -> None:
        """Answers a received primary (function + 1 unless given)."""
        system_bytes = ctypes.c_ulong(primary.system_bytes)
        self._call_send(self._live(), primary.stream,
                        primary.function + 1 if function is None else function, 0, system_bytes,
                        self._body(body))

    def send_nowait(self, stream: int, function: int, body: Value = None) -> int:
        """Sends a primary without the W-bit; the system bytes used."""
        return self._send_primary(stream, function, body, None)

    @property
    def system_bytes(self) -> int:
        """The system bytes the next primary gets."""
        value = ctypes.c_ulong(0)
        _capi.core.Tolva_GetSystemBtyes(self._live(), ctypes.byref(value))
        return value.value

    @system_bytes.setter
    def system_bytes(self, value: int) -> None:
        _capi.core.Tolva_SetSystemBtyes(self._live(), value)

    def _call_send(self, handle: int, stream: int, function: int, wbit: int,
                   system_bytes: ctypes.c_ulong, data: bytes) -> None:
        if not 0 <= stream <= 127 or not 0 <= function <= 255:
            raise ValueError(f"S{stream}F{function} is not a message")
        if _capi.core.Tolva_SendSECSIIMessage(handle, stream, function, wbit,
                                              ctypes.byref(system_bytes), data or None,
                                              len(data)):
            return
        self._live()  # closed meanwhile: the handle is no longer known
        name = f"S{stream}F{function}{' W' if wbit else ''}"
        if self._hsms and not self._selected.is_set():
            raise NotSelectedError(f"{name}: the link is not selected")
        if self._flow_control and function % 2 == 0:
            raise TolvaError(f"{name} was refused: it answers no open transaction")
        raise TolvaError(f"{name} was refused: the link is down")

    def _release_registration(self) -> None:
        with self._lock:
            self._registering -= 1
            if self._registering:
                return
            leftovers, self._early = list(self._early.values()), {}
        for message in leftovers:  # replies nobody waited for
            self._deliver(message)

    # ---- events, on the drivers' threads ----

    def _event(self, event: int, data: Optional[_capi.EventData]) -> None:
        if event == _CONNECTED:
            self._set_selected(True)
            return
        if event == _DISCONNECTED:
            self._set_selected(False)
            self.disconnects += 1
            return
        if data is None or event not in (_RECV, _TIMEOUT):
            return
        if event == _TIMEOUT:
            with self._lock:
                waiter = self._waiters.pop(data.SystemBytes, None)
            if waiter is not None:
                waiter.timed_out = True
                waiter.finish()
            return
        length = data.BodyLength
        header = data.Header
        text = data.Text
        message = Message(data.Stream, data.Function, data.WBit != 0, data.SystemBytes,
                          data.Body[:length] if length else b"", header[:10] if header else b"",
                          text.decode("latin-1") if text else "")
        if message.function % 2 == 0:
            with self._lock:
                waiter = self._waiters.pop(message.system_bytes, None)
                if waiter is None and self._registering:
                    self._early[message.system_bytes] = message
                    return
            if waiter is not None:
                waiter.reply = message
                waiter.finish()
                return
        self._deliver(message)


def _ip(text: str) -> bytes:
    data = text.encode("ascii")
    if len(data) > 19:
        raise ValueError(f"IP address {text!r} is too long")
    return data


class Session(_SessionBase):
    """One HSMS-SS (or SECS-I) session.

    Events arrive on the drivers' threads (the session switches window
    delivery off), so no message loop is needed. Received primaries go to
    ``on_message`` when given (called on a driver thread; it may answer with
    :meth:`reply`), else into a queue read by :meth:`receive` and by
    iterating the session. Replies to :meth:`send` with ``wait=True`` go to
    the sender::

        with Session(mode=HSMS_ACTIVE_MODE, remote_ip="localhost",
                     remote_port=5000) as s:
            s.wait_connected(10)
            reply = s.request(1, 1)           # S1F1 W
            print(reply.value)

    Host names are resolved when the session is made (IPv4);
    :class:`UnknownHostError` for one that does not resolve.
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
        super().__init__(mode=mode, local_ip=local_ip, local_port=local_port,
                         remote_ip=remote_ip, remote_port=remote_port, device_id=device_id,
                         t3=t3, t5=t5, t6=t6, t7=t7, t8=t8, link_test_period=link_test_period,
                         log=log, flow_control=flow_control, comm_mode=comm_mode,
                         com_port=com_port, baud_rate=baud_rate, t1=t1, t2=t2, t4=t4, rty=rty,
                         secs_host=secs_host)
        self.on_message = on_message
        self._received: "queue.Queue[Optional[Message]]" = queue.Queue()
        self._initialize(resolve(local_ip), resolve(remote_ip))
        if start:
            self.start()

    def start(self) -> None:
        """Starts (or, after a lost link, restarts) the driver. Not from
        ``on_message``, nor ``stop`` and ``close``: they wait for the drivers'
        threads."""
        self._start()

    def stop(self) -> None:
        """Stops the driver; open transactions end."""
        self._stop()

    def close(self) -> None:
        """Destroys the session; waiting senders and receivers return. Safe to
        repeat, and from several threads."""
        self._close()

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def wait_connected(self, timeout: Optional[float] = None) -> bool:
        """Waits until the link is selected; False after the time-out."""
        return self._selected.wait(timeout)

    # ---- sending ----

    @overload
    def send(self, stream: int, function: int, body: Value = None, wait: Literal[True] = True,
             timeout: Optional[float] = None) -> Message: ...

    @overload
    def send(self, stream: int, function: int, body: Value = None, *, wait: Literal[False],
             timeout: Optional[float] = None) -> int: ...

    @overload
    def send(self, stream: int, function: int, body: Value, wait: bool,
             timeout: Optional[float] = None) -> Union[Message, int]: ...

    def send(self, stream: int, function: int, body: Value = None, wait: bool = True,
             timeout: Optional[float] = None) -> Union[Message, int]:
        """Sends a primary message. ``body`` is bytes (sent as they are) or an
        item value (encoded). With ``wait`` the W-bit is set and the reply
        :class:`Message` is returned; :class:`ReplyTimeout` when T3 expires
        first or ``timeout`` seconds pass (by default T3 plus a margin, for a
        message dropped on a link that is down). Without ``wait`` the system
        bytes used are returned. :class:`NotSelectedError` when the HSMS-SS
        link is not selected."""
        if not wait:
            return self.send_nowait(stream, function, body)
        return self.request(stream, function, body, timeout)

    def request(self, stream: int, function: int, body: Value = None,
                timeout: Optional[float] = None) -> Message:
        """Sends a primary with the W-bit and returns its reply (see
        :meth:`send`)."""
        waiter = _ThreadWaiter()
        system_bytes = self._send_primary(stream, function, body, waiter)
        timeout = self._default_timeout(timeout)
        waiter.wait(timeout)
        return self._outcome(stream, function, waiter, system_bytes, timeout)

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

    def _closed(self) -> None:
        self._received.put(None)
