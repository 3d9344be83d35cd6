"""The transcriptome as referee of guide calls: a cell that really carries a guide shows the guide's
effect on its target gene, so the better a model's calls, the clearer the knockdown (or activation)
in the cells it assigns.

Per model and targeting guide whose target is an expression feature, the target's expression in the
cells assigned that guide alone is compared with the cells assigned a control guide alone:
expression normalised to counts per 10,000 of the cell's total over the expression features, the
log2 fold change of the means, and a one-sided Mann-Whitney U test on log1p of the normalised values
(scipy's asymptotic form: the normal approximation with tie and continuity corrections, since zeros
tie in almost every test), Benjamini-Hochberg adjusted across the model's guides. A calibration tests each control guide's
cells against the other control cells over every expression feature with the same test: every
discovery there is false.
"""

from __future__ import annotations

import re
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Iterable

import numpy as np
import scipy.sparse as sp

from tovrin import _input

if TYPE_CHECKING:
    import pandas

    from tovrin.results import Assignment

__all__ = ["Referee", "benjamini_hochberg", "control_mask", "guide_targets", "run_referee"]

# Counts per this many of the cell's total.
SCALE = 10_000.0
# Control guides by default: an id or target containing this (case-insensitive).
CONTROL_TEXT = "non-targeting"
# Values of one dense block of the calibration (cells x features), to bound its memory.
_BLOCK_VALUES = 1 << 24


@dataclass(frozen=True, eq=False)
class Referee:
    """Each model's calls tested against the cells' expression.

    Attributes:
        guides: one row per model and tested guide: `model`, `guide`, `target`, `cells` (assigned the
            guide alone), `control_cells`, `mean` and `control_mean` (normalised expression of the
            target), `log2fc`, `pvalue` (one-sided Mann-Whitney U), `qvalue` (Benjamini-Hochberg over
            the model's guides) and `significant` (qvalue < fdr).
        summary: one row per model: `tested` guides, `significant` guides, `median_log2fc` and
            `median_cells` of the significant guides, `median_log2fc_tested` of every tested guide,
            `control_cells`, `calibration_tests` and `false_discoveries` (control against control,
            at the same fdr), and `rank`: 1 for the model with the most significant guides, ties
            broken by the stronger median log2 fold change of its significant guides.
        direction: "down" (knockdown) or "up" (activation); fdr: the false discovery rate.
    """

    guides: pandas.DataFrame
    summary: pandas.DataFrame
    direction: str
    fdr: float

    def __repr__(self) -> str:
        return f"Referee(models={list(self.summary.index)!r}, direction={self.direction!r}, fdr={self.fdr})"


def benjamini_hochberg(p: np.ndarray) -> np.ndarray:
    """Benjamini-Hochberg adjusted p-values; NaN entries stay NaN and are not counted as tests."""
    p = np.asarray(p, dtype=np.float64)
    q = np.full(p.shape, np.nan)
    finite = np.flatnonzero(np.isfinite(p))
    m = finite.size
    if m == 0:
        return q
    order = finite[np.argsort(p[finite], kind="stable")]
    scaled = p[order] * m / np.arange(1, m + 1)
    q[order] = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 1.0)
    return q


def _var_of(guide_data: Any) -> Any:
    """The var table of the guide data (an AnnData, or an .h5ad path read for its var alone)."""
    if guide_data is None:
        return None
    if _input.is_path(guide_data):
        from tovrin._extras import require

        require("anndata", "scverse", "var columns of an .h5ad file")
        import h5py
        from anndata.io import read_elem

        with h5py.File(guide_data, "r") as f:  # the var table alone, not the counts
            return read_elem(f["var"])
    return guide_data.var


