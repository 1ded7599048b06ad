"""Shared fixtures: free ports on 127.0.0.1, a class registry in a temporary
directory, and waits with deadlines."""

from __future__ import annotations

import socket
import sys
import time
from pathlib import Path
from typing import Callable

import pytest

# Importable from the source tree without installing.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import tolva  # noqa: E402  (loads the libraries on this, the main, thread)


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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
    if tolva._library.find_library("tolvaxactivex"):
        automation.RegisterModule(library="tolvaxactivex")
    yield path
    automation.SetClassRegistryPath(None)
