"""The one-screen text of a comparison: a row per model, the consensus and the Jaccard indices."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from tovrin.compare import Comparison


def _grid(rows: list[list[str]], right: set[int]) -> list[str]:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return ["  ".join(v.rjust(w) if i in right else v.ljust(w) for i, (v, w) in enumerate(zip(r, widths))).rstrip()
            for r in rows]


def _num(v: float, fmt: str) -> str:
    return "-" if v is None or v != v else format(v, fmt)


def comparison_text(c: Comparison) -> str:
    summary = c.summary()
    header = ["model", "assigned", "unique", "multi", "unassigned", "pairs", "seconds"]
    referee = c.referee is not None
    if referee:
        header += ["knockdowns", "median log2FC", "cells/guide", "false (calib.)", "rank"]
    rows = [header]
    for name in summary.index:
        r = {column: summary.at[name, column] for column in summary.columns}  # each column keeps its type
        row = [str(name), str(r["assigned"]), str(r["unique"]), str(r["multi_infected"]), str(r["unassigned"]),
               str(r["pairs"]), _num(r["seconds"], ".2f")]
        if referee:
            false = "-" if r["calibration_tests"] is None or r["calibration_tests"] != r["calibration_tests"] \
                else f"{int(r['false_discoveries'])}/{int(r['calibration_tests'])}"
            row += [f"{int(r['significant'])}/{int(r['tested'])}", _num(r["median_log2fc"], ".2f"),
                    _num(r["median_cells"], ".0f"), false, str(int(r["rank"]))]
        rows.append(row)
    lines = _grid(rows, set(range(1, len(header))))
    n_models = len(c.models)
    counts = c.agreement_counts()
    cells = int(counts.sum())
    if cells:
        majority = int(counts[n_models // 2 + 1:].sum())
        lines.append("")
        lines.append(f"consensus: all {n_models} models make the same call on {int(counts[n_models])} of {cells} cells "
                     f"({100.0 * counts[n_models] / cells:.1f}%), a majority on {majority} "
                     f"({100.0 * majority / cells:.1f}%)")
    if referee:
        lines.append(f"knockdowns: guides whose target falls ({c.referee.direction}) in their uniquely assigned "
                     f"cells against the control cells at FDR {c.referee.fdr:g}; false: control against control")
    if n_models > 1:
        jaccard = c.jaccard("pairs").to_numpy()
        # Columns by number: model names cut short would clash (poisson, poisson_gauss).
        grid = [[""] + [str(k + 1) for k in range(n_models)]]
        for m, name in enumerate(c.models):
            grid.append([f"{m + 1:>2} {name}"] + ["-" if np.isnan(v) else f"{100 * v:.0f}" for v in jaccard[m]])
        lines.append("")
        lines.append("assigned (cell, guide) pairs shared, Jaccard index x 100:")
        lines.extend(_grid(grid, set(range(1, n_models + 1))))
    return "\n".join(lines)
