"""The public Python API: `assign` and `score`, and the warnings about what they return.

All numerical work happens in the native engine; the results are wrapped by `tovrin.results`, the
arguments checked by `tovrin._validation`. Exceptions raised by the engine pass through unchanged.
"""

from __future__ import annotations

import dataclasses
import warnings
from typing import Any, Literal, overload

import numpy as np

from tovrin import _input, _native
from tovrin._count_table import CountTableNote
from tovrin._progress import progress_bar
from tovrin._validation import _check_settings, _native_source, check_min_umi, resolve_n_jobs
from tovrin.results import Assignment, AssignmentSummary, Scores, _top_cells, check_labels, with_targets

__all__ = ["Assignment", "AssignmentSummary", "CountTableNote", "Scores", "assign", "score"]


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
                          f"'neg_binomial' or 'gauss') may fit them.", stacklevel=4)
        at_bound = [result.guide_ids[d["guide"]] for d in fitted if d["at_bound"] and not d["degenerate"]]
        if at_bound:
            kinds = sorted({b.split(" at ")[0].split(" below ")[0] for d in fitted for b in d["at_bound"]})
            warnings.warn(f"{len(at_bound)} guide(s) have a fit with {', '.join(kinds)} at a bound with model "
                          f"{result.model!r}: {_shown(at_bound)}. See the at_bound column of Assignment.guides.",
                          stacklevel=4)
        unconverged = [result.guide_ids[d["guide"]] for d in fitted if not d["converged"]]
        if unconverged:
            warnings.warn(f"{len(unconverged)} guide(s) did not converge with model {result.model!r} (their winning "
                          f"start used every EM cycle allowed): {_shown(unconverged)}. See Assignment.guides.",
                          stacklevel=4)
    batches = [d for d in result.batch_diagnostics if d["status"] == "fitted" and not d["converged"]]
    if batches:
        warnings.warn(f"{len(batches)} batch(es) did not converge with model {result.model!r} (their winning start "
                      f"used every EM cycle allowed): {_shown([d['name'] or str(d['batch']) for d in batches])}. See "
                      f"Assignment.batches.", stacklevel=4)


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
                      "(AnnData's obs_names_make_unique() makes them unique)", stacklevel=4)


# The engine's note on a numeric obs/batch column states the fact; what to do about it depends on
# where the user called from.
_NUMERIC_BATCH = "obs/batch holds numbers"
BATCH_ADVICE = "store it as a categorical or string column (or pass an AnnData with batch_key=) to fit per-batch intercepts"


def _warn_reader_notes(path: str, notes: list[str], model: str, batch_advice: str) -> None:
    """Passes on what the engine's reader of `path` took differently from what a user may expect. A
    numeric obs/batch column (not read as batches) matters only to a model that uses batches. The
    file is not opened here."""
    from tovrin.models import MODELS

    info = MODELS.get(model)
    for note in notes:
        if note.startswith(_NUMERIC_BATCH):
            if info is None or not info.uses_batches:
                continue
            note = f"{note}; {batch_advice}"
        warnings.warn(f"{path}: {note}", stacklevel=4)


def _settings_of(model: str, given: dict[str, Any]) -> dict[str, Any]:
    unused = _check_settings(model, given)
    if unused:
        warnings.warn(f"model {model!r} does not use {' or '.join(unused)}; ignored", stacklevel=3)
    return {name: value for name, value in given.items() if value is not None and name not in unused}


def _targets(source: Any, target_key: str | None) -> list[str | None] | None:
    if _input.is_path(source) or isinstance(source, _input.CountTable):
        if target_key is not None:
            raise ValueError("target_key= applies to AnnData and MuData input; an .h5ad file is read as it is (a "
                             "Cell Ranger matrix names its guides' targets in its features' target gene columns)")
        return None
    return _input.targets_of(source, target_key)


def _file_targets(out: dict[str, Any]) -> list[str | None] | None:
    """The targets the engine's reader found in the file (a Cell Ranger matrix's target gene column)."""
    found = out.get("targets")
    return None if found is None else [t or None for t in found]


def _state_source(source: Any) -> None:
    """Says which way round a count table was read, which the reader told from its header."""
    if isinstance(source, _input.CountTable):
        warnings.warn(f"{source.path}: {source.note}", CountTableNote, stacklevel=4)


def _run_assign(data: Any, model: str, settings: dict[str, Any], *, min_umi: int = 0, layer: str | None = None,
                batch_key: str | None = None, modality: str | None = None, target_key: str | None = None,
                feature_type: str | None = None, var_names: str | None = None,
                n_jobs: int | None = None, progress: bool = False, jobs_name: str = "n_jobs=",
                batch_advice: str = BATCH_ADVICE) -> Assignment:
    """The assignment itself, shared by `assign` and the command line (which names its own flags)."""
    n_jobs = resolve_n_jobs(n_jobs, jobs_name)
    min_umi = check_min_umi(min_umi)
    _input.check_feature_options(data, feature_type, var_names)
    source = _input.resolve(data, modality)
    native_source = _native_source(source, layer, batch_key, feature_type, var_names)
    targets = _targets(source, target_key)
    _state_source(source)
    with progress_bar(progress):
        out = _native._run(native_source, model, settings, n_jobs=n_jobs, min_umi=min_umi)
    result = Assignment.from_native(out, min_umi=min_umi)
    targets = targets if targets is not None else _file_targets(out)
    if targets is not None:
        result = dataclasses.replace(result, table=with_targets(result.table, result.guide_ids, targets))
    if _input.is_path(source):
        _warn_reader_notes(source, out["notes"], model, batch_advice)
    _warn_duplicate_barcodes(result.cell_barcodes)
    _warn_fits(result)
    return result


