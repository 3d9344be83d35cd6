"""Shared fixtures: small guide-count H5AD files written with h5py, one writer with switches."""

from __future__ import annotations

import os
from pathlib import Path

import h5py
import numpy as np
import pytest
import scipy.sparse as sp

REPO = Path(__file__).resolve().parent.parent
REAL_DATA = REPO.parent / "shared" / "data" / "tapseq_schraivogel2020_grna_counts.h5ad"

STR = h5py.string_dtype("utf-8")


def dense_to_csr(dense):
    """CSR arrays of a dense cells x guides list of lists; zeros are not stored."""
    dense = np.asarray(dense, dtype=np.int64)
    indptr, indices, data = [0], [], []
    for row in dense:
        nz = np.nonzero(row)[0]
        indices.extend(nz.tolist())
        data.extend(row[nz].tolist())
        indptr.append(len(indices))
    return np.array(indptr), np.array(indices), np.array(data)


def rows_to_csr(rows):
    """CSR lists of cells given as {guide: count} dicts; every entry is stored, zeros included, in
    guide order."""
    indptr, indices, data = [0], [], []
    for row in rows:
        for g in sorted(row):
            indices.append(g)
            data.append(row[g])
        indptr.append(len(indices))
    return indptr, indices, data


def write_h5ad(
    path,
    *,
    dense=None,
    indptr=None,
    indices=None,
    data=None,
    n_guides=None,
    barcodes=None,
    guides=None,
    obs_index="_index",
    var_index="_index",
    batch=None,
    batch_codes=None,
    batch_categories=None,
    data_dtype="int64",
    index_dtype="int32",
    indptr_dtype=None,
    indices_dtype=None,
    omit=(),
    layout="csr",
    encoding="default",
    shape=None,
    fixed_strings=(),
):
    """Writes a minimal AnnData-layout file.

    Counts come from `dense` (a cells x guides list) or from explicit CSR arrays. `batch` writes a
    string column; `batch_codes` with `batch_categories` a categorical group. `index_dtype` stores
    both X/indptr and X/indices, `indptr_dtype` / `indices_dtype` one of them. `omit` names paths
    to leave out ("obs", "var", "X", "X/indptr", "obs@_index", ...), to make malformed files.
    `layout` stores X as "csr", "csc" (AnnData's csc_matrix group) or "dense" (a cells x guides
    dataset of `data_dtype`); `encoding` overrides the X encoding-type attribute (None leaves it out)
    and `shape` the shape attribute (False leaves it out). `fixed_strings` names the string datasets ("obs/index",
    "var/index", "batch", "categories") to store as fixed-length bytes instead of variable-length.
    """
    values = None
    if dense is not None:
        values = np.asarray(dense, dtype=data_dtype)
        indptr, indices, data = [0] * (len(dense) + 1), [], []
        if layout == "csr":
            indptr, indices, data = dense_to_csr(np.nan_to_num(values))
            data = values[np.nan_to_num(values) != 0] if values.size else data
        n_guides = len(dense[0]) if len(dense) else (n_guides or 0)
    n_cells = len(indptr) - 1
    if values is None and layout != "csr":
        csr = sp.csr_matrix((np.asarray(data, dtype=data_dtype), indices, indptr), shape=(n_cells, n_guides))
        values = csr.toarray()
    fixed = set(fixed_strings)
    if barcodes is None:
        barcodes = [f"cell{i}" for i in range(n_cells)]
    if guides is None:
        guides = [f"g{j}" for j in range(n_guides)]
    with h5py.File(path, "w") as f:
        if "obs" not in omit:
            obs = f.create_group("obs")
            if "obs@_index" not in omit:
                obs.attrs["_index"] = obs_index
            if "obs/index" not in omit:
                _strings(obs, obs_index, barcodes, "obs/index" in fixed)
            if batch is not None:
                _column(obs, "batch", batch, "batch" in fixed)
            if batch_codes is not None or batch_categories is not None:
                g = obs.create_group("batch")
                if batch_codes is not None:
                    _column(g, "codes", batch_codes)
                if batch_categories is not None:
                    _column(g, "categories", batch_categories, "categories" in fixed)
        if "var" not in omit:
            var = f.create_group("var")
            if "var@_index" not in omit:
                var.attrs["_index"] = var_index
            if "var/index" not in omit:
                _strings(var, var_index, guides, "var/index" in fixed)
        if "X" not in omit and layout == "dense":
            f.create_dataset("X", data=values)
        elif "X" not in omit:
            x = f.create_group("X")
            if layout == "csc":
                csc = sp.csc_matrix(values)
                indptr, indices, data = csc.indptr, csc.indices, csc.data
            if encoding == "default":
                encoding = f"{layout}_matrix"
            if encoding is not None:
                x.attrs["encoding-type"] = encoding
            if shape is not False:
                x.attrs["shape"] = shape if shape is not None else (n_cells, n_guides)
            if "X/indptr" not in omit:
                x.create_dataset("indptr", data=np.asarray(indptr, dtype=indptr_dtype or index_dtype))
            if "X/indices" not in omit:
                x.create_dataset("indices", data=np.asarray(indices, dtype=indices_dtype or index_dtype))
            if "X/data" not in omit:
                x.create_dataset("data", data=np.asarray(data, dtype=data_dtype))
    return str(path)


