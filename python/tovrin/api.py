"""The public Python API: `assign` and `score`, and the objects they return.

All numerical work happens in the native engine; this module only wraps its results in familiar
containers (pyarrow tables, scipy sparse matrices) without copying the arrays it hands over.
Exceptions raised by the engine pass through unchanged.
"""

from __future__ import annotations

import json
import numbers
import os
import warnings
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import scipy.sparse as sp

from tovrin import _input, _native
from tovrin._extras import require
from tovrin._progress import progress_bar

if TYPE_CHECKING:
    import pandas

__all__ = ["Assignment", "AssignmentSummary", "Scores", "assign", "score"]

_INT32_MAX = np.iinfo(np.int32).max


def _index_array(a: np.ndarray, fits_int32: bool) -> np.ndarray:
    # scipy keeps only signed index arrays. Reinterpreting uint32 as int32 shares the buffer and is
    # exact while every value is below 2**31; otherwise widening (a copy) is the only sound choice.
    a = np.asarray(a)
    if a.dtype == np.int32 or a.dtype == np.int64:
        return a
    if fits_int32 and a.dtype == np.uint32:
        return a.view(np.int32)
    return a.astype(np.int64)


def _csr(data: np.ndarray, indices: np.ndarray, indptr: np.ndarray, shape: tuple[int, int]) -> sp.csr_matrix:
    if len(indptr) == 0:
        # A matrix without rows may come with no offsets at all; scipy wants the single 0.
        indptr = np.zeros(shape[0] + 1, dtype=np.int32)
    nnz = int(indptr[-1])
    fits = nnz <= _INT32_MAX and shape[1] <= _INT32_MAX
    return sp.csr_matrix(
        (data, _index_array(indices, fits), _index_array(indptr, fits)), shape=shape, copy=False
    )


def _numpy_view(array: Any) -> np.ndarray:
    """A numpy view of an Arrow array (pyarrow or any object speaking the Arrow PyCapsule protocol)."""
    if not isinstance(array, pa.Array):
        array = pa.array(array)
    return array.to_numpy(zero_copy_only=True)


def _to_table(batch: pa.RecordBatch) -> pa.Table:
    return pa.Table.from_batches([batch], schema=batch.schema)


@dataclass(frozen=True)
class AssignmentSummary:
    """Counts of one assignment: cells, assigned, multi-infected, unassigned, and cells per guide.

    `cells_per_guide` counts, for every guide in guide order, the cells assigned that guide; a
    multi-infected cell counts once for each of its guides.

    >>> s = tovrin.assign("screen.h5ad").summary()  # doctest: +SKIP
    >>> print(s)  # doctest: +SKIP
    """

    cells: int
    assigned: int
    multi_infected: int
    unassigned: int
    cells_per_guide: dict[str, int] = field(repr=False)

    def __str__(self) -> str:
        def pct(n: int) -> str:
            return f"{100.0 * n / self.cells:.1f}%" if self.cells else "-"

        lines = [
            f"cells           {self.cells}",
            f"assigned        {self.assigned} ({pct(self.assigned)})",
            f"multi-infected  {self.multi_infected} ({pct(self.multi_infected)})",
            f"unassigned      {self.unassigned} ({pct(self.unassigned)})",
        ]
        per_guide = np.fromiter(self.cells_per_guide.values(), dtype=np.int64, count=len(self.cells_per_guide))
        if per_guide.size:
            lines.append(
                f"cells per guide median {np.median(per_guide):g}, min {per_guide.min()}, max {per_guide.max()}"
                f" ({int((per_guide == 0).sum())} of {per_guide.size} guides in no cell)"
            )
        return "\n".join(lines)


