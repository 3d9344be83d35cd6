"""The public Python API: `assign` and `score`, and the warnings about what they return.

All numerical work happens in the native engine; the results are wrapped by `tovrin.results`, the
arguments checked by `tovrin._validation`. Exceptions raised by the engine pass through unchanged.
"""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np

from tovrin import _input, _native
from tovrin._progress import progress_bar
from tovrin._validation import _check_settings, _native_source, resolve_n_jobs
from tovrin.results import Assignment, AssignmentSummary, Scores, _top_cells

__all__ = ["Assignment", "AssignmentSummary", "Scores", "assign", "score"]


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
