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


# The settings whose values are shares or probabilities, and whether 0 is excluded from them.
_UNIT_INTERVAL = {"min_confidence": False, "quantile": True, "min_fraction": False}


def _check_settings(model: str, settings: dict[str, Any]) -> list[str]:
    """Validates the caller's settings (None: not given) against the catalogue; returns the names of
    those the model does not use. A name no model takes is a TypeError, as an unknown keyword is."""
    from tovrin.models import MODELS, caller_settings

    offered = caller_settings()
    for name, value in settings.items():
        if value is None:
            continue
        if name not in offered:
            import difflib

            # min_umi is a keyword of its own (the call's floor), so a misspelling of it lands here too.
            close = difflib.get_close_matches(name, [*offered, "min_umi"], n=1)
            hint = f"; did you mean {close[0]!r}?" if close else ""
            raise TypeError(f"unexpected setting {name!r}: no model takes it (the settings: {', '.join(offered)}){hint}")
        if offered[name][0].type == "u32":
            if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not 0 <= value <= 0xFFFFFFFF:
                raise ValueError(f"{name} must be a whole number from 0 to 4294967295, got {value!r}")
        elif name in _UNIT_INTERVAL:
            _check_unit(name, value, low_open=_UNIT_INTERVAL[name])
    info = MODELS.get(model)
    if info is None:  # the engine answers an unknown name itself
        return []
    used = set(info.caller_settings)
    return [name for name, value in settings.items() if value is not None and name not in used]


def check_min_umi(min_umi: Any, name: str = "min_umi") -> int:
    """The count floor of the calls: a whole number from 0 (no floor) to 4294967295."""
    if isinstance(min_umi, bool) or not isinstance(min_umi, numbers.Integral) or not 0 <= min_umi <= 0xFFFFFFFF:
        raise ValueError(f"{name} must be a whole number from 0 to 4294967295, got {min_umi!r}")
    return int(min_umi)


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
