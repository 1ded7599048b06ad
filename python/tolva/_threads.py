"""Python thread states for the drivers' threads.

A ctypes callback on a thread that Python did not start makes a Python
thread state for the call and frees it afterwards; with its stack that is
most of what an event costs. :func:`keep_state` (called first in every
event) keeps the state of each driver thread: one more ``PyGILState_Ensure``,
so the callbacks' own ensure and release find it and leave it.
:func:`free_ended` frees the kept states of threads that have ended; the
sessions call it after start, stop and close, which join the threads they
end. The thread states are cleared and deleted with the GIL held, by
documented calls, and only once their thread is gone from
``/proc/self/task``.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import List, Tuple

_api = ctypes.pythonapi
_api.PyGILState_Ensure.restype = ctypes.c_int
_api.PyGILState_Ensure.argtypes = []
_api.PyThreadState_Get.restype = ctypes.c_void_p
_api.PyThreadState_Get.argtypes = []
_api.PyThreadState_Clear.restype = None
_api.PyThreadState_Clear.argtypes = [ctypes.c_void_p]
_api.PyThreadState_Delete.restype = None
_api.PyThreadState_Delete.argtypes = [ctypes.c_void_p]
_gettid = ctypes.CDLL(None).gettid
_gettid.restype = ctypes.c_int
_gettid.argtypes = []

_this_thread = threading.local()  # lives as long as the thread state it is kept in
_lock = threading.Lock()
_kept: List[Tuple[int, int]] = []  # (kernel thread id, thread state); under _lock


def _forget_after_fork() -> None:
    # The child has only the forking thread; Python deleted the other states.
    _kept.clear()


os.register_at_fork(after_in_child=_forget_after_fork)


def keep_state() -> None:
    """Keeps the calling (driver) thread's Python thread state until the
    thread ends."""
    if getattr(_this_thread, "kept", False):
        return
    _this_thread.kept = True
    ident = threading.get_ident()
    if any(t.ident == ident for t in threading.enumerate()):
        return  # one of Python's own threads: Python frees its state itself
    _api.PyGILState_Ensure()
    entry = (_gettid(), _api.PyThreadState_Get())
    with _lock:
        _kept.append(entry)


def free_ended() -> int:
    """Frees the kept states of the threads that have ended; how many."""
    with _lock:
        ended = [e for e in _kept if not os.path.exists(f"/proc/self/task/{e[0]}")]
        for e in ended:
            _kept.remove(e)
    for _, state in ended:
        _api.PyThreadState_Clear(state)
        _api.PyThreadState_Delete(state)
    return len(ended)


def kept() -> int:
    """How many thread states are kept now."""
    with _lock:
        return len(_kept)
