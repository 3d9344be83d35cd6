"""Quality-control plots of an assignment (matplotlib, the `plot` extra).

    a = tovrin.assign(adata, "poisson")
    tovrin.pl.guide_histogram(a, "GENE0001_sg1")   # one guide: its counts, assigned cells, threshold
    tovrin.pl.overview(a, worst=16)                # a grid of guides, the worst fitted first
    tovrin.pl.cells_per_guide(a); tovrin.pl.guides_per_cell(a)
    tovrin.pl.threshold_curve(tovrin.score(adata, "poisson"))
    tovrin.pl.report(a, "qc.pdf")                  # all of them in one file

Counts are shown on a log scale (log10(count + 1)); the cells assigned the guide are drawn apart from
the others, so a threshold in the wrong place shows at a glance. For `gauss` the fitted components
are drawn over the histogram.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from tovrin._extras import require

__all__ = ["cells_per_guide", "guide_histogram", "guides_per_cell", "overview", "report", "threshold_curve"]


def _need(feature: str = "tovrin.pl") -> None:
    """The plots draw with matplotlib and read the per-guide table with pandas; the `plot` extra brings
    both, so either one missing is asked for by that extra."""
    for module in ("matplotlib", "pandas"):
        require(module, "plot", feature)


def _plt() -> Any:
    _need()
    import matplotlib

    if matplotlib.get_backend().lower() not in ("agg", "pdf", "svg") and not _interactive():
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _interactive() -> bool:
    import sys

    return hasattr(sys, "ps1") or "ipykernel" in sys.modules


def _guide_index(result: Any, guide: str | int) -> int:
    if isinstance(guide, (int, np.integer)):
        return int(guide)
    try:
        return result.guide_ids.index(guide)
    except ValueError:
        raise ValueError(f"no guide {guide!r} in this assignment") from None


def guide_histogram(result: Any, guide: str | int, ax: Any = None) -> Any:
    """Histogram of one guide's non-zero counts (log10(count + 1)), the cells assigned the guide apart
    from the others, the smallest assigned count as the threshold, and for `gauss` the fitted
    components. Returns the axes."""
    plt = _plt()
    g = _guide_index(result, guide)
    if ax is None:
        _, ax = plt.subplots(figsize=(5, 3.2))
    column = result.counts[:, g].tocsc()
    cells, counts = column.indices, column.data.astype(np.float64)
    keep = counts > 0
    cells, counts = cells[keep], counts[keep]
    assigned = np.zeros(result.shape[0], dtype=bool)
    a = result.assigned[:, g].tocsc()
    assigned[a.indices] = True
    x = np.log10(counts + 1.0)
    bins = np.linspace(0.0, max(float(x.max()) if x.size else 1.0, 1.0) + 0.05, 40)
    ax.hist([x[~assigned[cells]], x[assigned[cells]]], bins=bins, stacked=True, color=["#9aa5b1", "#d1495b"],
            label=["not assigned", "assigned"])
    if assigned[cells].any():
        threshold = float(counts[assigned[cells]].min())
        ax.axvline(math.log10(threshold + 1.0), color="#222222", linestyle="--", linewidth=1,
                   label=f"smallest assigned count {threshold:g}")
    record = result.diagnostics[g] if g < len(result.diagnostics) else None
    if record and result.model == "gauss" and record["status"] == "fitted":
        p = record["params"]
        grid = np.linspace(bins[0], bins[-1], 200)
        width = bins[1] - bins[0]
        n = x.size
        for weight, mu, colour in ((1 - p["pi"], p["mu_low"], "#52606d"), (p["pi"], p["mu_high"], "#8e1c2c")):
            density = np.exp(-0.5 * ((grid - mu) / p["sigma"]) ** 2) / (p["sigma"] * math.sqrt(2 * math.pi))
            ax.plot(grid, n * weight * density * width, color=colour, linewidth=1.2)
    title = result.guide_ids[g]
    if record and record["status"] != "fitted":
        title += f" ({record['status']})"
    elif record and record.get("rescued"):
        title += " (rescued fit)"
    ax.set_title(title, fontsize=8)
    ax.set_xlabel("log10(UMI count + 1)", fontsize=8)
    ax.set_ylabel("cells", fontsize=8)
    ax.tick_params(labelsize=7)
    ax.legend(fontsize=6, frameon=False)
    return ax


def _worst_first(result: Any) -> list[int]:
    """Guides ordered from the least to the most convincing: not fitted first, then by the share of
    the cells where the guide holds the top count that were assigned it."""
    table = result.guides
    top = table["top_count_cells"].to_numpy().astype(float)
    ratio = np.divide(table["cells_assigned"].to_numpy(), np.maximum(top, 1.0))
    unfitted = (table["status"] != "fitted").to_numpy() if "status" in table else np.zeros(len(top), bool)
    return list(np.lexsort((ratio, ~unfitted)))


def overview(result: Any, guides: list[str] | None = None, worst: int | None = None, columns: int = 4) -> Any:
    """A grid of guide histograms: the guides named, or the `worst` ones (see `_worst_first`), or all.
    Returns the figure."""
    plt = _plt()
    if guides is not None:
        chosen = [_guide_index(result, g) for g in guides]
    else:
        chosen = _worst_first(result)[:worst] if worst else list(range(len(result.guide_ids)))
    rows = max(1, math.ceil(len(chosen) / columns))
    fig, axes = plt.subplots(rows, columns, figsize=(3.2 * columns, 2.4 * rows), squeeze=False)
    for ax, g in zip(axes.flat, chosen):
        guide_histogram(result, g, ax=ax)
        ax.set_xlabel("")
        ax.set_ylabel("")
        ax.legend().set_visible(False)
    for ax in list(axes.flat)[len(chosen):]:
        ax.set_visible(False)
    fig.tight_layout()
    return fig


def cells_per_guide(result: Any, ax: Any = None) -> Any:
    """Cells assigned to each guide, sorted. Returns the axes."""
    plt = _plt()
    if ax is None:
        _, ax = plt.subplots(figsize=(6, 3))
    per_guide = np.sort(np.bincount(result.assigned.indices, minlength=len(result.guide_ids)))[::-1]
    ax.bar(np.arange(per_guide.size), per_guide, color="#3b6ea5", width=1.0)
    ax.set_xlabel("guides, by cells assigned", fontsize=8)
    ax.set_ylabel("cells", fontsize=8)
    ax.set_title(f"cells per guide ({result.model})", fontsize=9)
    return ax


def guides_per_cell(result: Any, ax: Any = None) -> Any:
    """How many guides each cell was assigned (0 = unassigned). Returns the axes."""
    plt = _plt()
    if ax is None:
        _, ax = plt.subplots(figsize=(4, 3))
    per_cell = np.diff(result.assigned.indptr)
    values, counts = np.unique(per_cell, return_counts=True)
    ax.bar(values, counts, color="#3b6ea5")
    ax.set_xlabel("guides assigned", fontsize=8)
    ax.set_ylabel("cells", fontsize=8)
    ax.set_title(f"guides per cell ({result.model})", fontsize=9)
    return ax


def threshold_curve(scores: Any, thresholds: Any = None, ax: Any = None) -> Any:
    """Cells assigned (and multi-infected) as the decision threshold of a score varies. Returns the axes."""
    plt = _plt()
    if ax is None:
        _, ax = plt.subplots(figsize=(4.5, 3))
    thresholds = np.linspace(0.05, 1.0, 20) if thresholds is None else np.asarray(thresholds)
    assigned, multi = [], []
    for t in thresholds:
        table = scores.decide(float(t)).table
        assigned.append(table.num_rows - sum(table.column("is_unassigned").to_pylist()))
        multi.append(sum(table.column("is_multi_infected").to_pylist()))
    ax.plot(thresholds, assigned, marker="o", markersize=3, label="assigned")
    ax.plot(thresholds, multi, marker="o", markersize=3, label="multi-infected")
    ax.set_xlabel("min_confidence", fontsize=8)
    ax.set_ylabel("cells", fontsize=8)
    ax.set_title(f"decision threshold ({scores.model})", fontsize=9)
    ax.legend(fontsize=7, frameon=False)
    return ax


def report(result: Any, path: str, scores: Any = None, worst: int | None = 24) -> None:
    """Writes every plot to `path`: a multi-page PDF for .pdf, otherwise one image per page named
    path-1.png, path-2.png, ... (the extension of `path` decides the format)."""
    plt = _plt()
    figures = [overview(result, worst=worst)]
    fig, (a, b) = plt.subplots(1, 2, figsize=(10, 3.2))
    cells_per_guide(result, ax=a)
    guides_per_cell(result, ax=b)
    fig.tight_layout()
    figures.append(fig)
    if scores is not None:
        fig, ax = plt.subplots(figsize=(5, 3.2))
        threshold_curve(scores, ax=ax)
        fig.tight_layout()
        figures.append(fig)
    if path.lower().endswith(".pdf"):
        from matplotlib.backends.backend_pdf import PdfPages

        with PdfPages(path) as pdf:
            for f in figures:
                pdf.savefig(f)
    else:
        stem, dot, ext = path.rpartition(".")
        for i, f in enumerate(figures, 1):
            f.savefig(f"{stem}-{i}.{ext}" if dot else f"{path}-{i}.png", dpi=110)
    for f in figures:
        plt.close(f)
