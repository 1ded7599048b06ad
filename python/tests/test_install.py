"""Installing as a user does: plain virtual environments (no system packages),
no network, no TOLVA_ variables; then an import and a session round trip.

Run by ctest (python_install) with TOLVA_WHEEL, the wheel of the build, and
TOLVA_BUILD_DIR, that build's tree. Any attempt to reach a package index
fails at once: pip is pointed at a closed port."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import free_port

SOURCE = Path(__file__).resolve().parent.parent
WHEEL = os.environ.get("TOLVA_WHEEL", "")

pytestmark = pytest.mark.skipif(not WHEEL, reason="TOLVA_WHEEL names no wheel")

ROUND_TRIP = """
import sys
import tolva
from tolva import A, HSMS_ACTIVE_MODE, Session, _library

def answer(session, message):
    session.reply(message, [A("MDLN"), A(tolva.__version__)])

port = int(sys.argv[1])
with Session(local_ip="127.0.0.1", local_port=port, on_message=answer) as equipment, \\
        Session(mode=HSMS_ACTIVE_MODE, remote_ip="localhost", remote_port=port) as host:
    assert host.wait_connected(10)
    print(host.request(1, 1).value)
print(tolva.__file__)
print(_library.path_of("tolva"))
"""


def user_environment(**extra: str) -> dict:
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TOLVA_", "PIP_")) and k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env.update(PIP_INDEX_URL="http://127.0.0.1:9/simple", PIP_RETRIES="0", PIP_TIMEOUT="2",
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.update(extra)
    return env


def run(*command, env=None, cwd=None):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True,
                          env=env or user_environment(), cwd=cwd, timeout=240)
    assert done.returncode == 0, f"{command}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def plain_venv(where: Path) -> Path:
    """A virtual environment without system packages, and without pip of
    its own: Debian's pip installs into it (--python), which is quicker."""
    run(sys.executable, "-m", "venv", "--without-pip", where)
    return where / "bin" / "python"


def pip_install(python: Path, *what, env=None):
    run(sys.executable, "-m", "pip", "--python", python, "install", "--quiet", *what, env=env)


def round_trip(python: Path, cwd: Path):
    lines = run(python, "-c", ROUND_TRIP, free_port(), cwd=cwd).splitlines()
    assert lines[0] == "['MDLN', '2.3.5']"
    return Path(lines[1]), Path(lines[2])


def test_wheel_holds_the_package_and_the_libraries(tmp_path):
    name = Path(WHEEL).name
    assert name.startswith("tolva-2.3.5-py3-none-linux_")
    with zipfile.ZipFile(WHEEL) as wheel:
        names = set(wheel.namelist())
    for member in ("tolva/__init__.py", "tolva/aio.py", "tolva/py.typed",
                   "tolva/_libs/libtolvaplatform.so.2", "tolva/_libs/libtolva.so.2",
                   "tolva/_libs/libtolvaactivex.so.2", "tolva-2.3.5.dist-info/RECORD"):
        assert member in names
    # python3-wheel checks every file against the hashes in RECORD.
    run(sys.executable, "-m", "wheel", "unpack", "--dest", tmp_path, WHEEL)
    libraries = sorted((tmp_path / "tolva-2.3.5" / "tolva" / "_libs").iterdir())
    assert len(libraries) >= 3
    for library in libraries:  # each finds the others beside it, wherever it is
        dynamic = run("readelf", "-d", library)
        assert "(RUNPATH)" in dynamic and "[$ORIGIN]" in dynamic, dynamic


def test_wheel_in_a_plain_venv(tmp_path):
    python = plain_venv(tmp_path / "venv")
    pip_install(python, WHEEL)
    package, library = round_trip(python, tmp_path)
    site = tmp_path / "venv" / "lib"
    assert site in package.parents
    assert library.parent == package.parent / "_libs"


def test_source_install_in_a_plain_venv(tmp_path):
    # From the checkout, offline, with the libraries of the build tree inside.
    python = plain_venv(tmp_path / "venv")
    build_dir = os.environ["TOLVA_BUILD_DIR"]
    before = sorted(SOURCE.iterdir())
    pip_install(python, SOURCE, env=user_environment(TOLVA_BUILD_DIR=build_dir))
    assert sorted(SOURCE.iterdir()) == before  # nothing written into the sources
    package, library = round_trip(python, tmp_path)
    assert tmp_path / "venv" / "lib" in package.parents
    assert library.parent == package.parent / "_libs"


def test_pure_wheel_from_the_sources_alone(tmp_path):
    # The package's sources without a checkout around them: python3-build
    # makes the source archive, and from it a wheel without libraries.
    sources = tmp_path / "sources"
    shutil.copytree(SOURCE, sources, ignore=shutil.ignore_patterns(
        "tests", "bench", "examples", "__pycache__", "CMakeLists.txt", "*.cmake"))
    run(sys.executable, "-m", "build", "--no-isolation", "--outdir", tmp_path / "dist", sources)
    built = sorted(p.name for p in (tmp_path / "dist").iterdir())
    assert built == ["tolva-2.3.5-py3-none-any.whl", "tolva-2.3.5.tar.gz"]
    python = plain_venv(tmp_path / "venv")
    pip_install(python, tmp_path / "dist" / "tolva-2.3.5-py3-none-any.whl")
    # It takes the libraries of TOLVA_LIBRARY_DIR: here the build's wheel's.
    with zipfile.ZipFile(WHEEL) as wheel:
        for member in wheel.namelist():
            if member.startswith("tolva/_libs/"):
                (tmp_path / "lib").mkdir(exist_ok=True)
                (tmp_path / "lib" / Path(member).name).write_bytes(wheel.read(member))
    done = subprocess.run([python, "-c", ROUND_TRIP, str(free_port())], capture_output=True,
                          text=True, env=user_environment(TOLVA_LIBRARY_DIR=str(tmp_path / "lib")),
                          cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[2] == str(tmp_path / "lib" / "libtolva.so.2")
