"""What `assign` and `score` return: the assignment with its fit records, its summary, and the
scores of a two-stage model. The engine's arrays are wrapped in familiar containers (pyarrow tables,
scipy sparse matrices) without copying."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import scipy.sparse as sp

from tovrin import _fits, _input, _native
from tovrin._extras import require
from tovrin._validation import _check_unit, check_min_umi

if TYPE_CHECKING:
    import pandas

__all__ = ["Assignment", "AssignmentSummary", "Scores"]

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


def _as_given(params: dict[str, Any]) -> dict[str, Any]:
    """The settings as a person wrote them. The engine keeps every non-integer setting as a float32, and
    its parameters document holds the exact widening of that float32 (0.800000011920929 for 0.8); the
    shortest decimal that reads back as the same float32 is the value that was given."""
    return {k: float(str(np.float32(v))) if isinstance(v, float) else v for k, v in params.items()}


def with_targets(table: pa.Table, guide_ids: list[str], targets: list[str | None] | None) -> pa.Table:
    """The table with `target_gene` filled from the guides' targets (one per guide, None where a guide
    names none); unchanged without targets. The column keeps the engine's dictionary type."""
    if targets is None:
        return table
    position = table.schema.get_field_index("target_gene")
    field = table.schema.field(position)
    guide = pc.cast(table.column("guide_id"), pa.utf8())
    values = pa.array(targets, pa.utf8()).take(pc.index_in(guide, value_set=pa.array(guide_ids, pa.utf8())))
    if isinstance(values, pa.ChunkedArray):
        values = values.combine_chunks()
    encoded = pc.dictionary_encode(values)
    index_type = field.type.index_type if pa.types.is_dictionary(field.type) else pa.int32()
    if len(encoded.dictionary) > np.iinfo(index_type.to_pandas_dtype()).max:
        index_type = pa.int32()  # as the engine widens guide_id's keys past 32,767 names
    encoded = encoded.cast(pa.dictionary(index_type, pa.utf8()))
    return table.set_column(position, field.with_type(encoded.type), encoded)


