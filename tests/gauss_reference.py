"""A plain re-statement of the `gauss` model, written independently of the engine.

Per guide, a two-component Gaussian mixture (shared σ) on log10(count + 1) of the guide's non-zero
counts, the guide's zero cells entering as one block at 0; the guide's count threshold is the smallest
count whose posterior of the high component exceeds min_confidence. Used by the tests as the reference
for `gauss` assignments, and to produce the reference numbers of the C++ unit tests (run
`python tests/gauss_reference.py` to print them). Everything is ordinary Python floats and `math`;
sums run in cell order. No log-gamma is involved, so the numbers can be expected to agree closely.

Both components keep their roles as initialised: nothing is reordered after an M-step.
"""

from __future__ import annotations

import math

import numpy as np

from em_reference import (LOG_NORM, clamp, columns, decide, e_step_common, exp_, f32, log_, lse_terms,
                          raise_to, run_em_multistart, sqrt_)

SETTINGS = dict(max_em_iters=100, tol=float(np.float32(1e-6)), min_nonzero=2, min_max_count=2, n_restarts=5)


def log_density(x, mu, sigma):
    z = (x - mu) / sigma
    return (LOG_NORM - log_(sigma)) - 0.5 * (z * z)


def log_terms(p, x):
    """(low, high) terms ln w + ln f(x) of the E-step."""
    return (log_(1.0 - p["pi"]) + log_density(x, p["mu_low"], p["sigma"]),
            log_(p["pi"]) + log_density(x, p["mu_high"], p["sigma"]))


def e_step(p, points, n_zero):
    return e_step_common(p, points, n_zero, log_terms)


def m_step(points, resp, n_zero, r0):
    """points x_i (log10 scale), r_i the high component's responsibilities; the zero block is n_zero
    points at 0 sharing the responsibility r0."""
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
        mu_high = s / big_n
    else:
        mu_high = max(max(points), 0.0) if points else 0.0
    if total - big_n > 1e-6:
        s = 0.0
        for x, r in zip(points, resp):
            s += (1.0 - r) * x
        mu_low = s / (total - big_n)
    else:
        mu_low = 0.0
    v = 0.0
    for x, r in zip(points, resp):
        dh = x - mu_high
        dl = x - mu_low
        v += r * (dh * dh) + (1.0 - r) * (dl * dl)
    pi = clamp(big_n / total, 1e-6, 0.999999)
    sigma = raise_to(sqrt_((v + (r0 * (mu_high * mu_high) + (1.0 - r0) * (mu_low * mu_low)) * n_zero)
                           / max(total, 1.0)), 0.1)
    return dict(pi=pi, mu_low=mu_low, mu_high=mu_high, sigma=sigma)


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


def posterior(p, x):
    """Posterior of the high component at x (log10 scale)."""
    z_low = (x - p["mu_low"]) / p["sigma"]
    z_high = (x - p["mu_high"]) / p["sigma"]
    t_low = log_(1.0 - p["pi"]) - 0.9189385332046727 - log_(p["sigma"]) - 0.5 * (z_low * z_low)
    t_high = log_(p["pi"]) - 0.9189385332046727 - log_(p["sigma"]) - 0.5 * (z_high * z_high)
    t, _ = lse_terms((t_low, t_high))
    return exp_(t_high - t)


def fit_guide(points, n_zero, max_count, settings=SETTINGS, min_confidence=0.5):
    """points: log10(x + 1) of the guide's non-zero stored counts in cell order; n_zero: cells without a
    stored entry; max_count: the largest stored count. Returns None (not fitted) or
    (count_threshold, params)."""
    if len(points) < settings["min_nonzero"] or max_count < settings["min_max_count"] or not points:
        return None
    init = initial_record(points, n_zero)
    params = run_em_multistart(settings["n_restarts"], init, points, n_zero, settings["max_em_iters"],
                               settings["tol"], set_weights, e_step, m_step)
    threshold = f32(min_confidence)
    for c in range(1, max_count + 1):
        if posterior(params, math.log10(c + 1.0)) > threshold:
            return c, params
    return None


def guide_inputs(col, n_cells):
    """(points, n_zero, max_count) of a guide from its stored counts in cell order."""
    points = [math.log10(x + 1.0) for x in col if x > 0]
    return points, n_cells - len(col), max(col) if col else 0


def fit_csr(indptr, indices, data, n_guides, min_confidence=0.5, settings=SETTINGS):
    n_cells = len(indptr) - 1
    return [fit_guide(*guide_inputs(col, n_cells), settings, min_confidence)
            for col in columns(indptr, indices, data, n_guides)]


def assign_csr(indptr, indices, data, n_guides, min_confidence=0.5, settings=SETTINGS):
    """Assigns a CSR count matrix. Returns (rows, pairs): rows one per cell, (guide or None, umi_count or
    None, confidence or None, is_multi_infected, n_guides_detected); pairs the sorted assigned pairs."""
    n_cells = len(indptr) - 1
    fits = fit_csr(indptr, indices, data, n_guides, min_confidence, settings)
    entries = []
    for c in range(n_cells):
        for j in range(int(indptr[c]), int(indptr[c + 1])):
            g = int(indices[j])
            m = int(data[j])
            # An entry below its guide's count threshold is skipped outright, whatever its posterior.
            if fits[g] is None or m < fits[g][0]:
                continue
            entries.append((c, g, m, f32(posterior(fits[g][1], math.log10(m + 1.0)))))
    return decide(n_cells, entries, min_confidence)


if __name__ == "__main__":
    # Reference numbers of the C++ unit tests of the gauss model.
    # m_step: six points on the log10 scale with given high-component responsibilities, plus a zero block
    # of four points sharing r0 = 0.2.
    pts = [math.log10(c + 1.0) for c in [1, 3, 2, 40, 25, 1]]
    resp = [0.1, 0.3, 0.05, 0.9, 0.8, 0.0]
    print("m_step", repr(m_step(pts, resp, 4, 0.2)))
    # A guide: stored non-zero counts in cell order, 20 cells without an entry.
    counts = [1, 1, 2, 1, 30, 25, 40, 2, 1, 35]
    points = [math.log10(c + 1.0) for c in counts]
    print("points", [repr(x) for x in points])
    print("initial", repr(initial_record(points, 20)))
    fitted = fit_guide(points, 20, max(counts))
    print("fit count_threshold", fitted[0])
    print("fit params", repr(fitted[1]))
    for c in [1, 2, 3, 4, 5, 30]:
        p = posterior(fitted[1], math.log10(c + 1.0))
        print("posterior", c, repr(p), repr(f32(p)))
