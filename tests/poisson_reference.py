"""A plain re-statement of the Poisson count-mixture scoring, written independently of the engine.

Used by the tests as the reference for `poisson` scores, and to produce the reference numbers of the
C++ unit tests (run `python tests/poisson_reference.py` to print them). Everything is ordinary Python
floats and `math`; sums run in cell order. `math.lgamma` is CPython's own implementation, so its last
bits may differ from the C library's: compare with a relative tolerance, not for equality.

`fit(..., rescue=True)` adds the rescue of degenerate fits (see mixture_reference.py).
"""

from __future__ import annotations

import math
import sys

import numpy as np

SETTINGS = dict(max_em_iters=100, inner_max_iters=25, tol=float(np.float32(1e-6)), min_nonzero=2,
                min_max_count=2, n_restarts=5)


from mixture_reference import clamp, decile, lse, upper_median
import mixture_reference as mixture


def log_prob(x, mu):
    return x * math.log(mu) - mu - math.lgamma(x + 1.0)


def init(obs, n_batches, w, rescue=False):
    """obs: list of (count, offset, batch). Returns dict(batch_effects, pi, beta0, delta).

    The rescue start takes each batch's lower decile where the ordinary one takes its upper median,
    and the shift from the lower to the upper decile of all counts instead of from the upper median
    to the largest."""
    n = len(obs)
    c_max = max(x for x, _, _ in obs)
    s = 0.0
    for _, o, _ in obs:
        s += math.exp(o)
    m = []
    for k in range(n_batches):
        group = [x for x, _, b in obs if b == k]
        middle = decile(group, 0.1) if rescue and group else (upper_median(group) if group else None)
        m.append(max(middle, 1.0) if group else 1.0)
    beta0 = clamp(math.log(m[0] / max(s / n, 1e-6)), -10.0, 10.0)
    be = [0.0] + [clamp(math.log(m[k] / m[0]), -5.0, 5.0) for k in range(1, n_batches)]
    counts = [x for x, _, _ in obs]
    if rescue:
        delta = max(math.log(decile(counts, 0.9) / max(decile(counts, 0.1), 1.0)), 0.1)
    else:
        delta = max(math.log(c_max / max(upper_median(counts), 1.0)), 0.1)
    return dict(batch_effects=be, pi=w, beta0=beta0, delta=delta)


def scores(p, x, o, k):
    be = p["batch_effects"][k]
    mu0 = math.exp(o + (be + p["beta0"]))
    mu1 = math.exp(o + (be + (p["beta0"] + p["delta"])))
    s0 = math.log(1.0 - p["pi"]) + log_prob(x, mu0)
    s1 = math.log(p["pi"]) + log_prob(x, mu1)
    return s0, s1


def em_cycle(p, obs, inner_max_iters):
    n_batches = len(p["batch_effects"])
    r = []
    ll = 0.0
    for x, o, k in obs:
        s0, s1 = scores(p, x, o, k)
        t = lse(s0, s1)
        r.append(math.exp(s1 - t))
        ll += t
    big_n = 0.0
    for ri in r:
        big_n += ri
    eta = [p["beta0"] + p["batch_effects"][k] for k in range(n_batches)]
    d = p["delta"]
    for _ in range(inner_max_iters):
        G = [0.0] * n_batches
        H = [0.0] * n_batches
        C = [0.0] * n_batches
        gd = 0.0
        hd = 0.0
        for (x, o, k), ri in zip(obs, r):
            mu0 = math.exp(o + eta[k])
            mu1 = math.exp(o + (d + eta[k]))
            G[k] += (1.0 - ri) * (x - mu0) + ri * (x - mu1)
            H[k] += (1.0 - ri) * mu0 + ri * mu1
            C[k] += ri * mu1
            gd += ri * (x - mu1)
            hd += ri * mu1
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


def posterior(p, x, o, k):
    s0, s1 = scores(p, x, o, k)
    return math.exp(s1 - lse(s0, s1))


def score_csr(indptr, indices, data, n_guides, codes=None, n_batches=None, settings=SETTINGS, rescue=False):
    """Scores a CSR count matrix. Returns (fits, entries) with entries a list of
    (cell, guide, count, confidence as a Python float before narrowing to 32 bits)."""
    return mixture.score_csr(indptr, indices, data, n_guides, codes, n_batches, settings, rescue, sys.modules[__name__],
                             lambda total: math.log(total + 1.0))


if __name__ == "__main__":
    # Reference numbers of the C++ unit tests (core/tests/test_poisson.cpp).
    obs = [(1.0, math.log(11.0), 0), (2.0, math.log(21.0), 1), (9.0, math.log(13.0), 0),
           (12.0, math.log(15.0), 1), (1.0, math.log(9.0), 0), (3.0, math.log(31.0), 0)]
    p = init(obs, 3, 0.25)
    print("init", repr(p))
    p1, ll = em_cycle(p, obs, 25)
    print("cycle", repr(p1), repr(ll))
    best = fit(obs, 3)
    print("fit", repr(best))
    print("posterior", [repr(float(np.float32(posterior(best, x, o, k)))) for x, o, k in obs])
    # A cycle whose shift ends negative, so the components swap roles.
    flip = dict(batch_effects=[0.0], pi=0.3, beta0=math.log(5.0), delta=-1.5)
    flip_obs = [(2.0, 0.0, 0), (1.0, 0.0, 0), (9.0, 0.0, 0), (3.0, 0.0, 0), (12.0, 0.0, 0)]
    print("flip", repr(em_cycle(flip, flip_obs, 25)))
