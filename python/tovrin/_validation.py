"""The checks of the caller's arguments before the engine is called, and what the engine is given:
a file's path, or an AnnData's counts as arrays."""

from __future__ import annotations

import numbers
import os
from typing import Any

from tovrin import _input, _native

def _native_source(source: Any, layer: str | None, batch_key: str | None, feature_type: str | None = None,
                   var_names: str | None = None) -> Any:
    """What the engine reads: a file's path as it is (with the options of a feature-barcode matrix,
    when given), or the counts of an AnnData or a count table as arrays."""
    if _input.is_path(source) or isinstance(source, _input.CountTable):
        if layer is not None or batch_key is not None:
            kind = "a count table" if isinstance(source, _input.CountTable) else "a file"
            raise ValueError(f"layer= and batch_key= apply to AnnData and MuData input; {kind} is read as it is "
                             "(an .h5ad file's X and obs/batch)")
    if isinstance(source, _input.CountTable):
        return source.arrays
    if _input.is_path(source):
        if feature_type is None and var_names is None:
            return source
        return {"path": source, "feature_type": feature_type, "var_names": var_names}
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


# The most worker threads the engine's pool starts; it refuses more itself, but only once it is called.
MAX_JOBS: int = _native._max_jobs


def resolve_n_jobs(n_jobs: int | None, name: str = "n_jobs=") -> int | None:
    """Negative n_jobs count back from the machine's processors, as joblib does: -1 is all of them,
    -2 all but one, and so on (never fewer than one). None and other non-negative values pass
    unchanged; more than MAX_JOBS is refused before anything is read, `name` naming the argument as
    the caller wrote it (`n_jobs=` in Python, `--jobs ` on the command line). A value that is not an
    integer is left to the engine's TypeError."""
    if n_jobs is None or isinstance(n_jobs, bool) or not hasattr(n_jobs, "__index__"):
        return n_jobs
    n = n_jobs.__index__()
    if n > MAX_JOBS:
        raise ValueError(f"{name}{n} is more threads than tovrin will start (at most {MAX_JOBS})")
    if n >= 0:
        return n
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(cores + 1 + n, 1)
