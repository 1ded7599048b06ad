"""Shared fixtures: free ports on 127.0.0.1, a class registry in a temporary
directory, and waits with deadlines.

With TOLVA_TEST_INSTALLED=1 the tests run against the installed package (the
wheel in a virtual environment), and make sure that is what they import;
otherwise against the sources beside them."""

from __future__ import annotations

import os
import socket
import sys
import time
from pathlib import Path
from typing import Callable, List

import pytest

SOURCE = Path(__file__).resolve().parent.parent
INSTALLED = os.environ.get("TOLVA_TEST_INSTALLED") == "1"
if not INSTALLED:
    sys.path.insert(0, str(SOURCE))

import tolva  # noqa: E402  (loads the libraries on this, the main, thread)
from tolva import _library  # noqa: E402

if INSTALLED:
    # Testing the sources by mistake would prove nothing about the wheel.
    assert SOURCE not in Path(tolva.__file__).resolve().parents, tolva.__file__
    assert _library.loaded_from("tolva") == "bundled with the package", _library.loaded_from(
        "tolva")


def free_port() -> int:
    return free_ports(1)[0]


def free_ports(count: int) -> List[int]:
    """Distinct free ports: the probes stay bound until all are chosen."""
    probes = [socket.socket() for _ in range(count)]
    try:
        for probe in probes:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


@pytest.fixture
def port() -> int:
    return free_port()


def wait_for(condition: Callable[[], bool], timeout: float = 10.0) -> bool:
    """Waits for the condition, with a deadline."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return condition()
        time.sleep(0.005)
    return True


def pump_until(condition: Callable[[], bool], timeout: float = 10.0) -> bool:
    """Runs this thread's message loop until the condition holds, with a deadline."""
    from tolva.automation import PumpMessages
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return condition()
        PumpMessages(0.01)
    return True


@pytest.fixture(scope="session")
def registry(tmp_path_factory: pytest.TempPathFactory) -> str:
    """The controls registered in a registry file of their own."""
    from tolva import automation
    path = str(tmp_path_factory.mktemp("config") / "classes.reg")
    automation.SetClassRegistryPath(path)
    automation.RegisterModule()
    if _library.find_library("tolvaxactivex"):
        automation.RegisterModule(library="tolvaxactivex")
    yield path
    automation.SetClassRegistryPath(None)
