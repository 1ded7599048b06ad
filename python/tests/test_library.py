"""Where the package looks for the libraries, in order."""

import os

from tolva import _library


def test_order_environment_then_build_tree_then_loader(tmp_path):
    first, second = str(tmp_path / "a"), str(tmp_path / "b")
    paths = _library.candidate_paths("tolva", {"TOLVA_LIBRARY_DIR": first + os.pathsep + second})
    assert paths[:4] == [os.path.join(first, "libtolva.so"), os.path.join(first, "libtolva.so.2"),
                         os.path.join(second, "libtolva.so"),
                         os.path.join(second, "libtolva.so.2")]
    assert paths[-2:] == ["libtolva.so.2", "libtolva.so"]
    build_tree = paths[4:-2]
    if build_tree:  # imported from a checkout
        assert build_tree[0].endswith(os.path.join("build", "core", "libtolva.so"))


def test_build_dir_may_be_named(tmp_path):
    paths = _library.candidate_paths("tolvaactivex", {"TOLVA_BUILD_DIR": str(tmp_path)})
    if len(paths) > 2:
        assert paths[0] == str(tmp_path / "activex" / "wrapper" / "libtolvaactivex.so")


def test_first_existing_file_wins(tmp_path):
    (tmp_path / "libtolvax.so.2").write_bytes(b"")
    assert _library.find_library("tolvax", {"TOLVA_LIBRARY_DIR": str(tmp_path)}) == str(
        tmp_path / "libtolvax.so.2")


def test_unknown_library_is_none():
    assert _library.find_library("tolvanothing", {}) is None
