"""Where users already keep their counts: an AnnData (a layer or X), a modality of a MuData, an
.h5mu file or a count table (CSV or TSV), turned into the CSR arrays the engine reads; an .h5ad file
and Cell Ranger's feature-barcode matrix are read by the engine itself. A CSC or dense matrix is converted once;
CSR arrays are handed over as they are. The arrays of a sparse matrix are checked here, with numpy,
before scipy converts or sorts them: scipy's routines trust them, and broken offsets or indices
would cost gigabytes, crash the interpreter or come back as some other error."""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import scipy.sparse as sp

from tovrin._count_table import CountTable, is_count_table, read_count_table
from tovrin._extras import require

# Names a guide modality of a MuData usually has; the one that matches is taken by default.
_GUIDE_MODALITIES = ("guide", "guides", "grna", "gdo", "crispr", "sgrna", "perturbation")


def is_path(data: Any) -> bool:
    return isinstance(data, (str, os.PathLike))


def _is_mudata(data: Any) -> bool:
    return type(data).__name__ == "MuData" and hasattr(data, "mod")


def _is_anndata(data: Any) -> bool:
    return type(data).__name__ == "AnnData" and hasattr(data, "obs") and hasattr(data, "var")


def modality_name(mdata: Any, modality: str | None) -> str:
    """The name of a MuData's guide modality: the one named, or the one whose name looks like guides."""
    names = list(mdata.mod)
    if modality is not None:
        if modality not in mdata.mod:
            raise ValueError(f"the MuData has no modality {modality!r} (it has {', '.join(names)})")
        return modality
    found = [n for n in names if any(key in n.lower() for key in _GUIDE_MODALITIES)]
    if len(found) != 1:
        raise ValueError(f"pass modality= to say which modality holds the guide counts (the MuData has "
                         f"{', '.join(names)})")
    return str(found[0])


def pick_modality(mdata: Any, modality: str | None) -> Any:
    """The AnnData of a MuData's guide modality (see `modality_name`)."""
    return mdata.mod[modality_name(mdata, modality)]


# var columns that usually name a guide's target gene, in the order they are looked for.
TARGET_COLUMNS = ("target_gene", "target_gene_name", "gene")


def targets_of(adata: Any, target_key: str | None) -> list[str | None] | None:
    """Each guide's target from a var column (`target_key`, or the first of TARGET_COLUMNS present);
    None when there is none. Empty and missing values are no target."""
    if target_key is not None:
        if target_key not in adata.var:
            raise ValueError(f"the AnnData has no var column {target_key!r} (it has "
                             f"{', '.join(map(str, adata.var.columns)) or 'none'})")
        column = adata.var[target_key]
    else:
        found = next((c for c in TARGET_COLUMNS if c in adata.var), None)
        if found is None:
            return None
        column = adata.var[found]
    missing = column.isna().to_numpy()
    return [None if m or str(v) == "" else str(v) for v, m in zip(column.astype(object).tolist(), missing)]


# What to take from a Cell Ranger feature-barcode matrix, as the caller names the two options.
FEATURE_OPTIONS = ("feature_type=", "var_names=")
VAR_NAMES = ("id", "name")


def check_feature_options(data: Any, feature_type: Any, var_names: Any,
                          names: tuple[str, str] = FEATURE_OPTIONS) -> None:
    """The options of a feature-barcode matrix, checked before anything is read: `feature_type` a
    non-empty str, `var_names` "id" or "name", and both only for a file the engine reads (not an
    AnnData, a MuData, an .h5ad or .h5mu file, or a count table). `names` are the options as the
    caller wrote them."""
    if feature_type is None and var_names is None:
        return
    if feature_type is not None and (not isinstance(feature_type, str) or not feature_type):
        raise ValueError(f"{names[0]} must name a feature type (such as 'CRISPR Guide Capture'), got {feature_type!r}")
    if var_names is not None and var_names not in VAR_NAMES:
        raise ValueError(f"{names[1]} must be 'id' or 'name', got {var_names!r}")
    path = os.fspath(data).lower() if is_path(data) else None
    if path is None or path.endswith((".h5ad", ".h5mu")) or is_count_table(path):
        given = [n for n, v in zip(names, (feature_type, var_names)) if v is not None]
        raise ValueError(f"{' and '.join(given)} appl{'y' if len(given) > 1 else 'ies'} only to a Cell Ranger "
                         "feature-barcode matrix (an .h5 file such as filtered_feature_bc_matrix.h5)")