def _nullable_uint(column: Any) -> Any:
    """An Arrow integer column as pandas' nullable UInt32: no float widening, missing stays missing."""
    import pandas as pd

    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    mask = np.asarray(column.is_null().to_numpy(zero_copy_only=False), dtype=bool)
    values = np.asarray(column.fill_null(0).to_numpy(zero_copy_only=False)).astype(np.uint32)
    return pd.arrays.IntegerArray(values, mask)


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
        batch_codes: each cell's batch as a position in `batch_categories` (uint16; the fits' batch
            effects are indexed by it), or None when the engine did not say.
        min_umi: the count floor of the calls (0: none); see `tovrin.assign`.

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
    batch_codes: np.ndarray | None = field(default=None, repr=False)
    batch_categories: list[str] = field(default_factory=list, repr=False)
    min_umi: int = field(default=0, repr=False)

    @classmethod
    def from_native(cls, result: dict[str, Any] | tuple, *, min_umi: int = 0) -> Assignment:
        """Wraps what the engine returns, sharing its arrays: the named fields of the package's entry
        (with the fit records), or the ten-element tuple of `_assign_from_h5ad_inmem` (without).
        `min_umi` is the count floor the engine was given."""
        if isinstance(result, tuple):
            result = dict(zip(("table", "assigned_indptr", "assigned_indices", "counts_data", "counts_indices",
                               "counts_indptr", "cell_barcodes", "guide_ids", "model", "params"), result))
        batch, barcodes, guides = result["table"], result["cell_barcodes"], result["guide_ids"]
        a_indptr, a_indices = result["assigned_indptr"], result["assigned_indices"]
        c_data, c_indices, c_indptr = result["counts_data"], result["counts_indices"], result["counts_indptr"]
        shape = (len(barcodes), len(guides))
        assigned = _csr(np.ones(len(a_indices), dtype=np.uint8), a_indices, a_indptr, shape)
        counts = _csr(c_data, c_indices, c_indptr, shape)
        batch_codes = None
        if "batch_codes" in result:
            batch_codes = np.frombuffer(result["batch_codes"], dtype=np.uint16)
        diagnostics = result.get("guides", [])
        params = json.loads(result["params"])
        if batch_codes is not None and "min_confidence" in params:
            _fits.fill_count_thresholds(result["model"], float(np.float32(params["min_confidence"])), diagnostics,
                                        counts, batch_codes)
        return cls(
            table=_to_table(batch),
            assigned=assigned,
            counts=counts,
            cell_barcodes=barcodes,
            guide_ids=guides,
            model=result["model"],
            params=params,
            diagnostics=diagnostics,
            batch_diagnostics=result.get("batches", []),
            batch_codes=batch_codes,
            batch_categories=list(result.get("batch_categories", [])),
            min_umi=min_umi,
        )

    @property
    def guides(self) -> pandas.DataFrame:
        """One row per guide: how its fit ended (for the models that fit per guide: status, fitted
        parameters, log-likelihood, iterations and start of the winning start, converged, rescued by
        the rescue starts, degenerate (a count mixture that lost a component), at_bound (the
        parameters left at a floor, ceiling or clamp, for example "sigma at its floor 0.1"; empty
        when none), count_threshold), the cells assigned to it and the cells where it holds the top
        count.

        count_threshold is the count from which a cell is called: for `gauss` and `poisson_gauss`
        the guide's own threshold; for the count mixtures (`poisson`, `neg_binomial`, `binomial`),
        whose call depends on the cell's depth and batch, the smallest count at which a cell of
        median depth would be called at `min_confidence` (the median total UMI count, the upper one
        for an even number, of the guide's non-zero cells in the batch holding most of them, in that
        batch); None when no count up to the guide's largest would be. With more than one batch,
        `count_threshold_{batch}` states it in each batch, for a cell of the median depth of the
        guide's cells there (None for a batch without them).

        >>> tovrin.assign("screen.h5ad", "poisson").guides.query("cells_assigned == 0")  # doctest: +SKIP
        """
        return _guide_table(self.guide_ids, self.diagnostics, self.assigned, self.counts, self.batch_categories)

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

    @property
    def settings(self) -> dict[str, Any]:
        """The model's settings as they were given (0.8), where `params` holds the engine's document
        of them exactly (0.800000011920929, the float32 the engine used); with the count floor
        `min_umi` when one was set (it is the call's, not the model's, so `params` never holds it).

        >>> tovrin.assign("screen.h5ad", "poisson").settings  # doctest: +SKIP
        """
        given = _as_given(self.params)
        return given | {"min_umi": self.min_umi} if self.min_umi else given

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

    def write_to(self, data: Any, key_added: str = "tovrin", *, modality: str | None = None,
                 multiple_label: str = "multiple", unassigned_label: str = "unassigned") -> None:
        """Stores the results in an AnnData (or a MuData's guide modality), scverse style.

        obs: `{key}_call` (categorical: the guide of a cell with one guide, `multiple_label` for a
        multi-infected cell, `unassigned_label` for a cell without one; group by it),
        `{key}_guide` (the top guide, also of a multi-infected cell), `{key}_umi` (UInt32),
        `{key}_confidence`, `{key}_multi`, `{key}_n_guides` (UInt32), `{key}_guides` (every assigned
        guide, joined by "|"). layers: `{key}_assigned`, the cells x guides assigned pairs (uint8
        ones), named by the guide data's var_names. var: `{key}_cells_assigned`,
        `{key}_top_count_cells` and, for the models that fit per guide, `{key}_status`,
        `{key}_converged`, `{key}_rescued`, `{key}_degenerate`, `{key}_at_bound`,
        `{key}_count_threshold`. uns[key]: the model and its settings as given. For a MuData the obs
        columns also go to the MuData's obs as `{modality}:{column}`, as `mdata.update()` names them.
        A view is made an actual AnnData first (with one warning), as scanpy does. The cells and
        guides must be those the assignment was made on, in the same order.

        >>> a.write_to(adata, key_added="calls")  # doctest: +SKIP
        """
        import pandas as pd

        mdata, name, adata = writable_guide_data(data, modality, self.cell_barcodes, self.guide_ids, "assignment",
                                                 multiple_label, unassigned_label, stacklevel=3)

        calls = self.calls_table()
        n_guides = calls.column("n_guides_detected").to_numpy(zero_copy_only=False)
        unassigned = calls.column("is_unassigned").to_numpy(zero_copy_only=False)
        multi = calls.column("is_multi_infected").to_numpy(zero_copy_only=False)
        guide = calls.column("guide_id").to_pylist()
        categories = list(self.guide_ids) + [multiple_label, unassigned_label]
        n = len(self.guide_ids)
        position = pc.index_in(pc.cast(calls.column("guide_id"), pa.utf8()), value_set=pa.array(self.guide_ids, pa.utf8()))
        position = np.asarray(position.fill_null(n + 1).to_numpy(zero_copy_only=False), dtype=np.int64)
        codes = np.where(multi, n, np.where(unassigned, n + 1, position))
        columns = {
            "call": pd.Categorical.from_codes(codes, categories=categories),
            "guide": pd.Categorical(guide, categories=self.guide_ids),
            "umi": _nullable_uint(calls.column("umi_count")),
            "confidence": calls.column("assignment_confidence").to_numpy(zero_copy_only=False),
            "multi": multi,
            "n_guides": pd.arrays.IntegerArray(np.asarray(n_guides).astype(np.uint32),
                                               np.zeros(len(n_guides), dtype=bool)),
            "guides": np.asarray(calls.column("guides").to_pylist(), dtype=object),
        }
        obs = adata.obs
        for column, values in columns.items():
            obs[f"{key_added}_{column}"] = values
        adata.layers[f"{key_added}_assigned"] = self.assigned.copy()
        var = adata.var
        for column, values in _var_columns(self.guides).items():
            var[f"{key_added}_{column}"] = values
        adata.uns[key_added] = {"model": self.model, "params": self.settings}
        if mdata is not None:
            _to_mudata_obs(mdata, name, adata, [f"{key_added}_{c}" for c in columns])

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


