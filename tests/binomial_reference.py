"""A plain re-statement of the binomial count-mixture scoring, written independently of the engine.

Used by the tests as the reference for `binomial` scores, and to produce the reference numbers of the
C++ unit tests (run `python tests/binomial_reference.py` to print them). Each count is the number of
successes among the cell's total UMI count; the two components are logistic regressions on the share,
background and guide-present, with per-batch intercepts and a shift `delta` in log-odds. Everything is
ordinary Python floats and `math`; sums run in cell order. `math.lgamma` is CPython's own
implementation, so its last bits may differ from the C library's: compare with a relative tolerance,
not for equality.

`fit(..., rescue=True)` adds the rescue of degenerate fits (see mixture_reference.py).
"""

from __future__ import annotations

import math
import sys

import numpy as np

import mixture_reference as mixture
# The C library answers out-of-range arguments with inf or NaN where Python's `math` raises; these keep
# the C behaviour, so non-finite values propagate through a fit instead of stopping it.
from em_reference import exp_, lgamma_, log_
from mixture_reference import clamp, decile

SETTINGS = dict(max_em_iters=100, inner_max_iters=25, tol=float(np.float32(1e-6)), min_nonzero=2,
                min_max_count=2, n_restarts=5)


def logistic(z):
    """σ(z) without overflow: e^-z only for z >= 0, e^z only for z < 0."""
    if z >= 0:
        return 1.0 / (1.0 + exp_(-z))
    e = exp_(z)
    return e / (1.0 + e)


def logit(p):
    return log_(p / (1.0 - p))


def lse(s0, s1):
    if math.isnan(s0):
        m = s1
    elif math.isnan(s1):
        m = s0
    else:
        m = max(s0, s1)
    return m + log_(exp_(s0 - m) + exp_(s1 - m))


def log_prob(x, n, p):
    """Binomial log-probability of x successes in n trials with success probability p."""
    return lgamma_(n + 1.0) - lgamma_(x + 1.0) - lgamma_(n - x + 1.0) + x * log_(p) + (n - x) * log_(1.0 - p)


def init(obs, n_batches, w, rescue=False):
    """obs: list of (count, trials, batch), trials > 0. Returns dict(batch_effects, pi, beta0, delta).

    The ordinary start takes each batch's pooled rate (its counts over its trials) and the shift from
    the mean share to the largest; the rescue start takes each batch's lower decile of shares and the
    shift from the lower to the upper decile of all shares."""
    q = []
    for k in range(n_batches):
        if rescue:
            group = [x / n for x, n, b in obs if b == k]
            q.append(decile(group, 0.1) if group else 0.01)
            continue
        xs = 0.0
        ts = 0.0
        for x, n, b in obs:
            if b == k:
                xs += x
                ts += n
        q.append(xs / ts if ts > 0 else 0.01)
    beta0 = clamp(logit(clamp(q[0], 1e-6, 0.999999)), -5.0, 5.0)
    be = [0.0] + [clamp(logit(clamp(q[k], 1e-6, 0.999999)) - beta0, -5.0, 5.0) for k in range(1, n_batches)]
    shares = [x / n for x, n, _ in obs]
    if rescue:
        high, low = decile(shares, 0.9), decile(shares, 0.1)
    else:
        high = max(max(shares), 0.0)
        f_sum = 0.0
        for f in shares:
            f_sum += f
        low = f_sum / len(obs)
    delta = max(logit(clamp(high, 1e-6, 0.999999)) - logit(clamp(low, 1e-6, 0.999999)), 0.5)
    return dict(batch_effects=be, pi=w, beta0=beta0, delta=delta)


def scores(p, x, n, k):
    be = p["batch_effects"][k]
    p0 = logistic(be + p["beta0"])
    p1 = logistic(be + (p["beta0"] + p["delta"]))
    s0 = log_(1.0 - p["pi"]) + log_prob(x, n, p0)
    s1 = log_(p["pi"]) + log_prob(x, n, p1)
    return s0, s1