def resolve(data: Any, modality: str | None) -> Any:
    """An AnnData from whatever the caller passed, a count table read from a CSV or TSV file, or the
    path itself for a file the engine reads (.h5ad, or Cell Ranger's .h5)."""
    if is_path(data):
        path = os.fspath(data)
        if path.lower().endswith(".h5mu"):
            mudata = require("mudata", "scverse", "reading .h5mu files")
            return pick_modality(mudata.read_h5mu(path), modality)
        if modality is not None:
            raise ValueError("modality= applies to MuData input, not to an .h5ad file")
        if is_count_table(path):
            return read_count_table(path)
        return path
    if _is_mudata(data):
        return pick_modality(data, modality)
    if _is_anndata(data):
        if modality is not None:
            raise ValueError("modality= applies to MuData input, not to an AnnData")
        return data
    raise TypeError(f"expected a path to an .h5ad, .h5mu, Cell Ranger .h5, .csv or .tsv file, an AnnData or a MuData, "
                    f"got {type(data).__name__}")


def _first(mask: np.ndarray) -> int | None:
    found = np.flatnonzero(mask)
    return int(found[0]) if found.size else None


def _check_compressed(what: str, fmt: str, indptr: np.ndarray, indices: np.ndarray, data: np.ndarray,
                      shape: tuple[int, int]) -> None:
    """Refuses compressed sparse arrays (CSR: offsets over cells, guide indices; CSC: offsets over
    guides, cell indices) that do not describe a cells x guides matrix, naming the array and its first
    bad entry with the value as stored."""
    n_cells, n_guides = shape
    lines, n_lines, minor, n_minor = ("n_cells", n_cells, "guide", n_guides) if fmt == "csr" else \
        ("n_guides", n_guides, "cell", n_cells)
    for name, a in (("indptr", indptr), ("indices", indices)):
        if a.ndim != 1:
            raise ValueError(f"{what}.{name} must be one-dimensional, found {a.ndim} dimensions")
        if a.dtype.kind not in "iu":
            raise ValueError(f"{what}.{name} must be an integer array, found {a.dtype}")
    nnz = len(indices)
    if len(data) != nnz:
        raise ValueError(f"{what}.data has {len(data)} entries but {what}.indices has {nnz}")
    if len(indptr) != n_lines + 1:
        raise ValueError(f"{what}.indptr length {len(indptr)} != {lines}+1 ({n_lines}+1)")
    # Offsets start at 0, never decrease and end at the stored entries; the first offset that breaks
    # any of these is named with the rule it breaks.
    decreases = np.zeros(len(indptr), dtype=bool)
    decreases[1:] = indptr[1:] < indptr[:-1]
    bad = _first((indptr < 0) | (indptr > nnz) | decreases)
    if indptr[0] != 0:
        bad = 0
    elif bad is None and indptr[-1] != nnz:
        bad = n_lines
    if bad is not None:
        v = int(indptr[bad])
        if bad == 0 and v != 0:
            why = "offsets must start at 0"
        elif v < 0:
            why = "offsets must not be negative"
        elif v > nnz:
            why = f"offsets must not exceed the {nnz} stored entries"
        elif decreases[bad]:
            why = f"offsets must not decrease ({what}.indptr[{bad - 1}] = {int(indptr[bad - 1])})"
        else:
            why = f"the last offset must equal the {nnz} stored entries"
        raise ValueError(f"{what}.indptr[{bad}] = {v}: {why}")
    bad = _first((indices < 0) | (indices >= n_minor))
    if bad is not None:
        raise ValueError(f"{what}.indices[{bad}] = {int(indices[bad])}: {minor} index out of range for {n_minor} "
                         f"{minor}s")


def _csr_arrays(what: str, fmt: str, indptr: np.ndarray, indices: np.ndarray, data: np.ndarray,
                shape: tuple[int, int]) -> sp.csr_matrix:
    """Checked compressed arrays as a CSR matrix with sorted guide indices."""
    indptr, indices, data = np.asarray(indptr), np.asarray(indices), np.asarray(data)
    _check_compressed(what, fmt, indptr, indices, data, shape)
    if fmt == "csr":
        matrix = sp.csr_matrix((data, indices, indptr), shape=shape, copy=False)
    else:
        matrix = sp.csc_matrix((data, indices, indptr), shape=shape, copy=False).tocsr()
    return matrix if matrix.has_sorted_indices else matrix.sorted_indices()


def _dense_csr(what: str, values: Any) -> sp.csr_matrix:
    array = np.asarray(values)
    if array.ndim != 2 or array.dtype.kind not in "biuf":
        raise ValueError(f"{what} is a {type(values).__name__} of {array.dtype}, not a cells x guides matrix of counts")
    return sp.csr_matrix(array)