def writable_guide_data(data: Any, modality: str | None, cell_barcodes: list[str], guide_ids: list[str], what: str,
                        multiple_label: str, unassigned_label: str, stacklevel: int = 3) -> tuple[Any, str, Any]:
    """Where results about these cells and guides are stored: (the MuData or None, the guide
    modality's name, the AnnData). The AnnData must hold the same cells and guides in the same order;
    a view is made an actual AnnData first, with one warning, as scanpy does (each column written to
    a view would copy it again with a warning of its own); `stacklevel` counts from the caller."""
    mdata, name = None, ""
    if _input._is_mudata(data):
        mdata, name = data, _input.modality_name(data, modality)
        adata = data.mod[name]
    else:
        adata = data
    if list(map(str, adata.obs_names)) != cell_barcodes or list(map(str, adata.var_names)) != guide_ids:
        raise ValueError(f"write_to needs the AnnData the {what} was made on: its cells or guides differ")
    check_labels(guide_ids, multiple_label, unassigned_label)
    if getattr(adata, "is_view", False):
        import warnings

        warnings.warn("received a view of an AnnData: it is made an actual AnnData to store the results",
                      stacklevel=stacklevel + 1)
        adata._init_as_actual(adata.copy())
    return mdata, name, adata


def check_labels(guide_ids: list[str], multiple_label: str, unassigned_label: str) -> None:
    """The call column holds guide ids and the two labels side by side, so they must differ."""
    for what, label in (("multiple_label", multiple_label), ("unassigned_label", unassigned_label)):
        if not isinstance(label, str):
            raise TypeError(f"{what} must be a string, got {type(label).__name__}")
        if label in guide_ids:
            raise ValueError(f"{what}={label!r} is also a guide id: the call column could not tell them apart")
    if multiple_label == unassigned_label:
        raise ValueError(f"multiple_label and unassigned_label are both {multiple_label!r}: they must differ")


def _var_columns(guides: pandas.DataFrame) -> dict[str, Any]:
    """The per-guide results for var, with pandas' nullable types where a guide may have no value (a
    guide the model did not fit has no convergence, no count threshold)."""
    import pandas as pd

    out: dict[str, Any] = {}
    for column in ("status", "converged", "rescued", "degenerate", "at_bound", "count_threshold",
                   "cells_assigned", "top_count_cells"):
        if column not in guides:
            continue
        values = guides[column].tolist()
        if column in ("converged", "rescued", "degenerate"):
            out[column] = pd.array([None if v is None or v != v else bool(v) for v in values], dtype="boolean")
        elif column in ("count_threshold", "cells_assigned", "top_count_cells"):
            out[column] = pd.array([None if v is None or v != v else int(v) for v in values], dtype="UInt32")
        else:
            out[column] = np.asarray(["" if v is None or v != v else str(v) for v in values], dtype=object)
    return out


