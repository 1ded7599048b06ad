"""Tolva for Python: SECS-II items, HSMS-SS/SECS-I sessions and the
automation controls, over the project's shared libraries (ctypes only).

``tolva`` holds the Pythonic layer (:class:`Session`, :func:`encode`,
:func:`decode` and the item types); ``tolva.automation`` the late-bound
automation objects. Where the libraries are found is described in
``tolva._library``.
"""

from . import _library  # noqa: F401  (loads the libraries on import)
from .items import (A, B, BOOLEAN, F4, F8, FORMATS, I1, I2, I4, I8, J, L, U1, U2, U4, U8, W, Item,
                    decode, encode)
from .session import (HSMS_ACTIVE_MODE, HSMS_MODE, HSMS_PASSIVE_MODE, SECS_MODE, Message,
                      ReplyTimeout, Session, SessionClosedError, TolvaError, map_com_port)

__version__ = "2.3.5"

__all__ = [
    "A", "B", "BOOLEAN", "F4", "F8", "I1", "I2", "I4", "I8", "J", "L", "U1", "U2", "U4", "U8", "W",
    "Item", "FORMATS", "encode", "decode", "Session", "Message", "TolvaError",
    "SessionClosedError", "ReplyTimeout", "HSMS_PASSIVE_MODE", "HSMS_ACTIVE_MODE", "HSMS_MODE",
    "SECS_MODE", "map_com_port",
]
