"""Quality-control plots of an assignment (matplotlib, the `plot` extra).

    a = tovrin.assign(adata, "poisson")
    tovrin.pl.guide_histogram(a, "GENE0001_sg1")   # one guide: its counts, the fit, the threshold
    tovrin.pl.overview(a, worst=24)                # the guides that need a look, each with its reason
    tovrin.pl.batch_histogram(a, 0)                # beta2 / beta3: one batch's top-guide shares and fit
    tovrin.pl.cells_per_guide(a); tovrin.pl.guides_per_cell(a, log_y=True)
    tovrin.pl.threshold_curve(tovrin.score(adata, "poisson"))
    tovrin.pl.report(a, "qc.pdf", source="screen.h5ad")   # all of them in one file
    tovrin.pl.compare_report(tovrin.compare(adata), "compare.pdf")   # several models side by side

Counts are drawn on a log axis labelled in counts, in bins of whole counts; the cells assigned the
guide are stacked over the others. A fitted model is drawn as the histogram it predicts for the same
cells and bins (each component, and their sum), so a fit that misses the data shows as a gap between
the bars and the lines. Every function returns its Axes (or Figure) and takes `ax=` and `show=`.
"""

from __future__ import annotations

import math
import re
from typing import Any

import numpy as np

from tovrin import _fits
from tovrin._extras import require

__all__ = ["CONTROLS", "batch_histogram", "cells_per_guide", "compare_agreement", "compare_cells", "compare_guides",
           "compare_jaccard", "compare_referee", "compare_report", "guide_histogram", "guides_per_cell",
           "jaccard_order", "needs_a_look", "overview", "report", "threshold_curve"]

# Guide ids that name a control guide, unless the caller passes a pattern of their own.
CONTROLS = r"non[-_ ]?targeting|(?<![a-z])nt(?![a-z])|control"

_UNASSIGNED, _ASSIGNED = "#b8c2cc", "#d1495b"
_LOW, _HIGH, _MID, _SUM = "#1f5f8b", "#8e1c2c", "#c98a0c", "#222222"
_THRESHOLD = "#2b8a3e"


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


def _finish(ax: Any, show: bool) -> Any:
    if show:
        _plt().show()
    return ax


def _assignment(result: Any, key: str = "tovrin") -> Any:
    """An `Assignment`, or one rebuilt from an AnnData (or MuData) that `Assignment.write_to` stored
    it in: the counts, the calls, the model and its settings. The fit records are not stored there,
    so such plots show the counts and the calls, and the rules' cuts, without the fits."""
    if hasattr(result, "assigned") and hasattr(result, "guide_ids"):
        return result
    from tovrin import _input
    from tovrin.results import Assignment

    adata = _input.pick_modality(result, None) if _input._is_mudata(result) else result
    if not (hasattr(adata, "layers") and f"{key}_assigned" in adata.layers and key in adata.uns):
        raise TypeError("plots take a tovrin Assignment, or an AnnData that Assignment.write_to stored one in "
                        f"(layers['{key}_assigned'] and uns['{key}'])")
    import scipy.sparse as sp

    counts = _input.counts_csr(adata, None)
    params = dict(adata.uns[key]["params"])
    min_umi = int(params.pop("min_umi", 0))  # stored with the settings, the call's floor is not the model's
    return Assignment(table=None, assigned=sp.csr_matrix(adata.layers[f"{key}_assigned"]), counts=counts,
                      cell_barcodes=[str(b) for b in adata.obs_names], guide_ids=[str(g) for g in adata.var_names],
                      model=str(adata.uns[key]["model"]), params=params, min_umi=min_umi)


def _guide_index(result: Any, guide: str | int) -> int:
    if isinstance(guide, (int, np.integer)):
        if not 0 <= int(guide) < len(result.guide_ids):
            raise ValueError(f"no guide {guide} in this assignment of {len(result.guide_ids)} guides")
        return int(guide)
    try:
        return result.guide_ids.index(guide)
    except ValueError:
        raise ValueError(f"no guide {guide!r} in this assignment") from None