def _to_mudata_obs(mdata: Any, name: str, adata: Any, columns: list[str]) -> None:
    """Copies the modality's new obs columns into the MuData's obs under `{name}:{column}`, the names
    `mdata.update()` gives them, aligned by barcode (cells missing from the modality stay empty)."""
    same = len(mdata.obs_names) == len(adata.obs_names) and (mdata.obs_names == adata.obs_names).all()
    if not same and not adata.obs_names.is_unique:
        mdata.update()  # no barcode to align by: let mudata pull the columns its own way
        return
    for column in columns:
        values = adata.obs[column]
        mdata.obs[f"{name}:{column}"] = (values if same else values.reindex(mdata.obs_names)).array


class Scores:
    """The fitted scores of a two-stage model (`tovrin.score`), decidable at any threshold.

    Fitting is the expensive part; `decide` only re-applies a confidence threshold to the stored
    scores, so trying several thresholds costs one fit.

    >>> s = tovrin.score("screen.h5ad", "poisson")  # doctest: +SKIP
    >>> strict, lenient = s.decide(0.95), s.decide(0.5)  # doctest: +SKIP
    """

    __slots__ = ("_raw", "_confidences", "_counts", "_targets", "_batch_codes", "_batch_categories", "diagnostics")

    def __init__(self, raw: Any, diagnostics: list[dict[str, Any]] | None = None,
                 counts: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None,
                 targets: list[str | None] | None = None, batch_codes: bytes | None = None,
                 batch_categories: list[str] | None = None) -> None:
        # Each cell's batch, for the count thresholds of a decision (as `assign` fills them).
        self._batch_codes = None if batch_codes is None else np.frombuffer(batch_codes, dtype=np.uint16)
        self._batch_categories = list(batch_categories or [])
        self._raw = raw
        self._confidences: sp.csr_matrix | None = None
        # The input's counts (data, indices, indptr), so that a decision is a whole Assignment.
        self._counts = counts
        self._targets = targets
        self.diagnostics = diagnostics or []

    @property
    def guides(self) -> pandas.DataFrame:
        """One row per guide: how its fit ended (status, fitted parameters, log-likelihood, iterations,
        converged, rescued, count threshold) and the cells with a confidence of at least 0.5.

        count_threshold is the one `Assignment.guides` describes, at the min_confidence the scores
        were fitted with (`decide(t).guides` gives it at t).

        >>> tovrin.score("screen.h5ad", "poisson").guides  # doctest: +SKIP
        """
        ids = [str(g) for g in pa.array(self._raw.guide_ids).to_pylist()]
        diagnostics = self.diagnostics
        if self._batch_codes is not None and self._counts is not None and "min_confidence" in self.params:
            diagnostics = [dict(d) for d in diagnostics]
            data, indices, offsets = self._counts
            _fits.fill_count_thresholds(self.model, float(np.float32(self.params["min_confidence"])), diagnostics,
                                        _csr(data, indices, offsets, self.shape), self._batch_codes)
        table = _diagnostics_table(ids, diagnostics, self._batch_categories)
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

    def decide(self, min_confidence: float, min_umi: int = 0) -> Assignment:
        """The assignment at threshold `min_confidence` (a pair passes when confidence >= it) and
        count floor `min_umi` (a pair whose count lies below it does not pass; 0: none): an
        `Assignment` like `tovrin.assign`'s, with its table, assigned pairs, counts, `summary()`,
        `guides` and `write_to()`.

        The score is not refitted, so for `poisson_gauss` the result can differ from
        `tovrin.assign(path, "poisson_gauss", min_confidence=t)`: the score's per-guide count
        thresholds are always those of confidence 0.5, and counts below them score 0. For t below 0.5,
        `assign` may pass counts between the count threshold of t and that of 0.5, which `decide(t)`
        leaves out. For the count mixtures (`poisson`, `neg_binomial`, `binomial`) `decide(t)` equals
        `assign(..., min_confidence=t)`.

        >>> print(tovrin.score("screen.h5ad", "poisson").decide(0.9).summary())  # doctest: +SKIP
        """
        _check_unit("min_confidence", min_confidence, low_open=False)
        min_umi = check_min_umi(min_umi)
        decided = _native._decide_pairs(self._raw, min_confidence, min_umi)
        table = _to_table(decided["table"])
        guide_ids = self.guide_ids
        assigned = _csr(np.ones(len(decided["assigned_indices"]), dtype=np.uint8), decided["assigned_indices"],
                        decided["assigned_indptr"], self.shape)
        if self._counts is not None:
            data, indices, offsets = self._counts
            counts = _csr(data, indices, offsets, self.shape)
        else:
            counts = sp.csr_matrix(self.shape, dtype=np.uint32)
        params = dict(self.params)
        params["min_confidence"] = float(np.float32(min_confidence))
        diagnostics = [dict(d) for d in self.diagnostics]  # the thresholds below are this decision's
        if self._batch_codes is not None and self._counts is not None:
            _fits.fill_count_thresholds(self.model, params["min_confidence"], diagnostics, counts, self._batch_codes)
        return Assignment(table=with_targets(table, guide_ids, self._targets), assigned=assigned, counts=counts,
                          cell_barcodes=self.cell_barcodes, guide_ids=guide_ids, model=self.model, params=params,
                          diagnostics=diagnostics, batch_codes=self._batch_codes,
                          batch_categories=self._batch_categories, min_umi=min_umi)

    def __repr__(self) -> str:
        n_cells, n_guides = self.shape
        return f"Scores(model={self.model!r}, cells={n_cells}, guides={n_guides})"