# Values per block when a backed dense X is read: a few megabytes beside the result.
_BLOCK_VALUES = 1 << 20


def _backed_csr(what: str, x: Any, shape: tuple[int, int], rows_per_block: int | None) -> sp.csr_matrix:
    """The counts of a backed AnnData's X, read from its file. A sparse X is read as stored (its
    arrays are the result's size), checked before anything is built from them; a dense X a block of
    rows at a time, zeros dropped, so that memory stays that of the non-zero counts."""
    group, fmt = getattr(x, "group", None), getattr(x, "format", None)
    if group is not None and fmt in ("csr", "csc"):
        return _csr_arrays(what, fmt, group["indptr"][()], group["indices"][()], group["data"][()], shape)
    if getattr(x, "ndim", None) != 2 or not hasattr(x, "__getitem__"):
        raise ValueError(f"{what} of the backed AnnData is a {type(x).__name__}, which tovrin cannot read; load it "
                         "with adata.to_memory() first")
    n_cells, n_guides = shape
    step = rows_per_block or max(1, _BLOCK_VALUES // max(n_guides, 1))
    indptr, indices, data = [np.zeros(1, dtype=np.int64)], [], []
    for start in range(0, n_cells, step):
        block = _dense_csr(what, x[start:start + step])
        indptr.append(block.indptr[1:].astype(np.int64) + indptr[-1][-1])
        indices.append(block.indices)
        data.append(block.data)
    return sp.csr_matrix((np.concatenate(data) if data else np.zeros(0),
                          np.concatenate(indices) if indices else np.zeros(0, dtype=np.int32),
                          np.concatenate(indptr)), shape=shape, copy=False)


def counts_csr(adata: Any, layer: str | None, rows_per_block: int | None = None) -> sp.csr_matrix:
    """The counts (X or a layer) as a checked CSR matrix with sorted guide indices. `rows_per_block`
    sets how many rows of a backed dense X are read at a time (by default about a million values)."""
    if layer is None:
        matrix, what = adata.X, "X"
    elif layer in adata.layers:
        matrix, what = adata.layers[layer], f"layers[{layer!r}]"
    else:
        raise ValueError(f"the AnnData has no layer {layer!r} (it has {', '.join(adata.layers) or 'none'})")
    if matrix is None:
        raise ValueError("the AnnData has no counts in X (pass layer= to use a layer)")
    shape = (adata.n_obs, adata.n_vars)
    if sp.issparse(matrix):
        if matrix.format not in ("csr", "csc"):
            matrix = matrix.tocsr()  # AnnData holds only CSR and CSC; anything else is scipy's to convert
        return _csr_arrays(what, matrix.format, matrix.indptr, matrix.indices, matrix.data, shape)
    if layer is None and getattr(adata, "isbacked", False):
        return _backed_csr(what, matrix, shape, rows_per_block)
    return _dense_csr(what, matrix)


def arrays_of(adata: Any, layer: str | None, batch_key: str | None) -> dict[str, Any]:
    """The engine's in-memory input from an AnnData: CSR arrays of the counts (X or a layer), the
    barcodes and guide ids, and the batch codes with their categories."""
    matrix = counts_csr(adata, layer)
    if not adata.var_names.is_unique:
        duplicated = adata.var_names.duplicated()
        later = int(np.flatnonzero(duplicated)[0])
        name = adata.var_names[later]
        earlier = int(np.flatnonzero(adata.var_names == name)[0])
        raise ValueError(f"guide {name!r} appears twice in var_names (positions {earlier} and {later}): guide ids must "
                         "be unique, since the calls name guides by id (AnnData's var_names_make_unique() renames "
                         "repeats)")
    batch_codes, categories = None, []
    if batch_key is not None:
        if batch_key not in adata.obs:
            raise ValueError(f"the AnnData has no obs column {batch_key!r}")
        column = adata.obs[batch_key]
        if not hasattr(column, "cat"):
            column = column.astype("category")
        codes = column.cat.codes.to_numpy()
        if (codes < 0).any():
            first = int(np.flatnonzero(codes < 0)[0])
            raise ValueError(f"obs column {batch_key!r} has no value for cell {first}: every cell needs a batch")
        batch_codes = np.ascontiguousarray(codes.astype(np.int64))
        categories = [str(c) for c in column.cat.categories]
    return dict(
        indptr=np.ascontiguousarray(matrix.indptr),
        indices=np.ascontiguousarray(matrix.indices),
        data=np.ascontiguousarray(matrix.data),
        barcodes=[str(b) for b in adata.obs_names],
        guide_ids=[str(g) for g in adata.var_names],
        batch_codes=batch_codes,
        batch_categories=categories,
    )
