"""Plots of a model comparison (`tovrin.compare`), matplotlib, the `plot` extra.

    c = tovrin.compare("screen.h5ad")
    tovrin.pl.compare_cells(c)          # cells assigned per model: total and unique side by side
    tovrin.pl.compare_jaccard(c)        # Jaccard indices of the assigned pairs, models clustered
    tovrin.pl.compare_guides(c)         # cells per guide per model (heatmap)
    tovrin.pl.compare_agreement(c)      # how many models make each cell's consensus call
    tovrin.pl.compare_referee(c)        # with expression: knockdowns found per model
    tovrin.pl.compare_report(c, "compare.pdf")

Every function takes `ax=` (or `fig=`) and `show=` and returns its Axes (or Figure).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from tovrin.pl import _common_prefix, _finish, _plt, _short, _suptitle, write_pages

if TYPE_CHECKING:
    from tovrin.compare import Comparison

__all__ = ["compare_agreement", "compare_cells", "compare_guides", "compare_jaccard", "compare_referee",
           "compare_report", "jaccard_order"]

_TOTAL, _UNIQUE = "#3b6ea5", "#e09f3e"


def compare_cells(c: Comparison, *, ax: Any = None, show: bool = False) -> Any:
    """Per model, in the comparison's order, the cells assigned (at least one guide) and the cells
    assigned exactly one guide, side by side, each bar labelled with its count."""
    plt = _plt()
    summary = c.summary()
    n = len(summary)
    if ax is None:
        _, ax = plt.subplots(figsize=(max(6.0, 0.75 * n + 2.0), 4.2))
    x = np.arange(n)
    for offset, column, colour, label in ((-0.2, "assigned", _TOTAL, "assigned (any guide)"),
                                          (0.2, "unique", _UNIQUE, "exactly one guide")):
        values = summary[column].to_numpy()
        bars = ax.bar(x + offset, values, width=0.4, color=colour, label=label)
        ax.bar_label(bars, labels=[f"{v:,}" for v in values], fontsize=6, rotation=90, padding=2)
    ax.set_xticks(x)
    ax.set_xticklabels(summary.index, rotation=45, ha="right", fontsize=8)
    ax.set_ylabel("cells")
    ax.set_ylim(0, max(1, int(summary["assigned"].max())) * 1.3)
    ax.legend(fontsize=7, frameon=False, loc="upper center", ncols=2)
    ax.set_title(f"cells assigned per model · {int(summary['cells'].iloc[0]):,} cells", fontsize=9, loc="left")
    ax.tick_params(axis="y", labelsize=8)
    return _finish(ax, show)


def jaccard_order(c: Comparison, kind: str = "pairs") -> list[str]:
    """The models in the order of an average-linkage clustering on 1 - Jaccard index (similar models
    next to each other); the comparison's order for fewer than three models."""
    models = c.models
    if len(models) < 3:
        return models
    from scipy.cluster.hierarchy import leaves_list, linkage
    from scipy.spatial.distance import squareform

    distance = 1.0 - np.nan_to_num(c.jaccard(kind).to_numpy(), nan=0.0)
    np.fill_diagonal(distance, 0.0)
    distance = (distance + distance.T) / 2.0
    return [models[k] for k in leaves_list(linkage(squareform(distance, checks=False), method="average"))]


def compare_jaccard(c: Comparison, kind: str = "pairs", *, order: str = "clustered", ax: Any = None,
                    show: bool = False) -> Any:
    """The Jaccard index of every two models' assigned (cell, guide) pairs (`kind="pairs"`) or of
    their cells assigned exactly one guide (`kind="unique"`), as a heatmap with the values x 100.
    `order="clustered"` puts similar models next to each other (`jaccard_order`); `"given"` keeps the
    comparison's order."""
    plt = _plt()
    if order not in ("clustered", "given"):
        raise ValueError(f"order must be 'clustered' or 'given', got {order!r}")
    models = jaccard_order(c, kind) if order == "clustered" else c.models
    values = c.jaccard(kind).loc[models, models].to_numpy()
    n = len(models)
    if ax is None:
        _, ax = plt.subplots(figsize=(0.5 * n + 2.5, 0.5 * n + 1.8))
    image = ax.imshow(values, vmin=0.0, vmax=1.0, cmap="viridis")
    for i in range(n):
        for j in range(n):
            if not np.isnan(values[i, j]):
                ax.text(j, i, f"{100 * values[i, j]:.0f}", ha="center", va="center", fontsize=6.5,
                        color="white" if values[i, j] < 0.6 else "black")
    ax.set_xticks(np.arange(n))
    ax.set_xticklabels(models, rotation=45, ha="right", fontsize=7.5)
    ax.set_yticks(np.arange(n))
    ax.set_yticklabels(models, fontsize=7.5)
    ax.figure.colorbar(image, ax=ax, fraction=0.046, pad=0.03).ax.tick_params(labelsize=7)
    what = "assigned (cell, guide) pairs" if kind == "pairs" else "cells assigned exactly one guide"
    ax.set_title(f"Jaccard index × 100 · {what}\n({'clustered' if order == 'clustered' else 'in the given order'})",
                 fontsize=8.5, loc="left")
    return _finish(ax, show)