@dataclass(frozen=True, eq=False)
class Assignment:
    """The result of `tovrin.assign`: one row per cell plus the assigned (cell, guide) pairs.

    Attributes:
        table: the assignment table, one row per cell in file order (`cell_barcode`, `guide_id`,
            `target_gene`, `umi_count`, `assignment_confidence`, `assignment_model`,
            `is_unassigned`, `is_multi_infected`, `n_guides_detected`).
        assigned: cells x guides `scipy.sparse.csr_matrix` of uint8 ones, one per assigned pair;
            a multi-infected cell has all of its guides here, the table names only the best.
        counts: cells x guides `scipy.sparse.csr_matrix` of the input UMI counts (uint32).
        cell_barcodes, guide_ids: the row and column names, in file order.
        model: the model name; params: the model's settings as a dict.

    >>> a = tovrin.assign("screen.h5ad", "umi")  # doctest: +SKIP
    >>> a.assigned[0].indices  # guides of the first cell  # doctest: +SKIP
    """

    table: pa.Table
    assigned: sp.csr_matrix
    counts: sp.csr_matrix
    cell_barcodes: list[str]
    guide_ids: list[str]
    model: str
    params: dict[str, Any]
    diagnostics: list[dict[str, Any]] = field(default_factory=list, repr=False)
    batch_diagnostics: list[dict[str, Any]] = field(default_factory=list, repr=False)

    @classmethod
    def from_native(cls, result: dict[str, Any] | tuple) -> Assignment:
        """Wraps what the engine returns, sharing its arrays: the named fields of the package's entry
        (with the fit records), or the ten-element tuple of `_assign_from_h5ad_inmem` (without)."""
        if isinstance(result, tuple):
            result = dict(zip(("table", "assigned_indptr", "assigned_indices", "counts_data", "counts_indices",
                               "counts_indptr", "cell_barcodes", "guide_ids", "model", "params"), result))
        batch, barcodes, guides = result["table"], result["cell_barcodes"], result["guide_ids"]
        a_indptr, a_indices = result["assigned_indptr"], result["assigned_indices"]
        c_data, c_indices, c_indptr = result["counts_data"], result["counts_indices"], result["counts_indptr"]
        shape = (len(barcodes), len(guides))
        assigned = _csr(np.ones(len(a_indices), dtype=np.uint8), a_indices, a_indptr, shape)
        counts = _csr(c_data, c_indices, c_indptr, shape)
        return cls(
            table=_to_table(batch),
            assigned=assigned,
            counts=counts,
            cell_barcodes=barcodes,
            guide_ids=guides,
            model=result["model"],
            params=json.loads(result["params"]),
            diagnostics=result.get("guides", []),
            batch_diagnostics=result.get("batches", []),
        )

    @property
    def guides(self) -> pandas.DataFrame:
        """One row per guide: how its fit ended (for the models that fit per guide: status, fitted
        parameters, log-likelihood, iterations and start of the winning start, converged, rescued by
        the rescue starts, degenerate (a count mixture that lost a component), at_bound (the
        parameters left at a floor, ceiling or clamp, for example "sigma at its floor 0.1"; empty
        when none), count threshold), the cells assigned to it and the cells where it holds the top
        count.

        >>> tovrin.assign("screen.h5ad", "poisson").guides.query("cells_assigned == 0")  # doctest: +SKIP
        """
        return _guide_table(self.guide_ids, self.diagnostics, self.assigned, self.counts)

    @property
    def batches(self) -> pandas.DataFrame:
        """One row per batch for the models that fit per batch (`beta2`, `beta3`; empty otherwise):
        status, points (cells with a positive top-guide share), the fitted weights and shapes,
        log-likelihood, iterations and start of the winning start, converged, hit_cap (the winning
        start used every cycle allowed without converging), share_cut (the smallest top-guide share
        called: every share from it up passes, so calls rise with the share; None when even the
        largest fails) and cells_dropped (cells whose posterior passes but whose share lies below the
        cut).

        >>> tovrin.assign("screen.h5ad", "beta2").batches  # doctest: +SKIP
        """
        return _batch_table(self.batch_diagnostics)

    @property
    def shape(self) -> tuple[int, int]:
        """(n_cells, n_guides)."""
        return self.counts.shape

    def to_pandas(self) -> pandas.DataFrame:
        """The table as a pandas DataFrame indexed by cell barcode.

        >>> df = tovrin.assign("screen.h5ad").to_pandas()  # doctest: +SKIP
        >>> df.loc[df.is_multi_infected, "n_guides_detected"]  # doctest: +SKIP
        """
        require("pandas", "pandas", "to_pandas()")
        return self.table.to_pandas().set_index("cell_barcode")

    def calls_table(self) -> pa.Table:
        """The table with every call of a cell: `guides`, all its assigned guides joined by "|", and
        `guide_umis`, their UMI counts in the same order (guide order), as a per-cell calls file lists
        them; empty strings for an unassigned cell. The flat files of the command line are this table.

        >>> tovrin.assign("screen.h5ad").calls_table().column("guides")  # doctest: +SKIP
        """
        indptr = np.asarray(self.assigned.indptr, dtype=np.int64)
        cols = np.asarray(self.assigned.indices, dtype=np.int64)
        rows = np.repeat(np.arange(self.shape[0], dtype=np.int64), np.diff(indptr))
        # The count of every assigned pair, looked up in the counts matrix in one vectorised step.
        umis = np.asarray(self.counts[rows, cols]).ravel().astype(np.uint64) if cols.size else np.zeros(0, np.uint64)
        # 32-bit list offsets while they fit, 64-bit beyond.
        small = int(indptr[-1]) < 2**31 if indptr.size else True
        offsets = pa.array(indptr, pa.int32() if small else pa.int64())
        list_type = pa.ListArray if small else pa.LargeListArray
        names = pa.array(self.guide_ids, pa.utf8()).take(pa.array(cols))
        guides = pc.binary_join(list_type.from_arrays(offsets, names), "|")
        counts = pc.binary_join(list_type.from_arrays(offsets, pc.cast(pa.array(umis), pa.utf8())), "|")
        return self.table.append_column("guides", guides).append_column("guide_umis", counts)

    def write_to(self, adata: Any, key_added: str = "tovrin") -> None:
        """Stores the results in an AnnData (or a MuData's guide modality), scverse style:
        obs columns `{key}_guide` (categorical), `{key}_umi`, `{key}_confidence`, `{key}_multi`,
        `{key}_n_guides`, `{key}_guides` (every assigned guide, joined by "|"); `obsm["{key}_assigned"]`
        the cells x guides assigned matrix; `uns["{key}"]` the model and its settings. The cells and
        guides must be those the assignment was made on, in the same order.
        """
        if _input._is_mudata(adata):
            adata = _input.pick_modality(adata, None)
        if list(map(str, adata.obs_names)) != self.cell_barcodes or list(map(str, adata.var_names)) != self.guide_ids:
            raise ValueError("write_to needs the AnnData the assignment was made on: its cells or guides differ")
        import pandas as pd

        calls = self.calls_table()
        guide = calls.column("guide_id").to_pylist()
        obs = adata.obs
        obs[f"{key_added}_guide"] = pd.Categorical(guide, categories=self.guide_ids)
        obs[f"{key_added}_umi"] = np.asarray(calls.column("umi_count").to_numpy(zero_copy_only=False), dtype=float)
        obs[f"{key_added}_confidence"] = calls.column("assignment_confidence").to_numpy(zero_copy_only=False)
        obs[f"{key_added}_multi"] = calls.column("is_multi_infected").to_numpy(zero_copy_only=False)
        obs[f"{key_added}_n_guides"] = calls.column("n_guides_detected").to_numpy(zero_copy_only=False)
        obs[f"{key_added}_guides"] = calls.column("guides").to_pylist()
        adata.obsm[f"{key_added}_assigned"] = self.assigned.copy()
        adata.uns[key_added] = {"model": self.model, "params": dict(self.params)}

    def summary(self) -> AssignmentSummary:
        """Cells, assigned, multi-infected and unassigned counts, and cells per guide.

        >>> print(tovrin.assign("screen.h5ad").summary())  # doctest: +SKIP
        """
        cells = self.table.num_rows
        unassigned = int(pc.sum(self.table["is_unassigned"]).as_py() or 0)
        multi = int(pc.sum(self.table["is_multi_infected"]).as_py() or 0)
        per_guide = np.bincount(self.assigned.indices, minlength=len(self.guide_ids))
        return AssignmentSummary(
            cells=cells,
            assigned=cells - unassigned,
            multi_infected=multi,
            unassigned=unassigned,
            cells_per_guide=dict(zip(self.guide_ids, per_guide.tolist())),
        )

    def __repr__(self) -> str:
        n_cells, n_guides = self.shape
        return f"Assignment(model={self.model!r}, cells={n_cells}, guides={n_guides}, pairs={self.assigned.nnz})"


