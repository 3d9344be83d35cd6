"""The assignment models by name: their settings with defaults and what each one does.

The native registry is the authority on which names run; this table exists so that the command line
and the documentation can describe the models without running one. `AVAILABLE` lists the models
that this build of the engine runs.
"""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["AVAILABLE", "MODELS", "ModelInfo", "model_names"]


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

    @property
    def available(self) -> bool:
        return self.name in AVAILABLE

    def settings_text(self) -> str:
        return ", ".join(f"{k}={v:g}" if isinstance(v, float) else f"{k}={v}" for k, v in self.settings)


_EM_COUNT = (
    ("min_confidence", 0.8),
    ("max_em_iters", 100),
    ("inner_max_iters", 25),
    ("tol", 1e-6),
    ("min_nonzero", 2),
    ("min_max_count", 2),
    ("n_restarts", 5),
)
_GAUSS = (
    ("min_confidence", 0.5),
    ("max_em_iters", 100),
    ("tol", 1e-6),
    ("min_nonzero", 2),
    ("min_max_count", 2),
    ("n_restarts", 5),
)
_BETA = (
    ("min_confidence", 0.5),
    ("max_em_iters", 200),
    ("tol", 1e-6),
    ("clamp_lo", 1e-4),
    ("clamp_hi", 0.9999),
    ("n_restarts", 5),
)

# In the order the native registry lists its names.
MODELS: dict[str, ModelInfo] = {
    m.name: m
    for m in (
        ModelInfo("umi", (("umi_threshold", 5),), False,
                  "every guide whose UMI count reaches a fixed threshold; several guides make a multi-infected cell"),
        ModelInfo("max", (("umi_threshold", 0),), False,
                  "the cell's single largest guide count, when unique and non-zero; ties stay unassigned"),
        ModelInfo("ratio", (("min_fraction", 0.3),), False,
                  "the cell's top guide when it holds more than a set fraction of the cell's guide counts"),
        ModelInfo("gauss", _GAUSS, False,
                  "per-guide two-component Gaussian mixture on log10(count + 1), thresholded by posterior"),
        ModelInfo("poisson_gauss", _GAUSS, True,
                  "per-guide mixture of a Poisson background and a Gaussian guide-present component"),
        ModelInfo("poisson", _EM_COUNT, True,
                  "per-guide mixture of two Poisson regressions (depth offset, batch intercepts), fitted by EM"),
        ModelInfo("neg_binomial",
                  _EM_COUNT[:6] + (("theta_init", 5.0), ("theta_min", 0.01), ("theta_max", 10000.0)) + _EM_COUNT[6:],
                  True,
                  "the Poisson mixture with over-dispersion: two negative binomial regressions per guide"),
        ModelInfo("binomial", _EM_COUNT, True,
                  "per-guide mixture of two binomial regressions with the cell's total UMI count as trials"),
        ModelInfo("beta2", _BETA, False,
                  "per-batch two-component beta mixture on the top guide's share of the cell's UMIs"),
        ModelInfo("beta3", _BETA, False,
                  "per-batch three-component beta mixture on the top guide's share of the cell's UMIs"),
        ModelInfo("quantiles", (("quantile", 0.1),), False,
                  "per-guide thresholds on the guide's share of each cell's UMIs, set at a quantile"),
    )
}

# Kept explicit rather than probed, so that listing the models never runs the engine.
AVAILABLE: tuple[str, ...] = ("umi", "max", "ratio", "quantiles", "poisson")


def model_names() -> tuple[str, ...]:
    """All model names, in the registry's order.

    >>> model_names()[:3]
    ('umi', 'max', 'ratio')
    """
    return tuple(MODELS)
