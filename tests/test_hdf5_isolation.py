"""tovrin's HDF5 lives inside the extension: linked statically, at least 1.14.4 (older releases crash
on damaged files), and out of sight of h5py, which loads its own HDF5 into the same process."""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

import h5py
import numpy as np
import pytest

import tovrin
from tovrin import _native

NATIVE = Path(_native.__file__)
DENSE = [[9, 0, 1], [0, 7, 12], [0, 0, 0], [6, 0, 5]]
GUIDES = ["gA", "gB", "gC"]


def counts_by_h5py(f):
    """The cells x guides counts, cell barcodes and guide ids of an open file, read by h5py."""
    indptr, indices, data = (f["X"][name][:] for name in ("indptr", "indices", "data"))
    n_cells, n_guides = (int(n) for n in f["X"].attrs["shape"])
    dense = np.zeros((n_cells, n_guides), dtype=np.int64)
    for row in range(n_cells):
        dense[row, indices[indptr[row] : indptr[row + 1]]] = data[indptr[row] : indptr[row + 1]]
    barcodes = [s.decode() for s in f["obs"][f["obs"].attrs["_index"]][:]]
    guides = [s.decode() for s in f["var"][f["var"].attrs["_index"]][:]]
    return dense, barcodes, guides


def test_h5py_and_tovrin_read_the_same_file_in_one_process(h5ad):
    path = h5ad(dense=DENSE, guides=GUIDES, barcodes=["AAC", "AAG", "ACT", "AGG"])
    # h5py keeps the file open while tovrin's HDF5 opens and reads it as well.
    with h5py.File(path, "r") as f:
        a = tovrin.assign(path, "umi")
        dense, barcodes, guides = counts_by_h5py(f)
    assert dense.tolist() == DENSE
    assert a.counts.toarray().tolist() == dense.tolist()
    assert a.cell_barcodes == barcodes and a.guide_ids == guides
    assert a.table.column("guide_id").to_pylist() == ["gA", "gC", None, "gA"]

    # Both libraries still work afterwards: h5py writes a second file, tovrin reads it.
    second = h5ad("second.h5ad", dense=[[0, 5], [8, 0]], guides=["gX", "gY"])
    assert tovrin.assign(second, "umi").table.column("guide_id").to_pylist() == ["gY", "gX"]
    with h5py.File(path, "r") as f:
        assert counts_by_h5py(f)[0].tolist() == DENSE


# Run in a fresh interpreter, so that each library is the first to load its HDF5. With
# RTLD_GLOBAL, the first library's symbols are visible to every later one: an HDF5 that the
# extension exported or left unresolved would bind to the other copy.
BOTH_IN_ONE_PROCESS = """
import os, sys
first, scope, path = sys.argv[1:]
if scope == "global":
    sys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)
if first == "tovrin":
    import tovrin, h5py
else:
    import h5py, tovrin
a = tovrin.assign(path, "umi")
with h5py.File(path, "r") as f:
    indptr = f["X/indptr"][:].tolist()
    b = tovrin.assign(path, "umi")
assert a.counts.indptr.tolist() == indptr == b.counts.indptr.tolist(), (a.counts.indptr, indptr)
print("ok")
"""


@pytest.mark.parametrize("scope", ["local", "global"])
@pytest.mark.parametrize("first", ["tovrin", "h5py"])
def test_either_library_may_load_first(h5ad, first, scope):
    path = h5ad(dense=DENSE, guides=GUIDES)
    run = subprocess.run(
        [sys.executable, "-c", BOTH_IN_ONE_PROCESS, first, scope, path],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout == "ok\n"


def test_the_extension_carries_hdf5_1_14_4_or_later():
    # HDF5 embeds its version text; a statically linked one ends up in the extension's own file.
    found = re.findall(rb"HDF5 library version: (\d+)\.(\d+)\.(\d+)", NATIVE.read_bytes())
    assert found, f"no HDF5 inside {NATIVE.name}"
    assert all(tuple(int(part) for part in version) >= (1, 14, 4) for version in found), found


def is_hdf5_symbol(name):
    return re.match(r"_*(H5|hdf5)", name, re.IGNORECASE) is not None


def dynamic_symbols(*options):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    run = subprocess.run([nm, "-D", *options, str(NATIVE)], capture_output=True, text=True, check=True)
    return [line.split()[-1].split("@")[0] for line in run.stdout.splitlines() if line.strip()]


def test_the_extension_exports_no_hdf5_symbols():
    defined = dynamic_symbols("--defined-only")
    assert "PyInit__native" in defined
    assert [name for name in defined if is_hdf5_symbol(name)] == []


def test_the_extension_needs_no_shared_hdf5():
    assert [name for name in dynamic_symbols("--undefined-only") if is_hdf5_symbol(name)] == []
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf (binutils) is not installed")
    run = subprocess.run([readelf, "-d", str(NATIVE)], capture_output=True, text=True, check=True)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run.stdout)
    assert needed and not [lib for lib in needed if "hdf5" in lib], needed
