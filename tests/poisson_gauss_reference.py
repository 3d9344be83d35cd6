"""A plain re-statement of the `poisson_gauss` model, written independently of the engine.

Per guide, a mixture of a Poisson component (background counts) and a Gaussian component on the count
scale (cells carrying the guide), fitted to the guide's non-zero counts with its zero cells as one block
at 0; the guide's count threshold is the smallest count whose posterior of the Gaussian component
exceeds min_confidence. Used by the tests as the reference for `poisson_gauss` scores and assignments,
and to produce the reference numbers of the C++ unit tests (run `python tests/poisson_gauss_reference.py`
to print them). Everything is ordinary Python floats and `math`; sums run in cell order. `math.lgamma`
is CPython's own implementation, so its last bits may differ from the C library's: compare with a
relative tolerance, not for equality.

The components keep their roles as initialised: nothing is reordered after an M-step.
"""

from __future__ import annotations

import math

import numpy as np

from em_reference import (LOG_NORM, clamp, columns, decide, e_step_common, exp_, f32, lgamma_, log_, lse_terms,
                          raise_to, run_em_multistart, sqrt_)

SETTINGS = dict(max_em_iters=100, tol=float(np.float32(1e-6)), min_nonzero=2, min_max_count=2, n_restarts=5)


def poisson_log_prob(x, lam):
    return x * log_(lam) - lam - lgamma_(x + 1.0)


def gauss_log_density(x, mu, sigma):
    z = (x - mu) / sigma
    return (LOG_NORM - log_(sigma)) - 0.5 * (z * z)


def log_terms(p, x):
    """(Poisson, Gaussian) terms ln w + ln f(x) of the E-step."""
    return (log_(1.0 - p["pi"]) + poisson_log_prob(x, p["lambda"]),
            log_(p["pi"]) + gauss_log_density(x, p["mu"], p["sigma"]))


def e_step(p, points, n_zero):
    return e_step_common(p, points, n_zero, log_terms)


def m_step(points, resp, n_zero, r0):
    """points x_i (counts), r_i the Gaussian component's responsibilities; the zero block is n_zero points
    at 0 sharing the responsibility r0."""
    n = len(points)
    total = float(n + n_zero)
    big_n = 0.0
    for r in resp:
        big_n += r
    big_n += r0 * n_zero
    if big_n > 1e-6:
        s = 0.0
        for x, r in zip(points, resp):
            s += r * x
        mu = s / big_n
    else:
        mu = max(max(points), 0.0) if points else 0.0
    u = 0.0
    for x, r in zip(points, resp):
        d = x - mu
        u += r * (d * d)
    pi = clamp(big_n / total, 1e-6, 0.999999)
    s = 0.0
    for x, r in zip(points, resp):
        s += (1.0 - r) * x
    lam = raise_to(s / max(total - big_n, 1e-6), 1e-6)
    sigma = raise_to(sqrt_((r0 * n_zero * (mu * mu) + u) / max(big_n, 1e-6)), 1.0)
    return {"pi": pi, "lambda": lam, "mu": mu, "sigma": sigma}


def set_weights(p, w):
    p["pi"] = w
    return p


def initial_record(points, n_zero):
    """m_step of the starting responsibilities: 1 for every point at or above the 90 % point of the sorted
    points, 0 for the others, 0 for the zero block."""
    s = sorted(points)
    n = len(s)
    q = s[min(n - 1, math.floor(0.9 * n))]
    resp = [1.0 if x >= q else 0.0 for x in points]
    return m_step(points, resp, n_zero, 0.0)


def posterior(p, c):
    """Posterior of the Gaussian component at count c."""
    z = (c - p["mu"]) / p["sigma"]
    t_pois = log_(1.0 - p["pi"]) + (c * log_(p["lambda"]) - p["lambda"] - lgamma_(c + 1.0))
    t_gauss = log_(p["pi"]) + (-0.9189385332046727 - log_(p["sigma"]) - 0.5 * (z * z))
    t, _ = lse_terms((t_pois, t_gauss))
    return exp_(t_gauss - t)


def fit_guide(points, n_zero, max_count, settings=SETTINGS, min_confidence=0.5):
    """points: the guide's non-zero stored counts (as floats) in cell order; n_zero: cells without a stored
    entry; max_count: the largest stored count. Returns None (not fitted) or (count_threshold, params)."""
    if len(points) < settings["min_nonzero"] or max_count < settings["min_max_count"] or not points:
        return None
    init = initial_record(points, n_zero)
    params = run_em_multistart(settings["n_restarts"], init, points, n_zero, settings["max_em_iters"],
                               settings["tol"], set_weights, e_step, m_step)
    threshold = f32(min_confidence)
    for c in range(1, max_count + 1):
        if posterior(params, float(c)) > threshold:
            return c, params
    return None


def guide_inputs(col, n_cells):
    """(points, n_zero, max_count) of a guide from its stored counts in cell order."""
    points = [float(x) for x in col if x > 0]
    return points, n_cells - len(col), max(col) if col else 0


def score_csr(indptr, indices, data, n_guides, min_confidence=0.5, settings=SETTINGS):
    """Scores a CSR count matrix with the count thresholds derived at min_confidence. Returns (fits,
    entries): fits one per guide (None or (count_threshold, params)); entries (cell, guide, count,
    confidence narrowed to 32 bits) for every stored entry of a fitted guide, in row order, with
    confidence 0 below the guide's count threshold."""
    n_cells = len(indptr) - 1
    fits = [fit_guide(*guide_inputs(col, n_cells), settings, min_confidence)
            for col in columns(indptr, indices, data, n_guides)]
    entries = []
    for c in range(n_cells):
        for j in range(int(indptr[c]), int(indptr[c + 1])):
            g = int(indices[j])
            m = int(data[j])
            if fits[g] is None:
                continue
            conf = 0.0 if m < fits[g][0] else f32(posterior(fits[g][1], float(m)))
            entries.append((c, g, m, conf))
    return fits, entries


def assign_csr(indptr, indices, data, n_guides, min_confidence=0.5, settings=SETTINGS):
    """The score with the count thresholds derived at min_confidence, then the decision at the same
    min_confidence. Returns (rows, pairs) as the gauss reference does."""
    _, entries = score_csr(indptr, indices, data, n_guides, min_confidence, settings)
    return decide(len(indptr) - 1, entries, min_confidence)


if __name__ == "__main__":
    # Reference numbers of the C++ unit tests of the poisson_gauss model.
    # m_step: six counts with given Gaussian-component responsibilities, plus a zero block of four points
    # sharing r0 = 0.2.
    pts = [1.0, 3.0, 2.0, 40.0, 25.0, 1.0]
    resp = [0.1, 0.3, 0.05, 0.9, 0.8, 0.0]
    print("m_step", repr(m_step(pts, resp, 4, 0.2)))
    # A guide: stored non-zero counts in cell order, 20 cells without an entry.
    counts = [1, 1, 2, 1, 30, 25, 40, 2, 1, 35]
    points = [float(c) for c in counts]
    print("initial", repr(initial_record(points, 20)))
    fitted = fit_guide(points, 20, max(counts))
    print("fit count_threshold", fitted[0])
    print("fit params", repr(fitted[1]))
    for c in [1, 2, 3, 4, 5, 30]:
        p = posterior(fitted[1], float(c))
        print("posterior", c, repr(p), repr(f32(p)))
