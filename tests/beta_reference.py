"""A plain re-statement of the `beta2` and `beta3` models, written independently of the engine.

Each cell is reduced to one number, its top guide's share of the cell's total (clamped), and within each
batch a mixture of two (low, high) or three (low, mid, high) beta distributions is fitted to these
shares; a cell gets its top guide when the posterior of the highest-mean component reaches
min_confidence and its share is at least its batch's share cut: the smallest share s such that every
point of the batch with a share >= s passes (none when the largest share fails), so that calls rise
with the share even where the fitted posterior does not. Used by the tests as the reference for beta assignments, and to produce the reference
numbers of the C++ unit tests (run `python tests/beta_reference.py` to print them). Everything is
ordinary Python floats and `math`; sums run in cell order. `math.lgamma` is CPython's own
implementation, so its last bits may differ from the C library's: compare with a relative tolerance.

After every M-step the components stand in ascending order of their means: beta2 swaps its two when
needed, beta3 sorts its three stably. A NaN mean cannot be ordered; beta3 then keeps its components in
the order they stand.
"""

from __future__ import annotations

import math

import numpy as np

from em_reference import clamp, e_step_common, exp_, f32, lgamma_, log_, lse_terms, nanmax, run_em_multistart

SETTINGS = dict(max_em_iters=200, tol=float(np.float32(1e-6)), clamp_lo=float(np.float32(1e-4)),
                clamp_hi=float(np.float32(0.9999)), n_restarts=5)

INITIAL = {
    "beta2": dict(pi=0.4, alpha_low=1.0, beta_low=10.0, alpha_high=10.0, beta_high=1.0),
    "beta3": dict(w_low=0.4, w_mid=0.3, w_high=0.3, alpha_low=1.0, beta_low=10.0, alpha_mid=10.0, beta_mid=10.0,
                  alpha_high=10.0, beta_high=1.0),
}
# The initial records double as the records of a batch without points (their weights are the defaults).
DEFAULT = INITIAL


def cell_totals(indptr, data):
    """Each cell's total count, summed in 32-bit floats in stored order."""
    totals = []
    for c in range(len(indptr) - 1):
        total = np.float32(0)
        for j in range(int(indptr[c]), int(indptr[c + 1])):
            total = np.float32(total + np.float32(data[j]))
        totals.append(float(total))
    return totals


def max_proportions(indptr, indices, data, clamp_lo=SETTINGS["clamp_lo"], clamp_hi=SETTINGS["clamp_hi"]):
    """One (proportion, top_guide, top_count) per cell: the top guide's share of the cell's 32-bit total,
    clamped to [clamp_lo, clamp_hi]; (0, 0, 0) for a cell whose total is not positive. The first of equal
    shares wins and a zero count never does."""
    out = []
    for c, t in enumerate(cell_totals(indptr, data)):
        if not t > 0.0:
            out.append((0.0, 0, 0))
            continue
        best, top_guide, top_count = 0.0, 0, 0
        for j in range(int(indptr[c]), int(indptr[c + 1])):
            share = float(data[j]) / t
            if share > best:
                best, top_guide, top_count = share, int(indices[j]), int(data[j])
        if best < clamp_lo:
            best = clamp_lo
        if best > clamp_hi:
            best = clamp_hi
        out.append((best, top_guide, top_count))
    return out


def cells_by_batch(codes, n_batches):
    lists = [[] for _ in range(n_batches)]
    for i, b in enumerate(codes):
        lists[b].append(i)
    return lists


def beta_mom_weighted(points, resp, use_resp):
    """Weighted method-of-moments shapes (alpha, beta) of one component: weights r_i when use_resp, else
    1 - r_i."""
    if not points:
        return 1.0, 1.0
    w = [r if use_resp else 1.0 - r for r in resp]
    big_w = 0.0
    for wi in w:
        big_w += wi
    if big_w < 1e-6:
        return 1.0, 1.0
    s = 0.0
    for x, wi in zip(points, w):
        s += wi * x
    m = s / big_w
    s = 0.0
    for x, wi in zip(points, w):
        d = x - m
        s += wi * (d * d)
    v = s / big_w
    if m >= 1.0 or m <= 0.0 or v <= 0.0:
        scale = 10.0 if use_resp else 1.0
        f = max(m, 0.01)
        return scale * f, scale * (1.0 - min(f, 0.99))
    k = m * (1.0 - m) / v - 1.0
    if k < 0.1:
        k = 0.1
    return m * k, (1.0 - m) * k