def _top_cells(counts: sp.csr_matrix) -> np.ndarray:
    """Per guide, the cells whose largest count is that guide's (cells without counts left out); a
    tie goes to the first guide, as argmax has it. Vectorised over the rows: scipy's argmax by row
    loops in Python, one call per cell."""
    n_cells, n_guides = counts.shape
    if counts.nnz == 0:
        return np.zeros(n_guides, dtype=np.int64)
    counts = counts if counts.has_canonical_format else counts.copy()
    counts.sum_duplicates()  # sorted, single entries: the first maximum is the smallest guide index
    lengths = np.diff(counts.indptr)
    stored = np.flatnonzero(lengths > 0)
    row_max = np.maximum.reduceat(counts.data, counts.indptr[stored])
    row_of = np.repeat(np.arange(stored.size), lengths[stored])
    at_max = np.flatnonzero(counts.data == row_max[row_of])
    rows, first = np.unique(row_of[at_max], return_index=True)
    keep = row_max[rows] > 0
    return np.bincount(counts.indices[at_max[first]][keep], minlength=n_guides)


def _diagnostics_table(guide_ids: list[str], diagnostics: list[dict[str, Any]],
                       batch_names: list[str] | None = None) -> pandas.DataFrame:
    """One row per guide with its fit record, where the model fits per guide; with more than one
    batch, the count threshold in each batch as `count_threshold_{batch}`."""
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
            by_batch = d.get("count_threshold_by_batch") or []
            if len(by_batch) > 1:
                names = batch_names if batch_names and len(batch_names) >= len(by_batch) else range(len(by_batch))
                row.update({f"count_threshold_{name}": c for name, c in zip(names, by_batch)})
        rows.append(row)
    return pd.DataFrame(rows).set_index("guide_id")


def _batch_table(records: list[dict[str, Any]]) -> pandas.DataFrame:
    """One row per batch with its fit record, where the model fits per batch."""
    pd = require("pandas", "pandas", "the per-batch table")
    rows = [{k: v for k, v in d.items() if k != "params"} | dict(d["params"]) for d in records]
    return pd.DataFrame(rows).set_index("batch") if rows else pd.DataFrame()


def _guide_table(guide_ids: list[str], diagnostics: list[dict[str, Any]], assigned: sp.csr_matrix,
                 counts: sp.csr_matrix, batch_names: list[str] | None = None) -> pandas.DataFrame:
    table = _diagnostics_table(guide_ids, diagnostics, batch_names)
    table["cells_assigned"] = np.bincount(assigned.indices, minlength=len(guide_ids))
    table["top_count_cells"] = _top_cells(counts)
    return table
