"""Finding and loading the Tolva shared libraries with ctypes.

Each library (``libtolvaplatform``, ``libtolva``, ``libtolvax``,
``libtolvaactivex``, ``libtolvaxactivex``) is looked for in this order:

1. the directories in ``TOLVA_LIBRARY_DIR`` (separated by ``os.pathsep``);
2. the build tree: ``<checkout>/build/<folder>`` when this package is
   imported from a source checkout (``TOLVA_BUILD_DIR`` names another build
   directory, relative to the checkout or absolute);
3. the system's dynamic loader (``libtolva.so.2``, then ``libtolva.so``).

The core library creates its hidden event window on the thread that loads
it: this module loads it when the package is imported, so that thread is
the importing one, and the one that must pump messages for window delivery.
"""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import Dict, List, Optional

#: The libraries, each with the folder of the build tree that holds it.
LIBRARY_FOLDERS: Dict[str, str] = {
    "tolvaplatform": "platform",
    "tolva": "core",
    "tolvax": "tolvax",
    "tolvaactivex": "activex/wrapper",
    "tolvaxactivex": "activex/formats",
}

SOVERSION = "2"


def _checkout() -> Optional[Path]:
    """The source checkout this package lives in, if it lives in one."""
    root = Path(__file__).resolve().parent.parent.parent
    if (root / "include" / "tolva" / "tolva.h").is_file():
        return root
    return None


def candidate_paths(name: str, environ: Optional[Dict[str, str]] = None) -> List[str]:
    """Where ``lib<name>`` is looked for, in order; bare file names last
    (those go to the system's loader)."""
    env = os.environ if environ is None else environ
    file_names = [f"lib{name}.so", f"lib{name}.so.{SOVERSION}"]
    paths: List[str] = []
    for directory in env.get("TOLVA_LIBRARY_DIR", "").split(os.pathsep):
        if directory:
            paths += [os.path.join(directory, f) for f in file_names]
    root = _checkout()
    if root is not None:
        build = Path(env.get("TOLVA_BUILD_DIR", "build"))
        if not build.is_absolute():
            build = root / build
        folder = LIBRARY_FOLDERS.get(name, "")
        paths += [str(build / folder / f) for f in file_names]
    paths += [f"lib{name}.so.{SOVERSION}", f"lib{name}.so"]
    return paths


def find_library(name: str, environ: Optional[Dict[str, str]] = None) -> Optional[str]:
    """The first existing file of :func:`candidate_paths`, or the bare name
    that the loader is to resolve, or None when the loader knows it neither."""
    for path in candidate_paths(name, environ):
        if os.sep in path:
            if os.path.isfile(path):
                return path
        else:
            try:
                ctypes.CDLL(path)
            except OSError:
                continue
            return path
    return None


_loaded: Dict[str, ctypes.CDLL] = {}


def load(name: str) -> ctypes.CDLL:
    """Loads ``lib<name>`` once; OSError naming every place tried."""
    lib = _loaded.get(name)
    if lib is not None:
        return lib
    path = find_library(name)
    if path is None:
        tried = ", ".join(candidate_paths(name))
        raise OSError(
            f"lib{name} not found (tried {tried}); set TOLVA_LIBRARY_DIR to the "
            "directory that holds it"
        )
    lib = ctypes.CDLL(path)
    _loaded[name] = lib
    return lib


def path_of(name: str) -> str:
    """The absolute path of a loaded library (what the class registry needs)."""
    lib = load(name)
    found = find_library(name)
    if found and os.sep in found:
        return os.path.abspath(found)
    # Loaded by the system's loader: ask it where the file is.
    class _DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]

    libdl = ctypes.CDLL(None)
    libdl.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    info = _DlInfo()
    symbol = ctypes.cast(getattr(lib, "TolvaModule_GetClassObject"), ctypes.c_void_p)
    if libdl.dladdr(symbol, ctypes.byref(info)) and info.dli_fname:
        return os.path.realpath(info.dli_fname.decode())
    raise OSError(f"cannot tell where lib{name} was loaded from")