def guide_targets(guide_ids: list[str], target: Any, guide_data: Any = None) -> list[str | None]:
    """Each guide's target gene from `target`: a var column of the guide data, a dict guide id ->
    gene, or a callable guide id -> gene. Missing, None and empty values are no target."""
    if target is None:
        raise ValueError("the referee needs each guide's target gene: pass target= (a var column of the guide data, "
                         "a dict guide id -> gene or a callable)")
    if isinstance(target, str):
        var = _var_of(guide_data)
        if var is None or target not in var:
            raise ValueError(f"target={target!r} is not a var column of the guide data")
        values = var[target].astype(object).tolist()
        missing = var[target].isna().to_numpy()
        found = [None if m else v for v, m in zip(values, missing)]
    elif isinstance(target, dict):
        found = [target.get(g) for g in guide_ids]
    elif callable(target):
        found = [target(g) for g in guide_ids]
    else:
        raise TypeError(f"target= takes a var column name, a dict or a callable, got {type(target).__name__}")
    return [None if v is None or str(v) == "" else str(v) for v in found]


def control_mask(guide_ids: list[str], controls: Any, guide_data: Any = None,
                 targets: list[str | None] | None = None) -> np.ndarray:
    """Which guides are controls: a var column of the guide data (true for a control), a list of
    guide ids, or a regular expression on the ids (case-insensitive); by default those whose id or
    target contains "non-targeting"."""
    if controls is None:
        text = CONTROL_TEXT.lower()
        return np.array([text in g.lower() or (targets is not None and t is not None and text in t.lower())
                         for g, t in zip(guide_ids, targets or [None] * len(guide_ids))], dtype=bool)
    if isinstance(controls, str):
        var = _var_of(guide_data) if guide_data is not None else None
        if var is not None and controls in var:
            return var[controls].fillna(False).to_numpy().astype(bool)
        pattern = re.compile(controls, re.IGNORECASE)
        return np.array([bool(pattern.search(g)) for g in guide_ids], dtype=bool)
    wanted = set(map(str, controls))
    unknown = wanted - set(guide_ids)
    if unknown:
        raise ValueError(f"controls= names guides that the screen does not have: {', '.join(sorted(unknown)[:5])}")
    return np.array([g in wanted for g in guide_ids], dtype=bool)


def _expression_rows(expression: Any, barcodes: list[str]) -> np.ndarray:
    """For each guide cell, its row in the expression data (-1 when it has none), matched by barcode."""
    names = [str(b) for b in expression.obs_names]
    if names == barcodes:
        return np.arange(len(barcodes), dtype=np.int64)
    import pandas as pd

    index = pd.Index(names)
    if not index.is_unique:
        raise ValueError("the expression data's cell barcodes repeat: cells cannot be matched by barcode")
    rows = index.get_indexer(barcodes).astype(np.int64)
    if (rows < 0).all():
        raise ValueError("no cell of the expression data is a cell of the guide data (their barcodes differ)")
    return rows


def _normalised(expression: Any) -> sp.csc_matrix:
    """Counts per 10,000 of each cell's total over the expression features, column-major; a cell
    without counts stays zero. Refuses values that are not counts (log-normalised data, say)."""
    x = expression.X
    if x is None:
        raise ValueError("the expression data has no X")
    x = sp.csr_matrix(x, dtype=np.float64) if not sp.issparse(x) else sp.csr_matrix(x).astype(np.float64)
    data = x.data
    if data.size and ((data < 0).any() or (data != np.round(data)).any()):
        raise ValueError("the expression data's X must hold counts (whole numbers, not negative): the referee "
                         "normalises them itself")
    totals = np.asarray(x.sum(axis=1)).ravel()
    with np.errstate(divide="ignore"):
        scale = np.where(totals > 0, SCALE / totals, 0.0)
    return sp.csc_matrix(sp.diags(scale) @ x)


def _mwu(x: np.ndarray, y: np.ndarray, alternative: str, axis: int = 0) -> Any:
    from scipy.stats import mannwhitneyu

    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        return mannwhitneyu(np.log1p(x), np.log1p(y), alternative=alternative, axis=axis,
                            method="asymptotic").pvalue


