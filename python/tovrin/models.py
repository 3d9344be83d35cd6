"""The assignment models by name: their settings with defaults and what each one does.

The table is the engine's own model catalogue (`tovrin._native._catalogue()`), so it always agrees
with what the registry runs. `AVAILABLE` lists the models that this build of the engine runs; the
others are declared (name, settings) but not built yet.
"""

from __future__ import annotations

from dataclasses import dataclass

from tovrin import _native

__all__ = ["AVAILABLE", "MODELS", "ModelInfo", "Setting", "model_names"]


@dataclass(frozen=True)
class Setting:
    """One setting of a model: its default and, where there is one, the caller argument overriding it."""

    name: str
    type: str  # "u32" or "f32"
    default: int | float
    argument: str | None
    meaning: str


@dataclass(frozen=True)
class ModelInfo:
    """One assignment model.

    `settings` holds every setting with its default, in the registry's order; only `min_confidence`
    and `quantile` can be changed by the caller. `two_stage` models can also be scored once and
    decided at several thresholds (`tovrin.score`).

    >>> MODELS["umi"].settings
    (('umi_threshold', 5),)
    """

    name: str
    settings: tuple[tuple[str, int | float], ...]
    two_stage: bool
    description: str
    available: bool = False
    setting_details: tuple[Setting, ...] = ()

    def settings_text(self) -> str:
        return ", ".join(f"{k}={v:g}" if isinstance(v, float) else f"{k}={v}" for k, v in self.settings)


def _from_catalogue(entry: dict) -> ModelInfo:
    details = tuple(Setting(**s) for s in entry["settings"])
    return ModelInfo(
        name=entry["name"],
        settings=tuple((s.name, s.default) for s in details),
        two_stage=entry["two_stage"],
        description=entry["summary"],
        available=entry["built"],
        setting_details=details,
    )


# In the order the native registry lists its names.
MODELS: dict[str, ModelInfo] = {m.name: m for m in map(_from_catalogue, _native._catalogue())}

AVAILABLE: tuple[str, ...] = tuple(name for name, m in MODELS.items() if m.available)


def model_names() -> tuple[str, ...]:
    """All model names, in the registry's order.

    >>> model_names()[:3]
    ('umi', 'max', 'ratio')
    """
    return tuple(MODELS)