def _short(text: str, width: int) -> str:
    return text if len(text) <= width else text[: width // 2 - 1] + "…" + text[-(width - width // 2):]


def _settings_text(result: Any) -> str:
    """The settings a caller may change, as the model ran with them (the fixed ones are the model's)."""
    from tovrin.models import MODELS

    info = MODELS.get(result.model)
    names = info.caller_settings if info is not None else ()
    parts = []
    for name in names:
        if name in result.params:
            v = result.params[name]
            parts.append(f"{name}={float(v):.3g}" if isinstance(v, float) else f"{name}={v}")
    if getattr(result, "min_umi", 0):
        parts.append(f"min_umi={result.min_umi}")
    return ", ".join(parts)


def _record(result: Any, g: int) -> dict[str, Any] | None:
    return result.diagnostics[g] if g < len(result.diagnostics) else None


def _flags(record: dict[str, Any] | None) -> list[str]:
    """How the fit ended, in words, for a title."""
    if record is None:
        return []
    if record["status"] != "fitted":
        return [f"not fitted: {record['status']}"]
    out = []
    if record.get("rescued"):
        out.append("rescued fit")
    if record.get("degenerate"):
        out.append("degenerate")
    if record.get("at_bound"):
        out.append("at a bound: " + "; ".join(record["at_bound"]))
    if not record.get("converged", True):
        out.append("not converged")
    return out or ["fit sound"]


def _batch_codes(result: Any) -> np.ndarray:
    codes = getattr(result, "batch_codes", None)
    return np.zeros(result.shape[0], dtype=np.uint16) if codes is None else np.asarray(codes)


def _batch_name(result: Any, b: int) -> str:
    names = getattr(result, "batch_categories", None) or []
    return str(names[b]) if b < len(names) and len(names) > 1 else str(b)


# The per-guide fit plot.

def _log_count_axis(ax: Any, top: float, with_zero: bool, compact: bool = False) -> None:
    from matplotlib.ticker import FixedLocator, NullFormatter, NullLocator

    ax.set_xscale("log")
    ticks = [t for t in (1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000,
                         200000, 500000) if t <= top * 1.05]
    # A small panel over three decades or more has no room to name the 2s and 5s: they keep their
    # tick marks, unnamed.
    crowded = compact and top > 400
    labels = [f"{t:,}" if not crowded or str(t)[0] == "1" else "" for t in ticks]
    if with_zero:
        ticks, labels = [0.7] + ticks, ["0"] + labels
    ax.xaxis.set_major_locator(FixedLocator(ticks))
    ax.set_xticklabels(labels)
    ax.xaxis.set_minor_locator(NullLocator())
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_xlim(0.55 if with_zero else 0.9, top * 1.08)


def _bars(ax: Any, left: np.ndarray, right: np.ndarray, low: np.ndarray, high: np.ndarray, labels: tuple[str, str]):
    widths = right - left
    ax.bar(left, low, width=widths, align="edge", color=_UNASSIGNED, edgecolor="white", linewidth=0.3,
           label=labels[0])
    ax.bar(left, high, width=widths, bottom=low, align="edge", color=_ASSIGNED, edgecolor="white", linewidth=0.3,
           label=labels[1])


def _threshold_line(ax: Any, x: float, label: str) -> None:
    # gid "threshold": the one line a reader (or a test) can look up for the cut the plot shows.
    ax.axvline(x, color=_THRESHOLD, linestyle="--", linewidth=1.3, label=label, gid="threshold")


def guide_histogram(result: Any, guide: str | int, *, ax: Any = None, show: bool = False, log_y: bool = True,
                    legend: bool = True, compact: bool = False, caption: str | None = None,
                    caption_colour: str = "#52606d") -> Any:
    """One guide's counts, its fit and its threshold.

    The histogram of the guide's counts on a log count axis (whole counts per bin), the cells assigned
    the guide stacked over the others, and what the model made of it:

    - count mixtures (`poisson`, `neg_binomial`, `binomial`): the histogram the fit predicts for the
      guide's non-zero cells, each with its own depth and batch, per component and in sum; the count
      threshold of a cell of median depth in the guide's main batch (`Assignment.guides`);
    - `gauss`, `poisson_gauss`: the same for every cell, the zero cells (fitted as one block) in the
      bin marked 0; the guide's count threshold;
    - `umi`, `max`: their rule's count; `ratio`, `quantiles`: the guide's share of each cell's guide
      UMIs instead of counts, with the share cut the rule uses;
    - `beta2`, `beta3` fit per batch (`batch_histogram`); here the counts and the calls.

    The title names the guide, the model and its settings, the cells assigned and how the fit ended;
    `caption` is printed in the top-left corner (the overview puts the reason a guide is shown there).
    `compact` draws a panel of the overview: a one-line title. Returns the Axes.
    """
    result = _assignment(result)
    plt = _plt()
    g = _guide_index(result, guide)
    own_figure = ax is None
    if ax is None:
        _, ax = plt.subplots(figsize=(6.4, 4.4))
    cells, counts = _fits.guide_cells(result.counts.tocsc(), g)
    assigned = np.zeros(result.shape[0], dtype=bool)
    assigned[result.assigned[:, g].tocsc().indices] = True
    is_assigned = assigned[cells]
    record = _record(result, g)
    model = result.model
    if model in ("ratio", "quantiles"):
        bars, threshold_x = _share_panel(ax, result, cells, counts, is_assigned)
        note, expected_total = "", None
    else:
        bars, threshold_x, note, expected_total = _count_panel(ax, result, cells, counts, is_assigned, record,
                                                               compact)
    if log_y:
        ax.set_yscale("log", nonpositive="clip")
        ymax = max(float(bars.max()) if bars.size else 1.0, 1.0)
        ax.set_ylim(0.7, ymax * (2.5 if compact or not legend else 30.0))  # room for the legend above the bars
    ax.set_ylabel("cells" + (" (log scale)" if log_y else ""))
    _guide_title(ax, result, g, record, int(assigned.sum()), counts.size, compact)
    if expected_total is not None and not compact:
        # The count mixtures score the non-zero counts with the untruncated distributions, so part of
        # each cell's predicted mass lies at zero, where no cell of the fit is; said so, lest the
        # gap at count 1 be read as a failed fit.
        note = "\n".join(x for x in (note, f"fit predicts {expected_total:,.0f} of these {counts.size:,} cells at "
                                            "counts ≥ 1 (the rest at 0, not fitted)") if x)
    if compact and threshold_x is not None:
        # The legend of a page is shared; each panel says where its own line stands.
        shown = f"{threshold_x:.3g}" if model in ("ratio", "quantiles") else f"{int(threshold_x):,} UMIs"
        note = "\n".join(x for x in (note, f"threshold {shown}") if x)
    if note and not compact:
        # Under the axis, as a footnote: the legend has the top corner, the bars the rest.
        ax.annotate(note, xy=(0.0, 0.0), xycoords="axes fraction", xytext=(0, -38), textcoords="offset points",
                    ha="left", va="top", fontsize=7, color="#52606d")
        note = ""
    box = "\n".join(x for x in ("\n".join(_wrap(caption, 46)) if caption else "", note) if x)
    if box:
        ax.text(0.02, 0.97, box, transform=ax.transAxes, ha="left", va="top", fontsize=6.5 if compact else 7,
                color=caption_colour if caption else "#52606d",
                bbox=dict(facecolor="white", alpha=0.8, edgecolor="none", pad=1.0))
    if legend:
        ax.legend(fontsize=7, frameon=False, loc="upper right")
    ax.tick_params(labelsize=7 if compact else 8)
    if own_figure:
        ax.figure.tight_layout()
    return _finish(ax, show)


def _share_panel(ax: Any, result: Any, cells: np.ndarray, counts: np.ndarray,
                 is_assigned: np.ndarray) -> tuple[np.ndarray, float | None]:
    """`ratio` and `quantiles` decide on the guide's share of each cell's guide UMIs: its histogram
    with the share cut. Returns the bars' heights and the cut."""
    totals = _fits.totals(result.counts)
    share = counts / np.maximum(totals[cells], 1.0)
    edges = np.linspace(0.0, 1.0, 41)
    lo, _ = np.histogram(share[~is_assigned], edges)
    hi, _ = np.histogram(share[is_assigned], edges)
    _bars(ax, edges[:-1], edges[1:], lo, hi, ("not assigned", "assigned"))
    threshold_x = None
    if result.model == "ratio":
        threshold_x = float(result.params.get("min_fraction", 0.3))
        _threshold_line(ax, threshold_x, f"rule: top guide with share > {threshold_x:g}")
    else:
        quantile = float(result.params.get("quantile", 0.1))
        cut = _fits.quantile_cut(share[totals[cells] > 0], quantile)
        if cut is not None:
            threshold_x = cut
            _threshold_line(ax, cut, f"cut: top {quantile:g} of cells, share ≥ {cut:.3g}")
    ax.set_xlim(0.0, 1.0)
    ax.set_xlabel("guide's share of the cell's guide UMIs")
    return lo + hi, threshold_x


def _count_panel(ax: Any, result: Any, cells: np.ndarray, counts: np.ndarray, is_assigned: np.ndarray,
                 record: dict[str, Any] | None, compact: bool) -> tuple[np.ndarray, float | None, str, float | None]:
    """The guide's counts on a log axis with the model's fit and threshold (and the call's floor).
    Returns the bars' heights, the threshold, a note for the reader and, for the count mixtures, how
    many of the guide's cells the fit puts at counts of 1 or more."""
    model = result.model
    fitted = record is not None and record["status"] == "fitted"
    zero_block = model in _fits.ZERO_BLOCK
    top = float(counts.max()) if counts.size else 1.0
    edges = _fits.bin_edges(top, with_zero=zero_block)
    lo, _ = np.histogram(counts[~is_assigned], edges)
    hi, _ = np.histogram(counts[is_assigned], edges)
    left, right = edges[:-1].copy(), edges[1:].copy()
    if zero_block:
        lo[0] = result.shape[0] - counts.size  # the cells without the guide: the zero block
        left[0], right[0] = 0.6, 0.82  # drawn apart, at the tick marked 0
    _bars(ax, left, right, lo, hi, ("not assigned", "assigned"))
    expected_total = _draw_fit(ax, result, record, cells, edges, left, right) if fitted else None
    threshold_x, note = _count_threshold(ax, result, record, cells)
    if result.min_umi:
        # The call's floor stands apart from the model's threshold: no call below it, whatever
        # the model says.
        ax.axvline(result.min_umi, color=_THRESHOLD, linestyle=":", linewidth=1.3, gid="floor",
                   label=f"floor: no call below {result.min_umi} UMIs (min_umi)")
    _log_count_axis(ax, float(edges[-1]), zero_block, compact)
    ax.set_xlabel("guide UMI count (log scale)")
    return lo + hi, threshold_x, note, expected_total


def _draw_fit(ax: Any, result: Any, record: dict[str, Any], cells: np.ndarray, edges: np.ndarray,
              left: np.ndarray, right: np.ndarray) -> float | None:
    """The histogram the fit predicts, per component and in sum, as steps over the bars' bins (the
    bars' shape where the fit is right). Returns, for the count mixtures, the cells it predicts at
    counts of 1 or more."""
    model, p = result.model, record["params"]
    zero_block = model in _fits.ZERO_BLOCK
    expected_total = None
    if model in _fits.COUNT_MIXTURES:
        batches = _batch_codes(result)[cells]
        covs = _fits.covariate(model, _fits.totals(result.counts)[cells])
        e_low, e_high = _fits.expected_count_mixture(model, p, batches, covs, edges)
        expected_total = float(e_low.sum() + e_high.sum())
    elif zero_block:
        e_low, e_high = _fits.expected_zero_block(model, p, result.shape[0], edges)
    else:
        return None
    xs = np.concatenate((left[:1], right)) if not zero_block else None
    for values, colour, label in ((e_low, _LOW, "fit: background"), (e_high, _HIGH, "fit: guide present"),
                                  (e_low + e_high, _SUM, "fit: both")):
        style = dict(color=colour, linewidth=1.4 if colour != _SUM else 0.9, linestyle="-" if colour != _SUM else ":")
        if zero_block:
            # The zero bin sits apart from the rest; draw it as its own short step.
            ax.hlines(values[0], left[0], right[0], color=colour, linewidth=1.4, gid=f"zero {label}")
            ax.stairs(values[1:], edges[1:], label=label, **style)
        else:
            ax.stairs(values, xs, label=label, **style)
    return expected_total


def _count_threshold(ax: Any, result: Any, record: dict[str, Any] | None, cells: np.ndarray) -> tuple[float | None, str]:
    """The model's count threshold drawn as the plot's threshold line, with what it means; or a note
    saying why there is none. Returns the threshold and the note."""
    model = result.model
    fitted = record is not None and record["status"] == "fitted"
    if model in ("umi", "max"):
        cut = int(result.params.get("umi_threshold", 0))
        if cut <= 0:
            return None, "rule: the cell's unique top count"
        _threshold_line(ax, float(cut), f"rule: count ≥ {cut}" + (" and the cell's unique top count"
                                                                  if model == "max" else ""))
        return float(cut), ""
    if fitted and record.get("count_threshold"):
        threshold_x = float(record["count_threshold"])
        level = float(result.params.get("min_confidence", 0.5))
        if model in _fits.COUNT_MIXTURES:
            codes = _batch_codes(result)
            batch, depth = _fits.reference_cell(cells, codes, _fits.totals(result.counts))
            where = f", batch {_batch_name(result, batch)}" if int(codes.max(initial=0)) > 0 else ""
            label = f"threshold {int(threshold_x)} UMIs (posterior ≥ {level:g} at median depth {depth:,.0f}{where})"
        else:
            label = f"threshold {int(threshold_x)} UMIs (posterior > {level:g})"
        _threshold_line(ax, threshold_x, label)
        return threshold_x, ""
    if model in _fits.BETA:
        return None, "fitted per batch on top-guide shares: see the batch plots"
    if fitted:
        return None, "no count reaches min_confidence at median depth"
    return None, ""


def _guide_title(ax: Any, result: Any, g: int, record: dict[str, Any] | None, n_assigned: int, n_counted: int,
                 compact: bool) -> None:
    """The guide, the model and its settings, the cells assigned and how the fit ended; in a panel
    of the overview, the guide alone."""
    if compact:
        ax.set_title(_short(result.guide_ids[g][len(_common_prefix(result.guide_ids)):], 34), fontsize=8, loc="left")
        return
    settings = _settings_text(result)
    lines = [result.guide_ids[g],
             f"{result.model}" + (f" ({settings})" if settings else "") + f" · {n_assigned:,} cells assigned of "
             f"{n_counted:,} with a count",
             ", ".join(_flags(record))]
    ax.set_title("\n".join(line for line in lines if line), fontsize=9, loc="left")


# The overview: which guides need a look, and why.

def needs_a_look(result: Any) -> list[tuple[int, int, str]]:
    """Every guide with the reason it may need a look, most pressing first: (guide, rank, reason).

    Ranks: 0 not fitted; 1 assigned to no cell while holding the top count of at least 10 cells;
    2 a degenerate fit; 3 assigned to fewer than half the cells where it holds the top count (of at
    least 10); 4 a parameter at a bound; 5 a rescued fit; 6 not converged; 7 nothing wrong (the rest,
    by the share of its top-count cells assigned). Within a rank, the smallest share assigned first.
    """
    result = _assignment(result)
    table = result.guides
    top = table["top_count_cells"].to_numpy().astype(np.int64)
    assigned = table["cells_assigned"].to_numpy().astype(np.int64)
    share = assigned / np.maximum(top, 1)
    out = []
    for g in range(len(result.guide_ids)):
        d = _record(result, g)
        reasons: list[tuple[int, str]] = []
        if d is not None and d["status"] != "fitted":
            reasons.append((0, f"not fitted: {d['status']}"))
        if assigned[g] == 0 and top[g] >= 10:
            reasons.append((1, f"no cell assigned; top count in {top[g]:,} cells"))
        if d is not None and d["status"] == "fitted":
            if d.get("degenerate"):
                reasons.append((2, "degenerate fit"))
        if 0 < assigned[g] < 0.5 * top[g] and top[g] >= 10:
            reasons.append((3, f"{assigned[g]:,} assigned of {top[g]:,} top-count cells"))
        if d is not None and d["status"] == "fitted":
            if d.get("at_bound"):
                reasons.append((4, "at a bound: " + "; ".join(d["at_bound"])))
            if d.get("rescued"):
                reasons.append((5, "rescued fit"))
            if not d.get("converged", True):
                reasons.append((6, "not converged"))
        if not reasons:
            reasons.append((7, f"{assigned[g]:,} assigned, top count in {top[g]:,} cells"))
        rank = min(r for r, _ in reasons)
        out.append((g, rank, float(share[g]), "; ".join(text for _, text in sorted(reasons))))
    out.sort(key=lambda t: (t[1], t[2], t[0]))
    return [(g, rank, text) for g, rank, _, text in out]


def _page_title(result: Any, source: str | None, what: str) -> str:
    settings = _settings_text(result)
    head = f"{source} · " if source else ""
    return f"{head}model {result.model}" + (f" ({settings})" if settings else "") + f" — {what}"


def _suptitle(fig: Any, text: str, fontsize: float = 10) -> None:
    """A page title wrapped to the page's width, left-aligned."""
    width = max(30, int(fig.get_figwidth() * 120 / fontsize))
    lines = [line for part in text.split("\n") for line in _wrap(part, width)]
    fig.suptitle("\n".join(lines), fontsize=fontsize, x=0.01, ha="left")


def _common_prefix(ids: list[str]) -> str:
    """What every guide id starts with (a library's name, say), cut back to a separator: the panels
    leave it out, so that their titles show what tells the guides apart."""
    if len(ids) < 2:
        return ""
    import os

    prefix = os.path.commonprefix(ids)
    cut = max(prefix.rfind(c) for c in "_-.:|")
    return prefix[: cut + 1] if cut >= 3 else ""


def overview(result: Any, guides: list[str] | None = None, worst: int | None = None, *, columns: int = 4,
             per_page: int = 24, page: int = 1, source: str | None = None, log_y: bool = True,
             show: bool = False) -> Any:
    """A page of guide panels: the guides named, or the `worst` that need a look most (see
    `needs_a_look`), or all of them in that order; `per_page` panels a page (24 read well on one
    page), page `page` of them. Each panel carries its guide, the reason it is shown, its cells
    assigned; the page title names the source, the model and its settings. Returns the Figure.
    """
    result = _assignment(result)
    plt = _plt()
    looks = needs_a_look(result)
    reason = {g: (rank, text) for g, rank, text in looks}
    if guides is not None:
        chosen = [_guide_index(result, g) for g in guides]
        order_text = "the guides asked for"
    else:
        chosen = [g for g, _, _ in looks]
        if worst:
            chosen = chosen[:worst]
        order_text = ("guides that need a look, most pressing first: not fitted, no cell assigned, degenerate, "
                      "few of their top-count cells assigned, at a bound, rescued, not converged")
    pages = max(1, math.ceil(len(chosen) / per_page))
    if not 1 <= page <= pages:
        raise ValueError(f"page {page} of {pages}")
    chosen = chosen[(page - 1) * per_page: page * per_page]
    prefix = _common_prefix(result.guide_ids)
    rows = max(1, math.ceil(max(len(chosen), 1) / columns))
    fig, axes = plt.subplots(rows, columns, figsize=(3.3 * columns, 2.45 * rows + 1.3), squeeze=False)
    for ax, g in zip(axes.flat, chosen):
        rank, text = reason[g]
        guide_histogram(result, g, ax=ax, legend=False, compact=True, log_y=log_y, caption=text,
                        caption_colour="#b02020" if rank < 7 else "#52606d")
        n = int(result.assigned[:, g].nnz)
        ax.set_title(_short(result.guide_ids[g][len(prefix):], 30) + f" · {n:,} assigned", fontsize=7.5, loc="left")
        ax.set_xlabel("")
        ax.set_ylabel("")
    for ax in list(axes.flat)[len(chosen):]:
        ax.set_visible(False)
    handles, labels = axes.flat[0].get_legend_handles_labels() if chosen else ([], [])
    what = f"{order_text}" + (f" (page {page} of {pages})" if pages > 1 else "")
    if prefix:
        what += f"; guide ids shown without their common start {prefix!r}"
    _suptitle(fig, _page_title(result, source, "per-guide fits") + "\n" + what)
    height = fig.get_figheight()
    if handles:
        # One legend for the page: the threshold entry said in general, each panel gives its value.
        labels = [_generic_threshold(result) if getattr(h, "get_gid", lambda: None)() == "threshold" else label
                  for h, label in zip(handles, labels)]
        fig.legend(handles, labels, loc="lower center", ncol=len(handles), fontsize=7.5, frameon=False,
                   bbox_to_anchor=(0.5, 0.0))
    x_label = ("guide's share of the cell's guide UMIs" if result.model in ("ratio", "quantiles")
               else "guide UMI count (log scale)")
    fig.supxlabel(x_label, fontsize=9, y=0.28 / height)
    fig.supylabel("cells" + (" (log scale)" if log_y else ""), fontsize=9)
    title_lines = fig._suptitle.get_text().count("\n") + 1
    fig.tight_layout(rect=(0, 0.5 / height, 1, 1.0 - (0.05 + 0.17 * title_lines) / height))
    return _finish(fig, show)


def _generic_threshold(result: Any) -> str:
    model = result.model
    if model in _fits.COUNT_MIXTURES:
        return "count threshold (posterior ≥ min_confidence at median depth)"
    if model in _fits.ZERO_BLOCK:
        return "count threshold (posterior > min_confidence)"
    if model == "ratio":
        return "rule: share > min_fraction"
    if model == "quantiles":
        return "cut: the guide's top quantile of cells by share"
    return "rule: count ≥ umi_threshold"


def _wrap(text: str, width: int) -> list[str]:
    import textwrap

    return textwrap.wrap(text, width) or [""]


# The per-batch fit of the beta mixtures.

def batch_histogram(result: Any, batch: int | str = 0, *, ax: Any = None, show: bool = False,
                    log_y: bool = True) -> Any:
    """`beta2`, `beta3`: one batch's top-guide shares (each cell's largest guide count over its guide
    UMIs, as the model clamps them), the cells called stacked over the others, the fitted components'
    densities scaled to cells per bin (and their sum), and the batch's share cut. Returns the Axes."""
    result = _assignment(result)
    plt = _plt()
    if result.model not in _fits.BETA:
        raise ValueError(f"batch_histogram draws the per-batch fits of beta2 and beta3, not of {result.model!r}")
    records = result.batch_diagnostics
    if isinstance(batch, str):
        names = [d.get("name") for d in records]
        if batch not in names:
            raise ValueError(f"no batch {batch!r} in this assignment")
        batch = names.index(batch)
    d = records[int(batch)]
    if ax is None:
        _, ax = plt.subplots(figsize=(6.4, 4.2))
    codes = _batch_codes(result)
    _, share = _fits.top_shares(result.counts)
    lo_clamp, hi_clamp = float(result.params.get("clamp_lo", 1e-4)), float(result.params.get("clamp_hi", 0.9999))
    in_batch = (codes == int(d["batch"])) & (share > 0)
    x = np.clip(share[in_batch], lo_clamp, hi_clamp)
    called = np.diff(result.assigned.indptr)[in_batch] > 0
    edges = np.linspace(0.0, 1.0, 51)
    lo, _ = np.histogram(x[~called], edges)
    hi, _ = np.histogram(x[called], edges)
    _bars(ax, edges[:-1], edges[1:], lo, hi, ("not called", "called (top guide)"))
    if d["status"] == "fitted":
        from scipy import stats

        n = x.size
        total = np.zeros(edges.size - 1)
        colours = {"low": _LOW, "mid": _MID, "high": _HIGH}
        for name, w, a, b in _fits.beta_components(d["params"]):
            expected = n * w * np.diff(stats.beta.cdf(edges, a, b))
            total += expected
            ax.stairs(expected, edges, color=colours[name], linewidth=1.4,
                      label=f"fit: {name} (weight {w:.2f}, α {a:.3g}, β {b:.3g})")
        ax.stairs(total, edges, color=_SUM, linewidth=0.9, linestyle=":", label="fit: all components")
    cut = d.get("share_cut")
    level = float(result.params.get("min_confidence", 0.5))
    if cut is not None:
        _threshold_line(ax, float(cut), f"share cut {float(cut):.3f} (posterior ≥ {level:g} from here up)")
    ax.set_xlim(0.0, 1.0)
    if log_y:
        ax.set_yscale("log", nonpositive="clip")
        ax.set_ylim(0.7, max(float((lo + hi).max()), 1.0) * 3)
    ax.set_xlabel("top guide's share of the cell's guide UMIs")
    ax.set_ylabel("cells" + (" (log scale)" if log_y else ""))
    name = d.get("name") or str(d["batch"])
    if len(records) == 1:
        name = "of all cells (one batch)"
    flags = []
    if d["status"] != "fitted":
        flags.append(f"not fitted: {d['status']}")
    elif not d.get("converged", True):
        flags.append("not converged")
    if d.get("cells_dropped"):
        flags.append(f"{d['cells_dropped']:,} passing cells below the cut dropped")
    if cut is None and d["status"] == "fitted":
        flags.append("no share passes: no cell called")
    settings = _settings_text(result)
    ax.set_title(f"batch {name}\n{result.model}" + (f" ({settings})" if settings else "")
                 + f" · {int(called.sum()):,} of {x.size:,} cells called" + (f"\n{', '.join(flags)}" if flags else ""),
                 fontsize=9, loc="left")
    ax.legend(fontsize=7, frameon=False, loc="upper center")
    ax.tick_params(labelsize=8)
    return _finish(ax, show)


# Cells per guide, guides per cell, the threshold curve.

def _controls(guide_ids: list[str], controls: str | None) -> np.ndarray:
    if not controls:
        return np.zeros(len(guide_ids), dtype=bool)
    pattern = re.compile(controls, re.IGNORECASE)
    return np.array([bool(pattern.search(g)) for g in guide_ids], dtype=bool)


def cells_per_guide(result: Any, *, ax: Any = None, show: bool = False, controls: str | None = CONTROLS,
                    log_y: bool = False) -> Any:
    """Cells assigned to each guide, largest first, each bar named by its guide (up to 150 guides;
    more are drawn unnamed); guides whose id matches `controls` (a regular expression, case-insensitive;
    by default non-targeting, NT or control) in their own colour; the median as a line. Returns the
    Axes."""
    result = _assignment(result)
    plt = _plt()
    n_guides = len(result.guide_ids)
    if ax is None:
        _, ax = plt.subplots(figsize=(min(max(6.0, 0.14 * n_guides + 1.5), 30.0), 4.2))
    per_guide = np.bincount(result.assigned.indices, minlength=n_guides)
    order = np.argsort(-per_guide, kind="stable")
    is_control = _controls(result.guide_ids, controls)[order]
    colours = np.where(is_control, "#e09f3e", "#3b6ea5")
    ax.bar(np.arange(n_guides), per_guide[order], color=colours, width=0.85)
    ax.axhline(float(np.median(per_guide)) if n_guides else 0.0, color="#52606d", linewidth=0.8, linestyle=":",
               label=f"median {np.median(per_guide) if n_guides else 0:g}")
    from matplotlib.patches import Patch

    handles = [Patch(color="#3b6ea5", label="guide")]
    if is_control.any():
        named = "non-targeting, NT or control" if controls == CONTROLS else f"/{controls}/"
        handles.append(Patch(color="#e09f3e", label=f"control guides ({int(is_control.sum())}, id matches {named})"))
    handles += ax.get_legend_handles_labels()[0]
    ax.legend(handles=handles, fontsize=7, frameon=False, loc="upper right")
    if n_guides <= 150:
        prefix = _common_prefix(result.guide_ids)
        ax.set_xticks(np.arange(n_guides))
        ax.set_xticklabels([_short(result.guide_ids[g][len(prefix):], 30) for g in order], rotation=90,
                           fontsize=max(4.5, min(7.0, 500.0 / max(n_guides, 1))))
        for label, control in zip(ax.get_xticklabels(), is_control):
            if control:
                label.set_color("#b5651d")
        ax.set_xlabel("guide (largest first)" + (f"; ids without their common start {prefix!r}" if prefix else ""))
    else:
        ax.set_xticks([])
        ax.set_xlabel(f"{n_guides} guides, largest first (too many to name)")
    ax.set_xlim(-0.6, n_guides - 0.4)
    if log_y:
        ax.set_yscale("log", nonpositive="clip")
    ax.set_ylabel("cells assigned" + (" (log scale)" if log_y else ""))
    ax.set_title(f"cells per guide · {result.model}", fontsize=9, loc="left")
    ax.tick_params(axis="y", labelsize=8)
    return _finish(ax, show)


def guides_per_cell(result: Any, *, ax: Any = None, show: bool = False, log_y: bool = False) -> Any:
    """How many guides each cell was assigned (0 = unassigned), the number of cells on each bar.
    Returns the Axes."""
    result = _assignment(result)
    plt = _plt()
    if ax is None:
        _, ax = plt.subplots(figsize=(4.8, 3.6))
    per_cell = np.diff(result.assigned.indptr)
    values, counts = np.unique(per_cell, return_counts=True)
    bars = ax.bar(values, counts, color=np.where(values == 0, "#9aa5b1", "#3b6ea5"), width=0.8)
    ax.bar_label(bars, labels=[f"{c:,}" for c in counts], fontsize=7, padding=1)
    ax.set_xticks(values)
    if log_y:
        ax.set_yscale("log", nonpositive="clip")
        ax.set_ylim(0.7, max(float(counts.max()) if counts.size else 1.0, 1.0) * 4)
    else:
        ax.set_ylim(0, max(float(counts.max()) if counts.size else 1.0, 1.0) * 1.12)
    ax.set_xlabel("guides assigned to the cell (0 = unassigned)")
    ax.set_ylabel("cells" + (" (log scale)" if log_y else ""))
    ax.set_title(f"guides per cell · {result.model} · {per_cell.size:,} cells", fontsize=9, loc="left")
    ax.tick_params(labelsize=8)
    return _finish(ax, show)


def threshold_curve(scores: Any, thresholds: Any = None, *, in_use: float | None = None, min_umi: int = 0,
                    ax: Any = None, show: bool = False) -> Any:
    """Cells assigned (and multi-infected) as the decision threshold of a score varies, with the
    threshold in use marked (`in_use`, by default the min_confidence the scores were fitted with);
    every decision with the count floor `min_umi`. Returns the Axes."""
    plt = _plt()
    if ax is None:
        _, ax = plt.subplots(figsize=(5.6, 3.8))
    if in_use is None:
        in_use = float(scores.params.get("min_confidence", 0.5)) if isinstance(scores.params, dict) else None
    thresholds = np.linspace(0.05, 1.0, 20) if thresholds is None else np.asarray(thresholds, dtype=float)
    if in_use is not None:
        thresholds = np.unique(np.append(thresholds, in_use))

    def counted(t: float) -> tuple[int, int]:
        table = scores.decide(float(t), min_umi).table
        unassigned = np.asarray(table.column("is_unassigned").to_numpy(zero_copy_only=False))
        multi = np.asarray(table.column("is_multi_infected").to_numpy(zero_copy_only=False))
        return int(table.num_rows - unassigned.sum()), int(multi.sum())

    values = [counted(t) for t in thresholds]
    assigned = [a for a, _ in values]
    multi = [m for _, m in values]
    ax.plot(thresholds, assigned, marker="o", markersize=3, color="#3b6ea5", label="cells assigned")
    ax.plot(thresholds, multi, marker="o", markersize=3, color="#c98a0c", label="multi-infected cells")
    if in_use is not None:
        a, m = values[int(np.flatnonzero(thresholds == in_use)[0])]
        ax.axvline(in_use, color=_THRESHOLD, linestyle="--", linewidth=1.2, label=f"in use: {in_use:g}", gid="threshold")
        ax.plot([in_use, in_use], [a, m], linestyle="none", marker="D", markersize=7, color=_THRESHOLD)
        ax.annotate(f"{a:,} assigned\n{m:,} multi", (in_use, a), textcoords="offset points", xytext=(-6, -26),
                    ha="right", fontsize=7, color=_THRESHOLD)
    ax.set_xlabel("min_confidence (decision threshold of the posterior)")
    ax.set_ylabel("cells")
    ax.set_title(f"decision threshold · {scores.model}" + (f" · min_umi={min_umi}" if min_umi else ""), fontsize=9,
                 loc="left")
    ax.legend(fontsize=7, frameon=False)
    ax.tick_params(labelsize=8)
    return _finish(ax, show)


def report(result: Any, path: str, scores: Any = None, worst: int | None = 24, *, source: str | None = None,
           controls: str | None = CONTROLS, per_page: int = 24) -> list[Any]:
    """Writes every plot to `path`: a multi-page PDF for .pdf, otherwise one image per page named
    path-1.png, path-2.png, ... (the extension of `path` decides the format). The pages: the guides
    that need a look (`worst` of them, or every guide for None), the per-batch fits of beta2/beta3,
    cells per guide and guides per cell, and with `scores` the threshold curve. Returns the figures
    (closed)."""
    result = _assignment(result)
    plt = _plt()
    looks = len(result.guide_ids) if not worst else min(worst, len(result.guide_ids))
    figures = [overview(result, worst=worst, page=p, per_page=per_page, source=source)
               for p in range(1, max(1, math.ceil(looks / per_page)) + 1)]
    if result.model in _fits.BETA and result.batch_diagnostics:
        records = result.batch_diagnostics
        for start in range(0, len(records), 6):
            part = records[start:start + 6]
            cols = min(len(part), 2)
            rows = math.ceil(len(part) / cols)
            fig, axes = plt.subplots(rows, cols, figsize=(6.4 * cols, 4.4 * rows + 0.6), squeeze=False)
            for ax, d in zip(axes.flat, part):
                batch_histogram(result, records.index(d), ax=ax)
            for ax in list(axes.flat)[len(part):]:
                ax.set_visible(False)
            _suptitle(fig, _page_title(result, source, "per-batch fits on top-guide shares"))
            fig.tight_layout()
            figures.append(fig)
    n_guides = len(result.guide_ids)
    width = min(max(11.0, 0.14 * n_guides + 6.5), 34.0)
    fig = plt.figure(figsize=(width, 5.0))
    grid = fig.add_gridspec(1, 2, width_ratios=(max(width - 5.0, 6.0), 4.5))
    cells_per_guide(result, ax=fig.add_subplot(grid[0]), controls=controls)
    guides_per_cell(result, ax=fig.add_subplot(grid[1]), log_y=True)
    _suptitle(fig, _page_title(result, source, "calls"))
    fig.tight_layout()
    figures.append(fig)
    if scores is not None:
        fig, ax = plt.subplots(figsize=(6.4, 4.4))
        threshold_curve(scores, ax=ax, in_use=float(result.params.get("min_confidence", 0.5)), min_umi=result.min_umi)
        _suptitle(fig, _page_title(result, source, "threshold curve"), fontsize=9)
        fig.tight_layout()
        figures.append(fig)
    return write_pages(figures, path)


def write_pages(figures: list[Any], path: str) -> list[Any]:
    """Writes the figures to `path`: a multi-page PDF for .pdf, otherwise one image per page named
    path-1.png, path-2.png, ... (the extension decides the format); closes them and returns them."""
    plt = _plt()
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
    return figures

from tovrin.pl_compare import (compare_agreement, compare_cells, compare_guides, compare_jaccard,  # noqa: E402
                               compare_referee, compare_report, jaccard_order)
