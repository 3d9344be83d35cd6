"""What the plain re-statements of the count mixtures share: the multi-start EM loop with its gates,
the rescue of degenerate fits, and the scoring of a CSR count matrix.

A model module supplies `init(obs, n_batches, w, rescue)`, `em_cycle(p, obs, settings)` and
`posterior(p, x, covariate, batch)`; observations are (count, covariate, batch). Everything is plain
Python floats; sums run in cell order.

The rescue is an addition to the plain multi-start fit, on only when asked: when the kept
fit is degenerate (fewer than one expected observation in a component, the weight at a bound, or a
shift below 0.1), a second ladder of starts begins from the rescue start of the model (background at
the lower decile, shift from the lower to the upper decile) and replaces the ordinary fit only when
the rescued fit is itself not degenerate and its log-likelihood exceeds the ordinary fit's by more
than tol × |the ordinary fit's log-likelihood|. The fit then carries `rescued`.
"""

from __future__ import annotations

import math

import numpy as np


def clamp(v, lo, hi):
    if v < lo:
        return lo
    if v > hi:
        return hi
    return v


def lse(s0, s1):
    if math.isnan(s0):
        m = s1
    elif math.isnan(s1):
        m = s0
    else:
        m = max(s0, s1)
    return m + math.log(math.exp(s0 - m) + math.exp(s1 - m))


def upper_median(values):
    s = sorted(values)
    return s[len(s) // 2]


def decile(values, q):
    """The element at floor(q * (n - 1)) of the values sorted ascending (q = 0.1 or 0.9)."""
    s = sorted(values)
    return s[math.floor(q * (len(s) - 1))]


def degenerate(p, n):
    pi = p["pi"]
    return pi * n < 1.0 or (1.0 - pi) * n < 1.0 or pi <= 2e-6 or pi >= 1.0 - 2e-6 or p["delta"] < 0.1


def run_start(p, obs, settings, em_cycle):
    """One EM start from `p`; returns (params, log-likelihood of its last cycle)."""
    ll = -math.inf
    if settings["max_em_iters"] > 0:
        prev = -math.inf
        for _ in range(settings["max_em_iters"]):
            p, ll = em_cycle(p, obs, settings)
            if math.isfinite(prev) and abs(ll - prev) / max(abs(prev), 1.0) < settings["tol"]:
                break
            prev = ll
    return p, ll


def fit(obs, n_batches, settings, rescue, init, em_cycle):
    if len(obs) < settings["min_nonzero"] or max([x for x, _, _ in obs] or [0]) < settings["min_max_count"]:
        return None
    starts = max(settings["n_restarts"], 1)
    best = None
    best_ll = None
    for i in range(starts):
        w = ((i + 1) / (starts + 1)) * 0.5
        p, ll = run_start(init(obs, n_batches, w, False), obs, settings, em_cycle)
        if best is None or ll > best_ll:
            best, best_ll = p, ll
    if not rescue:
        return best
    rescued = False
    if settings["max_em_iters"] > 0 and degenerate(best, len(obs)):
        # The rescue ladder picks its own best start first (the first start, replaced only by a strictly
        # better one), which then replaces the ordinary fit only when strictly better.
        rescue, rescue_ll = None, None
        for i in range(starts):
            w = ((i + 1) / (starts + 1)) * 0.5
            p, ll = run_start(init(obs, n_batches, w, True), obs, settings, em_cycle)
            if rescue is None or ll > rescue_ll:
                rescue, rescue_ll = p, ll
        # The rescued fit must itself be sound, and must win by more than the EM's own stopping
        # tolerance relative to the ordinary fit's likelihood: a gain below it is rounding noise.
        if not degenerate(rescue, len(obs)) and rescue_ll - best_ll > settings["tol"] * abs(best_ll):
            best, rescued = rescue, True
    return dict(best, rescued=rescued)


def cell_totals(indptr, data):
    """Each cell's total count, summed in 32-bit floats in stored order."""
    totals = []
    for c in range(len(indptr) - 1):
        total = np.float32(0)
        for j in range(indptr[c], indptr[c + 1]):
            total = np.float32(total + np.float32(data[j]))
        totals.append(float(total))
    return totals


def score_csr(indptr, indices, data, n_guides, codes, n_batches, settings, rescue, model, covariate,
              excluded=lambda total: False):
    """Scores a CSR count matrix with `model` (a reference module). Returns (fits, entries), entries
    a list of (cell, guide, count, confidence as a Python float before narrowing to 32 bits)."""
    n_cells = len(indptr) - 1
    if codes is None:
        codes = [0] * n_cells
    if n_batches is None:
        n_batches = max(codes) + 1 if n_cells else 1
    totals = cell_totals(indptr, data)
    cov = [covariate(t) for t in totals]
    fits = []
    for g in range(n_guides):
        obs = [(float(data[j]), cov[c], codes[c])
               for c in range(n_cells) for j in range(indptr[c], indptr[c + 1])
               if indices[j] == g and data[j] != 0 and not excluded(totals[c])]
        fits.append(model.fit(obs, n_batches, settings, rescue) if obs else None)
    entries = []
    for c in range(n_cells):
        for j in range(indptr[c], indptr[c + 1]):
            g = indices[j]
            if fits[g] is not None:
                entries.append((c, g, int(data[j]), model.posterior(fits[g], float(data[j]), cov[c], codes[c])))
    return fits, entries