def compare_guides(c: Comparison, *, ax: Any = None, show: bool = False, max_guides: int = 200) -> Any:
    """Cells assigned to each guide by each model, as a heatmap (guides in the screen's order as
    rows, models as columns, colour on a log scale of cells + 1); up to `max_guides` guides are
    named, more are drawn unnamed."""
    plt = _plt()
    from matplotlib.colors import LogNorm

    table = c.cells_per_guide()
    n_guides, n_models = table.shape
    if ax is None:
        _, ax = plt.subplots(figsize=(0.55 * n_models + 4.5, min(max(4.0, 0.12 * n_guides + 1.5), 30.0)))
    values = table.to_numpy() + 1.0
    image = ax.imshow(values, aspect="auto", cmap="magma", norm=LogNorm(vmin=1.0, vmax=max(2.0, values.max())),
                      interpolation="nearest")
    ax.set_xticks(np.arange(n_models))
    ax.set_xticklabels(table.columns, rotation=45, ha="right", fontsize=7.5)
    ids = list(table.index)
    if n_guides <= max_guides:
        prefix = _common_prefix(ids)
        ax.set_yticks(np.arange(n_guides))
        ax.set_yticklabels([_short(g[len(prefix):], 34) for g in ids], fontsize=max(3.5, min(7.0, 600.0 / n_guides)))
        ax.set_ylabel("guide" + (f" (ids without {prefix!r})" if prefix else ""), fontsize=8)
    else:
        ax.set_yticks([])
        ax.set_ylabel(f"{n_guides} guides, in the screen's order", fontsize=8)
    bar = ax.figure.colorbar(image, ax=ax, fraction=0.05, pad=0.03)
    bar.set_label("cells assigned + 1", fontsize=7)
    bar.ax.tick_params(labelsize=7)
    ax.set_title("cells per guide per model", fontsize=9, loc="left")
    return _finish(ax, show)


def compare_agreement(c: Comparison, *, ax: Any = None, show: bool = False) -> Any:
    """How many cells have their consensus call (the most common call across the models) made by
    k of the models, for k = 1 … the number of models, each bar labelled with its share of cells."""
    plt = _plt()
    counts = c.agreement_counts()[1:]
    n = len(counts)
    if ax is None:
        _, ax = plt.subplots(figsize=(max(5.0, 0.5 * n + 2.5), 3.8))
    k = np.arange(1, n + 1)
    bars = ax.bar(k, counts, color=_TOTAL, width=0.8)
    total = max(int(counts.sum()), 1)
    ax.bar_label(bars, labels=[f"{100 * v / total:.1f}%" if v else "" for v in counts], fontsize=6.5, padding=2)
    ax.set_xticks(k)
    ax.set_xlabel("models making the consensus call")
    ax.set_ylabel("cells")
    ax.set_ylim(0, max(1, int(counts.max())) * 1.15)
    ax.set_title("agreement with the consensus call (ties: earliest model's call)", fontsize=9, loc="left")
    ax.tick_params(labelsize=8)
    return _finish(ax, show)


