"""Session over HSMS-SS on 127.0.0.1: request and reply, received messages by
callback and by iteration, the T3 time-out, and a closed session."""

from __future__ import annotations

import os
import select
import threading
import tty

import pytest

from conftest import free_port, wait_for
from tolva import (A, HSMS_ACTIVE_MODE, L, SECS_MODE, U4, Message, NotSelectedError, ReplyTimeout,
                   Session, SessionClosedError, TolvaError, UnknownHostError, map_com_port,
                   resolve)


def pair(port, t3=2, on_message=None):
    """A passive equipment and an active host, connected."""
    equipment = Session(local_ip="127.0.0.1", local_port=port, t3=t3, t5=1, t6=2, t7=2, t8=2,
                        on_message=on_message)
    host = Session(mode=HSMS_ACTIVE_MODE, remote_ip="127.0.0.1", remote_port=port, t3=t3, t5=1,
                   t6=2, t7=2, t8=2)
    assert host.wait_connected(10) and equipment.wait_connected(10)
    return equipment, host


def answer_s1f1(session, message):
    if (message.stream, message.function) == (1, 1):
        session.reply(message, [A("MDLN"), A("2.3.5")])


def test_request_and_reply(port):
    equipment, host = pair(port, on_message=answer_s1f1)
    with equipment, host:
        for _ in range(3):
            reply = host.send(1, 1)
            assert isinstance(reply, Message)
            assert (reply.stream, reply.function, reply.wbit) == (1, 2, False)
            assert reply.item == [A("MDLN"), A("2.3.5")]
            assert reply.value == ["MDLN", "2.3.5"]
            assert len(reply.header) == 10
        assert host.request(1, 1).value == ["MDLN", "2.3.5"]
        assert host.receive(timeout=0) is None  # the replies went to the sender


def test_driver_threads_keep_their_python_state_until_they_end():
    from tolva import _threads
    before = _threads.kept()
    # Python's own threads are left alone: Python frees their states itself.
    own = threading.Thread(target=_threads.keep_state)
    own.start()
    own.join()
    assert _threads.kept() == before
    for _ in range(3):
        equipment, host = pair(free_port(), on_message=answer_s1f1)
        with equipment, host:
            assert host.request(1, 1).function == 2
            assert _threads.kept() > before  # the drivers' threads keep theirs
        # Closing joined the threads, and their states went with them.
        assert _threads.kept() <= before


def test_host_names_resolve(port):
    assert [resolve(h) for h in ("localhost", "127.0.0.1", "127.1", "")] == [
        "127.0.0.1", "127.0.0.1", "127.0.0.1", ""]
    with Session(local_ip="localhost", local_port=port, on_message=answer_s1f1) as equipment, \
            Session(mode=HSMS_ACTIVE_MODE, remote_ip="localhost", remote_port=port) as host:
        assert host.wait_connected(10) and equipment.wait_connected(10)
        assert host.request(1, 1).value == ["MDLN", "2.3.5"]


@pytest.mark.parametrize("where", ["local_ip", "remote_ip"])
def test_a_name_that_does_not_resolve_raises_at_once(where):
    with pytest.raises(UnknownHostError, match="cannot resolve host name 'nosuch.invalid'"):
        Session(mode=HSMS_ACTIVE_MODE, remote_port=1, **{where: "nosuch.invalid"})


def test_send_before_selection_says_so(port):
    with Session(local_ip="127.0.0.1", local_port=port) as lonely:
        for call, name in ((lambda: lonely.send(1, 1), "S1F1 W"),
                           (lambda: lonely.send(6, 11, [U4(1)], wait=False), "S6F11")):
            with pytest.raises(NotSelectedError, match=f"^{name}: the link is not selected$"):
                call()


