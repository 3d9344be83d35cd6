"""Several models on one screen, side by side: which cells each one assigns, where they agree, and,
with the same cells' expression, which calls carry the perturbation.

    c = tovrin.compare("screen.h5ad")                       # every model, the file read once
    c.summary()                                             # per model: cells assigned, unique, multi, time
    c.jaccard("pairs"); c.consensus()                       # agreement between the models
    c = tovrin.compare(mdata, expression="rna")             # with the transcriptome as referee
    c.referee.summary                                       # knockdowns found per model

The models run in the engine one after the other on one loaded input (`_native._run_models`); each
result is the model's own `Assignment`, the same as `tovrin.assign` gives.
"""

from __future__ import annotations

import dataclasses
import functools
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Iterable

import numpy as np
import scipy.sparse as sp

from tovrin import _input, _native
from tovrin._progress import progress_bar
from tovrin._referee import Referee, control_mask, guide_targets, run_referee
from tovrin._validation import _native_source, resolve_n_jobs
from tovrin.results import Assignment, _to_mudata_obs, check_labels, with_targets

if TYPE_CHECKING:
    import pandas

__all__ = ["Comparison", "Referee", "compare"]

# How the consensus breaks a tie between equally common calls.
TIE_RULE = "the call of the earliest model, in the comparison's order, among those making a most common call"


