"""The fitted models evaluated in Python, from the parameters the fit records carry: each model's
posterior and component distributions (restated from the engine's model definitions), the count
thresholds of the count mixtures, and the histograms a fit predicts. The plots draw from these; the
assignment fills its count thresholds with them. Nothing here refits anything.

Count mixtures (`poisson`, `neg_binomial`, `binomial`), for a cell of batch b with covariate z:
    poisson       μ0 = exp(z + e_b + β0), μ1 = exp(z + e_b + β0 + δ), z = ln(total + 1)
    neg_binomial  the same means, one dispersion θ = exp(log_theta)
    binomial      p0 = σ(e_b + β0), p1 = σ(e_b + β0 + δ), z = total (the trials)
and the guide-present posterior π·f1(x) / ((1 − π)·f0(x) + π·f1(x)), e_0 = 0.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import scipy.sparse as sp
from scipy import special

COUNT_MIXTURES = ("poisson", "neg_binomial", "binomial")
ZERO_BLOCK = ("gauss", "poisson_gauss")
BETA = ("beta2", "beta3")


def totals(counts: sp.csr_matrix) -> np.ndarray:
    """Each cell's total guide UMI count, as the engine computes its covariate (a float32 sum; exact
    for totals below 2**24, as float64 sums rounded once)."""
    return np.asarray(counts.sum(axis=1, dtype=np.float64)).ravel().astype(np.float32).astype(np.float64)


def covariate(model: str, total: Any) -> np.ndarray:
    total = np.asarray(total, dtype=np.float64)
    return total if model == "binomial" else np.log(total + 1.0)


def _batch_effect(params: dict[str, float], batch: Any) -> np.ndarray:
    batch = np.asarray(batch, dtype=np.int64)
    effects = np.zeros(int(batch.max(initial=0)) + 1)
    for k in range(1, effects.size):
        effects[k] = params.get(f"batch_effect_{k}", 0.0)
    return effects[batch]


def component_log_probs(model: str, params: dict[str, float], count: Any, batch: Any,
                        cov: Any) -> tuple[np.ndarray, np.ndarray]:
    """ln f0(x) and ln f1(x), the background's and the guide-present component's log-probability of
    count x for cells of the given batches and covariates (broadcast together)."""
    x = np.asarray(count, dtype=np.float64)
    z = np.asarray(cov, dtype=np.float64)
    eta = _batch_effect(params, batch) + params["beta0"]
    delta = params["delta"]
    if model == "binomial":
        n = z
        ok = x <= n
        xs = np.where(ok, x, 0.0)
        norm = special.gammaln(n + 1.0) - special.gammaln(xs + 1.0) - special.gammaln(n - xs + 1.0)
        with np.errstate(divide="ignore"):
            lp0 = norm + xs * -np.logaddexp(0.0, -eta) + (n - xs) * -np.logaddexp(0.0, eta)
            lp1 = norm + xs * -np.logaddexp(0.0, -(eta + delta)) + (n - xs) * -np.logaddexp(0.0, eta + delta)
        return np.where(ok, lp0, -np.inf), np.where(ok, lp1, -np.inf)
    mu0 = np.exp(z + eta)
    mu1 = np.exp(z + (eta + delta))
    if model == "poisson":
        norm = special.gammaln(x + 1.0)
        return x * np.log(mu0) - mu0 - norm, x * np.log(mu1) - mu1 - norm
    if model == "neg_binomial":
        theta = math.exp(params["log_theta"])
        c = special.gammaln(theta + x) - special.gammaln(theta) - special.gammaln(x + 1.0)
        return (x * np.log(mu0 / (theta + mu0)) + theta * np.log(theta / (theta + mu0)) + c,
                x * np.log(mu1 / (theta + mu1)) + theta * np.log(theta / (theta + mu1)) + c)
    raise ValueError(f"{model!r} is not a count mixture")


def posterior(model: str, params: dict[str, float], count: Any, batch: Any, cov: Any) -> np.ndarray:
    """The guide-present posterior of a count mixture, as the engine scores a (cell, guide) pair."""
    lp0, lp1 = component_log_probs(model, params, count, batch, cov)
    pi = params["pi"]
    with np.errstate(divide="ignore"):
        s0 = math.log1p(-pi) + lp0 if pi < 1.0 else np.full_like(lp0, -np.inf)
        s1 = math.log(pi) + lp1 if pi > 0.0 else np.full_like(lp1, -np.inf)
    with np.errstate(invalid="ignore"):
        out = np.exp(s1 - np.logaddexp(s0, s1))
    return np.nan_to_num(out, nan=0.0)


def count_threshold(model: str, params: dict[str, float], level: float, batch: int, total: float,
                    max_count: int = 2**32 - 1) -> int | None:
    """The smallest count c ≥ 1 whose posterior, for a cell of this batch and total UMI count,
    reaches `level` as the engine decides it (the float32 posterior ≥ level), or None when no count
    up to `max_count` (the total, for binomial) does.

    For all three models ln(π f1(x)) − ln((1 − π) f0(x)) is linear in x, a·x + b (poisson:
    a = δ, b = ln(π/(1 − π)) − (μ1 − μ0); neg_binomial: a = ln(μ1 (θ + μ0) / (μ0 (θ + μ1))),
    b = ln(π/(1 − π)) + θ ln((θ + μ0)/(θ + μ1)); binomial with n trials: a = logit p1 − logit p0,
    b = ln(π/(1 − π)) + n ln((1 − p1)/(1 − p0))), so the posterior rises with the count when a > 0 and
    the threshold is where a·x + b crosses logit(level); the posterior itself then settles the
    rounding."""
    if model == "binomial":
        max_count = min(max_count, int(total))
    if max_count < 1:
        return None

    def passes(c: int) -> bool:
        return bool(np.float32(posterior(model, params, float(c), batch, covariate(model, total))) >= np.float32(level))

    # The linear score from two counts (exact arithmetic aside, the form above).
    z = float(covariate(model, total))
    l0 = np.subtract(*component_log_probs(model, params, 1.0, batch, z)[::-1])
    l1 = np.subtract(*component_log_probs(model, params, 2.0, batch, z)[::-1]) if max_count >= 2 else l0
    a = float(l1 - l0)
    if not (a > 0.0) or not math.isfinite(a):
        # Not rising: the lowest count is the likeliest to pass.
        return 1 if passes(1) else None
    pi = params["pi"]
    if not (0.0 < pi < 1.0):
        return 1 if passes(1) else None
    b = float(l0) - a + math.log(pi / (1.0 - pi))
    lv = min(max(level, 1e-12), 1.0 - 1e-12)
    guess = math.ceil((math.log(lv / (1.0 - lv)) - b) / a)
    c = int(min(max(guess, 1), max_count))
    while c > 1 and passes(c - 1):
        c -= 1
    while c <= max_count and not passes(c):
        c += 1
        if c - guess > 64:  # rounding moves the crossing by a count or two, never this far
            return None
    return c if c <= max_count else None


def guide_cells(counts: sp.csc_matrix, g: int) -> tuple[np.ndarray, np.ndarray]:
    """The cells holding a non-zero count of guide g, and those counts."""
    start, end = counts.indptr[g], counts.indptr[g + 1]
    cells, values = counts.indices[start:end], counts.data[start:end].astype(np.float64)
    keep = values > 0
    return cells[keep].astype(np.int64), values[keep]


def reference_cell(cells: np.ndarray, batch_codes: np.ndarray, cell_totals: np.ndarray) -> tuple[int, float]:
    """The batch holding most of the guide's cells (the lowest code among equals) and the median
    total UMI count of the guide's cells in it (the upper median for an even number of cells, so it
    is a depth some cell has, whole trials for `binomial`): the cell a guide's count threshold is
    stated for."""
    if cells.size == 0:
        return 0, 0.0
    b = np.bincount(batch_codes[cells])
    batch = int(np.argmax(b))
    depths = np.sort(cell_totals[cells[batch_codes[cells] == batch]])
    return batch, float(depths[depths.size // 2])


def fill_count_thresholds(model: str, level: float, diagnostics: list[dict[str, Any]], counts: sp.csr_matrix,
                          batch_codes: np.ndarray) -> None:
    """Sets `count_threshold` of every fitted count-mixture guide record: the smallest count a cell of
    median depth, in the batch with most of the guide's cells, would be called at (see
    `count_threshold`); None where no count up to the guide's largest would. And
    `count_threshold_by_batch`: the same in each batch (by batch code), for a cell of the median
    depth of the guide's cells in that batch; None for a batch without them."""
    if model not in COUNT_MIXTURES or not diagnostics:
        return
    csc = counts.tocsc()
    cell_totals = totals(counts)
    n_batches = int(batch_codes.max(initial=0)) + 1
    for d in diagnostics:
        if d.get("status") != "fitted":
            continue
        cells, values = guide_cells(csc, d["guide"])
        largest = int(values.max()) if values.size else 0
        batch, total = reference_cell(cells, batch_codes, cell_totals)
        d["count_threshold"] = count_threshold(model, d["params"], level, batch, total, largest)
        by_batch: list[int | None] = []
        for b in range(n_batches):
            depths = np.sort(cell_totals[cells[batch_codes[cells] == b]])
            by_batch.append(None if depths.size == 0 else
                            count_threshold(model, d["params"], level, b, float(depths[depths.size // 2]), largest))
        d["count_threshold_by_batch"] = by_batch


def bin_edges(max_count: float, with_zero: bool = False, n: int = 36) -> np.ndarray:
    """Bin edges for counts drawn on a log axis: each bin holds whole counts [e_i, e_(i+1)), so a
    predicted histogram sums the same counts as the observed one."""
    top = max(float(max_count), 2.0)
    edges = np.unique(np.round(np.geomspace(1.0, top + 1.0, n)))
    if edges[-1] <= top:
        edges = np.append(edges, top + 1.0)
    return np.concatenate(([0.0], edges)) if with_zero else edges


def expected_count_mixture(model: str, params: dict[str, float], batches: np.ndarray, covs: np.ndarray,
                           edges: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The expected number of the guide's cells in each bin under each component: the sum over the
    guide's cells, each with its own batch and covariate, of (1 − π)·f0 and π·f1 over the bin's
    counts. The fit takes the non-zero counts as they are (not truncated at zero), so the expected
    cells at counts ≥ 1 add up to slightly less than the cells observed."""
    xs = np.arange(int(edges[0]), int(edges[-1]), dtype=np.float64)
    # Cells with equal (batch, covariate) predict the same distribution: evaluated once per pair.
    pairs, weight = np.unique(np.stack([batches.astype(np.float64), covs]), axis=1, return_counts=True)
    low = np.zeros(xs.size)
    high = np.zeros(xs.size)
    chunk = max(1, 4_000_000 // max(xs.size, 1))
    for s in range(0, pairs.shape[1], chunk):
        b = pairs[0, s:s + chunk, None].astype(np.int64)
        z = pairs[1, s:s + chunk, None]
        w = weight[s:s + chunk, None]
        lp0, lp1 = component_log_probs(model, params, xs[None, :], b, z)
        low += (w * np.exp(lp0)).sum(axis=0)
        high += (w * np.exp(lp1)).sum(axis=0)
    low *= 1.0 - params["pi"]
    high *= params["pi"]
    return _to_bins(xs, low, edges), _to_bins(xs, high, edges)


def _to_bins(xs: np.ndarray, values: np.ndarray, edges: np.ndarray) -> np.ndarray:
    which = np.searchsorted(edges, xs, side="right") - 1
    return np.bincount(which, weights=values, minlength=edges.size - 1)[: edges.size - 1]


def expected_zero_block(model: str, params: dict[str, float], n_cells: int,
                        edges: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The expected cells per bin of each component of `gauss` (two Gaussians on y = log10(count + 1),
    shared σ; count x taken as y between its neighbours' midpoints, zero from −∞) or `poisson_gauss`
    (a Poisson background and a Gaussian on the counts, evaluated at each whole count as the fit
    does), over every cell: the zero cells are fitted as a block, so the first bin (count 0) belongs."""
    from scipy import stats  # only the plots need it; importing tovrin need not pay for it

    pi = params["pi"]
    if model == "gauss":
        lo = np.log10(np.maximum(edges[:-1], 0.5) + 0.5)
        lo[edges[:-1] == 0] = -np.inf
        hi = np.log10(edges[1:] + 0.5)
        mass_low = stats.norm.cdf(hi, params["mu_low"], params["sigma"]) - stats.norm.cdf(lo, params["mu_low"],
                                                                                           params["sigma"])
        mass_high = stats.norm.cdf(hi, params["mu_high"], params["sigma"]) - stats.norm.cdf(lo, params["mu_high"],
                                                                                             params["sigma"])
        return n_cells * (1.0 - pi) * mass_low, n_cells * pi * mass_high
    xs = np.arange(int(edges[0]), int(edges[-1]), dtype=np.float64)
    low = stats.poisson.pmf(xs, params["lambda"])
    high = stats.norm.pdf(xs, params["mu"], params["sigma"])
    return (_to_bins(xs, n_cells * (1.0 - pi) * low, edges), _to_bins(xs, n_cells * pi * high, edges))


def top_shares(counts: sp.csr_matrix) -> tuple[np.ndarray, np.ndarray]:
    """Each cell's top guide (the first of equal counts) and its share of the cell's total; share 0
    for a cell without counts."""
    n = counts.shape[0]
    top = np.asarray(counts.argmax(axis=1)).ravel()
    largest = np.asarray(counts.max(axis=1).todense()).ravel().astype(np.float64)
    t = totals(counts)
    share = np.divide(largest, t, out=np.zeros(n), where=t > 0)
    return top, share


def beta_components(params: dict[str, float]) -> list[tuple[str, float, float, float]]:
    """(name, weight, α, β) of each component of a fitted beta mixture, low to high."""
    if "pi" in params:
        return [("low", 1.0 - params["pi"], params["alpha_low"], params["beta_low"]),
                ("high", params["pi"], params["alpha_high"], params["beta_high"])]
    return [(k, params[f"w_{k}"], params[f"alpha_{k}"], params[f"beta_{k}"]) for k in ("low", "mid", "high")]


def quantile_cut(fractions: np.ndarray, quantile: float) -> float | None:
    """The `quantiles` model's cut for one guide: the k-th largest of its cells' fractions, k =
    ⌊n × quantile⌋ (None when k is 0)."""
    k = min(int(math.floor(fractions.size * float(np.float32(quantile)))), fractions.size)
    if k <= 0:
        return None
    return float(np.sort(fractions)[fractions.size - k])
