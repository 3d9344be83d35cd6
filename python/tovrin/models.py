"""The assignment models by name: their settings with defaults and what each one does.

The table is the engine's own model catalogue (`tovrin._native._catalogue()`), so it always agrees
with what the registry runs: the names, the settings a caller may give (`caller_settings`), the
command line's flags and the README's table all come from it. `AVAILABLE` lists every model's name.
"""

from __future__ import annotations

from dataclasses import dataclass

from tovrin import _native

__all__ = ["AVAILABLE", "MODELS", "ModelInfo", "Setting", "caller_settings", "model_names"]


@dataclass(frozen=True)
class Setting:
    """One setting of a model: its default, whether the caller may set it (a keyword of `tovrin.assign`
    and a flag of `tovrin assign`) or it stays fixed, and what it means."""

    name: str
    type: str  # "u32" or "f32"
    default: int | float
    caller: bool
    meaning: str


@dataclass(frozen=True)
class ModelInfo:
    """One assignment model.

    `settings` holds every setting with its default, in the registry's order; those whose detail says
    `caller` can be changed by the caller. `two_stage` models can also be scored once and
    decided at several thresholds (`tovrin.score`). `uses_batches` models read the cells' batches
    (per-batch intercepts or fits); the others treat every cell alike.

    >>> MODELS["umi"].settings
    (('umi_threshold', 5),)
    """

    name: str
    settings: tuple[tuple[str, int | float], ...]
    two_stage: bool
    description: str
    setting_details: tuple[Setting, ...] = ()
    uses_batches: bool = False

    @property
    def caller_settings(self) -> tuple[str, ...]:
        """The settings the caller may give this model."""
        return tuple(s.name for s in self.setting_details if s.caller)

    def settings_text(self) -> str:
        return ", ".join(f"{k}={v:g}" if isinstance(v, float) else f"{k}={v}" for k, v in self.settings)


def _from_catalogue(entry: dict) -> ModelInfo:
    details = tuple(Setting(**s) for s in entry["settings"])
    return ModelInfo(
        name=entry["name"],
        settings=tuple((s.name, s.default) for s in details),
        two_stage=entry["two_stage"],
        description=entry["summary"],
        setting_details=details,
        uses_batches=entry["uses_batches"],
    )


# In the order the native registry lists its names.
MODELS: dict[str, ModelInfo] = {m.name: m for m in map(_from_catalogue, _native._catalogue())}

AVAILABLE: tuple[str, ...] = tuple(MODELS)


def caller_settings() -> dict[str, tuple[Setting, tuple[str, ...]]]:
    """Every setting a caller may give, by name: its declaration (as the first model that declares it
    has it) and the models that take it, in the registry's order.

    >>> caller_settings()["quantile"][1]
    ('quantiles',)
    """
    out: dict[str, tuple[Setting, tuple[str, ...]]] = {}
    for info in MODELS.values():
        for s in info.setting_details:
            if s.caller:
                first, models = out.get(s.name, (s, ()))
                out[s.name] = (first, models + (info.name,))
    return out


def model_names() -> tuple[str, ...]:
    """All model names, in the registry's order.

    >>> model_names()[:3]
    ('umi', 'max', 'ratio')
    """
    return tuple(MODELS)