def _strings(group, name, values, fixed=False):
    """Variable-length UTF-8 strings, or fixed-length bytes (NumPy's "S" dtype)."""
    if fixed:
        group.create_dataset(name, data=np.array([v.encode() for v in values], dtype="S"))
    else:
        group.create_dataset(name, data=np.array(values, dtype=object), dtype=STR)


def _column(group, name, values, fixed=False):
    """A string dataset when the values are str, else a numeric one of their own dtype."""
    values = list(values) if not isinstance(values, np.ndarray) else values
    if len(values) and isinstance(values[0], str):
        _strings(group, name, values, fixed)
    else:
        group.create_dataset(name, data=np.asarray(values))


@pytest.fixture
def h5ad(tmp_path):
    """Returns a writer: h5ad(name="x.h5ad", **write_h5ad options) -> path as str."""

    def make(name="counts.h5ad", **kw):
        return write_h5ad(tmp_path / name, **kw)

    return make


@pytest.fixture
def real_data():
    if not REAL_DATA.exists():
        pytest.skip("real guide-count file not available")
    return str(REAL_DATA)


@pytest.fixture
def real_data_or_none():
    """The real file for tests that also run without it."""
    return str(REAL_DATA) if REAL_DATA.exists() else None


def write_batched_screen(h5ad, indptr, indices, data, codes, n_guides, n_batches):
    """A CSR screen with categorical batches b0, b1, ... written by the `h5ad` fixture's writer."""
    return h5ad(indptr=indptr, indices=indices, data=data, n_guides=n_guides,
                batch_codes=np.asarray(codes, dtype=np.int8), batch_categories=[f"b{k}" for k in range(n_batches)])


GUIDE_TYPE = "CRISPR Guide Capture"


def write_feature_matrix(path, counts, types, *, ids=None, names=None, barcodes=None, targets=None,
                         target_column="target_gene_name", data_dtype=np.int32, index_dtype=np.int64,
                         compression=None, omit=(), edit=None):
    """Writes Cell Ranger's feature-barcode matrix layout: `counts` is features x cells, stored as
    compressed sparse columns (one column per cell barcode, feature indices; offsets over cells) with
    `matrix/shape` = (features, cells), names as fixed-length bytes, offsets and indices int64 and
    counts int32, as Cell Ranger writes them. `types` gives each feature's type; `targets` (one per
    feature, "" for none) goes to features/`target_column`. `omit` names datasets to leave out
    ("matrix/indptr", ...); `edit(f)` changes the open file before it is closed."""
    matrix = sp.csc_matrix(np.asarray(counts, dtype=np.int64))
    n_features, n_cells = matrix.shape
    ids = ids if ids is not None else [f"f{j}" for j in range(n_features)]
    names = names if names is not None else list(ids)
    barcodes = barcodes if barcodes is not None else [f"AAACCTG{i:04d}-1" for i in range(n_cells)]
    kw = dict(compression=compression, chunks=True) if compression else {}

    def text(values):
        return np.array([v.encode() if isinstance(v, str) else v for v in values], dtype="S")

    datasets = {
        "matrix/barcodes": text(barcodes),
        "matrix/data": matrix.data.astype(data_dtype),
        "matrix/indices": matrix.indices.astype(index_dtype),
        "matrix/indptr": matrix.indptr.astype(index_dtype),
        "matrix/shape": np.array([n_features, n_cells], dtype=np.int32),
        "matrix/features/id": text(ids),
        "matrix/features/name": text(names),
        "matrix/features/feature_type": text(types),
        "matrix/features/genome": text([""] * n_features),
    }
    if targets is not None:
        datasets[f"matrix/features/{target_column}"] = text(targets)
    with h5py.File(path, "w") as f:
        f.create_group("matrix/features")
        for name, values in datasets.items():
            if name not in omit:
                f.create_dataset(name, data=values, **(kw if values.ndim and len(values) > 0 else {}))
        if edit is not None:
            edit(f)
    return str(path)


def guide_screen_10x(path, indptr, indices, data, n_guides, guide_ids, barcodes, n_genes=5, seed=0, **kw):
    """A feature-barcode matrix holding the cells x guides counts given as CSR arrays, with `n_genes`
    gene features of random counts interleaved among the guides."""
    rng = np.random.default_rng(seed)
    n_cells = len(indptr) - 1
    guides = sp.csr_matrix((data, indices, indptr), shape=(n_cells, n_guides)).toarray().T
    genes = rng.poisson(2.0, size=(n_genes, n_cells))
    # Genes at random places among the guides, which keep their order.
    is_gene = np.zeros(n_genes + n_guides, dtype=bool)
    is_gene[rng.choice(n_genes + n_guides, size=n_genes, replace=False)] = True
    order = np.empty(n_genes + n_guides, dtype=np.int64)
    order[is_gene] = np.arange(n_genes)
    order[~is_gene] = n_genes + np.arange(n_guides)
    rows = np.vstack([genes, guides])[order]
    types = np.array(["Gene Expression"] * n_genes + [GUIDE_TYPE] * n_guides)[order]
    ids = np.array([f"ENSG{j:05d}" for j in range(n_genes)] + list(guide_ids), dtype=object)[order]
    return write_feature_matrix(path, rows, list(types), ids=list(ids), barcodes=barcodes, **kw)