class Scores:
    """The fitted scores of a two-stage model (`tovrin.score`), decidable at any threshold.

    Fitting is the expensive part; `decide` only re-applies a confidence threshold to the stored
    scores, so trying several thresholds costs one fit.

    >>> s = tovrin.score("screen.h5ad", "poisson")  # doctest: +SKIP
    >>> strict, lenient = s.decide(0.95), s.decide(0.5)  # doctest: +SKIP
    """

    __slots__ = ("_raw", "_confidences", "diagnostics")

    def __init__(self, raw: Any, diagnostics: list[dict[str, Any]] | None = None) -> None:
        self._raw = raw
        self._confidences: sp.csr_matrix | None = None
        self.diagnostics = diagnostics or []

    @property
    def guides(self) -> pandas.DataFrame:
        """One row per guide: how its fit ended (status, fitted parameters, log-likelihood, iterations,
        converged, rescued, count threshold) and the cells with a confidence of at least 0.5.

        >>> tovrin.score("screen.h5ad", "poisson").guides  # doctest: +SKIP
        """
        ids = [str(g) for g in pa.array(self._raw.guide_ids).to_pylist()]
        table = _diagnostics_table(ids, self.diagnostics)
        conf = self.confidences
        table["cells_confident"] = np.bincount(conf.indices[conf.data >= 0.5], minlength=len(ids))
        return table

    @property
    def raw(self) -> Any:
        """The native score object that this wraps."""
        return self._raw

    @property
    def shape(self) -> tuple[int, int]:
        """(n_cells, n_guides)."""
        n_cells, n_guides = self._raw.shape
        return int(n_cells), int(n_guides)

    @property
    def model(self) -> str:
        return self._raw.model

    @property
    def params(self) -> dict[str, Any]:
        """The settings the scores were fitted with (the model's default threshold)."""
        return self._raw.model_params

    @property
    def cell_barcodes(self) -> list[str]:
        return pa.array(self._raw.cell_barcodes).to_pylist()

    @property
    def guide_ids(self) -> list[str]:
        return pa.array(self._raw.guide_ids).to_pylist()

    @property
    def confidences(self) -> sp.csr_matrix:
        """cells x guides `scipy.sparse.csr_matrix` of float32 confidences, sharing the native buffers.

        Only the (cell, guide) pairs the model scored are stored; a missing pair was not scored.

        >>> tovrin.score("screen.h5ad", "poisson").confidences.max()  # doctest: +SKIP
        """
        if self._confidences is None:
            csr = self._raw.values_csr
            self._confidences = _csr(
                _numpy_view(csr["data"]), _numpy_view(csr["indices"]), _numpy_view(csr["indptr"]), self.shape
            )
        return self._confidences

    def decide(self, min_confidence: float) -> pa.Table:
        """The assignment table at threshold `min_confidence` (a pair passes when confidence >= it).

        The score is not refitted, so for `poisson_gauss` the result can differ from
        `tovrin.assign(path, "poisson_gauss", min_confidence=t)`: the score's per-guide count
        thresholds are always those of confidence 0.5, and counts below them score 0. For t below 0.5,
        `assign` may pass counts between the count threshold of t and that of 0.5, which `decide(t)`
        leaves out. For the count mixtures (`poisson`, `neg_binomial`, `binomial`) `decide(t)` equals
        `assign(..., min_confidence=t)`.

        >>> tovrin.score("screen.h5ad", "poisson").decide(0.9).num_rows  # doctest: +SKIP
        """
        _check_unit("min_confidence", min_confidence, low_open=False)
        return _to_table(_native._decide(self._raw, min_confidence))

    def __repr__(self) -> str:
        n_cells, n_guides = self.shape
        return f"Scores(model={self.model!r}, cells={n_cells}, guides={n_guides})"