@dataclass(frozen=True, eq=False)
class Comparison:
    """Models run on one screen, with their results side by side (`tovrin.compare`).

    Attributes:
        assignments: each model's `Assignment`, by model name, in the order compared.
        seconds: each model's own run time in the engine, by model name.
        referee: the knockdown test of each model's calls against the cells' expression (`Referee`),
            or None when no expression was given.

    A cell's call is the set of guides a model assigned it (none: unassigned); two models agree on
    a cell when they assigned it the same set.

    >>> c = tovrin.compare("screen.h5ad", models=["umi", "poisson"])  # doctest: +SKIP
    >>> c.summary()  # doctest: +SKIP
    """

    assignments: dict[str, Assignment]
    seconds: dict[str, float] = field(default_factory=dict)
    referee: Referee | None = None

    def __post_init__(self) -> None:
        if not self.assignments:
            raise ValueError("a comparison needs at least one assignment")
        first = next(iter(self.assignments.values()))
        for name, a in self.assignments.items():
            if a.shape != first.shape or a.guide_ids != first.guide_ids:
                raise ValueError(f"assignment {name!r} is of other cells or guides than {next(iter(self.assignments))!r}")

    @property
    def models(self) -> list[str]:
        return list(self.assignments)

    @property
    def cell_barcodes(self) -> list[str]:
        return next(iter(self.assignments.values())).cell_barcodes

    @property
    def guide_ids(self) -> list[str]:
        return next(iter(self.assignments.values())).guide_ids

    def summary(self) -> pandas.DataFrame:
        """One row per model: `cells`, `assigned` (at least one guide), `unique` (exactly one),
        `multi_infected` (two or more), `unassigned`, `pairs` (assigned (cell, guide) pairs) and
        `seconds`; with a referee also its per-model figures (see `Referee.summary`)."""
        import pandas as pd

        rows = []
        for name, a in self.assignments.items():
            n = np.diff(a.assigned.indptr)
            rows.append({"model": name, "cells": int(n.size), "assigned": int((n > 0).sum()),
                         "unique": int((n == 1).sum()), "multi_infected": int((n > 1).sum()),
                         "unassigned": int((n == 0).sum()), "pairs": int(a.assigned.nnz),
                         "seconds": self.seconds.get(name, float("nan"))})
        table = pd.DataFrame(rows).set_index("model")
        if self.referee is not None:
            table = table.join(self.referee.summary)
        return table

    def cells_per_guide(self) -> pandas.DataFrame:
        """Guides x models: the cells each model assigned each guide (a multi-infected cell counts for
        each of its guides)."""
        import pandas as pd

        g = len(self.guide_ids)
        return pd.DataFrame({name: np.bincount(a.assigned.indices, minlength=g)
                             for name, a in self.assignments.items()}, index=pd.Index(self.guide_ids, name="guide"))

    def jaccard(self, kind: str = "pairs") -> pandas.DataFrame:
        """Models x models Jaccard indices (intersection over union): of the assigned (cell, guide)
        pairs (`kind="pairs"`) or of the cells assigned exactly one guide (`kind="unique"`, cells
        only, whichever guide). NaN where both sets are empty."""
        import pandas as pd

        if kind == "pairs":
            membership = self._pair_membership
        elif kind == "unique":
            membership = self._unique_membership
        else:
            raise ValueError(f"kind must be 'pairs' or 'unique', got {kind!r}")
        inter = np.asarray((membership.T @ membership).toarray(), dtype=np.float64)
        size = np.diag(inter)
        union = size[:, None] + size[None, :] - inter
        with np.errstate(invalid="ignore", divide="ignore"):
            values = np.where(union > 0, inter / union, np.nan)
        return pd.DataFrame(values, index=pd.Index(self.models, name="model"), columns=self.models)

    @functools.cached_property
    def _pair_membership(self) -> sp.csr_matrix:
        """Distinct assigned pairs x models, 1 where the model assigned the pair."""
        g = len(self.guide_ids)
        keys, owner = [], []
        for m, a in enumerate(self.assignments.values()):
            rows = np.repeat(np.arange(a.shape[0], dtype=np.int64), np.diff(a.assigned.indptr))
            keys.append(rows * g + np.asarray(a.assigned.indices, dtype=np.int64))
            owner.append(np.full(rows.size, m, dtype=np.int64))
        _, pair = np.unique(np.concatenate(keys), return_inverse=True)
        owner_all = np.concatenate(owner)
        return sp.csr_matrix((np.ones(owner_all.size, dtype=np.int64), (pair.ravel(), owner_all)),
                             shape=(int(pair.max()) + 1 if pair.size else 0, len(self.models)))

    @functools.cached_property
    def _unique_membership(self) -> sp.csr_matrix:
        return sp.csr_matrix(np.column_stack([np.diff(a.assigned.indptr) == 1 for a in self.assignments.values()])
                             .astype(np.int64))

    @functools.cached_property
    def _calls(self) -> tuple[np.ndarray, list[np.ndarray]]:
        return _call_codes(list(self.assignments.values()), len(self.guide_ids))

    @functools.cached_property
    def _consensus(self) -> tuple[np.ndarray, np.ndarray]:
        """Each cell's most common call (as a code) and how many models make it; ties go to the
        earliest model's call (TIE_RULE)."""
        codes, _ = self._calls
        n_cells, n_models = codes.shape
        agree = np.zeros((n_cells, n_models), dtype=np.int32)
        for m in range(n_models):
            agree[:, m] = (codes == codes[:, m:m + 1]).sum(axis=1)
        best = agree.argmax(axis=1)  # the first model whose call is a most common one
        rows = np.arange(n_cells)
        return codes[rows, best], agree[rows, best]

    def _labels(self, codes: np.ndarray, multiple_label: str, unassigned_label: str) -> tuple[np.ndarray, list[str]]:
        """Category codes of calls, over the guide ids then the two labels; and the categories."""
        g = len(self.guide_ids)
        out = np.where(codes == 0, g + 1, np.where(codes <= g, codes - 1, g))
        return out, list(self.guide_ids) + [multiple_label, unassigned_label]

    def _guides_text(self, codes: np.ndarray) -> np.ndarray:
        """Each call as its guide ids joined by "|" ("" for unassigned)."""
        _, sets = self._calls
        g = len(self.guide_ids)
        ids = np.asarray(self.guide_ids + [""], dtype=object)
        out = ids[np.where((codes >= 1) & (codes <= g), codes - 1, g)]
        for c in np.flatnonzero(codes > g):
            out[c] = "|".join(self.guide_ids[j] for j in sets[codes[c] - g - 1])
        return out

    def calls(self, multiple_label: str = "multiple", unassigned_label: str = "unassigned") -> pandas.DataFrame:
        """Cells x models: each model's call of each cell (the guide, `multiple_label` or
        `unassigned_label`), categorical."""
        import pandas as pd

        codes, _ = self._calls
        columns = {}
        for m, name in enumerate(self.models):
            labels, categories = self._labels(codes[:, m], multiple_label, unassigned_label)
            columns[name] = pd.Categorical.from_codes(labels, categories=categories)
        return pd.DataFrame(columns, index=pd.Index(self.cell_barcodes, name="cell_barcode"))

    def consensus(self, multiple_label: str = "multiple", unassigned_label: str = "unassigned") -> pandas.DataFrame:
        """One row per cell: `call`, the most common call across the models (the guide,
        `multiple_label` or `unassigned_label`), `guides`, its guides joined by "|", and `agreement`,
        how many models make that call. Between equally common calls the tie goes to the call of the
        earliest model, in the comparison's order, among those making one of them: put the model you
        trust most first."""
        import pandas as pd

        code, agreement = self._consensus
        labels, categories = self._labels(code, multiple_label, unassigned_label)
        return pd.DataFrame({"call": pd.Categorical.from_codes(labels, categories=categories),
                             "guides": self._guides_text(code), "agreement": agreement.astype(np.int64)},
                            index=pd.Index(self.cell_barcodes, name="cell_barcode"))

    def agreement_counts(self) -> np.ndarray:
        """How many cells have their consensus call made by k models, for k = 0 … number of models."""
        _, agreement = self._consensus
        return np.bincount(agreement, minlength=len(self.models) + 1)

    def with_referee(self, expression: Any, *, target: Any = None, controls: Any = None, direction: str = "down",
                     fdr: float = 0.05, guide_data: Any = None, calibration: bool = True) -> Comparison:
        """The comparison with a `Referee`: see `tovrin.compare` for the arguments. `guide_data` (the
        guide AnnData) is where `target` and `controls` name var columns."""
        targets = guide_targets(self.guide_ids, target, guide_data)
        is_control = control_mask(self.guide_ids, controls, guide_data, targets)
        referee = run_referee(self.assignments, expression, targets=targets, is_control=is_control,
                              direction=direction, fdr=fdr, calibration=calibration)
        return Comparison(self.assignments, self.seconds, referee)

    def write_to(self, data: Any, key_added: str = "compare", *, modality: str | None = None,
                 multiple_label: str = "multiple", unassigned_label: str = "unassigned") -> None:
        """Stores the calls in an AnnData's obs (or a MuData's guide modality, and the MuData's obs as
        `{modality}:{column}`): `{key}_{model}` for each model's call (categorical: the guide,
        `multiple_label` or `unassigned_label`), `{key}_consensus` (the consensus call, same
        categories), `{key}_consensus_guides` (its guides joined by "|") and `{key}_agreement` (how
        many models make it); uns[key]: the models, their settings and the tie rule. The cells and
        guides must be those compared, in the same order.

        >>> c.write_to(adata, key_added="compare")  # doctest: +SKIP
        """
        import pandas as pd

        mdata, name = None, ""
        if _input._is_mudata(data):
            mdata, name = data, _input.modality_name(data, modality)
            adata = data.mod[name]
        else:
            adata = data
        if list(map(str, adata.obs_names)) != self.cell_barcodes or list(map(str, adata.var_names)) != self.guide_ids:
            raise ValueError("write_to needs the AnnData the comparison was made on: its cells or guides differ")
        check_labels(self.guide_ids, multiple_label, unassigned_label)
        if getattr(adata, "is_view", False):
            import warnings

            warnings.warn("received a view of an AnnData: it is made an actual AnnData to store the results",
                          stacklevel=2)
            adata._init_as_actual(adata.copy())
        calls = self.calls(multiple_label, unassigned_label)
        consensus = self.consensus(multiple_label, unassigned_label)
        columns = {f"{key_added}_{model}": calls[model].array for model in self.models}
        columns[f"{key_added}_consensus"] = consensus["call"].array
        columns[f"{key_added}_consensus_guides"] = consensus["guides"].to_numpy()
        columns[f"{key_added}_agreement"] = pd.array(consensus["agreement"].to_numpy(), dtype="UInt32")
        for column, values in columns.items():
            adata.obs[column] = values
        adata.uns[key_added] = {"models": self.models,
                                "settings": {m: a.settings for m, a in self.assignments.items()},
                                "tie_rule": TIE_RULE}
        if mdata is not None:
            _to_mudata_obs(mdata, name, adata, list(columns))

    def text(self) -> str:
        """A one-screen summary: per model the cells and time (and the referee's figures), the
        consensus agreement and the Jaccard indices of the assigned pairs."""
        from tovrin._compare_text import comparison_text

        return comparison_text(self)

    def __repr__(self) -> str:
        n_cells, n_guides = next(iter(self.assignments.values())).shape
        return (f"Comparison(models={self.models!r}, cells={n_cells}, guides={n_guides}"
                f"{', referee' if self.referee is not None else ''})")


