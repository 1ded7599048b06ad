"""The build backend of the ``tolva`` package: standard library only, so
that ``pip install ./python`` needs nothing from a package index and works
in any virtual environment, offline.

The wheel holds the package and, when a CMake build tree of the checkout is
found, the project's shared libraries in ``tolva/_libs`` (installed from
that tree, so their run path is ``$ORIGIN`` and they find each other). The
build tree is, in this order: the config setting ``build-dir``, the
environment's ``TOLVA_BUILD_DIR`` (relative to the checkout) or the
checkout's ``build/``. Without one the wheel is pure Python and the package
uses the libraries of ``TOLVA_LIBRARY_DIR`` or of the system. The config
setting ``cmake`` names the cmake program that installs the libraries.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import stat
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Tuple

try:
    import tomllib
except ImportError:  # pragma: no cover - Python before 3.11
    tomllib = None  # type: ignore[assignment]

SOURCE = Path(__file__).resolve().parent.parent
PACKAGE = "tolva"
# The install component that holds only the shared libraries.
LIBRARY_COMPONENT = "libraries"
# Zip entries get this time (1980-01-01) unless SOURCE_DATE_EPOCH says
# otherwise, so that one build tree always gives the same wheel.
_EPOCH_FLOOR = 315532800


def _project() -> Dict[str, Any]:
    if tomllib is None:
        raise RuntimeError("building tolva needs Python 3.11 or later (tomllib)")
    with open(SOURCE / "pyproject.toml", "rb") as f:
        return dict(tomllib.load(f)["project"])


def _metadata(project: Mapping[str, Any]) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    readme = project.get("readme")
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        description = (SOURCE / str(readme)).read_text(encoding="utf-8")
        return "\n".join(lines) + "\n\n" + description
    return "\n".join(lines) + "\n"


def _package_files() -> List[Tuple[str, Path]]:
    """(name in the archive, file) of every module and the type marker."""
    files = []
    for path in sorted((SOURCE / PACKAGE).rglob("*")):
        relative = path.relative_to(SOURCE)
        if "__pycache__" in relative.parts or "_libs" in relative.parts:
            continue
        if path.is_file() and (path.suffix == ".py" or path.name == "py.typed"):
            files.append((relative.as_posix(), path))
    return files


def _build_tree(config_settings: Optional[Mapping[str, Any]]) -> Optional[Path]:
    named = (config_settings or {}).get("build-dir")
    if named:
        tree = Path(str(named))
        if not (tree / "CMakeCache.txt").is_file():
            raise RuntimeError(f"build-dir {tree} is no CMake build tree")
        return tree.resolve()
    checkout = SOURCE.parent
    tree = Path(os.environ.get("TOLVA_BUILD_DIR", "build"))
    if not tree.is_absolute():
        tree = checkout / tree
    if (checkout / "CMakeLists.txt").is_file() and (tree / "CMakeCache.txt").is_file():
        return tree.resolve()
    return None


def _stage_libraries(tree: Path, stage: Path, cmake: str) -> List[Tuple[str, Path]]:
    """Installs the build tree's libraries into ``stage``; (name, file) of
    each under the name the loader asks for (its soname)."""
    done = subprocess.run(
        [cmake, "--install", str(tree), "--component", LIBRARY_COMPONENT, "--prefix",
         str(stage), "--strip"], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"cannot install the libraries of {tree}:\n{done.stdout}{done.stderr}")
    libraries = []
    for path in sorted(stage.rglob("lib*.so.*")):
        # The soname link (libtolva.so.2) names the real file; archives hold
        # no links, so the file goes in under the link's name.
        if path.is_symlink() and path.name.count(".so.") == 1 and \
                path.name.split(".so.")[1].isdigit():
            libraries.append((f"{PACKAGE}/_libs/{path.name}", path.resolve()))
    if not libraries:
        raise RuntimeError(f"{tree} installed no libraries (are they built?)")
    return libraries


def _platform_tag() -> str:
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _zip_time() -> Tuple[int, int, int, int, int, int]:
    import time
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", _EPOCH_FLOOR)), _EPOCH_FLOOR)
    return time.gmtime(epoch)[:6]


def _write_wheel(target: Path, entries: List[Tuple[str, bytes, int]], dist_info: str) -> None:
    when = _zip_time()
    records = []
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, when)
            info.external_attr = (stat.S_IFREG | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
            records.append(_record_line(name, data))
        records.append(f"{dist_info}/RECORD,,")
        info = zipfile.ZipInfo(f"{dist_info}/RECORD", when)
        info.external_attr = (stat.S_IFREG | 0o644) << 16
        wheel.writestr(info, "\n".join(records) + "\n")


def _wheel(wheel_directory: str, config_settings: Optional[Mapping[str, Any]]) -> str:
    project = _project()
    name, version = project["name"], project["version"]
    entries = [(arcname, path.read_bytes(), 0o644) for arcname, path in _package_files()]
    tree = _build_tree(config_settings)
    with tempfile.TemporaryDirectory() as stage:
        if tree is not None:
            entries += [(arcname, path.read_bytes(), 0o755)
                        for arcname, path in _stage_libraries(
                            tree, Path(stage),
                            str((config_settings or {}).get("cmake") or "cmake"))]
        else:
            print("tolva: no build tree found: the wheel holds no libraries and will use "
                  "TOLVA_LIBRARY_DIR's or the system's", file=sys.stderr)
    tag = f"py3-none-{_platform_tag()}" if tree is not None else "py3-none-any"
    dist_info = f"{name}-{version}.dist-info"
    wheel_text = (f"Wheel-Version: 1.0\nGenerator: tolva_backend\n"
                  f"Root-Is-Purelib: {'false' if tree is not None else 'true'}\nTag: {tag}\n")
    entries += [(f"{dist_info}/METADATA", _metadata(project).encode(), 0o644),
                (f"{dist_info}/WHEEL", wheel_text.encode(), 0o644),
                (f"{dist_info}/top_level.txt", f"{PACKAGE}\n".encode(), 0o644)]
    file_name = f"{name}-{version}-{tag}.whl"
    target = Path(wheel_directory) / file_name
    partial = target.with_suffix(".part")
    _write_wheel(partial, entries, dist_info)
    os.replace(partial, target)
    return file_name


# ---- the hooks that build frontends call ----

def get_requires_for_build_wheel(config_settings: Optional[Mapping[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Mapping[str, Any]] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[Mapping[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    return _wheel(wheel_directory, config_settings)


def build_sdist(sdist_directory: str,
                config_settings: Optional[Mapping[str, Any]] = None) -> str:
    """The package's sources; a wheel built from them is pure Python."""
    project = _project()
    base = f"{project['name']}-{project['version']}"
    members = [("pyproject.toml", SOURCE / "pyproject.toml"),
               ("README.md", SOURCE / "README.md"),
               ("backend/tolva_backend.py", Path(__file__).resolve())]
    members += _package_files()
    target = Path(sdist_directory) / f"{base}.tar.gz"
    mtime = max(int(os.environ.get("SOURCE_DATE_EPOCH", _EPOCH_FLOOR)), _EPOCH_FLOOR)
    with tarfile.open(target, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        pkg_info = _metadata(project).encode()
        for name, data in [("PKG-INFO", pkg_info)] + [(n, p.read_bytes()) for n, p in members]:
            info = tarfile.TarInfo(f"{base}/{name}")
            info.size, info.mtime, info.mode = len(data), mtime, 0o644
            archive.addfile(info, io.BytesIO(data))
    return target.name


__all__ = ["build_wheel", "build_sdist", "get_requires_for_build_wheel",
           "get_requires_for_build_sdist"]
