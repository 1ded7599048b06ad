"""Sessions for asyncio.

::

    from tolva import aio, A

    async def main():
        async with aio.Session(mode=aio.HSMS_ACTIVE_MODE, remote_ip="localhost",
                               remote_port=5000) as host:
            await host.wait_connected(10)
            reply = await host.request(1, 1)          # S1F1 W
            print(reply.value)
            async for message in host.messages():     # until the session closes
                if message.wbit:
                    host.reply(message, [A("ok")])

The drivers' threads do the work: an event (a reply, a received message, a
change of the link) reaches the event loop through
``loop.call_soon_threadsafe``, which wakes it; nothing polls. Many sessions
share one loop. The session belongs to the loop that opened it; ``send``
and ``reply`` return at once (the driver writes), the rest is awaited.
"""

from __future__ import annotations

import asyncio
import socket
from typing import Any, AsyncIterator, Callable, Dict, Optional

from .constants import HSMS_ACTIVE_MODE, HSMS_MODE, HSMS_PASSIVE_MODE, SECS_MODE
from .items import Value
from .session import (Message, NotSelectedError, ReplyTimeout, SessionClosedError, TolvaError,
                      UnknownHostError, _SessionBase, _Waiter)

__all__ = ["Session", "Message", "TolvaError", "SessionClosedError", "NotSelectedError",
           "ReplyTimeout", "UnknownHostError", "HSMS_PASSIVE_MODE", "HSMS_ACTIVE_MODE",
           "HSMS_MODE", "SECS_MODE"]


def _post(loop: asyncio.AbstractEventLoop, callback: Callable[..., Any], *args: Any) -> None:
    """Runs ``callback(*args)`` on the loop's thread; nothing once the loop
    is closed (nobody waits there any more)."""
    try:
        loop.call_soon_threadsafe(callback, *args)
    except RuntimeError:
        pass