def _run_score(data: Any, model: str, *, layer: str | None = None, batch_key: str | None = None,
               modality: str | None = None, target_key: str | None = None, feature_type: str | None = None,
               var_names: str | None = None, n_jobs: int | None = None, progress: bool = False,
               jobs_name: str = "n_jobs=", batch_advice: str = BATCH_ADVICE) -> Scores:
    n_jobs = resolve_n_jobs(n_jobs, jobs_name)
    _input.check_feature_options(data, feature_type, var_names)
    source = _input.resolve(data, modality)
    native_source = _native_source(source, layer, batch_key, feature_type, var_names)
    targets = _targets(source, target_key)
    _state_source(source)
    with progress_bar(progress):
        out = _native._run(native_source, model, {}, score=True, n_jobs=n_jobs)
    targets = targets if targets is not None else _file_targets(out)
    scores = Scores(out["scores"], out["guides"], counts=out["counts"], targets=targets,
                    batch_codes=out.get("batch_codes"), batch_categories=out.get("batch_categories"))
    if _input.is_path(source):
        _warn_reader_notes(source, out["notes"], model, batch_advice)
    _warn_duplicate_barcodes(scores.cell_barcodes)
    return scores


# The result's type follows inplace= and copy=: the Assignment, None, or the AnnData or MuData.
@overload
def assign(
    data: Any,
    model: str = ...,
    *,
    layer: str | None = ...,
    batch_key: str | None = ...,
    modality: str | None = ...,
    target_key: str | None = ...,
    feature_type: str | None = ...,
    var_names: Literal["id", "name"] | None = ...,
    inplace: Literal[False] = ...,
    copy: Literal[False] = ...,
    key_added: str = ...,
    multiple_label: str = ...,
    unassigned_label: str = ...,
    min_confidence: float | None = ...,
    quantile: float | None = ...,
    umi_threshold: int | None = ...,
    min_fraction: float | None = ...,
    min_umi: int = ...,
    n_jobs: int | None = ...,
    progress: bool = ...,
    **settings: Any,
) -> Assignment: ...


@overload
def assign(
    data: Any,
    model: str = ...,
    *,
    layer: str | None = ...,
    batch_key: str | None = ...,
    modality: str | None = ...,
    target_key: str | None = ...,
    feature_type: str | None = ...,
    var_names: Literal["id", "name"] | None = ...,
    inplace: Literal[True],
    copy: Literal[False] = ...,
    key_added: str = ...,
    multiple_label: str = ...,
    unassigned_label: str = ...,
    min_confidence: float | None = ...,
    quantile: float | None = ...,
    umi_threshold: int | None = ...,
    min_fraction: float | None = ...,
    min_umi: int = ...,
    n_jobs: int | None = ...,
    progress: bool = ...,
    **settings: Any,
) -> None: ...


@overload
def assign(
    data: Any,
    model: str = ...,
    *,
    layer: str | None = ...,
    batch_key: str | None = ...,
    modality: str | None = ...,
    target_key: str | None = ...,
    feature_type: str | None = ...,
    var_names: Literal["id", "name"] | None = ...,
    inplace: Literal[False] = ...,
    copy: Literal[True],
    key_added: str = ...,
    multiple_label: str = ...,
    unassigned_label: str = ...,
    min_confidence: float | None = ...,
    quantile: float | None = ...,
    umi_threshold: int | None = ...,
    min_fraction: float | None = ...,
    min_umi: int = ...,
    n_jobs: int | None = ...,
    progress: bool = ...,
    **settings: Any,
) -> Any: ...


