#!/usr/bin/env python3
"""An equipment and a host as two tolva.Session objects over loopback.

The equipment answers S1F1 (are you there) and S2F41 (remote command) from
its on_message callback; the host sends both and prints the replies, then
sends an event report and reads it back on the equipment side by iteration.
"""

import socket
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # run from a checkout

from tolva import A, B, HSMS_ACTIVE_MODE, U4, Session  # noqa: E402


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def equipment_answers(session: Session, message) -> None:
    """Runs on the equipment's driver thread for every received primary."""
    if (message.stream, message.function) == (1, 1):
        session.reply(message, [A("TOLVA-EQ"), A("2.3.5")])          # MDLN, SOFTREV
    elif (message.stream, message.function) == (2, 41):
        command = message.item[0]
        print(f"equipment: remote command {command}")
        session.reply(message, [B(0), []])                             # HCACK 0
    elif message.wbit:
        session.reply(message, function=0)                             # abort: SxF0


def main() -> None:
    port = free_port()
    with Session(local_ip="127.0.0.1", local_port=port, t3=5,
                 on_message=equipment_answers) as equipment, \
            Session(mode=HSMS_ACTIVE_MODE, remote_ip="localhost", remote_port=port,
                    t3=5) as host:
        if not host.wait_connected(10):
            raise SystemExit("no link")
        reply = host.request(1, 1)
        print(f"host: {reply.name} {reply.item}")
        reply = host.request(2, 41, [A("START"), [[A("LOT"), A("L001")]]])
        print(f"host: {reply.name} {reply.value}")

        # Received messages without a callback: iterate the session.
        equipment.on_message = None
        host.send(6, 11, [U4(1), U4(100), []], wait=False)
        for message in equipment.messages(timeout=5):
            print(f"equipment: {message.name} {message.item}")
            break


if __name__ == "__main__":
    main()