def compare_referee(c: Comparison, *, fig: Any = None, show: bool = False) -> Any:
    """With a referee: per model the guides with a significant knockdown (of those tested) and the
    log2 fold change of every tested guide's target (dots; significant ones filled), the median of
    the significant ones marked. Returns the Figure."""
    if c.referee is None:
        raise ValueError("the comparison has no referee: pass expression= to tovrin.compare")
    plt = _plt()
    summary = c.referee.summary
    guides = c.referee.guides
    models = list(summary.index)
    n = len(models)
    if fig is None:
        fig = plt.figure(figsize=(max(8.0, 0.9 * n + 3.0), 4.6))
    left, right = fig.subplots(1, 2, gridspec_kw={"width_ratios": (1, 1.4)})
    x = np.arange(n)
    bars = left.bar(x, summary["significant"], color=_TOTAL, width=0.7)
    left.bar_label(bars, labels=[f"{s}/{t}" for s, t in zip(summary["significant"], summary["tested"])],
                   fontsize=6.5, padding=2)
    left.set_xticks(x)
    left.set_xticklabels(models, rotation=45, ha="right", fontsize=7.5)
    left.set_ylabel("guides with a significant effect")
    left.set_ylim(0, max(1, int(summary["tested"].max())) * 1.15)
    left.set_title(f"knockdowns found (FDR {c.referee.fdr:g}, {c.referee.direction})", fontsize=9, loc="left")
    for i, name in enumerate(models):
        mine = guides[guides["model"] == name]
        values = mine["log2fc"].to_numpy()
        finite = np.isfinite(values)
        jitter = (np.arange(values.size) % 7 - 3) * 0.05
        significant = mine["significant"].to_numpy()
        right.scatter((i + jitter)[finite & significant], values[finite & significant], s=9, color=_TOTAL,
                      label="significant" if i == 0 else None)
        right.scatter((i + jitter)[finite & ~significant], values[finite & ~significant], s=9, facecolors="none",
                      edgecolors="#8a96a3", label="not significant" if i == 0 else None)
        median = summary.loc[name, "median_log2fc"]
        if median == median:
            right.plot([i - 0.3, i + 0.3], [median, median], color="#d1495b", linewidth=1.6,
                       label="median of significant" if i == 0 else None)
    right.axhline(0.0, color="#52606d", linewidth=0.6)
    right.set_xticks(x)
    right.set_xticklabels(models, rotation=45, ha="right", fontsize=7.5)
    right.set_ylabel("log2 fold change of the target")
    right.legend(fontsize=6.5, frameon=False)
    right.set_title("target expression in each guide's uniquely assigned cells vs control cells", fontsize=8.5,
                    loc="left")
    for ax in (left, right):
        ax.tick_params(axis="y", labelsize=8)
    return _finish(fig, show)


def compare_report(c: Comparison, path: str, *, source: str | None = None) -> list[Any]:
    """Writes the comparison's plots to `path`: a multi-page PDF for .pdf, otherwise one image per
    page named path-1.png, path-2.png, ... Pages: cells assigned and the consensus agreement; the
    Jaccard heatmaps (pairs and unique cells, clustered); cells per guide per model; with a referee,
    the knockdowns. Returns the figures (closed)."""
    plt = _plt()
    head = f"{source} · " if source else ""
    n = len(c.models)
    figures = []
    fig, (a, b) = plt.subplots(1, 2, figsize=(max(11.0, 0.75 * n + 7.5), 4.6),
                               gridspec_kw={"width_ratios": (max(6.0, 0.75 * n + 2.0), 5.0)})
    compare_cells(c, ax=a)
    compare_agreement(c, ax=b)
    _suptitle(fig, f"{head}{n} models compared — calls")
    fig.tight_layout()
    figures.append(fig)
    fig, (a, b) = plt.subplots(1, 2, figsize=(2 * (0.5 * n + 2.5), 0.5 * n + 2.3))
    compare_jaccard(c, "pairs", ax=a)
    compare_jaccard(c, "unique", ax=b)
    _suptitle(fig, f"{head}{n} models compared — agreement")
    fig.tight_layout()
    figures.append(fig)
    n_guides = len(c.guide_ids)
    fig, ax = plt.subplots(figsize=(0.55 * n + 5.5, min(max(4.5, 0.12 * n_guides + 2.0), 30.0)))
    compare_guides(c, ax=ax)
    _suptitle(fig, f"{head}{n} models compared — guides")
    fig.tight_layout()
    figures.append(fig)
    if c.referee is not None:
        fig = plt.figure(figsize=(max(9.0, 0.9 * n + 4.0), 5.0))
        compare_referee(c, fig=fig)
        _suptitle(fig, f"{head}{n} models compared — the transcriptome as referee")
        fig.tight_layout()
        figures.append(fig)
    return write_pages(figures, path)