def _call_codes(assignments: list[Assignment], n_guides: int) -> tuple[np.ndarray, list[np.ndarray]]:
    """Each cell's call by each model as one integer: 0 unassigned, 1 + g for guide g alone, and from
    1 + n_guides on one code per distinct set of several guides (the same set has the same code in
    every model). Returns the cells x models codes and the guide sets of the multi-guide codes."""
    n_cells = assignments[0].shape[0]
    codes = np.zeros((n_cells, len(assignments)), dtype=np.int64)
    by_size: dict[int, list[tuple[int, np.ndarray, np.ndarray]]] = {}
    for m, a in enumerate(assignments):
        indptr = np.asarray(a.assigned.indptr, dtype=np.int64)
        indices = np.asarray(a.assigned.indices, dtype=np.int64)
        n = np.diff(indptr)
        one = np.flatnonzero(n == 1)
        codes[one, m] = indices[indptr[one]] + 1
        for k in np.unique(n[n > 1]):
            cells = np.flatnonzero(n == k)
            sets = np.sort(indices[indptr[cells][:, None] + np.arange(k)], axis=1)
            by_size.setdefault(int(k), []).append((m, cells, sets))
    sets_out: list[np.ndarray] = []
    next_code = 1 + n_guides
    for k in sorted(by_size):
        parts = by_size[k]
        distinct, which = np.unique(np.concatenate([p[2] for p in parts]), axis=0, return_inverse=True)
        which = which.ravel()
        start = 0
        for m, cells, _ in parts:
            codes[cells, m] = next_code + which[start:start + cells.size]
            start += cells.size
        sets_out.extend(distinct)
        next_code += len(distinct)
    return codes, sets_out


