"""Where the package looks for the libraries, in order, and what it says when
they are nowhere."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tolva
from tolva import _library
from tolva.constants import (COMMMODE, EVENT_ID, HSMS_COMM_MODE, SECS_COMM_MODE, SECSII_DATA_TYPE,
                             ReturnValue)

SOURCE = Path(__file__).resolve().parent.parent
CHECKOUT = SOURCE.parent


def test_order_bundled_environment_system_build_tree(tmp_path):
    first, second = str(tmp_path / "a"), str(tmp_path / "b")
    places = _library.places("tolva", {"TOLVA_LIBRARY_DIR": first + os.pathsep + second,
                                       "TOLVA_BUILD_DIR": str(tmp_path / "tree")})
    assert [p.label for p in places] == ["bundled with the package", "TOLVA_LIBRARY_DIR",
                                         "the system's loader", "the build tree"]
    assert places[0].files == [str(_library.BUNDLED / "libtolva.so.2")]
    assert places[1].files == [os.path.join(first, "libtolva.so.2"),
                               os.path.join(first, "libtolva.so"),
                               os.path.join(second, "libtolva.so.2"),
                               os.path.join(second, "libtolva.so")]
    assert places[2].files == ["libtolva.so.2"]
    if _library._checkout() is not None:  # imported from the sources
        assert places[3].files == [str(tmp_path / "tree" / "core" / "libtolva.so.2")]
    else:
        assert places[3].files == [] and "checkout" in places[3].note


def test_first_existing_file_wins(tmp_path):
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "libtolvanothing.so").write_bytes(b"")
    directories = os.pathsep.join([str(tmp_path / "a"), str(tmp_path / "b")])
    assert _library.find_library("tolvanothing", {"TOLVA_LIBRARY_DIR": directories}) == str(
        tmp_path / "b" / "libtolvanothing.so")
    assert _library.find_library("tolvanothing", {}) is None


def test_nowhere_names_every_place(monkeypatch, tmp_path):
    monkeypatch.setenv("TOLVA_LIBRARY_DIR", str(tmp_path))
    with pytest.raises(ImportError) as caught:
        _library.load("tolvanothing")
    text = str(caught.value)
    assert isinstance(caught.value, tolva.LibraryNotFoundError)
    for place in ("bundled with the package", str(_library.BUNDLED / "libtolvanothing.so.2"),
                  "TOLVA_LIBRARY_DIR", str(tmp_path / "libtolvanothing.so.2"),
                  "the system's loader", "the build tree", "TOLVA_LIBRARY_DIR to the directory"):
        assert place in text


def test_a_file_that_does_not_load_is_not_skipped(monkeypatch, tmp_path):
    (tmp_path / "libtolvanothing.so.2").write_bytes(b"not a library")
    monkeypatch.setenv("TOLVA_LIBRARY_DIR", str(tmp_path))
    with pytest.raises(tolva.LibraryNotFoundError, match="does not load"):
        _library.load("tolvanothing")


def test_path_of_a_library_the_system_loaded(monkeypatch):
    # As after installing the Debian package: loaded by name, the loader knows the file.
    monkeypatch.setitem(_library._loaded, "tolvanothing", _library._Loaded(
        ctypes.CDLL("libc.so.6"), "libc.so.6", "the system's loader"))
    path = Path(_library.path_of("tolvanothing"))
    assert path.is_absolute() and path.name.startswith("libc") and path.is_file()


def _clean_environment():
    return {k: v for k, v in os.environ.items()
            if not k.startswith("TOLVA_") and k not in ("LD_LIBRARY_PATH", "PYTHONPATH")}


def _system_has_tolva() -> bool:
    # Asked in a process of its own: this one has the library loaded, and the
    # loader answers a bare name with a loaded library of that name.
    return subprocess.run([sys.executable, "-c", "import ctypes; ctypes.CDLL('libtolva.so.2')"],
                          env=_clean_environment(), capture_output=True).returncode == 0


@pytest.mark.skipif(_system_has_tolva(), reason="the system's loader has libtolva")
def test_import_without_libraries_fails_clearly(tmp_path):
    # The package alone, outside any checkout, with no libraries anywhere.
    shutil.copytree(Path(tolva.__file__).parent, tmp_path / "tolva",
                    ignore=shutil.ignore_patterns("_libs", "__pycache__"))
    env = _clean_environment()
    env["PYTHONPATH"] = str(tmp_path)
    done = subprocess.run([sys.executable, "-c", "import tolva"], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=60)
    assert done.returncode != 0
    assert "LibraryNotFoundError: libtolvaplatform was not found" in done.stderr
    assert "TOLVA_LIBRARY_DIR: not set" in done.stderr
    assert "the build tree: not imported from a source checkout" in done.stderr


def _header_enum(header: str, name: str):
    text = (CHECKOUT / "include" / "tolva" / header).read_text()
    body = re.search(r"typedef enum " + name + r" \{(.*?)\}", text, re.S).group(1)
    return {member: int(value) for member, value in re.findall(r"(\w+) = (\d+)", body)}


def _header_defines(header: str, *names: str):
    text = (CHECKOUT / "include" / "tolva" / header).read_text()
    return {n: int(re.search(r"#define " + n + r" (\d+)", text).group(1)) for n in names}


@pytest.mark.parametrize("enum, expected", [
    (SECSII_DATA_TYPE, lambda: _header_enum("records.h", "SECSII_DATA_TYPE")),
    (EVENT_ID, lambda: _header_enum("tolva.h", "EVENT_ID")),
    (ReturnValue, lambda: _header_enum("tolvax.h", "ReturnValue")),
    (COMMMODE, lambda: _header_defines("tolva.h", "HSMS_MODE", "SECS_MODE")),
    (HSMS_COMM_MODE, lambda: _header_defines("records.h", "HSMS_PASSIVE_MODE",
                                             "HSMS_ACTIVE_MODE")),
    (SECS_COMM_MODE, lambda: _header_defines("records.h", "SECS_EQUIP_MODE", "SECS_HOST_MODE")),
], ids=lambda v: getattr(v, "__name__", ""))
def test_named_values_match_the_c_headers(enum, expected):
    assert {name: int(member) for name, member in enum.__members__.items()} == expected()


def test_named_values_reach_the_controls_module():
    from tolva import automation
    assert automation.LIST_TYPE == 1 and automation.UINT_4_TYPE == 177
    assert automation.ReturnValue.FileNotFound == 31
    assert automation.EVENT_ID(3) is automation.TOLVA_EVENT_CONNECTED
