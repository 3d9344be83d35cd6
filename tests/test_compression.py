"""Compressed datasets: LZF (h5py's filter, which anndata writes on request) read by the engine's own
decoder, a filter the engine does not have refused by name without any plugin being loaded, and
chunks that do not decode refused, never read past."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import zlib

import anndata
import h5py
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import tovrin
from tovrin import _native

assign = _native._assign_from_h5ad_inmem
LZF = 32000

RNG = np.random.default_rng(11)
N_CELLS, N_GUIDES = 300, 6
LANES = np.where(np.arange(N_CELLS) % 3 == 0, "lane2", "lane1")
# A background that differs by lane, so that the batches change a poisson fit, under one strong
# guide per cell.
COUNTS = RNG.poisson(np.where(LANES == "lane2", 6.0, 0.5)[:, None], size=(N_CELLS, N_GUIDES))
COUNTS[np.arange(N_CELLS), RNG.integers(0, N_GUIDES, N_CELLS)] += RNG.integers(15, 60, N_CELLS)
COUNTS[::7] = 0


def screen():
    obs = pd.DataFrame({"batch": pd.Categorical(LANES)}, index=[f"BC{i:04d}" for i in range(N_CELLS)])
    var = pd.DataFrame(index=[f"sg{j}" for j in range(N_GUIDES)])
    return anndata.AnnData(sp.csr_matrix(COUNTS.astype(np.float32)), obs=obs, var=var)


def filters(path, name):
    with h5py.File(path, "r") as f:
        plist = f[name].id.get_create_plist()
        return [plist.get_filter(i)[0] for i in range(plist.get_nfilters())]


def read_error(path):
    with pytest.raises(OSError) as info:
        assign(path, "umi")
    text = str(info.value)
    prefix = f"read_h5ad({path}): "
    assert text.startswith(prefix)
    return text[len(prefix):]


def test_an_lzf_file_written_by_anndata_reads_as_the_uncompressed_one(tmp_path):
    plain, lzf = str(tmp_path / "plain.h5ad"), str(tmp_path / "lzf.h5ad")
    screen().write_h5ad(plain)
    screen().write_h5ad(lzf, compression="lzf")
    for name in ("X/data", "X/indices", "X/indptr", "obs/_index", "var/_index", "obs/batch/codes",
                 "obs/batch/categories"):
        assert filters(lzf, name) == [LZF], name
    assert filters(plain, "X/data") == []

    a = tovrin.assign(lzf, "poisson")
    assert a.table.equals(tovrin.assign(plain, "poisson").table)
    # What h5py reads from the same file, through anndata: the counts, the names, and the batches,
    # which change the fit (without them it differs).
    back = anndata.read_h5ad(lzf)
    assert (back.X != sp.csr_matrix(COUNTS)).nnz == 0
    assert (a.counts != back.X).nnz == 0
    assert a.cell_barcodes == list(back.obs_names) and a.guide_ids == list(back.var_names)
    assert a.table.equals(tovrin.assign(back, "poisson", batch_key="batch").table)
    assert not a.table.equals(tovrin.assign(back, "poisson").table)


def test_lzf_is_believed_as_far_as_its_best_case_expands(h5ad):
    # One value repeated is about the most LZF can compress (at best 88 output bytes per stored
    # byte); such a chunk is read. A length that its stored bytes could not reach even so is
    # refused before any read, where deflate's bound (1100 to 1) would have let it through.
    n = 100_000
    path = h5ad(indptr=np.arange(n + 1), indices=np.zeros(n, dtype=int), data=np.ones(n, dtype=int), n_guides=1)
    with h5py.File(path, "a") as f:
        del f["X/data"]
        f.create_dataset("X/data", data=np.ones(n, dtype=np.int64), chunks=(n,), maxshape=(None,), compression="lzf")
        stored = f["X/data"].id.get_storage_size()
    assert 80 < 8 * n / stored < 88
    assert assign(path, "umi")[3].sum() == n

    declared = int(88 * stored / 8) + 1
    with h5py.File(path, "a") as f:
        f["X/data"].resize((declared,))
    assert read_error(path) == (f"reading X matrix: reading X/data: declares {declared} elements of 8 bytes but the "
                                f"file stores {stored} bytes of them (compressed)")


def _unknown_filter(path, name, filter_id=32123):
    """Rewrites `name` as one chunk stored through filter `filter_id`, which no HDF5 has: a direct
    chunk write puts the bytes in as they are, marked as filtered."""
    with h5py.File(path, "a") as f:
        values = f[name][...]
        parent, leaf = name.rsplit("/", 1)
        del f[name]
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk(values.shape)
        dcpl.set_filter(filter_id, h5py.h5z.FLAG_OPTIONAL, (1, 2))
        dset = h5py.h5d.create(f[parent].id, leaf.encode(), h5py.h5t.py_create(values.dtype),
                               h5py.h5s.create_simple(values.shape), dcpl=dcpl)
        dset.write_direct_chunk((0,), values.tobytes(), filter_mask=0)


# A shared library whose constructor leaves a file behind: the trace of its being loaded.
MARKER_C = r"""
#include <stdio.h>
#include <stdlib.h>
__attribute__((constructor)) static void mark(void) {
    const char *path = getenv("TOVRIN_TEST_MARKER");
    FILE *f = path ? fopen(path, "w") : NULL;
    if (f) { fputs("loaded\n", f); fclose(f); }
}
"""

READ_WITH_TOVRIN = """
import sys
from tovrin import _native
try:
    _native._assign_from_h5ad_inmem(sys.argv[1], "umi")
    print("read")