def mean(a, b):
    return a / (a + b)


def log_density(x, a, b):
    return ((a - 1.0) * log_(x) + (b - 1.0) * log_(1.0 - x)) - (lgamma_(a) + lgamma_(b) - lgamma_(a + b))


# --- beta2 -------------------------------------------------------------------------------------------

def log_terms_beta2(p, x):
    return (log_(1.0 - p["pi"]) + log_density(x, p["alpha_low"], p["beta_low"]),
            log_(p["pi"]) + log_density(x, p["alpha_high"], p["beta_high"]))


def m_step_beta2(points, resp):
    """r_i the high component's responsibilities. The component fitted with weights 1 - r becomes the
    low one unless its mean is the larger; then the two swap and the weight becomes 1 - p."""
    s = 0.0
    for r in resp:
        s += r
    p = clamp(s / len(points), 1e-6, 0.999999)
    a0, b0 = beta_mom_weighted(points, resp, False)
    a1, b1 = beta_mom_weighted(points, resp, True)
    if mean(a0, b0) <= mean(a1, b1):
        return dict(pi=p, alpha_low=a0, beta_low=b0, alpha_high=a1, beta_high=b1)
    return dict(pi=1.0 - p, alpha_low=a1, beta_low=b1, alpha_high=a0, beta_high=b0)


def set_weights_beta2(p, w):
    p["pi"] = w
    return p


def posterior_beta2(p, c):
    t_low = log_(1.0 - p["pi"]) + (p["alpha_low"] - 1.0) * log_(c) + (p["beta_low"] - 1.0) * log_(1.0 - c) \
        - (lgamma_(p["alpha_low"]) + lgamma_(p["beta_low"]) - lgamma_(p["alpha_low"] + p["beta_low"]))
    t_high = log_(p["pi"]) + (p["alpha_high"] - 1.0) * log_(c) + (p["beta_high"] - 1.0) * log_(1.0 - c) \
        - (lgamma_(p["alpha_high"]) + lgamma_(p["beta_high"]) - lgamma_(p["alpha_high"] + p["beta_high"]))
    t, _ = lse_terms((t_low, t_high))
    return exp_(t_high - t)


# --- beta3 -------------------------------------------------------------------------------------------

NAMES3 = ("low", "mid", "high")


def log_terms_beta3(p, x):
    return tuple(log_(p["w_" + k]) + log_density(x, p["alpha_" + k], p["beta_" + k]) for k in NAMES3)


def m_step_beta3(points, resp):
    """resp: one (low, mid, high) triple of responsibilities per point, components as they stand in the
    current record. Returns the new record with its components in ascending order of mean."""
    n = len(points)
    comps = []
    for k in range(3):
        rk = [r[k] for r in resp]
        s = 0.0
        for r in rk:
            s += r
        weight = clamp(s / n, 1e-6, 0.999999)
        a, b = beta_mom_weighted(points, rk, True)
        comps.append((weight, a, b))
    means = [mean(a, b) for _, a, b in comps]
    if not any(math.isnan(m) for m in means):
        # Stable insertion sort of three: the second goes before the first only if strictly smaller; the
        # third then moves before each neighbour that is strictly greater.
        order = [0, 1, 2]
        if means[order[1]] < means[order[0]]:
            order[0], order[1] = order[1], order[0]
        i = 2
        while i > 0 and means[order[i - 1]] > means[order[i]]:
            order[i - 1], order[i] = order[i], order[i - 1]
            i -= 1
        comps = [comps[i] for i in order]
    out = {}
    for name, (weight, a, b) in zip(NAMES3, comps):
        out["w_" + name] = weight
        out["alpha_" + name] = a
        out["beta_" + name] = b
    return {k: out[k] for k in INITIAL["beta3"]}


def set_weights_beta3(p, w):
    p["w_high"] = w
    p["w_low"] = (1.0 - w) * 0.5
    p["w_mid"] = (1.0 - w) * 0.5
    return p


