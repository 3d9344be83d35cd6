"""A plain re-statement of the multi-start EM driver of the continuous mixtures (gauss, poisson_gauss,
beta2, beta3), written independently of the engine, plus the small numeric helpers they share.

Everything is ordinary Python floats and `math`; sums run in the order the points are given. The C
library answers out-of-range arguments with inf or NaN where Python's `math` raises; the helpers below
keep the C behaviour, so non-finite values propagate through a fit instead of stopping it.

The driver is generic. A model supplies
  - `set_weights(record, p)`: a copy of `record` with its mixing weight(s) set from the start weight p;
  - `e_step(record, points, n_zero)` -> (responsibilities, zero responsibility, log-likelihood);
    `e_step_common` below is the shared form, given the model's `log_terms(record, x)`;
  - `m_step(points, responsibilities, n_zero, r0)` -> new record (models without a zero block ignore the
    last two arguments).
`n_zero` is None for a model without a zero block (the beta mixtures).
"""

from __future__ import annotations

import math

import numpy as np

# −½ ln 2π, the constant of the Gaussian log-density.
LOG_NORM = -0.9189385332046727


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


def sqrt_(v):
    if v < 0.0:
        return math.nan
    return math.sqrt(v)


def lgamma_(v):
    try:
        return math.lgamma(v)
    except (ValueError, OverflowError):  # poles at 0, -1, -2, ... and overflow are +inf in C
        return math.inf


def f32(v):
    """The value narrowed to a 32-bit float, widened back to a Python float."""
    with np.errstate(over="ignore"):
        return float(np.float32(v))


def raise_to(v, lo):
    """v raised to lo if smaller (a NaN stays NaN)."""
    return lo if v < lo else v


def lower_to(v, hi):
    """v lowered to hi if larger (a NaN stays NaN)."""
    return hi if v > hi else v


def clamp(v, lo, hi):
    return lower_to(raise_to(v, lo), hi)


def nanmax(*terms):
    """The largest of the terms, NaN terms ignored; NaN only when every term is NaN."""
    m = math.nan
    for t in terms:
        if math.isnan(t):
            continue
        if math.isnan(m) or t > m:
            m = t
    return m


def lse_terms(terms):
    """(log-sum-exp, per-term exponents exp(t - m)) of two terms (low, high) or three (low, mid, high).
    With three, the sum is exp(t_high - m) + (exp(t_low - m) + exp(t_mid - m))."""
    m = nanmax(*terms)
    e = [exp_(t - m) for t in terms]
    if len(terms) == 2:
        s = e[0] + e[1]
    else:
        s = e[2] + (e[0] + e[1])
    return m + log_(s), e


def start_weight(k, n):
    """Weight of the guide-present component at start k (1-based) of n."""
    return (k / (n + 1.0)) * 0.5


def e_step_common(record, points, n_zero, log_terms):
    """One E-step. `log_terms(record, x)` gives (low, high) or (low, mid, high) terms ln w_c + ln f_c(x).
    Two components keep the high component's responsibility per point, three keep all three (a tuple).
    With a zero block (n_zero not None) the terms at x = 0 are evaluated once after the points; r0 is the
    high component's responsibility there and the log-likelihood gains n_zero × lse(0)."""
    resp = []
    ll = 0.0
    for x in points:
        terms = log_terms(record, x)
        t, _ = lse_terms(terms)
        if len(terms) == 2:
            resp.append(exp_(terms[1] - t))
        else:
            resp.append(tuple(exp_(tc - t) for tc in terms))
        ll += t
    r0 = None
    if n_zero is not None:
        terms = log_terms(record, 0.0)
        t0, _ = lse_terms(terms)
        r0 = exp_(terms[-1] - t0)
        ll += n_zero * t0
    return resp, r0, ll


def run_em_multistart(n_restarts, init_record, points, n_zero, max_em_iters, tol, set_weights, e_step, m_step):
    """Runs EM from every start of the weight ladder and returns the record of the best start."""
    n = max(n_restarts, 1)
    best = None
    best_score = None
    for k in range(1, n + 1):
        record = set_weights(dict(init_record), start_weight(k, n))
        score = -math.inf
        if max_em_iters > 0:
            prev = -math.inf
            it = 1
            while True:
                resp, r0, ll = e_step(record, points, n_zero)
                record = m_step(points, resp, n_zero, r0)
                score = ll
                if math.isfinite(prev) and abs(ll - prev) / max(abs(prev), 1.0) < tol:
                    break
                if it == max_em_iters:
                    break
                prev = ll
                it += 1
        # The first start always becomes the best; a later one only with a strictly greater score
        # (a NaN score never compares greater).
        if best is None or score > best_score:
            best, best_score = record, score
    return best


def decide(n_cells, entries, min_confidence):
    """The per-cell decision over scored entries. `entries` is a list of (cell, guide, count, confidence)
    in row order (ascending cell, then guide), the confidence already narrowed to 32 bits. An entry
    passes when its confidence is >= min_confidence compared in 32 bits (NaN never passes); the best
    passing entry has the highest confidence, then the larger count, then the lower guide.

    Returns (rows, pairs): per cell (guide or None, umi_count or None, confidence or None,
    is_multi_infected, n_guides_detected), and the sorted list of passing (cell, guide) pairs."""
    threshold = f32(min_confidence)
    by_cell = [[] for _ in range(n_cells)]
    for c, g, m, conf in entries:
        by_cell[c].append((g, m, conf))
    rows = []
    pairs = []
    for c in range(n_cells):
        n_pass = 0
        best = None
        for g, m, conf in by_cell[c]:
            if not conf >= threshold:
                continue
            n_pass += 1
            pairs.append((c, g))
            if best is None or conf > best[2] or (conf == best[2] and m > best[1]):
                best = (g, m, conf)
        if n_pass > 0:
            rows.append((best[0], best[1], best[2], n_pass > 1, min(n_pass, 255)))
        else:
            rows.append((None, None, None, False, 0))
    return rows, pairs


def columns(indptr, indices, data, n_guides):
    """Per guide, the stored counts of its column in ascending cell order."""
    cols = [[] for _ in range(n_guides)]
    for c in range(len(indptr) - 1):
        for j in range(int(indptr[c]), int(indptr[c + 1])):
            cols[int(indices[j])].append(int(data[j]))
    return cols


if __name__ == "__main__":
    # The start ladder for 0, 1 and 5 requested starts.
    for n_restarts in (0, 1, 5):
        n = max(n_restarts, 1)
        print("ladder", n_restarts, [repr(start_weight(k, n)) for k in range(1, n + 1)])