def mwu_each_against_rest(values: np.ndarray, groups: np.ndarray, alternative: str) -> dict[int, np.ndarray]:
    """For each group, the Mann-Whitney U test of its rows against all other rows, per column of
    `values` (cells x features), as scipy's asymptotic test (normal approximation with tie and
    continuity corrections). The two samples of every test together are all the rows, so the ranks
    and the tie correction are computed once for every group."""
    from scipy.stats import norm, rankdata

    n = values.shape[0]
    ranks = rankdata(values, axis=0)
    ordered = np.sort(values, axis=0)
    tie_term = np.zeros(values.shape[1])
    for j in range(values.shape[1]):
        _, t = np.unique(ordered[:, j], return_counts=True)
        tie_term[j] = float((t.astype(np.float64) ** 3 - t).sum())
    out = {}
    for group in np.unique(groups):
        mine = groups == group
        n1, n2 = float(mine.sum()), float(n - mine.sum())
        if n1 == 0 or n2 == 0:
            continue
        u1 = ranks[mine].sum(axis=0) - n1 * (n1 + 1) / 2
        u = u1 if alternative == "greater" else n1 * n2 - u1
        with np.errstate(divide="ignore", invalid="ignore"):
            s = np.sqrt(n1 * n2 / 12 * ((n + 1) - tie_term / (n * (n - 1))))
            z = (u - n1 * n2 / 2 - 0.5) / s
        out[int(group)] = np.where(s > 0, norm.sf(z), np.nan)
    return out