def assign(
    data: Any,
    model: str = "umi",
    *,
    layer: str | None = None,
    batch_key: str | None = None,
    modality: str | None = None,
    target_key: str | None = None,
    feature_type: str | None = None,
    var_names: Literal["id", "name"] | None = None,
    inplace: bool = False,
    copy: bool = False,
    key_added: str = "tovrin",
    multiple_label: str = "multiple",
    unassigned_label: str = "unassigned",
    min_confidence: float | None = None,
    quantile: float | None = None,
    umi_threshold: int | None = None,
    min_fraction: float | None = None,
    min_umi: int = 0,
    n_jobs: int | None = None,
    progress: bool = False,
    **settings: Any,
) -> Assignment | Any | None:
    """Assigns guides to the cells of a guide-count screen with the named model.

    Parameters
    ----------
    data
        A path to an .h5ad file or a Cell Ranger feature-barcode matrix (``filtered_feature_bc_matrix.h5``;
        both read by the engine), an .h5mu file, a count table (.csv or .tsv, cells x guides or guides x
        cells, told from the header), an AnnData (in memory, backed or a view) or a MuData.
    model
        A name of `tovrin.models.MODELS`.
    layer
        The layer holding the counts instead of X.
    batch_key
        The obs column of batches (an .h5ad file's obs/batch is read by the engine).
    modality
        The MuData's guide modality; by default the one modality whose name looks like guides.
    target_key
        The var column naming each guide's target gene, for the table's `target_gene`; by default
        the first of `target_gene`, `target_gene_name`, `gene` that the guide data has (none: null).
    feature_type
        The features of a Cell Ranger matrix taken as guides (default "CRISPR Guide Capture"); when
        none has the type, the error lists the types the file has.
    var_names
        Which features column of a Cell Ranger matrix names the guides: "id" (default) or "name".
    inplace
        Write the results into the AnnData (or the MuData and its guide modality) and return None.
    copy
        Return a copy of the AnnData or MuData with the results written into it; `data` is left as it is.
    key_added
        The prefix of every obs, var and layers key written, and the uns key.
    multiple_label, unassigned_label
        The values of obs `{key_added}_call` for a multi-infected and for an unassigned cell (a cell
        with one guide gets its guide id).
    min_confidence, quantile, umi_threshold, min_fraction
        The model's settings: `min_confidence` (in [0, 1]) for the mixture models, `quantile` (in
        (0, 1]) for `quantiles`, `umi_threshold` (a count, default 5 for `umi` and 0 for `max`) for
        `umi` and `max`, `min_fraction` (in [0, 1], default 0.3) for `ratio`. A setting the model
        does not use is ignored with a warning.
    **settings
        Any other setting a model offers its callers, by name (`tovrin.models.caller_settings()` lists
        them with the models that take them); checked like the four above.
    min_umi
        The smallest UMI count a call may rest on, for every model: a (cell, guide) pair whose count
        lies below it is not called, whatever its confidence; a cell left with no call is unassigned,
        and one left with one guide is no longer multi-infected. 0 (the default) is no floor.
    n_jobs
        Worker threads (default: half the machine's cores, at most 1024); a negative number counts
        back from the machine's processors (-1: all of them). The result does not depend on it.
    progress
        Show a progress bar of the fits on stderr.

    Returns
    -------
    The `Assignment` by default; None with `inplace=True`; the new AnnData or MuData with
    `copy=True`. What is written is described at `Assignment.write_to`.

    Ctrl-C (KeyboardInterrupt) stops a long run within a fraction of a second; other threads keep
    running while the engine works.

    >>> a = tovrin.assign("screen.h5ad", "umi", n_jobs=4)  # doctest: +SKIP
    >>> tovrin.assign(adata, "poisson", inplace=True)  # doctest: +SKIP
    >>> adata.obs.groupby("tovrin_call", observed=True).size()  # doctest: +SKIP
    """
    if inplace and copy:
        raise ValueError("pass inplace=True or copy=True, not both")
    if (inplace or copy) and _input.is_path(data):
        raise ValueError(f"{'inplace' if inplace else 'copy'}=True needs AnnData or MuData input (a file is read, "
                         "not changed; read it with anndata or mudata first)")
    settings = _settings_of(model, {"min_confidence": min_confidence, "quantile": quantile,
                                    "umi_threshold": umi_threshold, "min_fraction": min_fraction, **settings})
    min_umi = check_min_umi(min_umi)
    if inplace or copy:
        guides = _input.resolve(data, modality)
        check_labels([str(g) for g in guides.var_names], multiple_label, unassigned_label)
    result = _run_assign(data, model, settings, min_umi=min_umi, layer=layer, batch_key=batch_key, modality=modality,
                         target_key=target_key, feature_type=feature_type, var_names=var_names, n_jobs=n_jobs,
                         progress=progress)
    if not (inplace or copy):
        return result
    target = data.copy() if copy else data
    result.write_to(target, key_added=key_added, modality=modality, multiple_label=multiple_label,
                    unassigned_label=unassigned_label)
    return target if copy else None


def score(data: Any, model: str, *, layer: str | None = None, batch_key: str | None = None,
          modality: str | None = None, target_key: str | None = None, feature_type: str | None = None,
          var_names: Literal["id", "name"] | None = None, n_jobs: int | None = None,
          progress: bool = False) -> Scores:
    """Fits a two-stage model (poisson, neg_binomial, binomial, poisson_gauss) without deciding.

    `data` and the other arguments are what `assign` takes. `Scores.decide(t)` returns the
    `Assignment` at threshold t. `progress` shows a progress bar of the fits on stderr.

    >>> s = tovrin.score("screen.h5ad", "poisson")  # doctest: +SKIP
    >>> print(s.decide(0.9).summary())  # doctest: +SKIP
    """
    return _run_score(data, model, layer=layer, batch_key=batch_key, modality=modality, target_key=target_key,
                      feature_type=feature_type, var_names=var_names, n_jobs=n_jobs, progress=progress)