def _top_cells(counts: sp.csr_matrix) -> np.ndarray:
    """Per guide, the cells whose largest count is that guide's (cells without counts left out)."""
    n_cells, n_guides = counts.shape
    if counts.nnz == 0:
        return np.zeros(n_guides, dtype=np.int64)
    top = np.asarray(counts.argmax(axis=1)).ravel()
    has = np.asarray(counts.max(axis=1).todense()).ravel() > 0
    return np.bincount(top[has], minlength=n_guides)


def _diagnostics_table(guide_ids: list[str], diagnostics: list[dict[str, Any]]) -> pandas.DataFrame:
    """One row per guide with its fit record, where the model fits per guide."""
    pd = require("pandas", "pandas", "the per-guide table")
    rows = []
    for g, gid in enumerate(guide_ids):
        row: dict[str, Any] = {"guide_id": gid}
        if g < len(diagnostics):
            d = diagnostics[g]
            row.update(status=d["status"], **d["params"], log_likelihood=d["log_likelihood"],
                       iterations=d["iterations"], start=d["start"], converged=d["converged"], rescued=d["rescued"],
                       degenerate=d["degenerate"], at_bound="; ".join(d["at_bound"]),
                       count_threshold=d["count_threshold"] or None)
        rows.append(row)
    return pd.DataFrame(rows).set_index("guide_id")