def em_cycle(p, obs, inner_max_iters):
    """One E-step and one M-step. Returns (new params, log-likelihood under p)."""
    n_batches = len(p["batch_effects"])
    r = []
    ll = 0.0
    for x, n, k in obs:
        s0, s1 = scores(p, x, n, k)
        t = lse(s0, s1)
        r.append(exp_(s1 - t))
        ll += t
    big_n = 0.0
    for ri in r:
        big_n += ri
    eta = [p["beta0"] + p["batch_effects"][k] for k in range(n_batches)]
    d = p["delta"]
    # Newton iterations on the expected complete-data log-likelihood, intercepts eliminated from the
    # shift step; stop once every step is negligible.
    for _ in range(inner_max_iters):
        G = [0.0] * n_batches
        H = [0.0] * n_batches
        C = [0.0] * n_batches
        gd = 0.0
        hd = 0.0
        for (x, n, k), ri in zip(obs, r):
            p0 = logistic(eta[k])
            p1 = logistic(eta[k] + d)
            G[k] += (1.0 - ri) * (x - n * p0) + ri * (x - n * p1)
            H[k] += (1.0 - ri) * n * p0 * (1.0 - p0) + ri * n * p1 * (1.0 - p1)
            C[k] += ri * n * p1 * (1.0 - p1)
            gd += ri * (x - n * p1)
            hd += ri * n * p1 * (1.0 - p1)
        for k in range(n_batches):
            if H[k] > 1e-14:
                gd -= C[k] * G[k] / H[k]
                hd -= C[k] * C[k] / H[k]
        td = clamp(gd / hd, -3.0, 3.0) if abs(hd) > 1e-14 else 0.0
        steps = [td]
        for k in range(n_batches):
            tk = clamp((G[k] - td * C[k]) / H[k], -3.0, 3.0) if H[k] > 1e-14 else 0.0
            eta[k] += tk
            steps.append(tk)
        d += td
        if all(abs(t) < 1e-8 for t in steps):
            break
    new = dict(beta0=eta[0], batch_effects=[0.0] + [eta[k] - eta[0] for k in range(1, n_batches)],
               pi=clamp(big_n / len(obs), 1e-6, 0.999999))
    # A negative shift means the components swapped roles: turn them back so the guide-present one has
    # the higher share.
    if d < 0:
        new["pi"] = 1.0 - new["pi"]
        new["beta0"] = new["beta0"] + d
        new["delta"] = -d
    else:
        new["delta"] = d
    return new, ll


def fit(obs, n_batches, settings=SETTINGS, rescue=False):
    return mixture.fit(obs, n_batches, settings, rescue, init,
                       lambda p, obs, s: em_cycle(p, obs, s["inner_max_iters"]))


def posterior(p, x, n, k):
    """Posterior of the guide-present component; 0 for a cell without UMIs (n <= 0)."""
    if n <= 0:
        return 0.0
    s0, s1 = scores(p, x, n, k)
    return exp_(s1 - lse(s0, s1))


def score_csr(indptr, indices, data, n_guides, codes=None, n_batches=None, settings=SETTINGS, rescue=False):
    """Scores a CSR count matrix: the covariate of a cell is its total count (the trials), and cells
    with no total take no part in the fits. Returns (fits, entries) with entries a list of
    (cell, guide, count, confidence as a Python float before narrowing to 32 bits)."""
    return mixture.score_csr(indptr, indices, data, n_guides, codes, n_batches, settings, rescue, sys.modules[__name__],
                             lambda total: total, excluded=lambda total: not total > 0)


if __name__ == "__main__":
    # Reference numbers of the C++ unit tests of the binomial model.
    print("logistic", repr(logistic(-800.0)), repr(logistic(800.0)))
    # The Poisson reference's observations, with each cell's total UMI count as its trials.
    obs = [(1.0, 10.0, 0), (2.0, 20.0, 1), (9.0, 12.0, 0), (12.0, 14.0, 1), (1.0, 8.0, 0), (3.0, 30.0, 0)]
    p = init(obs, 3, 0.25)
    print("init", repr(p))
    p1, ll = em_cycle(p, obs, 25)
    print("cycle", repr(p1), repr(ll))
    best = fit(obs, 3)
    print("fit", repr(best))
    print("posterior", [repr(float(np.float32(posterior(best, x, n, k)))) for x, n, k in obs])
    # A guide at 100 % of one cell's UMIs (x == n), and batch 2 without observations.
    full_obs = [(1.0, 40.0, 0), (7.0, 7.0, 0), (2.0, 50.0, 1)]
    print("init_full", repr(init(full_obs, 3, 0.25)))
    # A cycle whose shift ends negative, so the components swap roles.
    flip = dict(batch_effects=[0.0], pi=0.3, beta0=logit(0.2), delta=-1.5)
    flip_obs = [(2.0, 20.0, 0), (1.0, 20.0, 0), (9.0, 20.0, 0), (3.0, 20.0, 0), (12.0, 20.0, 0)]
    print("flip", repr(em_cycle(flip, flip_obs, 25)))