def _model_list(models: str | Iterable[str]) -> list[str]:
    from tovrin.models import AVAILABLE

    if isinstance(models, str):
        if models == "all":
            return list(AVAILABLE)
        return [models]
    names = list(models)
    if not names:
        raise ValueError("models= names no model")
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"models= takes model names, got {type(name).__name__}")
    repeated = sorted({n for n in names if names.count(n) > 1})
    if repeated:
        raise ValueError(f"models= names {', '.join(repeated)} more than once")
    return names


def _settings_by_model(models: list[str], settings: dict[str, dict[str, Any]] | None) -> dict[str, dict[str, Any]]:
    from tovrin.api import _settings_of

    settings = dict(settings or {})
    unknown = [m for m in settings if m not in models]
    if unknown:
        raise ValueError(f"settings= names {', '.join(map(repr, unknown))}, which models= does not compare")
    out = {}
    for model in models:
        given = settings.get(model, {})
        if not isinstance(given, dict):
            raise TypeError(f"settings[{model!r}] must be a dict of setting names to values, got {type(given).__name__}")
        out[model] = _settings_of(model, given)
    return out


def _run_compare(data: Any, models: list[str], settings: dict[str, dict[str, Any]], *, layer: str | None = None,
                 batch_key: str | None = None, modality: str | None = None, target_key: str | None = None,
                 feature_type: str | None = None, var_names: str | None = None,
                 n_jobs: int | None = None, progress: bool = False, jobs_name: str = "n_jobs=",
                 batch_advice: str | None = None) -> tuple[Comparison, Any]:
    """The runs themselves, shared by `compare` and the command line; returns the comparison and the
    guide data it was made on (the path of an .h5ad file, or the AnnData)."""
    from tovrin import api
    from tovrin.models import MODELS

    n_jobs = resolve_n_jobs(n_jobs, jobs_name)
    _input.check_feature_options(data, feature_type, var_names)
    source = _input.resolve(data, modality)
    native_source = _native_source(source, layer, batch_key, feature_type, var_names)
    targets = api._targets(source, target_key)
    api._state_source(source)
    with progress_bar(progress, desc="models"):
        outs = _native._run_models(native_source, [(m, settings[m]) for m in models], n_jobs=n_jobs)
    targets = targets if targets is not None or not outs else api._file_targets(outs[0])
    assignments: dict[str, Assignment] = {}
    seconds: dict[str, float] = {}
    for out in outs:
        result = Assignment.from_native(out)
        if targets is not None:
            result = dataclasses.replace(result, table=with_targets(result.table, result.guide_ids, targets))
        assignments[result.model] = result
        seconds[result.model] = float(out["seconds"])
    first = next(iter(assignments.values()))
    if _input.is_path(source):
        # The notes are the input's, the same for every model; a batch note matters if any model uses batches.
        batches = next((m for m in models if m in MODELS and MODELS[m].uses_batches), models[0])
        api._warn_reader_notes(source, outs[0]["notes"], batches, batch_advice or api.BATCH_ADVICE)
    api._warn_duplicate_barcodes(first.cell_barcodes)
    for result in assignments.values():
        api._warn_fits(result)
    return Comparison(assignments, seconds), source