def test_received_messages_by_iteration(port):
    equipment, host = pair(port)
    with equipment, host:
        replies = []
        sender = threading.Thread(target=lambda: replies.append(
            host.send(6, 11, L([U4(7), A("event")]), timeout=10)))
        sender.start()
        host.send(10, 1, [A("no reply wanted")], wait=False)
        received = []
        for message in equipment.messages(timeout=10):
            received.append(message)
            if message.wbit:
                equipment.reply(message, b"\x21\x01\x00")  # ACKC6 0
            if len(received) == 2:
                break
        sender.join(10)
        names = sorted(m.name for m in received)
        assert names == ["S10F1", "S6F11 W"]
        s6f11 = next(m for m in received if m.function == 11)
        assert s6f11.item == [U4(7), A("event")]
        assert replies and replies[0].body == b"\x21\x01\x00"


def test_t3_timeout(port):
    equipment, host = pair(port, t3=1)
    with equipment, host:
        with pytest.raises(ReplyTimeout, match="T3 expired") as caught:
            host.send(1, 1)
        primary = equipment.receive(timeout=5)
        assert primary is not None and primary.system_bytes == caught.value.system_bytes
        # A reply after T3 is not lost: it comes as a received message.
        equipment.reply(primary)
        late = host.receive(timeout=5)
        assert late is not None and late.name == "S1F2"


def test_callers_timeout(port):
    equipment, host = pair(port, t3=45)
    with equipment, host:
        with pytest.raises(ReplyTimeout, match="no reply within 1"):
            host.send(1, 1, timeout=1)


def test_closed_session(port):
    session = Session(local_ip="127.0.0.1", local_port=port)
    session.close()
    session.close()  # again: nothing
    assert session.closed and session.handle == 0
    for call in (lambda: session.send(1, 1), lambda: session.send(1, 1, wait=False),
                 lambda: session.start(), lambda: session.system_bytes):
        with pytest.raises(SessionClosedError):
            call()
    assert session.receive(timeout=0) is None
    assert list(session.messages(timeout=0)) == []


def test_close_wakes_the_waiting_sender(port):
    equipment, host = pair(port, t3=45)
    with equipment:
        errors = []

        def wait_for_reply():
            try:
                host.send(1, 1, timeout=30)
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        sender = threading.Thread(target=wait_for_reply)
        sender.start()
        assert equipment.receive(timeout=10) is not None  # the primary is out
        host.close()
        sender.join(10)
        assert len(errors) == 1 and isinstance(errors[0], SessionClosedError)