def _batch_table(records: list[dict[str, Any]]) -> pandas.DataFrame:
    """One row per batch with its fit record, where the model fits per batch."""
    pd = require("pandas", "pandas", "the per-batch table")
    rows = [{k: v for k, v in d.items() if k != "params"} | dict(d["params"]) for d in records]
    return pd.DataFrame(rows).set_index("batch") if rows else pd.DataFrame()


def _guide_table(guide_ids: list[str], diagnostics: list[dict[str, Any]], assigned: sp.csr_matrix,
                 counts: sp.csr_matrix) -> pandas.DataFrame:
    table = _diagnostics_table(guide_ids, diagnostics)
    table["cells_assigned"] = np.bincount(assigned.indices, minlength=len(guide_ids))
    table["top_count_cells"] = _top_cells(counts)
    return table


def _shown(names: list[str]) -> str:
    return ", ".join(names[:10]) + (f" and {len(names) - 10} more" if len(names) > 10 else "")


def _warn_fits(result: Assignment) -> None:
    """Names the guides whose fit lost a component (after the rescue starts), sits at a bound or did
    not converge, and the batches whose fit did not converge; and guides assigned to no cell although
    they hold the top count of many cells. The engine decides what is degenerate or at a bound."""
    if result.diagnostics:
        fitted = [d for d in result.diagnostics if d["status"] == "fitted"]
        cells = np.bincount(result.assigned.indices, minlength=len(result.guide_ids))
        top = _top_cells(result.counts)
        # A degenerate fit matters where it costs cells: fewer assigned than half the cells the guide
        # tops (a guide that every cell carries fits one component, and is assigned all the same).
        degenerate = [result.guide_ids[d["guide"]] for d in fitted
                      if d["degenerate"] and cells[d["guide"]] < 0.5 * top[d["guide"]]]
        missed = [result.guide_ids[d["guide"]] for d in fitted
                  if not d["degenerate"] and cells[d["guide"]] == 0 and top[d["guide"]] >= 10]
        if degenerate or missed:
            bad = degenerate + missed
            warnings.warn(f"{len(bad)} guide(s) fitted degenerately with model {result.model!r} and assigned to few "
                          f"or no cells: {_shown(bad)}. See Assignment.guides; another model (for example "
                          f"'neg_binomial' or 'gauss') may fit them.", stacklevel=3)
        at_bound = [result.guide_ids[d["guide"]] for d in fitted if d["at_bound"] and not d["degenerate"]]
        if at_bound:
            kinds = sorted({b.split(" at ")[0].split(" below ")[0] for d in fitted for b in d["at_bound"]})
            warnings.warn(f"{len(at_bound)} guide(s) have a fit with {', '.join(kinds)} at a bound with model "
                          f"{result.model!r}: {_shown(at_bound)}. See the at_bound column of Assignment.guides.",
                          stacklevel=3)
        unconverged = [result.guide_ids[d["guide"]] for d in fitted if not d["converged"]]
        if unconverged:
            warnings.warn(f"{len(unconverged)} guide(s) did not converge with model {result.model!r} (their winning "
                          f"start used every EM cycle allowed): {_shown(unconverged)}. See Assignment.guides.",
                          stacklevel=3)
    batches = [d for d in result.batch_diagnostics if d["status"] == "fitted" and not d["converged"]]
    if batches:
        warnings.warn(f"{len(batches)} batch(es) did not converge with model {result.model!r} (their winning start "
                      f"used every EM cycle allowed): {_shown([d['name'] or str(d['batch']) for d in batches])}. See "
                      f"Assignment.batches.", stacklevel=3)


