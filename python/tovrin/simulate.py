"""A synthetic pooled CRISPR screen written as a guide-count H5AD file, with its truth.

The generator follows the main features of real guide-capture data:

- each cell carries a Poisson number of guides (the multiplicity of infection), drawn with the
  uneven guide representation of a real library, so some cells carry none and some several;
- cell capture depth varies (log-normal) and differs between batches;
- a carried guide gives an over-dispersed (negative binomial) count proportional to depth, so low
  depth cells sometimes lose their guide entirely;
- every cell also picks up ambient guide UMIs, in number proportional to its depth and spread over
  the guides by library abundance.

The truth is stored in the file itself, as the obs column `true_guides` (the carried guide ids
joined by ";", empty for none), so any result can be scored against the file alone.
Everything is vectorised: a million cells are generated and written in seconds.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any

import numpy as np
import scipy.sparse as sp

from tovrin._extras import require

__all__ = ["TRUTH_COLUMN", "SimulatedScreen", "read_truth", "simulate_expression", "simulate_screen"]

TRUTH_COLUMN = "true_guides"
_SEP = ";"


@dataclass(frozen=True)
class SimulatedScreen:
    """What `simulate_screen` wrote: the file, its guide ids and its truth.

    `truth` is a cells x guides `scipy.sparse.csr_matrix` of uint8 ones, one per carried guide;
    `batch_codes` is each cell's batch (0 … batches-1).
    """

    path: str
    guide_ids: list[str]
    truth: sp.csr_matrix
    batch_codes: np.ndarray

    @property
    def shape(self) -> tuple[int, int]:
        return self.truth.shape


def _guide_ids(n_guides: int) -> tuple[np.ndarray, np.ndarray]:
    # Two guides per target gene and about a tenth non-targeting controls, as in typical libraries.
    n_control = n_guides // 10
    targeting = n_guides - n_control
    ids = [f"GENE{j // 2 + 1:04d}_sg{j % 2 + 1}" for j in range(targeting)]
    genes = [f"GENE{j // 2 + 1:04d}" for j in range(targeting)]
    ids += [f"NT_{k + 1:03d}" for k in range(n_control)]
    genes += ["non-targeting"] * n_control
    return np.array(ids, dtype=object), np.array(genes, dtype=object)


def _barcodes(n_cells: int, batch_codes: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """16-nt barcodes with a batch suffix ("-1", "-2", … as multi-lane 10x data has), as bytes.

    An odd multiplier permutes 0 … 4**16-1, so the barcodes are unique without a check and still
    look random.
    """
    if n_cells > 4**16:
        raise ValueError(f"cannot make {n_cells} distinct 16-nt barcodes")
    x = np.arange(n_cells, dtype=np.uint32) * np.uint32(0x9E3779B1) + np.uint32(rng.integers(0, 2**32))
    bases = np.empty((n_cells, 16), dtype=np.uint8)
    acgt = np.frombuffer(b"ACGT", dtype=np.uint8)
    for k in range(16):
        bases[:, k] = acgt[(x >> np.uint32(2 * (15 - k))) & np.uint32(3)]
    n_batches = int(batch_codes.max()) + 1 if n_cells else 1
    suffix = np.array([f"-{b + 1}".encode() for b in range(n_batches)])
    return np.char.add(bases.view("S16").ravel(), suffix[batch_codes])


class _Sampler:
    """Draws guides by library abundance through a fine inverse-CDF table.

    A table lookup is an order of magnitude faster than a binary search per draw, and with 2**20
    cells each guide's probability is off by less than one part in a million.
    """

    _BITS = 20

    def __init__(self, p: np.ndarray) -> None:
        cdf = np.cumsum(p)
        cdf /= cdf[-1]
        grid = (np.arange(1 << self._BITS, dtype=np.float64) + 0.5) / (1 << self._BITS)
        self.table = np.minimum(np.searchsorted(cdf, grid, side="right"), len(p) - 1).astype(np.uint32)

    def draw(self, rng: np.random.Generator, size: int) -> np.ndarray:
        return self.table[rng.integers(0, 1 << self._BITS, size=size, dtype=np.uint32)]


def _runs(sorted_keys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Distinct values of a sorted array and how often each occurs."""
    if sorted_keys.size == 0:
        return sorted_keys, np.zeros(0, dtype=np.int64)
    starts = np.flatnonzero(np.concatenate(([True], sorted_keys[1:] != sorted_keys[:-1])))
    return sorted_keys[starts], np.diff(np.append(starts, sorted_keys.size))


