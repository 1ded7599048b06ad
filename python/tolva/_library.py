"""Finding and loading the Tolva shared libraries with ctypes.

Each library (``libtolvaplatform``, ``libtolva``, ...) is looked for in these
places, in this order, and taken from the first that has it:

1. bundled: ``tolva/_libs`` inside the installed package (a wheel built from
   a build tree holds them there);
2. the directories in ``TOLVA_LIBRARY_DIR`` (separated by ``os.pathsep``);
3. the system's dynamic loader (``libtolva.so.2``), e.g. after installing the
   Debian package;
4. the build tree, when the package is imported from a source checkout:
   ``<checkout>/build/<folder>`` (``TOLVA_BUILD_DIR`` names another build
   directory, relative to the checkout or absolute).

A library found nowhere raises :class:`LibraryNotFoundError`, which names
every place looked at. The core library creates its hidden event window on
the thread that loads it: the package loads it on import, so that thread is
the importing one, and the one that must pump messages for window delivery.
"""

from __future__ import annotations

import ctypes
import os
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Mapping, Optional, Tuple

#: The libraries by name, each with the folder of the build tree that holds it.
#: Another library of the project is one more line here.
LIBRARY_FOLDERS: Dict[str, str] = {
    "tolvaplatform": "platform",
    "tolva": "core",
    "tolvax": "tolvax",
    "tolvaactivex": "activex/wrapper",
    "tolvaxactivex": "activex/formats",
}

SOVERSION = "2"

BUNDLED = Path(__file__).resolve().parent / "_libs"


class LibraryNotFoundError(ImportError):
    """A library of the project is in none of the places looked at."""


@dataclass(frozen=True)
class Place:
    """One place a library may be: ``files`` are paths, or bare names for the
    system's loader; ``note`` says why a place has none."""

    label: str
    files: List[str]
    note: str = ""


def _checkout() -> Optional[Path]:
    """The source checkout this package lives in, if it lives in one."""
    root = Path(__file__).resolve().parent.parent.parent
    if (root / "include" / "tolva" / "tolva.h").is_file():
        return root
    return None


def file_name(name: str) -> str:
    return f"lib{name}.so.{SOVERSION}"


def places(name: str, environ: Optional[Mapping[str, str]] = None) -> List[Place]:
    """Where ``lib<name>`` is looked for, in order."""
    env = os.environ if environ is None else environ
    soname = file_name(name)
    found = [Place("bundled with the package", [str(BUNDLED / soname)])]
    directories = [d for d in env.get("TOLVA_LIBRARY_DIR", "").split(os.pathsep) if d]
    found.append(Place("TOLVA_LIBRARY_DIR",
                       [os.path.join(d, f) for d in directories for f in (soname, f"lib{name}.so")],
                       "" if directories else "not set"))
    found.append(Place("the system's loader", [soname]))
    root = _checkout()
    if root is None:
        found.append(Place("the build tree", [], "not imported from a source checkout"))
    else:
        build = Path(env.get("TOLVA_BUILD_DIR", "build"))
        if not build.is_absolute():
            build = root / build
        folder = build / LIBRARY_FOLDERS.get(name, "")
        found.append(Place("the build tree", [str(folder / soname)]))
    return found


@dataclass(frozen=True)
class _Found:
    path: str  # a file, or the bare name the system's loader resolved
    place: str


@dataclass
class _Loaded:
    library: ctypes.CDLL
    path: str  # a file, or the bare name the system's loader resolved
    place: str


_loaded: Dict[str, _Loaded] = {}  # under _loading
_loading = threading.Lock()


def _locate(name: str,
            environ: Optional[Mapping[str, str]]) -> Tuple[Optional[_Found], List[str]]:
    """The first place that has ``lib<name>``, and what was looked at before."""
    looked: List[str] = []
    for place in places(name, environ):
        if not place.files:
            looked.append(f"  {place.label}: {place.note}")
        for path in place.files:
            if os.sep in path:
                if os.path.isfile(path):
                    return _Found(path, place.label), looked
                looked.append(f"  {place.label}: {path} (no such file)")
                continue
            try:
                ctypes.CDLL(path)
            except OSError as e:
                looked.append(f"  {place.label}: {e}")
                continue
            return _Found(path, place.label), looked
    return None, looked


def _load(name: str) -> _Loaded:
    found, looked = _locate(name, None)
    if found is None:
        raise LibraryNotFoundError(
            f"lib{name} was not found. Looked at, in this order:\n" + "\n".join(looked) +
            "\nInstall the wheel that holds the libraries or the Debian package, or set "
            f"TOLVA_LIBRARY_DIR to the directory that holds {file_name(name)}.")
    try:
        library = ctypes.CDLL(found.path)
    except OSError as e:
        # A file that is there but does not load is an error of its own:
        # going on would take a library the caller did not mean.
        raise LibraryNotFoundError(f"lib{name} at {found.path} does not load: {e}") from e
    return _Loaded(library, found.path, found.place)


def load(name: str) -> ctypes.CDLL:
    """Loads ``lib<name>`` once; :class:`LibraryNotFoundError` when no place
    has it."""
    with _loading:
        entry = _loaded.get(name)
        if entry is None:
            entry = _loaded[name] = _load(name)
    return entry.library


def find_library(name: str, environ: Optional[Mapping[str, str]] = None) -> Optional[str]:
    """Where ``lib<name>`` is (a path, or the bare name the system's loader
    resolves), without loading a file; None when it is nowhere."""
    entry = _loaded.get(name)
    if entry is not None and environ is None:
        return entry.path
    found = _locate(name, environ)[0]
    return None if found is None else found.path


def loaded_from(name: str) -> str:
    """The label of the place a loaded library came from."""
    load(name)
    return _loaded[name].place


def path_of(name: str) -> str:
    """The absolute path of a loaded library (what the class registry needs)."""
    lib = load(name)
    path = _loaded[name].path
    if os.sep in path:
        return os.path.abspath(path)

    # Loaded by the system's loader: ask it where the file is.
    class _LinkMap(ctypes.Structure):
        _fields_ = [("l_addr", ctypes.c_void_p), ("l_name", ctypes.c_char_p)]

    libc = ctypes.CDLL(None)
    libc.dlinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    link_map = ctypes.POINTER(_LinkMap)()
    rtld_di_linkmap = 2
    if libc.dlinfo(lib._handle, rtld_di_linkmap, ctypes.byref(link_map)) == 0 and link_map:
        loaded = link_map.contents.l_name
        if loaded:
            return os.path.realpath(bytes(loaded).decode())
    raise OSError(f"cannot tell where lib{name} was loaded from")
