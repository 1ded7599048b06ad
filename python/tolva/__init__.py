"""Tolva for Python: SECS-II items, HSMS-SS/SECS-I sessions and the
automation controls, over the project's shared libraries (ctypes only).

``tolva`` holds the Pythonic layer (:class:`Session`, :func:`encode`,
:func:`decode` and the item types); ``tolva.aio`` the sessions for asyncio;
``tolva.automation`` the late-bound automation objects; ``tolva.constants``
the named values of the C functions and the controls. Where the libraries
are found is described in ``tolva._library``.
"""

from . import _library  # noqa: F401  (loads the libraries on import)
from ._library import LibraryNotFoundError
from .constants import HSMS_ACTIVE_MODE, HSMS_MODE, HSMS_PASSIVE_MODE, SECS_MODE
from .items import (A, B, BOOLEAN, F4, F8, FORMATS, I1, I2, I4, I8, J, L, U1, U2, U4, U8, W, Item,
                    Value, decode, encode, plain)
from .session import (Message, NotSelectedError, ReplyTimeout, Session, SessionClosedError,
                      TolvaError, UnknownHostError, map_com_port, resolve)

__version__ = "2.3.5"

__all__ = [
    "A", "B", "BOOLEAN", "F4", "F8", "I1", "I2", "I4", "I8", "J", "L", "U1", "U2", "U4", "U8", "W",
    "Item", "Value", "FORMATS", "encode", "decode", "plain", "Session", "Message", "TolvaError",
    "SessionClosedError", "NotSelectedError", "ReplyTimeout", "UnknownHostError",
    "LibraryNotFoundError", "HSMS_PASSIVE_MODE", "HSMS_ACTIVE_MODE", "HSMS_MODE", "SECS_MODE",
    "map_com_port", "resolve",
]
