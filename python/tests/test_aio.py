"""tolva.aio: sessions driven from one asyncio event loop (in debug mode, so
that a call into the loop from a driver's thread that is not thread-safe
raises)."""

from __future__ import annotations

import asyncio
import queue
import selectors
import threading

import pytest

from conftest import free_ports
from tolva import A, U4, Session, aio


def run(coroutine, selector=None):
    loop = asyncio.SelectorEventLoop(selector) if selector else asyncio.new_event_loop()
    loop.set_debug(True)
    try:
        return loop.run_until_complete(asyncio.wait_for(coroutine, 120))
    finally:
        loop.close()


async def answer_all(session, name, others=None):
    """Answers every primary with the W-bit with [name, its body]; puts the
    others into the queue ``others``. Ends when the session closes."""
    async for message in session.messages():
        if message.wbit:
            session.reply(message, [A(name), message.item])
        elif others is not None:
            others.put_nowait(message)


def pair(port, t3=5):
    equipment = aio.Session(local_ip="127.0.0.1", local_port=port, t3=t3)
    host = aio.Session(mode=aio.HSMS_ACTIVE_MODE, remote_ip="localhost", remote_port=port, t3=t3)
    return equipment, host


def test_request_send_and_messages(port):
    async def main():
        equipment, host = pair(port)
        async with equipment, host:
            assert await host.wait_connected(10) and await equipment.wait_connected(10)
            others = asyncio.Queue()
            answering = asyncio.create_task(answer_all(equipment, "EQ", others))
            reply = await host.request(1, 1, U4(7))
            assert reply.name == "S1F2" and reply.value == ["EQ", 7]
            system_bytes = host.send(10, 1, [A("no reply wanted")])
            replies = await asyncio.gather(*(host.request(6, 11, U4(n)) for n in range(20)))
            assert [r.value for r in replies] == [["EQ", n] for n in range(20)]
            other = await asyncio.wait_for(others.get(), 10)
            assert other.name == "S10F1" and other.system_bytes == system_bytes
            await host.close()
            assert await host.receive(timeout=0) is None
        await asyncio.wait_for(answering, 10)  # the equipment's closing ended it
    run(main())


def test_timeouts_and_close(port):
    async def main():
        equipment, host = pair(port, t3=1)
        async with equipment, host:
            assert await host.wait_connected(10)
            with pytest.raises(aio.ReplyTimeout, match="T3 expired"):
                await host.request(1, 1)
            primary = await equipment.receive(timeout=10)
            equipment.reply(primary)  # after T3: a received message, not lost
            late = await host.receive(timeout=10)
            assert late is not None and late.name == "S1F2"
            with pytest.raises(aio.ReplyTimeout, match="no reply within 0.2 s"):
                await host.request(1, 1, timeout=0.2)
            assert await equipment.receive(timeout=10) is not None
            # A later request with an earlier deadline expires first, alone.
            slow = asyncio.create_task(host.request(1, 7, timeout=30))
            first = await equipment.receive(timeout=10)
            with pytest.raises(aio.ReplyTimeout, match="no reply within 0.2 s"):
                await host.request(1, 9, timeout=0.2)
            assert (await equipment.receive(timeout=10)).function == 9
            equipment.reply(first)
            assert (await slow).name == "S1F8"
            # A cancelled request waits no more: its reply is received, not lost.
            cancelled = asyncio.create_task(host.request(1, 5, timeout=30))
            primary = await equipment.receive(timeout=10)
            cancelled.cancel()
            with pytest.raises(asyncio.CancelledError):
                await cancelled
            equipment.reply(primary)
            late = await host.receive(timeout=10)
            assert late is not None and late.name == "S1F6"
            waiting = [asyncio.create_task(host.request(1, 3, timeout=30)),
                       asyncio.create_task(host.receive()), asyncio.create_task(host.receive())]
            assert await equipment.receive(timeout=10) is not None  # the request is out
            await asyncio.gather(host.close(), host.close())  # two at once: one closes
            results = await asyncio.gather(*waiting, return_exceptions=True)
            assert isinstance(results[0], aio.SessionClosedError)
            assert results[1:] == [None, None]
            await host.close()  # again: nothing
            await asyncio.gather(equipment.stop(), equipment.stop())
            await equipment.start()
            assert not equipment.connected
    run(main())


def test_refusals(port):
    async def main():
        async with aio.Session(local_ip="127.0.0.1", local_port=port) as lonely:
            with pytest.raises(aio.NotSelectedError, match="S1F1 W: the link is not selected"):
                await lonely.request(1, 1)
            with pytest.raises(aio.NotSelectedError):
                lonely.send(1, 1)
            assert not await lonely.wait_connected(0.05)
            with pytest.raises(aio.TolvaError, match="open already"):
                await lonely.open()
        with pytest.raises(aio.UnknownHostError, match="'nosuch.invalid'"):
            await aio.Session(mode=aio.HSMS_ACTIVE_MODE, remote_ip="nosuch.invalid",
                              remote_port=1).open()
        unopened = aio.Session()
        with pytest.raises(aio.SessionClosedError, match="not open"):
            await unopened.request(1, 1)
    run(main())


def test_one_loop_talks_to_fifty_equipment():
    async def main():
        ports = free_ports(50)
        equipment = [aio.Session(local_ip="127.0.0.1", local_port=p, t3=20) for p in ports]
        hosts = [aio.Session(mode=aio.HSMS_ACTIVE_MODE, remote_ip="127.0.0.1", remote_port=p,
                             t3=20) for p in ports]
        await asyncio.gather(*(s.open() for s in equipment))
        await asyncio.gather(*(s.open() for s in hosts))
        answering = [asyncio.create_task(answer_all(e, f"EQ{i}"))
                     for i, e in enumerate(equipment)]
        assert all(await asyncio.gather(*(h.wait_connected(30) for h in hosts)))

        async def talk(i, host):
            for n in range(5):
                assert (await host.request(1, 1, U4(n))).value == [f"EQ{i}", n]

        await asyncio.gather(*(talk(i, h) for i, h in enumerate(hosts)))
        await asyncio.gather(*(s.close() for s in hosts + equipment))
        await asyncio.wait_for(asyncio.gather(*answering), 30)
    run(main())


class CountingSelector(selectors.DefaultSelector):
    """Counts the loop's turns: each turn is one select."""

    def __init__(self):
        super().__init__()
        self.turns = 0

    def select(self, timeout=None):
        self.turns += 1
        return super().select(timeout)


def test_a_waiting_request_does_not_poll(port):
    arrived = queue.Queue()
    selector = CountingSelector()

    def answer_later():
        session, message = arrived.get(timeout=10)
        threading.Event().wait(0.5)  # the loop has nothing to do meanwhile
        session.reply(message)

    async def main():
        async with aio.Session(mode=aio.HSMS_ACTIVE_MODE, remote_ip="127.0.0.1",
                               remote_port=port) as host:
            assert await host.wait_connected(10)
            helper = threading.Thread(target=answer_later)
            helper.start()
            before = selector.turns
            reply = await host.request(1, 1)
            turns = selector.turns - before
            helper.join(10)
            assert reply.function == 2
            # Woken by the reply, not by a clock: a poll every few
            # milliseconds would take a hundred turns here.
            assert turns <= 10, turns

    with Session(local_ip="127.0.0.1", local_port=port,
                 on_message=lambda session, message: arrived.put((session, message))):
        run(main(), selector)
