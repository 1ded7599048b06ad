#!/usr/bin/env python3
"""Two TolvaWrapper controls over 127.0.0.1, driven by name as a scripting
host drives them, with their TolvaEvent delivered to OnTolvaEvent.

Controls are created by ProgID from the per-user class registry; a program
registers the control module once (what a registration tool does). This
example registers it into a registry file of its own, to leave yours alone.
"""

import os
import socket
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # run from a checkout

from tolva import A, decode, encode  # noqa: E402
from tolva.automation import (EVENT_ID, HSMS_ACTIVE_MODE, HSMS_PASSIVE_MODE,  # noqa: E402
                              LIST_TYPE, UINT_4_TYPE, DispatchWithEvents, PumpMessages,
                              RegisterModule, SetClassRegistryPath)

EVENT_NAMES = {EVENT_ID.TOLVA_EVENT_RECV_MSG: "received", EVENT_ID.TOLVA_EVENT_SEND_MSG: "sent",
               EVENT_ID.TOLVA_EVENT_CONNECTED: "connected",
               EVENT_ID.TOLVA_EVENT_DISCONNECTED: "disconnected",
               EVENT_ID.TOLVA_EVENT_REPLY_TIMEOUT: "T3 time-out"}


class Events:
    """The handler: its OnTolvaEvent runs on this thread, inside PumpMessages."""

    def __init__(self):
        self.name = "?"
        self.connected = False
        self.replies = 0

    def OnTolvaEvent(self, lID, lMsgID, S, F, W_Bit, ulSystemBytes, RawData, Head, pEventText):
        what = EVENT_NAMES.get(lMsgID, lMsgID)
        print(f"{self.name}: {what} S{S}F{F}{' W' if W_Bit else ''} {decode(RawData)}")
        if lMsgID == EVENT_ID.TOLVA_EVENT_CONNECTED:
            self.connected = True
        received = lMsgID == EVENT_ID.TOLVA_EVENT_RECV_MSG
        if received and W_Bit:  # answer a primary from inside the event
            self.SendSECSIIMessage(S, F + 1, 0, ulSystemBytes, encode([A("TOLVA-EQ"), A("2.3.5")]))
        if received and F % 2 == 0:
            self.replies += 1


def pump_until(condition, seconds=10.0) -> None:
    """Serves this thread's message loop (and so the events) until the condition holds."""
    for _ in range(int(seconds * 10)):
        if condition():
            return
        PumpMessages(0.1)
    raise SystemExit("nothing happened")


def main() -> None:
    SetClassRegistryPath(os.path.join(tempfile.mkdtemp(), "classes.reg"))
    RegisterModule()  # the wrapper control's library, found as the package finds its libraries

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]

    equipment = DispatchWithEvents("TolvaActiveX.TolvaWrapper.1", Events)
    host = DispatchWithEvents("TolvaActiveX.TolvaWrapper.1", Events)
    equipment.name, host.name = "equipment", "host"
    for control, passive in ((equipment, True), (host, False)):
        control.lLogEnable = 0
        control.HSMS_Connect_Mode = HSMS_PASSIVE_MODE if passive else HSMS_ACTIVE_MODE
        control.szLocalIP = control.szRemoteIP = "127.0.0.1"
        control.nLocalPort = control.nRemotePort = port
        control.T3 = 5
        print(f"{control.name}: Initialize -> {control.Initialize()}, Start -> {control.Start()}")

    pump_until(lambda: host.connected and equipment.connected)
    # S1F3 W with L[1] U4 1, built with the data-item methods: the in/out
    # parameters (the body, the system bytes) come back as results.
    _, body, _ = host.DataItemOut(b"", 1, LIST_TYPE)
    _, body, _ = host.DataItemOut(body, 1, UINT_4_TYPE, [1])
    system_bytes = host.SendSECSIIMessage(1, 3, 1, 0, body)
    print(f"host: S1F3 W goes out with system bytes {system_bytes}")
    pump_until(lambda: host.replies > 0)
    host.Destroy()
    equipment.Destroy()
    PumpMessages(0.1)


if __name__ == "__main__":
    main()
