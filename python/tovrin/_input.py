"""Where users already keep their counts: an AnnData (a layer or X), a modality of a MuData, or an
.h5mu file, turned into the CSR arrays the engine reads. A CSC or dense matrix is converted once;
CSR arrays are handed over as they are."""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import scipy.sparse as sp

from tovrin._extras import require

# Names a guide modality of a MuData usually has; the one that matches is taken by default.
_GUIDE_MODALITIES = ("guide", "guides", "grna", "gdo", "crispr", "sgrna", "perturbation")


def is_path(data: Any) -> bool:
    return isinstance(data, (str, os.PathLike))


def _is_mudata(data: Any) -> bool:
    return type(data).__name__ == "MuData" and hasattr(data, "mod")


def _is_anndata(data: Any) -> bool:
    return type(data).__name__ == "AnnData" and hasattr(data, "obs") and hasattr(data, "var")


def pick_modality(mdata: Any, modality: str | None) -> Any:
    """The AnnData of a MuData's guide modality: the one named, or the one whose name looks like guides."""
    names = list(mdata.mod)
    if modality is not None:
        if modality not in mdata.mod:
            raise ValueError(f"the MuData has no modality {modality!r} (it has {', '.join(names)})")
        return mdata.mod[modality]
    found = [n for n in names if any(key in n.lower() for key in _GUIDE_MODALITIES)]
    if len(found) != 1:
        raise ValueError(f"pass modality= to say which modality holds the guide counts (the MuData has "
                         f"{', '.join(names)})")
    return mdata.mod[found[0]]


def resolve(data: Any, modality: str | None) -> Any:
    """An AnnData from whatever the caller passed, or the path itself for an .h5ad file."""
    if is_path(data):
        path = os.fspath(data)
        if path.lower().endswith(".h5mu"):
            mudata = require("mudata", "scverse", "reading .h5mu files")
            return pick_modality(mudata.read_h5mu(path), modality)
        if modality is not None:
            raise ValueError("modality= applies to MuData input, not to an .h5ad file")
        return path
    if _is_mudata(data):
        return pick_modality(data, modality)
    if _is_anndata(data):
        if modality is not None:
            raise ValueError("modality= applies to MuData input, not to an AnnData")
        return data
    raise TypeError(f"expected a path to an .h5ad or .h5mu file, an AnnData or a MuData, got {type(data).__name__}")


def arrays_of(adata: Any, layer: str | None, batch_key: str | None) -> dict[str, Any]:
    """The engine's in-memory input from an AnnData: CSR arrays of the counts (X or a layer), the
    barcodes and guide ids, and the batch codes with their categories."""
    if layer is None:
        matrix = adata.X
    elif layer in adata.layers:
        matrix = adata.layers[layer]
    else:
        raise ValueError(f"the AnnData has no layer {layer!r} (it has {', '.join(adata.layers) or 'none'})")
    if matrix is None:
        raise ValueError("the AnnData has no counts in X (pass layer= to use a layer)")
    if not sp.issparse(matrix):
        matrix = sp.csr_matrix(np.asarray(matrix))
    elif matrix.format != "csr":
        matrix = matrix.tocsr()
    if not matrix.has_sorted_indices:
        matrix = matrix.sorted_indices()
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