def _warn_duplicate_barcodes(barcodes: list[str]) -> None:
    """Each row is called on its own, so repeated barcodes give correct calls, but a join on the
    barcode (back into an AnnData, or with expression data) would pair the wrong rows."""
    if len(set(barcodes)) == len(barcodes):
        return
    seen: dict[str, int] = {}
    repeats = 0
    first = None
    for i, barcode in enumerate(barcodes):
        j = seen.setdefault(barcode, i)
        if j != i:
            repeats += 1
            first = first or (barcode, j, i)
    if first is not None:
        barcode, j, i = first
        warnings.warn(f"{repeats} cell barcode(s) repeat an earlier one (first: {barcode!r} at rows {j} and {i}); "
                      "each row is called on its own, but joining the calls on the barcode would mix cells up "
                      "(AnnData's obs_names_make_unique() makes them unique)", stacklevel=3)


def _warn_reader_notes(path: str, notes: list[str]) -> None:
    """Passes on what the engine's reader of `path` took differently from what a user may expect (for
    example a numeric obs/batch column, which is not read as batches). The file is not opened here."""
    for note in notes:
        warnings.warn(f"{path}: {note}", stacklevel=3)


def _native_source(source: Any, layer: str | None, batch_key: str | None) -> Any:
    """What the engine reads: a file's path as it is, or an AnnData's counts as arrays."""
    if _input.is_path(source):
        if layer is not None or batch_key is not None:
            raise ValueError("layer= and batch_key= apply to AnnData and MuData input; an .h5ad file is read as "
                             "it is (X, obs/batch)")
        return source
    return _input.arrays_of(source, layer, batch_key)


def _check_unit(name: str, value: float | None, low_open: bool) -> None:
    """min_confidence must lie in [0, 1], quantile in (0, 1]; NaN in neither."""
    if value is None or isinstance(value, bool) or not isinstance(value, numbers.Real):
        return  # the engine answers a value that is not a number with its own TypeError
    v = float(value)
    ok = (0.0 < v <= 1.0) if low_open else (0.0 <= v <= 1.0)
    if not ok:
        interval = "(0, 1]" if low_open else "[0, 1]"
        raise ValueError(f"{name} must be in {interval}, got {value!r}")


def _check_settings(model: str, min_confidence: float | None, quantile: float | None,
                    umi_threshold: int | None = None, min_fraction: float | None = None) -> list[str]:
    """Validates the caller's settings; returns the names of those the model does not use."""
    _check_unit("min_confidence", min_confidence, low_open=False)
    _check_unit("quantile", quantile, low_open=True)
    _check_unit("min_fraction", min_fraction, low_open=False)
    if umi_threshold is not None and (isinstance(umi_threshold, bool) or not isinstance(umi_threshold, numbers.Integral)
                                      or not 0 <= umi_threshold <= 0xFFFFFFFF):
        raise ValueError(f"umi_threshold must be a whole number from 0 to 4294967295, got {umi_threshold!r}")
    from tovrin.models import MODELS

    info = MODELS.get(model)
    if info is None:  # the engine answers an unknown name itself
        return []
    used = set(info.caller_settings)
    given = (("min_confidence", min_confidence), ("quantile", quantile), ("umi_threshold", umi_threshold),
             ("min_fraction", min_fraction))
    return [name for name, value in given if value is not None and name not in used]


def resolve_n_jobs(n_jobs: int | None) -> int | None:
    """Negative n_jobs count back from the machine's processors, as joblib does: -1 is all of them,
    -2 all but one, and so on (never fewer than one). None and non-negative values pass unchanged."""
    if n_jobs is None or isinstance(n_jobs, bool) or not hasattr(n_jobs, "__index__"):
        return n_jobs
    n = n_jobs.__index__()
    if n >= 0:
        return n
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(cores + 1 + n, 1)