except OSError as e:
    print("refused:", e)
"""

READ_WITH_H5PY = """
import sys, h5py
try:
    with h5py.File(sys.argv[1], "r") as f:
        f["X/data"][...]
    print("read")
except OSError as e:
    print("refused:", e)
"""


def test_a_filter_tovrin_lacks_is_refused_and_no_plugin_is_loaded(tmp_path, h5ad):
    path = h5ad(dense=COUNTS)
    _unknown_filter(path, "X/data")
    assert read_error(path) == ("reading X matrix: X/data is stored through HDF5 filter 32123, which tovrin does not "
                                "have (it decodes gzip and LZF compression, and loads no filter plugins)")

    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler to build a plugin with")
    plugins = tmp_path / "plugins"
    plugins.mkdir()
    (tmp_path / "marker.c").write_text(MARKER_C)
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(plugins / "libmarker.so"), str(tmp_path / "marker.c")],
                   check=True)

    def run(code, marker, **env):
        env = dict(os.environ, HDF5_PLUGIN_PATH=str(plugins), TOVRIN_TEST_MARKER=str(marker), **env)
        done = subprocess.run([sys.executable, "-c", code, path], env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout

    # h5py's HDF5 loads every library in the folder looking for the filter: the trap is set.
    assert run(READ_WITH_H5PY, tmp_path / "h5py.marker").startswith("refused:")
    assert (tmp_path / "h5py.marker").exists()
    # tovrin's loads none: not for the file's filter, nor for a connector or driver that the
    # environment names for the library's start.
    out = run(READ_WITH_TOVRIN, tmp_path / "file.marker")
    assert out.startswith(f"refused: read_h5ad({path}): reading X matrix: X/data is stored through HDF5 filter 32123")
    assert not (tmp_path / "file.marker").exists()
    for variable in ("HDF5_VOL_CONNECTOR", "HDF5_DRIVER"):
        run(READ_WITH_TOVRIN, tmp_path / f"{variable}.marker", **{variable: "marker"})
        assert not (tmp_path / f"{variable}.marker").exists(), variable


def lzf_literals(raw):
    """An LZF stream of `raw` as literal runs of up to 32 bytes: valid, though no shorter."""
    return b"".join(bytes([len(raw[i:i + 32]) - 1]) + raw[i:i + 32] for i in range(0, len(raw), 32))


def _compressed(path, name, compression):
    """Rewrites `name` as one chunk compressed with `compression`; returns its values."""
    with h5py.File(path, "a") as f:
        values = f[name][...]
        del f[name]
        kind = dict(dtype=h5py.string_dtype()) if values.dtype == object else {}
        f.create_dataset(name, data=values, chunks=values.shape, compression=compression, **kind)
        assert f[name].id.get_chunk_info(0).filter_mask == 0  # compressed, not stored as it was
    return values


def _chunk_replaced(name, compression, stream_of):
    """Stores `name` compressed, then its chunk as `stream_of(the chunk's values as bytes)`."""
    def edit(path):
        values = _compressed(path, name, compression)
        with h5py.File(path, "a") as f:
            f[name].id.write_direct_chunk((0,), stream_of(values.tobytes()), 0)
    return edit


def _first_byte_corrupted(path):
    _compressed(path, "X/data", "lzf")
    with h5py.File(path, "r") as f:
        at = f["X/data"].id.get_chunk_info(0).byte_offset
    with open(path, "r+b") as out:
        out.seek(at)
        out.write(b"\xff")  # a back reference before anything is decoded


def test_an_lzf_chunk_is_decoded_as_the_format_has_it(h5ad):
    # Literal runs only, written here rather than by h5py: the stream format itself, not one encoder.
    path = h5ad(dense=COUNTS)
    expected = assign(path, "umi")
    _chunk_replaced("X/data", "lzf", lzf_literals)(path)
    assert assign(path, "umi")[0].equals(expected[0])


READ = "H5Dread(): can't synchronously read data"
UNDECODABLE = f"a stored chunk is damaged and does not decode: {READ} (H5Z_pipeline(): filter returned failure during read)"


def short(n, chunk):
    return f"{READ} (H5D__chunk_lock(): chunk holds {n} bytes once read and decoded, fewer than the chunk's {chunk})"


# Each in a child process: an HDF5 without the fix for chunks that decode short reads past them.
@pytest.mark.parametrize("edit,expected", [
    (_first_byte_corrupted, "reading X matrix: reading X/data: " + UNDECODABLE),
    (_chunk_replaced("X/data", "lzf", lambda raw: lzf_literals(raw[:-8])),
     "reading X matrix: reading X/data: " + UNDECODABLE),
    (_chunk_replaced("obs/_index", "lzf", lambda raw: lzf_literals(bytes(160))),
     "reading obs index: cannot read index dataset: /obs/_index: " + short(160, 16 * N_CELLS)),
    (_chunk_replaced("X/data", "gzip", lambda raw: zlib.compress(raw[:16])),
     "reading X matrix: reading X/data: " + short(16, 8 * np.count_nonzero(COUNTS))),
], ids=["lzf bytes corrupted", "lzf short of its recorded size", "lzf strings short", "gzip ending early"])
def test_a_chunk_that_does_not_decode_is_refused(h5ad, edit, expected):
    path = h5ad(dense=COUNTS)
    edit(path)
    done = subprocess.run([sys.executable, "-c", READ_WITH_TOVRIN, path], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"refused: read_h5ad({path}): {expected}\n"