def test_close_from_two_threads_at_once(port):
    equipment, host = pair(port, on_message=answer_s1f1)
    with equipment:
        go = threading.Barrier(2)

        def close():
            go.wait()
            host.close()

        threads = [threading.Thread(target=close) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert host.closed
        assert wait_for(lambda: not equipment.connected)


def test_sends_from_two_threads_at_once(port):
    equipment, host = pair(port, on_message=answer_s1f1)
    with equipment, host:
        results = []
        go = threading.Barrier(2)

        def send_some():
            go.wait()
            for _ in range(20):
                results.append(host.send(1, 1).function)

        threads = [threading.Thread(target=send_some) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert results == [2] * 40


def test_lost_link_and_restart(port):
    equipment, host = pair(port, on_message=answer_s1f1)
    with equipment, host:
        equipment.stop()
        assert wait_for(lambda: not host.connected and host.disconnects == 1)
        equipment.start()
        host.start()  # the driver stopped when the link went; start again
        assert host.wait_connected(10)
        assert host.send(1, 1).function == 2


@pytest.mark.parametrize("call, error", [
    (lambda s: s.send(1, 2), ValueError),        # a reply is no primary
    (lambda s: s.send(128, 1, wait=False), ValueError),
    (lambda s: s.send(1, 1, 5, wait=False), TypeError),  # a bare number is no body
])
def test_refused_sends(port, call, error):
    with Session(local_ip="127.0.0.1", local_port=port) as session:
        with pytest.raises(error):
            call(session)


def test_unsupported_mode():
    with pytest.raises(TolvaError, match="error 4"):
        Session(comm_mode=2)


def test_system_bytes(port):
    equipment, host = pair(port)
    with equipment, host:
        host.system_bytes = 1000
        assert host.system_bytes == 1000
        assert host.send(1, 1, wait=False) == 1000
        assert equipment.receive(timeout=10).system_bytes == 1000


def test_start_and_stop_from_two_threads_at_once(port):
    equipment, host = pair(port, on_message=answer_s1f1)
    with equipment, host:
        for action in (equipment.stop, equipment.start):
            go = threading.Barrier(2)
            errors = []

            def run():
                go.wait()
                try:
                    action()
                except TolvaError as e:  # the second start finds the port taken
                    errors.append(e)

            threads = [threading.Thread(target=run) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(10)
            assert len(errors) <= 1
            if action == equipment.stop:
                # The host's driver stops when it sees the link go.
                assert wait_for(lambda: not host.connected and host.disconnects == 1)
        host.start()
        assert host.wait_connected(10)
        assert host.send(1, 1).function == 2


def test_close_while_another_thread_sends(port):
    equipment, host = pair(port, on_message=answer_s1f1)
    with equipment:
        outcomes = []
        round_trips = []

        def send_until_closed():
            while True:
                try:
                    round_trips.append(host.send(1, 1, timeout=10))
                except SessionClosedError:
                    outcomes.append("closed")
                    return
                except Exception as e:  # noqa: BLE001
                    outcomes.append(e)
                    return

        sender = threading.Thread(target=send_until_closed)
        sender.start()
        assert wait_for(lambda: len(round_trips) >= 3)
        host.close()
        sender.join(15)
        assert outcomes == ["closed"]


def test_port_in_use(port):
    with Session(local_ip="127.0.0.1", local_port=port):
        with pytest.raises(TolvaError, match="could not start"):
            Session(local_ip="127.0.0.1", local_port=port)


def test_on_message_failure_is_reported(port, capsys):
    def broken(session, message):
        raise RuntimeError("on_message broke")

    equipment, host = pair(port, on_message=broken)
    with equipment, host:
        host.send(1, 1, wait=False)
        assert wait_for(lambda: "on_message broke" in capsys.readouterr().err)


@pytest.fixture
def serial_line():
    """Two pseudo-terminals joined on their master sides, as COM 41 and COM 42."""
    ends = []
    for com in (41, 42):
        master, slave = os.openpty()
        tty.setraw(slave)  # held open, so the master never sees a hang-up
        map_com_port(com, os.ttyname(slave))
        ends.append((master, slave))
    done = threading.Event()

    def relay():
        masters = [ends[0][0], ends[1][0]]
        while not done.is_set():
            ready, _, _ = select.select(masters, [], [], 0.05)
            for fd in ready:
                data = os.read(fd, 4096)
                os.write(masters[1] if fd == masters[0] else masters[0], data)

    relay_thread = threading.Thread(target=relay)
    relay_thread.start()
    yield 41, 42
    done.set()
    relay_thread.join(5)
    for com, (master, slave) in zip((41, 42), ends):
        map_com_port(com, None)
        os.close(master)
        os.close(slave)


def test_secs1_request_and_reply(serial_line):
    equipment_port, host_port = serial_line
    settings = dict(comm_mode=SECS_MODE, device_id=1, t3=2, t4=2, baud_rate=115200)
    with Session(com_port=equipment_port, on_message=answer_s1f1, **settings) as equipment, \
            Session(com_port=host_port, secs_host=True, **settings) as host:
        reply = host.send(1, 1)
        assert reply.item == [A("MDLN"), A("2.3.5")]
        equipment.on_message = None
        host.send(6, 11, [U4(1), A("secs-i")], wait=False)
        received = equipment.receive(timeout=10)
        assert received is not None and received.item == [U4(1), A("secs-i")]