def assign(
    data: Any,
    model: str = "umi",
    *,
    layer: str | None = None,
    batch_key: str | None = None,
    modality: str | None = None,
    inplace: bool = False,
    key_added: str = "tovrin",
    min_confidence: float | None = None,
    quantile: float | None = None,
    umi_threshold: int | None = None,
    min_fraction: float | None = None,
    n_jobs: int | None = None,
    progress: bool = False,
) -> Assignment:
    """Assigns guides to the cells of a guide-count screen with the named model.

    `data` is a path to an .h5ad file (read by the engine) or an .h5mu file, an AnnData, in memory or
    backed (`layer=` picks a layer instead of X, `batch_key=` an obs column of batches), or a MuData (`modality=`, by default
    the one modality whose name looks like guides). With `inplace=True` the results are also written
    into the AnnData (or the MuData's modality), see `Assignment.write_to`.

    `min_confidence` (in [0, 1]) is used by the mixture models, `quantile` (in (0, 1]) by
    `quantiles`, `umi_threshold` (a count, default 5 for `umi` and 0 for `max`) by `umi` and `max`,
    and `min_fraction` (in [0, 1], default 0.3) by `ratio`; a setting the model does not use is
    ignored with a warning. A negative `n_jobs`
    counts back from the machine's processors (-1: all of them). `n_jobs` is the number of worker threads (default: half the machine's cores).
    The result does not depend on `n_jobs`. See `tovrin.models.MODELS` for the names. `progress`
    shows a progress bar of the fits on stderr. Ctrl-C (KeyboardInterrupt) stops a long run within a
    fraction of a second; other threads keep running while the engine works.

    >>> a = tovrin.assign("screen.h5ad", "umi", n_jobs=4)  # doctest: +SKIP
    >>> a.table.num_rows == a.assigned.shape[0]  # doctest: +SKIP
    True
    """
    unused = _check_settings(model, min_confidence, quantile, umi_threshold, min_fraction)
    if unused:
        warnings.warn(f"model {model!r} does not use {' or '.join(unused)}; ignored", stacklevel=2)
    settings: dict[str, Any] = {}
    for name, value in (("min_confidence", min_confidence), ("quantile", quantile), ("umi_threshold", umi_threshold),
                        ("min_fraction", min_fraction)):
        if value is not None and name not in unused:
            settings[name] = value
    source = _input.resolve(data, modality)
    native_source = _native_source(source, layer, batch_key)
    with progress_bar(progress):
        out = _native._run(native_source, model, settings, n_jobs=resolve_n_jobs(n_jobs))
    result = Assignment.from_native(out)
    if _input.is_path(source):
        _warn_reader_notes(source, out["notes"])
    _warn_duplicate_barcodes(result.cell_barcodes)
    _warn_fits(result)
    if inplace:
        if _input.is_path(source):
            raise ValueError("inplace=True needs AnnData or MuData input")
        result.write_to(source, key_added=key_added)
    return result


def score(data: Any, model: str, *, layer: str | None = None, batch_key: str | None = None,
          modality: str | None = None, n_jobs: int | None = None, progress: bool = False) -> Scores:
    """Fits a two-stage model (poisson, neg_binomial, binomial, poisson_gauss) without deciding.

    `data` is what `assign` takes. `progress` shows a progress bar of the fits on stderr.

    >>> s = tovrin.score("screen.h5ad", "poisson")  # doctest: +SKIP
    >>> s.decide(0.9)  # doctest: +SKIP
    """
    source = _input.resolve(data, modality)
    native_source = _native_source(source, layer, batch_key)
    with progress_bar(progress):
        out = _native._run(native_source, model, {}, score=True, n_jobs=resolve_n_jobs(n_jobs))
    scores = Scores(out["scores"], out["guides"])
    if _input.is_path(source):
        _warn_reader_notes(source, out["notes"])
    _warn_duplicate_barcodes(scores.cell_barcodes)
    return scores
