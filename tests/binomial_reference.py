"""A plain re-statement of the binomial count-mixture scoring, written independently of the engine.

Used by the tests as the reference for `binomial` scores, and to produce the reference numbers of the
C++ unit tests (run `python tests/binomial_reference.py` to print them). Each count is the number of
successes among the cell's total UMI count; the two components are logistic regressions on the share,
background and guide-present, with per-batch intercepts and a shift `delta` in log-odds. Everything is
ordinary Python floats and `math`; sums run in cell order. `math.lgamma` is CPython's own
implementation, so its last bits may differ from the C library's: compare with a relative tolerance,
not for equality.

`fit(..., rescue=True)` adds a deliberate deviation from the engine's fit, off by default: when the
retained fit is degenerate (`pi` at a bound or `delta` near 0), a second ladder of starts begins from a
robust shift (the 90 % point of the shares instead of the largest share) and wins only with a strictly
higher log-likelihood. The returned dict then carries `rescued` (True when a rescue start won).
"""

from __future__ import annotations

import math

import numpy as np

SETTINGS = dict(max_em_iters=100, inner_max_iters=25, tol=float(np.float32(1e-6)), min_nonzero=2,
                min_max_count=2, n_restarts=5)


# The C library answers out-of-range arguments with inf or NaN where Python's `math` raises; these keep
# the C behaviour, so non-finite values propagate through a fit instead of stopping it (a share of
# exactly 1 makes ln(1 - p) = -inf, for instance).
def exp_(v):
    try:
        return math.exp(v)
    except OverflowError:
        return math.inf


def log_(v):
    if v == 0.0:
        return -math.inf
    if v < 0.0:
        return math.nan
    return math.log(v)


def lgamma_(v):
    try:
        return math.lgamma(v)
    except (ValueError, OverflowError):  # poles at 0, -1, -2, ... and overflow are +inf in C
        return math.inf


def clamp(v, lo, hi):
    if v < lo:
        return lo
    if v > hi:
        return hi
    return v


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


def robust_top(values):
    """The 90 % point of a list: the element at floor(0.9 * (n - 1)) of the list sorted ascending."""
    s = sorted(values)
    return s[math.floor(0.9 * (len(s) - 1))]


def init(obs, n_batches, w, top=None):
    """obs: list of (count, trials, batch), trials > 0. Returns dict(batch_effects, pi, beta0, delta).

    `top` replaces the largest share in the starting shift (the rescue starts pass the 90 % point)."""
    q = []
    for k in range(n_batches):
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
    f_max = max(max(shares), 0.0) if top is None else top
    f_sum = 0.0
    for f in shares:
        f_sum += f
    f_mean = f_sum / len(obs)
    delta = max(logit(clamp(f_max, 1e-6, 0.999999)) - logit(clamp(f_mean, 1e-6, 0.999999)), 0.5)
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


def run_start(obs, n_batches, w, settings, top=None):
    """One EM start from `init`; returns (params, log-likelihood of its last cycle)."""
    p = init(obs, n_batches, w, top)
    ll = -math.inf
    if settings["max_em_iters"] > 0:
        prev = -math.inf
        for _ in range(settings["max_em_iters"]):
            p, ll = em_cycle(p, obs, settings["inner_max_iters"])
            if math.isfinite(prev) and abs(ll - prev) / max(abs(prev), 1.0) < settings["tol"]:
                break
            prev = ll
    return p, ll


def degenerate(p):
    """A fit that has lost one component: weight at a bound, or no shift between the two."""
    return p["pi"] <= 2e-6 or p["pi"] >= 1.0 - 2e-6 or p["delta"] < 1e-3


def fit(obs, n_batches, settings=SETTINGS, rescue=False):
    if len(obs) < settings["min_nonzero"] or max([x for x, _, _ in obs] or [0]) < settings["min_max_count"]:
        return None
    starts = max(settings["n_restarts"], 1)
    best = None
    best_ll = None
    for i in range(starts):
        w = ((i + 1) / (starts + 1)) * 0.5
        p, ll = run_start(obs, n_batches, w, settings)
        if best is None or ll > best_ll:
            best, best_ll = p, ll
    if not rescue:
        return best
    # Rescue: a degenerate fit gets a second ladder started from the 90 % point of the shares, so a
    # single extreme share cannot push the starting shift past both components.
    rescued = False
    if degenerate(best):
        top = robust_top([x / n for x, n, _ in obs])
        for i in range(starts):
            w = ((i + 1) / (starts + 1)) * 0.5
            p, ll = run_start(obs, n_batches, w, settings, top)
            if ll > best_ll:
                best, best_ll, rescued = p, ll, True
    return dict(best, rescued=rescued)


def posterior(p, x, n, k):
    """Posterior of the guide-present component; 0 for a cell without UMIs (n <= 0)."""
    if n <= 0:
        return 0.0
    s0, s1 = scores(p, x, n, k)
    return exp_(s1 - lse(s0, s1))


def score_csr(indptr, indices, data, n_guides, codes=None, n_batches=None, settings=SETTINGS, rescue=False):
    """Scores a CSR count matrix. Returns (fits, entries) with entries a list of
    (cell, guide, count, confidence as a Python float before narrowing to 32 bits)."""
    n_cells = len(indptr) - 1
    if codes is None:
        codes = [0] * n_cells
    if n_batches is None:
        n_batches = max(codes) + 1 if n_cells else 1
    trials = []
    for c in range(n_cells):
        total = np.float32(0)
        for j in range(indptr[c], indptr[c + 1]):
            total = np.float32(total + np.float32(data[j]))
        trials.append(float(total))
    fits = []
    for g in range(n_guides):
        # Cells without UMIs have no trials and take no part in the fit.
        obs = [(float(data[j]), trials[c], codes[c])
               for c in range(n_cells) for j in range(indptr[c], indptr[c + 1])
               if indices[j] == g and data[j] != 0 and trials[c] > 0]
        fits.append(fit(obs, n_batches, settings, rescue) if obs else None)
    entries = []
    for c in range(n_cells):
        for j in range(indptr[c], indptr[c + 1]):
            g = indices[j]
            if fits[g] is not None:
                entries.append((c, g, int(data[j]), posterior(fits[g], float(data[j]), trials[c], codes[c])))
    return fits, entries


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