def t3(p, k, c):
    return log_(p["w_" + k]) + (p["alpha_" + k] - 1.0) * log_(c) + (p["beta_" + k] - 1.0) * log_(1.0 - c) \
        - (lgamma_(p["alpha_" + k]) + lgamma_(p["beta_" + k]) - lgamma_(p["alpha_" + k] + p["beta_" + k]))


def posterior_beta3(p, c):
    t_low, t_mid, t_high = (t3(p, k, c) for k in NAMES3)
    m = nanmax(nanmax(t_low, t_mid), t_high)
    e_low, e_mid, e_high = exp_(t_low - m), exp_(t_mid - m), exp_(t_high - m)
    denom = e_high + (e_low + e_mid)
    if denom == 0.0:  # cannot happen with a finite largest term; 0 / 0 is NaN in C
        return math.nan
    return e_high / denom


# --- per-batch fit and assignment --------------------------------------------------------------------

MODELS = {
    "beta2": dict(log_terms=log_terms_beta2, m_step=m_step_beta2, set_weights=set_weights_beta2,
                  posterior=posterior_beta2),
    "beta3": dict(log_terms=log_terms_beta3, m_step=m_step_beta3, set_weights=set_weights_beta3,
                  posterior=posterior_beta3),
}


def posterior(params, c, model):
    return MODELS[model]["posterior"](params, c)


def fit_batch(points, model, settings=SETTINGS):
    """points: the positive proportions of one batch's cells in cell order. Returns the batch's record
    (the default record when there are no points)."""
    if not points:
        return dict(DEFAULT[model])
    ops = MODELS[model]
    return run_em_multistart(settings["n_restarts"], INITIAL[model], points, None, settings["max_em_iters"],
                             settings["tol"], ops["set_weights"],
                             lambda p, pts, _nz: e_step_common(p, pts, None, ops["log_terms"]),
                             lambda pts, resp, _nz, _r0: ops["m_step"](pts, resp))


def fit_csr(indptr, indices, data, codes, n_batches, model, settings=SETTINGS):
    """(proportions, one record per batch category)."""
    props = max_proportions(indptr, indices, data, settings["clamp_lo"], settings["clamp_hi"])
    fits = []
    for cells in cells_by_batch(codes, n_batches):
        fits.append(fit_batch([props[i][0] for i in cells if props[i][0] > 0.0], model, settings))
    return props, fits


def share_cut(points, params, model, threshold):
    """The smallest share s of the batch's points such that every point with a share >= s has a 32-bit
    confidence >= threshold; None when the largest share already fails."""
    cut = None
    for x in sorted(set(points), reverse=True):
        if not f32(posterior(params, x, model)) >= threshold:
            break
        cut = x
    return cut


def share_cuts(props, fits, codes, n_batches, model, threshold):
    """The share cut of every batch category (None for a batch without points)."""
    return [share_cut([props[i][0] for i in cells if props[i][0] > 0.0], fits[k], model, threshold)
            for k, cells in enumerate(cells_by_batch(codes, n_batches))]


def assign_csr(indptr, indices, data, n_guides, codes=None, n_batches=None, model="beta2", min_confidence=0.5,
               settings=SETTINGS):
    """Assigns a CSR count matrix. Returns (rows, pairs) as the gauss reference does: rows one per cell,
    (guide or None, umi_count or None, confidence or None, is_multi_infected, n_guides_detected)."""
    n_cells = len(indptr) - 1
    if codes is None:
        codes = [0] * n_cells
    if n_batches is None:
        n_batches = max(codes) + 1 if n_cells else 1
    props, fits = fit_csr(indptr, indices, data, codes, n_batches, model, settings)
    threshold = f32(min_confidence)
    cuts = share_cuts(props, fits, codes, n_batches, model, threshold)
    rows, pairs = [], []
    for i, (prop, top_guide, top_count) in enumerate(props):
        if not prop > 0.0:
            rows.append((None, None, None, False, 0))
            continue
        f = f32(posterior(fits[codes[i]], prop, model))
        cut = cuts[codes[i]]
        if f >= threshold and cut is not None and prop >= cut:
            rows.append((top_guide, top_count, f, False, 1))
            pairs.append((i, top_guide))
        else:
            rows.append((None, None, None, False, 0))
    return rows, sorted(set(pairs))