def _unique_cells(a: Assignment, rows: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The expression rows of the cells assigned exactly one guide (with an expression row), and that guide."""
    indptr = np.asarray(a.assigned.indptr, dtype=np.int64)
    cells = np.flatnonzero((np.diff(indptr) == 1) & (rows >= 0))
    return rows[cells], np.asarray(a.assigned.indices, dtype=np.int64)[indptr[cells]]


def _knockdowns(assignments: dict[str, Assignment], norm: sp.csc_matrix, rows: np.ndarray, features: list[str],
                targets: list[str | None], is_control: np.ndarray, alternative: str) -> list[dict[str, Any]]:
    """One record per model and targeting guide whose target is a feature: the test of the target's
    expression in the guide's cells against the control cells. One feature column at a time."""
    position = {f: j for j, f in enumerate(features)}
    by_feature: dict[int, list[int]] = {}
    for g, t in enumerate(targets):
        if t is not None and not is_control[g] and t in position:
            by_feature.setdefault(position[t], []).append(g)
    units = {name: _unique_cells(a, rows) for name, a in assignments.items()}
    records: list[dict[str, Any]] = []
    for f, guides in sorted(by_feature.items()):
        column = norm[:, f].toarray().ravel()
        for name, (cell_rows, guide_of) in units.items():
            control = column[cell_rows[is_control[guide_of]]]
            for g in guides:
                x = column[cell_rows[guide_of == g]]
                with np.errstate(all="ignore"):
                    fc = np.log2(x.mean() / control.mean()) if x.size and control.size else np.nan
                p = float(_mwu(x, control, alternative)) if x.size and control.size else np.nan
                records.append({"model": name, "guide": g, "target": features[f], "cells": int(x.size),
                                "control_cells": int(control.size), "mean": float(x.mean()) if x.size else np.nan,
                                "control_mean": float(control.mean()) if control.size else np.nan,
                                "log2fc": float(fc), "pvalue": p})
    return records


def _calibration(a: Assignment, norm: sp.csr_matrix, rows: np.ndarray, is_control: np.ndarray,
                 alternative: str, fdr: float) -> tuple[int, int]:
    """Each control guide's cells against the other control cells over every feature that any control
    cell expresses: (tests, discoveries at fdr). Every discovery is false."""
    cell_rows, guide_of = _unique_cells(a, rows)
    keep = is_control[guide_of]
    cell_rows, guide_of = cell_rows[keep], guide_of[keep]
    if np.unique(guide_of).size < 2:
        return 0, 0
    sub = norm[cell_rows]
    expressed = np.flatnonzero(np.diff(sp.csc_matrix(sub).indptr) > 0)
    step = max(1, _BLOCK_VALUES // max(cell_rows.size, 1))
    pvalues = []
    for start in range(0, expressed.size, step):
        block = np.log1p(sub[:, expressed[start:start + step]].toarray())
        pvalues.extend(mwu_each_against_rest(block, guide_of, alternative).values())
    p = np.concatenate(pvalues) if pvalues else np.zeros(0)
    q = benjamini_hochberg(p)
    return int(np.isfinite(p).sum()), int((q < fdr).sum())


def run_referee(assignments: dict[str, Assignment], expression: Any, *, targets: list[str | None],
                is_control: np.ndarray, direction: str = "down", fdr: float = 0.05,
                calibration: bool = True) -> Referee:
    """Tests every model's calls against `expression` (an AnnData of counts of the same cells)."""
    import pandas as pd

    if direction not in ("down", "up"):
        raise ValueError(f"direction must be 'down' or 'up', got {direction!r}")
    first = next(iter(assignments.values()))
    if not is_control.any():
        raise ValueError("no control guide: pass controls= (a var column, a list of guide ids or a pattern)")
    features = [str(f) for f in expression.var_names]
    if not any(t in set(features) for t, c in zip(targets, is_control) if t is not None and not c):
        raise ValueError("no targeting guide's target is a feature of the expression data: check target=")
    rows = _expression_rows(expression, first.cell_barcodes)
    norm = _normalised(expression)
    alternative = "less" if direction == "down" else "greater"
    records = _knockdowns(assignments, norm, rows, features, targets, is_control, alternative)
    guides = pd.DataFrame(records, columns=["model", "guide", "target", "cells", "control_cells", "mean",
                                            "control_mean", "log2fc", "pvalue"])
    guides["qvalue"] = np.nan
    for name in assignments:
        mine = (guides["model"] == name).to_numpy()
        guides.loc[mine, "qvalue"] = benjamini_hochberg(guides.loc[mine, "pvalue"].to_numpy())
    guides["significant"] = (guides["qvalue"] < fdr).to_numpy()
    guides["guide"] = [first.guide_ids[g] for g in guides["guide"]]
    rows_out = []
    by_cell = norm.tocsr() if calibration else None
    for name, a in assignments.items():
        mine = guides[guides["model"] == name]
        hits = mine[mine["significant"]]
        tests, false = _calibration(a, by_cell, rows, is_control, alternative, fdr) if calibration else (0, 0)
        rows_out.append({"model": name, "tested": int(mine["pvalue"].notna().sum()), "significant": len(hits),
                         "median_log2fc": float(hits["log2fc"].median()) if len(hits) else np.nan,
                         "median_cells": float(hits["cells"].median()) if len(hits) else np.nan,
                         "median_log2fc_tested": float(mine["log2fc"].median()) if len(mine) else np.nan,
                         "control_cells": int(mine["control_cells"].max()) if len(mine) else 0,
                         "calibration_tests": tests if calibration else None,
                         "false_discoveries": false if calibration else None})
    summary = pd.DataFrame(rows_out).set_index("model")
    summary["rank"] = _rank(summary, direction)
    return Referee(guides=guides, summary=summary, direction=direction, fdr=fdr)


def _rank(summary: pandas.DataFrame, direction: str) -> np.ndarray:
    """1 for the model with the most significant guides; ties go to the stronger median log2 fold
    change of the significant guides (lower for "down", higher for "up"), a missing one last."""
    strength = summary["median_log2fc"].to_numpy() * (1.0 if direction == "down" else -1.0)
    strength = np.where(np.isnan(strength), np.inf, strength)
    order = np.lexsort((strength, -summary["significant"].to_numpy()))
    rank = np.empty(len(order), dtype=np.int64)
    rank[order] = np.arange(1, len(order) + 1)
    return rank