def _settle(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


class _FutureWaiter(_Waiter):
    __slots__ = ("loop", "future")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        super().__init__()
        self.loop = loop
        self.future: "asyncio.Future[None]" = loop.create_future()

    def finish(self) -> None:
        _post(self.loop, _settle, self.future)


async def _resolve(loop: asyncio.AbstractEventLoop, host: str) -> str:
    if not host:
        return ""
    try:
        socket.inet_pton(socket.AF_INET, host)
        return host
    except OSError:
        pass
    try:
        infos = await loop.getaddrinfo(host, None, family=socket.AF_INET,
                                       type=socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError) as e:
        raise UnknownHostError(f"cannot resolve host name {host!r}: {e}") from None
    address: str = infos[0][4][0]
    return address


class Session(_SessionBase):
    """One HSMS-SS (or SECS-I) session driven from an asyncio event loop.

    Made with the settings of :class:`tolva.Session` (without
    ``on_message``); nothing happens until :meth:`open` (or ``async with``)
    resolves the host names (:class:`UnknownHostError` for one that does not
    resolve), creates the session and, unless ``start=False``, starts it.
    """

    def __init__(self, *, mode: int = HSMS_PASSIVE_MODE, local_ip: str = "",
                 local_port: int = 0, remote_ip: str = "", remote_port: int = 0,
                 device_id: int = 0, t3: int = 45, t5: int = 10, t6: int = 5, t7: int = 10,
                 t8: int = 5, link_test_period: int = 0, log: bool = False,
                 flow_control: bool = False, comm_mode: int = HSMS_MODE,
                 com_port: int = 1, baud_rate: int = 9600, t1: float = 0.5, t2: float = 10.0,
                 t4: int = 45, rty: int = 3, secs_host: bool = False,
                 start: bool = True) -> None:
        super().__init__(mode=mode, local_ip=local_ip, local_port=local_port,
                         remote_ip=remote_ip, remote_port=remote_port, device_id=device_id,
                         t3=t3, t5=t5, t6=t6, t7=t7, t8=t8, link_test_period=link_test_period,
                         log=log, flow_control=flow_control, comm_mode=comm_mode,
                         com_port=com_port, baud_rate=baud_rate, t1=t1, t2=t2, t4=t4, rty=rty,
                         secs_host=secs_host)
        self._start_on_open = start
        # Set by open(), on the loop's thread.
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._received: "Optional[asyncio.Queue[Optional[Message]]]" = None
        self._selected_async: Optional[asyncio.Event] = None
        self._was_closed = False
        # Requests' deadlines and the one timer that keeps them (loop thread
        # only): it is armed for the earliest, and requests with later ones,
        # the usual case, add no timer of their own.
        self._deadlines: Dict[_FutureWaiter, float] = {}
        self._watchdog: Optional[asyncio.TimerHandle] = None

    # ---- lifecycle ----

    def _running_loop(self) -> asyncio.AbstractEventLoop:
        if self._loop is None:
            raise SessionClosedError("the session is not open: await open() or use async with")
        return self._loop

    async def open(self) -> "Session":
        """Resolves the host names, creates the session and starts it (unless
        made with ``start=False``)."""
        if self._loop is not None:
            raise TolvaError("the session is open already")
        if self._was_closed:
            raise SessionClosedError("the session is closed")
        loop = asyncio.get_running_loop()
        local_ip, remote_ip = self._hosts
        local_ip, remote_ip = await _resolve(loop, local_ip), await _resolve(loop, remote_ip)
        self._loop = loop
        self._received = asyncio.Queue()
        self._selected_async = asyncio.Event()
        self._initialize(local_ip, remote_ip)
        if self._start_on_open:
            await self.start()
        return self

    async def start(self) -> None:
        """Starts (or, after a lost link, restarts) the driver."""
        self._running_loop()
        await asyncio.to_thread(self._start)

    async def stop(self) -> None:
        """Stops the driver; open transactions end."""
        self._running_loop()
        await asyncio.to_thread(self._stop)

    async def close(self) -> None:
        """Destroys the session; waiting requests and receivers return. Safe
        to repeat."""
        if self._loop is None:
            self._was_closed = True
            return
        await asyncio.to_thread(self._close)

    async def __aenter__(self) -> "Session":
        return await self.open()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def wait_connected(self, timeout: Optional[float] = None) -> bool:
        """Waits until the link is selected; False after the time-out."""
        self._running_loop()
        assert self._selected_async is not None
        if self._selected.is_set():
            return True
        try:
            await asyncio.wait_for(self._selected_async.wait(), timeout)
        except asyncio.TimeoutError:
            pass
        return self._selected.is_set()

    # ---- sending ----

    async def request(self, stream: int, function: int, body: Value = None,
                      timeout: Optional[float] = None) -> Message:
        """Sends a primary with the W-bit and returns its reply.
        :class:`ReplyTimeout` when T3 expires first or ``timeout`` seconds
        pass (by default T3 plus a margin); :class:`NotSelectedError` when
        the HSMS-SS link is not selected."""
        loop = self._running_loop()
        waiter = _FutureWaiter(loop)
        # Everything before the send: after it, the drivers' threads want the
        # interpreter lock for the events it brings.
        timeout = self._default_timeout(timeout)
        if timeout is not None:
            self._expire_at(loop, waiter, loop.time() + timeout)
        try:
            system_bytes = self._send_primary(stream, function, body, waiter)
            try:
                await waiter.future
            except BaseException:  # cancelled: nobody waits for the reply any more
                self._forget(system_bytes)
                raise
        finally:
            self._deadlines.pop(waiter, None)
        return self._outcome(stream, function, waiter, system_bytes, timeout)

    def _expire_at(self, loop: asyncio.AbstractEventLoop, waiter: _FutureWaiter,
                   deadline: float) -> None:
        self._deadlines[waiter] = deadline
        if self._watchdog is None or deadline < self._watchdog.when():
            if self._watchdog is not None:
                self._watchdog.cancel()
            self._watchdog = loop.call_at(deadline, self._expire, loop)

    def _expire(self, loop: asyncio.AbstractEventLoop) -> None:
        """Ends the waits whose time is up; armed again for the next."""
        self._watchdog = None
        now = loop.time()
        for waiter, deadline in list(self._deadlines.items()):
            if deadline <= now:
                del self._deadlines[waiter]
                _settle(waiter.future)
        if self._deadlines:
            earliest = min(self._deadlines.values())
            self._watchdog = loop.call_at(earliest, self._expire, loop)

    def send(self, stream: int, function: int, body: Value = None) -> int:
        """Sends a primary without the W-bit; the system bytes used."""
        self._running_loop()
        return self.send_nowait(stream, function, body)

    # ---- receiving ----

    async def receive(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next received message that no request took; None after the
        time-out or once the session is closed."""
        self._running_loop()
        assert self._received is not None
        if self._handle == 0 and self._received.empty():
            return None
        if timeout is None:
            message = await self._received.get()
        else:
            try:
                message = await asyncio.wait_for(self._received.get(), timeout)
            except asyncio.TimeoutError:
                return None
        if message is None:
            self._received.put_nowait(None)  # for every other receiver too
        return message

    async def messages(self, timeout: Optional[float] = None) -> AsyncIterator[Message]:
        """Received messages until ``timeout`` seconds pass without one, or
        the session closes."""
        while True:
            message = await self.receive(timeout)
            if message is None:
                return
            yield message

    def __aiter__(self) -> AsyncIterator[Message]:
        return self.messages()

    # ---- from the drivers' threads ----

    def _set_selected(self, selected: bool) -> None:
        super()._set_selected(selected)
        if self._loop is not None:
            _post(self._loop, self._sync_selected)

    def _sync_selected(self) -> None:
        assert self._selected_async is not None
        if self._selected.is_set():
            self._selected_async.set()
        else:
            self._selected_async.clear()

    def _deliver(self, message: Message) -> None:
        if self._loop is not None and self._received is not None:
            _post(self._loop, self._received.put_nowait, message)

    def _closed(self) -> None:
        if self._loop is not None and self._received is not None:
            _post(self._loop, self._received.put_nowait, None)
