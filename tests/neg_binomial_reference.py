"""A plain re-statement of the negative binomial count-mixture scoring, written independently of the engine.

Used by the tests as the reference for `neg_binomial` scores, and to produce the reference numbers of
the C++ unit tests (run `python tests/neg_binomial_reference.py` to print them). It is the Poisson
reference with one dispersion θ (variance μ + μ²/θ) shared by both components and fitted as ln θ within
bounds. Everything is ordinary Python floats; sums run in cell order. Log-gamma is CPython's
`math.lgamma` and digamma is SciPy's, so the last bits may differ from the engine's special functions:
compare with a relative tolerance, not for equality. Trigamma is computed here, by recurrence and series,
the same way the engine does.

`fit(..., rescue=True)` adds the rescue of degenerate fits (see mixture_reference.py).
"""

from __future__ import annotations

import math
import sys

import numpy as np
from scipy.special import digamma as _digamma

import mixture_reference as mixture
# The C library answers out-of-range arguments with inf or NaN where Python's `math` raises; these keep
# the C behaviour, so non-finite values propagate through a fit instead of stopping it.
from em_reference import exp_, lgamma_, log_
import poisson_reference
from mixture_reference import clamp

SETTINGS = dict(max_em_iters=100, inner_max_iters=25, tol=float(np.float32(1e-6)), min_nonzero=2,
                min_max_count=2, theta_init=float(np.float32(5.0)), theta_min=float(np.float32(0.01)),
                theta_max=float(np.float32(10000.0)), n_restarts=5)


def digamma(v):
    return float(_digamma(v))


def trigamma(z):
    """ψ1(z) for z > 0: the recurrence ψ1(z) = 1/z² + ψ1(z + 1) up to z ≥ 6, then the asymptotic series
    1/w + 1/(2w²) + 1/(6w³) − 1/(30w⁵) + 1/(42w⁷)."""
    acc = 0.0
    while z < 6.0:
        acc += 1.0 / (z * z)
        z += 1.0
    y = 1.0 / (z * z)
    acc += 1.0 / z + y / 2.0 + (1.0 / z) * y * (1.0 / 6.0 - y * (y / -42.0 + 1.0 / 30.0))
    return acc


def lse(s0, s1):
    if math.isnan(s0):
        m = s1
    elif math.isnan(s1):
        m = s0
    else:
        m = max(s0, s1)
    return m + log_(exp_(s0 - m) + exp_(s1 - m))


def log_prob(x, mu, theta):
    """Negative binomial log-probability of count x with mean mu and size theta."""
    return x * log_(mu / (theta + mu)) + (theta * log_(theta / (theta + mu))
                                          + (lgamma_(theta + x) - lgamma_(theta) - lgamma_(x + 1.0)))


def init(obs, n_batches, w, rescue=False, theta_init=SETTINGS["theta_init"]):
    """obs: list of (count, offset, batch). Returns dict(batch_effects, pi, beta0, delta, log_theta):
    the Poisson starting values (ordinary or rescue) plus ln θ from `theta_init`."""
    return dict(poisson_reference.init(obs, n_batches, w, rescue), log_theta=log_(theta_init))


def scores(p, x, o, k):
    theta = exp_(p["log_theta"])
    be = p["batch_effects"][k]
    mu0 = exp_(o + (be + p["beta0"]))
    mu1 = exp_(o + (be + (p["beta0"] + p["delta"])))
    s0 = log_(1.0 - p["pi"]) + log_prob(x, mu0, theta)
    s1 = log_(p["pi"]) + log_prob(x, mu1, theta)
    return s0, s1