def compare(data: Any, models: str | Iterable[str] = "all", *, settings: dict[str, dict[str, Any]] | None = None,
            layer: str | None = None, batch_key: str | None = None, modality: str | None = None,
            target_key: str | None = None, feature_type: str | None = None, var_names: str | None = None,
            expression: Any = None, target: str | dict[str, str] | Callable | None = None,
            controls: str | Iterable[str] | None = None, direction: str = "down", fdr: float = 0.05,
            calibration: bool = True, n_jobs: int | None = None, progress: bool = False) -> Comparison:
    """Runs several models on one screen, reading it once, and compares their calls.

    Parameters
    ----------
    data
        What `tovrin.assign` takes: a path to an .h5ad or .h5mu file, an AnnData or a MuData.
    models
        "all" (every model of `tovrin.MODELS`) or a list of model names, in the order to show them
        (the consensus breaks ties by this order).
    settings
        Each model's settings by model name, as `tovrin.assign` takes them:
        ``{"poisson": {"min_confidence": 0.9}}``; a model not named here runs with its defaults.
    layer, batch_key, modality, target_key, feature_type, var_names
        Where the counts are, as for `tovrin.assign`.
    expression
        The same cells' expression counts, to test each model's calls against (the `referee`): an
        AnnData (X holding counts; cells matched by barcode), the name of a modality of the MuData
        `data`, or a MuData (its one modality that does not hold the guides, or "rna").
    target
        Each guide's target gene: a var column of the guide data, a dict guide id -> gene, or a
        callable guide id -> gene (None: no target). By default the guide data's target column (as
        `target_key`).
    controls
        The control guides: a var column of the guide data (true for a control), a list of guide
        ids, or a regular expression on the guide ids (case-insensitive). By default the guides whose
        id or target contains "non-targeting".
    direction
        "down" for CRISPRi and knockout screens (the target's expression falls in the guide's
        cells), "up" for CRISPRa.
    fdr
        The false discovery rate at which a knockdown counts (Benjamini-Hochberg).
    calibration
        Also test each control guide's cells against the other control cells over every expression
        feature (every discovery there is false).
    n_jobs, progress
        Worker threads, as for `tovrin.assign`; a progress bar over the models on stderr.

    Returns
    -------
    The `Comparison`. A model that fails stops the comparison with its error, which names the model.

    >>> c = tovrin.compare("screen.h5ad", models=["umi", "ratio", "poisson"], n_jobs=2)  # doctest: +SKIP
    >>> c.summary()  # doctest: +SKIP
    >>> c = tovrin.compare(mdata, expression="rna", direction="down")  # doctest: +SKIP
    >>> c.referee.summary  # doctest: +SKIP
    """
    names = _model_list(models)
    by_model = _settings_by_model(names, settings)
    if direction not in ("down", "up"):
        raise ValueError(f"direction must be 'down' or 'up', got {direction!r}")
    if not 0.0 < fdr < 1.0:
        raise ValueError(f"fdr must be in (0, 1), got {fdr!r}")
    comparison, source = _run_compare(data, names, by_model, layer=layer, batch_key=batch_key, modality=modality,
                                      target_key=target_key, feature_type=feature_type, var_names=var_names,
                                      n_jobs=n_jobs, progress=progress)
    if expression is None:
        return comparison
    expression_data = _expression_of(data, expression, modality)
    guide_data = None if _input.is_path(source) else source
    if target is None and guide_data is not None:
        found = _input.targets_of(guide_data, target_key)
        target = None if found is None else dict(zip(comparison.guide_ids, found))
    return comparison.with_referee(expression_data, target=target, controls=controls, direction=direction, fdr=fdr,
                                   guide_data=guide_data if guide_data is not None else source,
                                   calibration=calibration)


def _expression_of(data: Any, expression: Any, modality: str | None) -> Any:
    """The expression AnnData: given, a named modality of the MuData `data`, or a MuData's modality."""
    if isinstance(expression, str):
        if not _input._is_mudata(data):
            raise ValueError("expression= names a modality only when the guide data is a MuData; pass an AnnData")
        if expression not in data.mod:
            raise ValueError(f"the MuData has no modality {expression!r} (it has {', '.join(data.mod)})")
        return data.mod[expression]
    if _input._is_mudata(expression):
        guides = _input.modality_name(expression, modality) if _input._is_mudata(data) else None
        others = [n for n in expression.mod if n != guides and not any(
            key in n.lower() for key in _input._GUIDE_MODALITIES)]
        if "rna" in expression.mod:
            return expression.mod["rna"]
        if len(others) != 1:
            raise ValueError("pass expression= as the expression AnnData (or the name of its modality): the MuData "
                             f"has {', '.join(expression.mod)}")
        return expression.mod[others[0]]
    if _input._is_anndata(expression):
        return expression
    raise TypeError(f"expression= takes an AnnData, a MuData or a modality name, got {type(expression).__name__}")