def _indptr(rows: np.ndarray, n_rows: int) -> np.ndarray:
    indptr = np.zeros(n_rows + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=n_rows), out=indptr[1:])
    return indptr


def _join_truth(indptr: np.ndarray, cols: np.ndarray, guide_ids: np.ndarray) -> np.ndarray:
    n_cells = len(indptr) - 1
    per_cell = np.diff(indptr)
    out = np.full(n_cells, "", dtype=object)
    names = guide_ids[cols]
    single = np.flatnonzero(per_cell == 1)
    out[single] = names[indptr[single]]
    for c in np.flatnonzero(per_cell > 1):
        out[c] = _SEP.join(names[indptr[c] : indptr[c + 1]])
    return out


def simulate_screen(
    path: str | os.PathLike[str],
    cells: int = 10_000,
    guides: int = 100,
    moi: float = 1.0,
    batches: int = 1,
    seed: int = 0,
    *,
    signal_mean: float = 20.0,
    dispersion: float = 1.5,
    ambient_per_cell: float = 15.0,
    depth_sd: float = 0.7,
    batch_depth_spread: float = 0.5,
) -> SimulatedScreen:
    """Writes a synthetic screen of `cells` x `guides` UMI counts to `path` and returns its truth.

    `moi` is the mean number of guides per cell. `signal_mean` is the mean count of a carried guide
    at median depth, `dispersion` its negative binomial size (smaller: more over-dispersed), and
    `ambient_per_cell` the mean number of ambient UMIs at median depth. Batch depths are spread
    over exp(±`batch_depth_spread`). The same seed gives the same file.

    >>> screen = simulate_screen("screen.h5ad", cells=5000, guides=50, moi=1.2, batches=2, seed=1)  # doctest: +SKIP
    >>> screen.truth.sum(axis=1)  # guides per cell  # doctest: +SKIP
    """
    h5py = require("h5py", "simulate", "the simulator")  # only the simulator writes HDF5 from Python

    if cells < 0 or guides < 1:
        raise ValueError(f"need cells >= 0 and guides >= 1, got cells={cells}, guides={guides}")
    if not moi >= 0:
        raise ValueError(f"moi must be >= 0, got {moi}")
    if not 1 <= batches <= 32767:
        raise ValueError(f"batches must be between 1 and 32767, got {batches}")
    if not (signal_mean > 0 and dispersion > 0 and ambient_per_cell >= 0):
        raise ValueError("signal_mean and dispersion must be > 0 and ambient_per_cell >= 0")

    rng = np.random.default_rng(seed)
    n, g = int(cells), int(guides)
    # (cell, guide) pairs are handled as one sortable key; 32-bit keys sort much faster.
    key_t = np.uint32 if n * g < 2**32 else np.uint64

    # Cells arrive batch after batch, as when lanes are concatenated.
    batch_codes = np.sort(rng.integers(0, batches, n)).astype(np.int16)
    if batches > 1:
        batch_depth = rng.permutation(np.exp(np.linspace(-batch_depth_spread, batch_depth_spread, batches)))
    else:
        batch_depth = np.ones(1)
    depth = batch_depth[batch_codes] * rng.lognormal(0.0, depth_sd, n)

    abundance = rng.lognormal(0.0, 0.5, g)
    sampler = _Sampler(abundance / abundance.sum())
    cell_ids = np.arange(n, dtype=key_t)

    # Carried guides: a Poisson number per cell, drawn by library abundance; a guide drawn twice
    # for one cell is one integration.
    k = np.minimum(rng.poisson(moi, n), g)
    carrier = np.repeat(cell_ids, k)
    true_keys = np.unique(carrier * key_t(g) + sampler.draw(rng, carrier.size).astype(key_t))
    mu = signal_mean * depth[true_keys // key_t(g)]
    signal = rng.negative_binomial(dispersion, dispersion / (dispersion + mu))

    ambient_cells = np.repeat(cell_ids, rng.poisson(ambient_per_cell * depth))
    ambient = np.sort(ambient_cells * key_t(g) + sampler.draw(rng, ambient_cells.size).astype(key_t))
    del ambient_cells
    keys, counts = _runs(ambient)
    del ambient

    # Merge the carried guides' signal into the ambient counts; both key lists are sorted.
    at = np.searchsorted(keys, true_keys)
    hit = at < keys.size
    hit[hit] = keys[at[hit]] == true_keys[hit]
    counts[at[hit]] += signal[hit]
    # A carried guide that dropped out and caught no ambient read is simply not observed.
    new = ~hit & (signal > 0)
    keys = np.insert(keys, at[new], true_keys[new])
    counts = np.insert(counts, at[new], signal[new])

    cols = keys % key_t(g)
    indptr = _indptr((keys // key_t(g)).astype(np.int64), n)
    truth_cols = (true_keys % key_t(g)).astype(np.int64)
    truth_indptr = _indptr((true_keys // key_t(g)).astype(np.int64), n)

    guide_ids, target_genes = _guide_ids(g)
    barcodes = _barcodes(n, batch_codes, rng)
    truth_text = _join_truth(truth_indptr, truth_cols, guide_ids)

    path = os.fspath(path)
    _write_screen(h5py, path, barcodes, batch_codes, batches, truth_text, guide_ids, target_genes, counts, cols,
                  indptr)

    truth = sp.csr_matrix(
        (np.ones(true_keys.size, dtype=np.uint8), truth_cols, truth_indptr), shape=(n, g)
    )
    return SimulatedScreen(path, guide_ids.tolist(), truth, batch_codes)


def _write_screen(h5py: Any, path: str, barcodes: np.ndarray, batch_codes: np.ndarray, batches: int,
                  truth_text: np.ndarray, guide_ids: np.ndarray, target_genes: np.ndarray, counts: np.ndarray,
                  cols: np.ndarray, indptr: np.ndarray) -> None:
    """The screen in AnnData's on-disk layout: obs (barcodes, the batches as a categorical, the truth),
    var (guide ids and targets) and X as CSR counts, the narrowest index type that holds them."""
    n, g = len(barcodes), len(guide_ids)
    index_dtype = np.int32 if counts.size <= np.iinfo(np.int32).max else np.int64
    with h5py.File(path, "w") as f:
        _attrs(f, "anndata", "0.1.0")
        obs = f.create_group("obs")
        obs_columns = ([] if batches == 1 else ["batch"]) + [TRUTH_COLUMN]
        _dataframe(obs, barcodes, obs_columns)
        if batches > 1:
            cat = obs.create_group("batch")
            _attrs(cat, "categorical", "0.2.0")
            cat.attrs["ordered"] = False
            codes_dtype = np.int8 if batches <= 127 else np.int16
            codes = cat.create_dataset("codes", data=batch_codes.astype(codes_dtype))
            _attrs(codes, "array", "0.2.0")
            _strings(cat, "categories", np.array([f"batch{b + 1}" for b in range(batches)], dtype=object))
        _strings(obs, TRUTH_COLUMN, truth_text)

        var = f.create_group("var")
        _dataframe(var, guide_ids, ["target_gene"])
        _strings(var, "target_gene", target_genes)

        x = f.create_group("X")
        _attrs(x, "csr_matrix", "0.1.0")
        x.attrs["shape"] = np.array([n, g], dtype=np.int64)
        x.create_dataset("data", data=counts.astype(np.int32))
        x.create_dataset("indices", data=cols.astype(index_dtype))
        x.create_dataset("indptr", data=indptr.astype(index_dtype))

        for name in ("layers", "obsm", "obsp", "varm", "varp", "uns"):
            _attrs(f.create_group(name), "dict", "0.1.0")


def _attrs(node, encoding: str, version: str) -> None:
    node.attrs["encoding-type"] = encoding
    node.attrs["encoding-version"] = version


def _strings(group, name: str, values: np.ndarray) -> None:
    h5py = require("h5py", "simulate", "the simulator")

    ds = group.create_dataset(name, data=values, dtype=h5py.string_dtype("utf-8"))
    _attrs(ds, "string-array", "0.2.0")


def _dataframe(group, index: np.ndarray, columns: list[str]) -> None:
    h5py = require("h5py", "simulate", "the simulator")

    _attrs(group, "dataframe", "0.2.0")
    group.attrs["_index"] = "_index"
    group.attrs.create("column-order", np.array(columns, dtype=object), dtype=h5py.string_dtype("utf-8"))
    _strings(group, "_index", index)


def read_truth(path: str | os.PathLike[str]) -> sp.csr_matrix:
    """The carried guides stored by `simulate_screen`, as a cells x guides matrix of uint8 ones.

    Columns follow the file's guide order, so the matrix lines up with `Assignment.assigned`.

    >>> truth = read_truth("screen.h5ad")  # doctest: +SKIP
    >>> (tovrin.assign("screen.h5ad").assigned.multiply(truth)).nnz  # true positives  # doctest: +SKIP
    """
    h5py = require("h5py", "simulate", "the simulator")

    with h5py.File(os.fspath(path), "r") as f:
        guide_ids = f["var"]["_index"].asstr()[...]
        text = f["obs"][TRUTH_COLUMN].asstr()[...]
    column = {gid: j for j, gid in enumerate(guide_ids)}
    indptr = np.zeros(len(text) + 1, dtype=np.int64)
    indices: list[int] = []
    for c, entry in enumerate(text):
        if entry:
            indices.extend(sorted(column[gid] for gid in entry.split(_SEP)))
        indptr[c + 1] = len(indices)
    return sp.csr_matrix(
        (np.ones(len(indices), dtype=np.uint8), np.asarray(indices, dtype=np.int64), indptr),
        shape=(len(text), len(guide_ids)),
    )


def simulate_expression(screen: SimulatedScreen, *, effect: float = 0.3, mean: float = 5.0, other_genes: int = 20,
                        dispersion: float = 5.0, depth_sd: float = 0.4, seed: int = 0) -> Any:
    """The expression counts of a simulated screen's cells, with the guides' effect planted: an
    AnnData of the same cells (the file's barcodes, same order) x the targeted genes and
    `other_genes` untargeted ones. Each gene has a negative binomial count (size `dispersion`) of
    mean `mean` times a per-gene level (log-normal) times the cell's depth; in a cell that carries a
    guide (the truth, not the observed counts) the mean of the guide's target is multiplied by
    `effect` (below 1 a knockdown, above 1 an activation). Control guides target nothing.

    >>> rna = simulate_expression(simulate_screen("screen.h5ad", cells=5000, guides=50))  # doctest: +SKIP
    """
    anndata = require("anndata", "scverse", "the simulated expression")
    h5py = require("h5py", "simulate", "the simulator")
    import pandas as pd

    if not (effect > 0 and mean > 0 and dispersion > 0 and other_genes >= 0):
        raise ValueError("need effect > 0, mean > 0, dispersion > 0 and other_genes >= 0")
    with h5py.File(screen.path, "r") as f:
        barcodes = f["obs"]["_index"].asstr()[...]
        targets = f["var"]["target_gene"].asstr()[...]
    genes = sorted({t for t in targets if t != "non-targeting"}) + [f"OTHER{k + 1:04d}" for k in range(other_genes)]
    column = {gene: j for j, gene in enumerate(genes)}
    n = screen.shape[0]
    rng = np.random.default_rng(seed)
    mu = mean * rng.lognormal(0.0, 0.3, len(genes))[None, :] * rng.lognormal(0.0, depth_sd, n)[:, None]
    truth = screen.truth.tocoo()
    hit = np.array([column.get(targets[g], -1) for g in truth.col], dtype=np.int64)
    ok = hit >= 0
    factor = np.ones_like(mu)
    factor[truth.row[ok], hit[ok]] *= effect
    mu *= factor
    counts = rng.negative_binomial(dispersion, dispersion / (dispersion + mu)).astype(np.float32)
    return anndata.AnnData(X=sp.csr_matrix(counts), obs=pd.DataFrame(index=pd.Index(barcodes.astype(str))),
                           var=pd.DataFrame(index=pd.Index(genes)))