def em_cycle(p, obs, inner_max_iters, theta_min=SETTINGS["theta_min"], theta_max=SETTINGS["theta_max"]):
    """One E-step and one M-step. theta_min and theta_max are the dispersion bounds on θ itself; ln θ
    is kept within their logarithms. Returns (new params, log-likelihood under p)."""
    phi_lo = log_(theta_min)
    phi_hi = log_(theta_max)
    n_batches = len(p["batch_effects"])
    r = []
    ll = 0.0
    for x, o, k in obs:
        s0, s1 = scores(p, x, o, k)
        t = lse(s0, s1)
        r.append(exp_(s1 - t))
        ll += t
    big_n = 0.0
    for ri in r:
        big_n += ri
    eta = [p["beta0"] + p["batch_effects"][k] for k in range(n_batches)]
    d = p["delta"]
    phi = p["log_theta"]
    # Every M-step makes exactly inner_max_iters rounds of a mean step and a dispersion step.
    for _ in range(inner_max_iters):
        theta = exp_(phi)
        # Mean step: the Poisson Newton step with the negative binomial score and weight of each count.
        G = [0.0] * n_batches
        H = [0.0] * n_batches
        C = [0.0] * n_batches
        gd = 0.0
        hd = 0.0
        for (x, o, k), ri in zip(obs, r):
            mu0 = exp_(o + eta[k])
            mu1 = exp_(o + (d + eta[k]))
            a0 = theta * (x - mu0) / (theta + mu0)
            a1 = theta * (x - mu1) / (theta + mu1)
            b0 = theta * mu0 / (theta + mu0)
            b1 = theta * mu1 / (theta + mu1)
            G[k] += (1.0 - ri) * a0 + ri * a1
            H[k] += (1.0 - ri) * b0 + ri * b1
            C[k] += ri * b1
            gd += ri * a1
            hd += ri * b1
        for k in range(n_batches):
            if H[k] > 1e-14:
                gd -= C[k] * G[k] / H[k]
                hd -= C[k] * C[k] / H[k]
        td = clamp(gd / hd, -3.0, 3.0) if abs(hd) > 1e-14 else 0.0
        for k in range(n_batches):
            tk = clamp((G[k] - td * C[k]) / H[k], -3.0, 3.0) if H[k] > 1e-14 else 0.0
            eta[k] += tk
        d += td
        # Dispersion step: a Newton step on ln θ at the updated means, by at most 1, within the bounds.
        psi_theta = digamma(theta)
        psi1_theta = trigamma(theta)
        g_phi = 0.0
        h_phi = 0.0
        for (x, o, k), ri in zip(obs, r):
            sd = []
            for mu in (exp_(o + eta[k]), exp_(o + (d + eta[k]))):
                # First and second derivative of the log-probability in θ.
                s = log_(theta / (theta + mu)) + (digamma(theta + x) - psi_theta) + 1.0 - (theta + x) / (theta + mu)
                dd = (x - mu) / ((theta + mu) * (theta + mu)) + (mu / (theta * (theta + mu))
                                                                + (trigamma(theta + x) - psi1_theta))
                sd.append((s, dd))
            (s0, d0), (s1, d1) = sd
            g_phi += theta * (1.0 - ri) * s0 + theta * ri * s1
            h_phi += (1.0 - ri) * (theta * s0 + theta * theta * d0) + ri * (theta * s1 + theta * theta * d1)
        if abs(h_phi) > 1e-14:
            phi = clamp(phi + clamp(-g_phi / h_phi, -1.0, 1.0), phi_lo, phi_hi)
    new = dict(beta0=eta[0], batch_effects=[0.0] + [eta[k] - eta[0] for k in range(1, n_batches)],
               pi=clamp(big_n / len(obs), 1e-6, 0.999999))
    # A negative shift means the components swapped roles: turn them back so the guide-present one is
    # the higher. The dispersion is shared, so it does not change.
    if d < 0:
        new["pi"] = 1.0 - new["pi"]
        new["beta0"] = new["beta0"] + d
        new["delta"] = -d
    else:
        new["delta"] = d
    new["log_theta"] = phi
    return new, ll


def fit(obs, n_batches, settings=SETTINGS, rescue=False):
    return mixture.fit(obs, n_batches, settings, rescue,
                       lambda obs, n_batches, w, rescue: init(obs, n_batches, w, rescue, settings["theta_init"]),
                       lambda p, obs, s: em_cycle(p, obs, s["inner_max_iters"], s["theta_min"], s["theta_max"]))


def posterior(p, x, o, k):
    s0, s1 = scores(p, x, o, k)
    return exp_(s1 - lse(s0, s1))


def score_csr(indptr, indices, data, n_guides, codes=None, n_batches=None, settings=SETTINGS, rescue=False):
    """Scores a CSR count matrix. Returns (fits, entries) with entries a list of
    (cell, guide, count, confidence as a Python float before narrowing to 32 bits)."""
    return mixture.score_csr(indptr, indices, data, n_guides, codes, n_batches, settings, rescue, sys.modules[__name__],
                             lambda total: math.log(total + 1.0))


if __name__ == "__main__":
    # Reference numbers of the C++ unit tests of the negative binomial model.
    print("trigamma", repr(trigamma(0.5)), repr(trigamma(6.0)), repr(trigamma(7.25)))
    obs = [(1.0, math.log(11.0), 0), (2.0, math.log(21.0), 1), (9.0, math.log(13.0), 0),
           (12.0, math.log(15.0), 1), (1.0, math.log(9.0), 0), (3.0, math.log(31.0), 0)]
    p = init(obs, 3, 0.25)
    print("init", repr(p))
    p1, ll = em_cycle(p, obs, 25)
    print("cycle", repr(p1), repr(ll))
    best = fit(obs, 3)
    print("fit", repr(best))
    print("posterior", [repr(float(np.float32(posterior(best, x, o, k)))) for x, o, k in obs])
    # A cycle whose shift ends negative, so the components swap roles; ln θ is kept.
    flip = dict(batch_effects=[0.0], pi=0.3, beta0=math.log(5.0), delta=-1.5, log_theta=math.log(5.0))
    flip_obs = [(2.0, 0.0, 0), (1.0, 0.0, 0), (9.0, 0.0, 0), (3.0, 0.0, 0), (12.0, 0.0, 0)]
    print("flip", repr(em_cycle(flip, flip_obs, 25)))
    # Two tight groups of counts, less spread than Poisson: θ runs to its upper bound within one cycle.
    tight = dict(batch_effects=[0.0], pi=0.4, beta0=math.log(5.0), delta=math.log(4.0), log_theta=math.log(5.0))
    tight_obs = [(5.0, 0.0, 0), (5.0, 0.0, 0), (5.0, 0.0, 0), (20.0, 0.0, 0), (20.0, 0.0, 0)]
    print("theta_max", repr(em_cycle(tight, tight_obs, 25)), repr(math.log(SETTINGS["theta_max"])))