if __name__ == "__main__":
    # Reference numbers of the C++ unit tests of the beta models.
    # max_proportions of a 4 cells x 3 guides matrix (CSR): cell 0 counts {0: 3, 2: 7}; cell 1 no entries;
    # cell 2 a tie {0: 5, 1: 5}; cell 3 all on guide 1 {1: 12} (share 1, clamped); cell 4 a stored zero
    # only {2: 0} (total 0).
    indptr = [0, 2, 2, 4, 5, 6]
    indices = [0, 2, 0, 1, 1, 2]
    data = [3, 7, 5, 5, 12, 0]
    print("max_proportions", repr(max_proportions(indptr, indices, data)))

    # beta_mom_weighted: no points; total weight below 1e-6; degenerate m/v with the flag set and clear;
    # ordinary.
    print("mom none", repr(beta_mom_weighted([], [], True)))
    print("mom tiny W", repr(beta_mom_weighted([0.2, 0.4], [1e-7, 2e-7], True)))
    print("mom v=0 set", repr(beta_mom_weighted([0.3, 0.3, 0.3], [0.5, 0.2, 0.9], True)))
    print("mom v=0 clear", repr(beta_mom_weighted([0.3, 0.3, 0.3], [0.5, 0.2, 0.9], False)))
    print("mom m small set", repr(beta_mom_weighted([0.005, 0.005], [1.0, 1.0], True)))
    print("mom ordinary set", repr(beta_mom_weighted([0.1, 0.2, 0.8, 0.9, 0.95], [0.1, 0.2, 0.7, 0.9, 0.95], True)))
    print("mom ordinary clear", repr(beta_mom_weighted([0.1, 0.2, 0.8, 0.9, 0.95], [0.1, 0.2, 0.7, 0.9, 0.95], False)))

    # beta2 M-step that swaps: the high responsibilities sit on the low points, so the component fitted
    # with weights 1 - r has the larger mean.
    pts = [0.1, 0.15, 0.2, 0.85, 0.9, 0.95]
    print("beta2 m_step swap", repr(m_step_beta2(pts, [0.9, 0.8, 0.9, 0.1, 0.2, 0.05])))
    print("beta2 m_step keep", repr(m_step_beta2(pts, [0.1, 0.2, 0.05, 0.9, 0.8, 0.95])))

    # m_step_beta3 ordering with equal means: component 2's responsibilities are exactly half of
    # component 0's, so the two have equal means (and shapes) but different weights; component 1 sits on
    # the high points. The stable ordering keeps component 0 before component 2: low = 0, mid = 2,
    # high = 1.
    r_first = [0.4, 0.45, 0.4, 0.05, 0.1, 0.05]
    resp3 = [(r, 1.0 - 1.5 * r, 0.5 * r) for r in r_first]
    print("beta3 m_step equal means", repr(m_step_beta3(pts, resp3)))
    # The first two components with equal means (component 1's responsibilities half of component 0's)
    # and the third below both: the second stays after the first, the third moves to the front:
    # low = 2, mid = 0, high = 1.
    r_third = [0.9, 0.8, 0.7, 0.02, 0.01, 0.01]
    resp3e = [(r, 0.5 * r, t) for r, t in zip([0.05, 0.1, 0.1, 0.8, 0.9, 0.9], r_third)]
    print("beta3 m_step equal first two", repr(m_step_beta3(pts, resp3e)))
    # All three on reversed places: high responsibilities of component 0 on the high points.
    resp3r = [(0.05, 0.15, 0.8), (0.1, 0.7, 0.2), (0.1, 0.8, 0.1), (0.7, 0.2, 0.1), (0.8, 0.1, 0.1),
              (0.9, 0.05, 0.05)]
    print("beta3 m_step reversed", repr(m_step_beta3(pts, resp3r)))

    # Full fits of one batch of twelve proportions: four low shares, two middle, six high.
    batch = [0.12, 0.2, 0.08, 0.25, 0.5, 0.55, 0.85, 0.9, 0.93, 0.97, 0.9998999834060669, 0.88]
    for model in ("beta2", "beta3"):
        p = fit_batch(batch, model)
        print(model, "fit", repr(p))
        print(model, "posterior", [repr(posterior(p, x, model)) for x in batch])
        print(model, "posterior32", [repr(f32(posterior(p, x, model))) for x in batch])
