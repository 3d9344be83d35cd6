"""The continuous mixtures (gauss, poisson_gauss, beta2, beta3) against independent re-statements.

Each `tests/<model>_reference.py` restates its model in plain Python floats, written from the model's
description rather than from the engine; tables and scores must match it cell by cell.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

import tovrin
from tovrin import _native

from conftest import rows_to_csr, write_batched_screen as write

import beta_reference
import gauss_reference
import poisson_gauss_reference

# Confidences are compared after both sides narrowed them to 32 bits; the references' log-gamma is
# CPython's, so a last bit may differ where one is involved.
RELATIVE = 1e-12


def screen(seed, n_cells=300, n_guides=6, doublets=0.1, empty=0.1, n_batches=2):
    """Each cell carries one guide at about 40 UMIs (some two, some none) over a background of 1-3 of
    the other guides; some cells store a zero."""
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(n_cells):
        row = {}
        u = rng.random()
        if u >= empty:
            carried = rng.choice(n_guides, size=2 if u < empty + doublets else 1, replace=False)
            for g in carried:
                row[int(g)] = int(rng.poisson(40)) + 3
        for g in range(n_guides):
            if g not in row and rng.random() < 0.5:
                row[g] = int(rng.integers(1, 4))
        if rng.random() < 1e-12:
            row[int(rng.integers(0, n_guides))] = 0
        rows.append(row)
    indptr, indices, data = rows_to_csr(rows)
    codes = [int(b) for b in rng.integers(0, n_batches, size=n_cells)]
    return indptr, indices, data, codes, n_guides, n_batches


def table_rows(table):
    d = table.to_pydict()
    rows = []
    for i in range(table.num_rows):
        if d["is_unassigned"][i]:
            rows.append((None, None, None, False, d["n_guides_detected"][i]))
        else:
            rows.append((int(d["guide_id"][i][1:]), d["umi_count"][i], d["assignment_confidence"][i],
                         d["is_multi_infected"][i], d["n_guides_detected"][i]))
    return rows


def assigned_pairs(out):
    indptr, indices = out[1], out[2]
    return [(c, int(g)) for c in range(len(indptr) - 1) for g in indices[indptr[c]:indptr[c + 1]]]


def check_rows(got, want):
    assert len(got) == len(want)
    for i, (g, w) in enumerate(zip(got, want)):
        assert (g[0], g[1], g[3], g[4]) == (w[0], w[1], w[3], w[4]), (i, g, w)
        if w[2] is not None:
            assert abs(g[2] - w[2]) <= RELATIVE * abs(w[2]) + 1e-30, (i, g, w)


@pytest.mark.parametrize("seed", [3, 11])
@pytest.mark.parametrize("min_confidence", [None, 0.3, 0.9])
def test_gauss_matches_the_reference(h5ad, seed, min_confidence):
    indptr, indices, data, codes, n_guides, n_batches = screen(seed)
    path = write(h5ad, indptr, indices, data, codes, n_guides, n_batches)
    out = _native._assign_from_h5ad_inmem(path, "gauss", min_confidence=min_confidence)
    rows, pairs = gauss_reference.assign_csr(indptr, indices, data, n_guides,
                                             min_confidence=0.5 if min_confidence is None else min_confidence)
    check_rows(table_rows(out[0]), rows)
    assert assigned_pairs(out) == pairs
    assert sum(r[0] is not None for r in rows) > 200  # the fixture is a working screen


@pytest.mark.parametrize("seed", [3, 11])
def test_poisson_gauss_matches_the_reference(h5ad, seed):
    indptr, indices, data, codes, n_guides, n_batches = screen(seed)
    path = write(h5ad, indptr, indices, data, codes, n_guides, n_batches)
    fits, entries = poisson_gauss_reference.score_csr(indptr, indices, data, n_guides)
    score = _native._score(path, "poisson_gauss")
    assert score.model == "poisson_gauss"
    d = score.values_csr
    values, guides, offsets = (d[k].to_numpy() for k in ("data", "indices", "indptr"))
    cells = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    assert list(zip(cells.tolist(), guides.tolist())) == [(c, g) for c, g, _, _ in entries]
    want = np.array([p for *_, p in entries])
    assert np.all(np.abs(values - want) <= RELATIVE * np.abs(want))
    # Counts below a guide's threshold are in the score with confidence exactly 0.
    below = [(c, g) for c, g, m, _ in entries if m < fits[g][0]]
    assert below and all(values[i] == 0.0 for i, (c, g, m, _) in enumerate(entries) if m < fits[g][0])
    for t in (0.5, 0.8):
        out = _native._assign_from_h5ad_inmem(path, "poisson_gauss", min_confidence=t)
        rows, pairs = poisson_gauss_reference.assign_csr(indptr, indices, data, n_guides, min_confidence=t)
        check_rows(table_rows(out[0]), rows)
        assert assigned_pairs(out) == pairs


def test_poisson_gauss_decide_below_half_differs_from_assign(h5ad):
    # The score's count thresholds are those of confidence 0.5; assign at 1e-12 derives its own, lower
    # ones, so counts between the two pass in assign but score 0 in the score.
    indptr, indices, data, codes, n_guides, n_batches = screen(3)
    path = write(h5ad, indptr, indices, data, codes, n_guides, n_batches)
    score = _native._score(path, "poisson_gauss")
    assert _native._decide(score, 0.5).equals(_native._assign_from_h5ad_inmem(path, "poisson_gauss")[0])
    decided = _native._decide(score, 1e-12)
    assigned = _native._assign_from_h5ad_inmem(path, "poisson_gauss", min_confidence=1e-12)[0]
    rows, _ = poisson_gauss_reference.assign_csr(indptr, indices, data, n_guides, min_confidence=1e-12)
    check_rows(table_rows(assigned), rows)
    assert not decided.equals(assigned)
    assert sum(decided.column("n_guides_detected").to_pylist()) < sum(assigned.column("n_guides_detected").to_pylist())


def test_poisson_gauss_with_a_count_of_2_to_the_32_minus_1(h5ad):
    # Three cells hold the largest count a file can: the guide's count threshold lies among the
    # billions, and both stages find it without walking there.
    big = 2**32 - 1
    carriers = {4, 13, 22}
    rows = [{0: big, 1: 2} if c in carriers else {0: 1 + c % 3, 1: 38 + c % 7 if c % 2 else 1 + c % 2}
            for c in range(30)]
    indptr, indices, data = rows_to_csr(rows)
    path = h5ad(indptr=indptr, indices=indices, data=data, n_guides=2)

    run = _native._run(path, "poisson_gauss", {}, score=True)
    score, threshold = run["scores"], run["guides"][0]["count_threshold"]
    assert 3 < threshold <= big
    d = score.values_csr
    values, guides, offsets = (d[k].to_numpy() for k in ("data", "indices", "indptr"))
    cells = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    g0 = {int(c): float(v) for c, g, v in zip(cells, guides, values) if g == 0}
    assert all(g0[c] > 0.5 for c in carriers)
    assert all(v == 0.0 for c, v in g0.items() if c not in carriers)

    run = _native._run(path, "poisson_gauss", {})
    table = table_rows(run["table"])
    assert run["guides"][0]["count_threshold"] == threshold
    for c, row in enumerate(table):
        if c in carriers:
            assert row[:2] == (0, big) and row[2] > 0.5
        else:
            assert row[0] != 0


def test_gauss_with_a_count_of_2_to_the_32_minus_1(h5ad):
    # Three cells hold the largest count a file can: the guide's count threshold lies far up, and the
    # fit finds it without walking there.
    big = 2**32 - 1
    carriers = {4, 13, 22}
    rows = [{0: big, 1: 2} if c in carriers else {0: 1 + c % 3, 1: 38 + c % 7 if c % 2 else 1 + c % 2}
            for c in range(30)]
    indptr, indices, data = rows_to_csr(rows)
    path = h5ad(indptr=indptr, indices=indices, data=data, n_guides=2)

    run = _native._run(path, "gauss", {})
    table, fit = table_rows(run["table"]), run["guides"][0]
    threshold = fit["count_threshold"]
    assert 3 < threshold <= big
    # The log-odds is linear in y = log10(count + 1): the threshold is the first count past where it
    # meets the level's (0 at 0.5), give or take the rounding of a count.
    p = fit["params"]
    mu_low, mu_high, sigma, pi = p["mu_low"], p["mu_high"], p["sigma"], p["pi"]
    y = (mu_low + mu_high) / 2 - sigma**2 * (math.log(pi) - math.log1p(-pi)) / (mu_high - mu_low)
    assert abs(threshold - 10**y) <= 2 + 1e-9 * threshold
    for c, row in enumerate(table):
        if c in carriers:
            assert row[:2] == (0, big) and row[2] > 0.5
        else:
            assert row[0] != 0


@pytest.mark.parametrize("model", ["beta2", "beta3"])
@pytest.mark.parametrize("seed", [3, 11])
def test_beta_matches_the_reference(h5ad, model, seed):
    indptr, indices, data, codes, n_guides, n_batches = screen(seed)
    path = write(h5ad, indptr, indices, data, codes, n_guides, n_batches)
    out = _native._assign_from_h5ad_inmem(path, model)
    rows, pairs = beta_reference.assign_csr(indptr, indices, data, n_guides, codes, n_batches, model=model)
    check_rows(table_rows(out[0]), rows)
    assert assigned_pairs(out) == pairs
    table = out[0].to_pydict()
    assert not any(table["is_multi_infected"])
    assert set(table["n_guides_detected"]) <= {0, 1}
    # Here the fitted posteriors rise with the share: the share cut drops no cell, and the calls are
    # exactly the cells whose posterior passes.
    assert all(d["cells_dropped"] == 0 for d in _native._run(path, model, {})["batches"])
    props, fits = beta_reference.fit_csr(indptr, indices, data, codes, n_batches, model)
    passing = [i for i, (p, _, _) in enumerate(props)
               if p > 0 and beta_reference.f32(beta_reference.posterior(fits[codes[i]], p, model)) >= 0.5]
    assert [c for c, _ in pairs] == passing


def falling_posterior_screen():
    """One batch whose fitted posterior is not monotone in the share: 40 % of the cells hold two guides
    nearly level (shares 0.5-0.57, a narrow low component), 55 % one dominant guide (a broad high
    component up to 1), and 5 % spread their UMIs over twelve guides (share 0.108). At the far left the
    narrow low component's density falls below the broad high one's, whose posterior wins again."""
    rng = np.random.default_rng(0)
    rows = []
    for i in range(300):
        kind = i % 20
        if kind < 8:
            a = int(rng.integers(50, 58))
            rows.append({0: a, 1: 100 - a})
        elif kind < 19:
            rows.append({0: 40, 2: int(rng.integers(0, 3))} if rng.random() < 0.7
                        else {0: 40, 2: int(rng.integers(1, 25))})
        else:
            rows.append({g: 3 + (g == 3) for g in range(3, 15)})
    return rows_to_csr(rows)


@pytest.mark.parametrize("model", ["beta2", "beta3"])
def test_beta_calls_rise_with_the_share(h5ad, model):
    indptr, indices, data = falling_posterior_screen()
    codes = [0] * (len(indptr) - 1)
    props, fits = beta_reference.fit_csr(indptr, indices, data, codes, 1, model)
    spread = [i for i, (p, _, _) in enumerate(props) if p < 0.2]
    # The fault the cut mends: the fitted posterior calls the spread cells (share 0.108) and not the
    # cells at 0.5-0.57.
    assert len(spread) == 15
    assert all(beta_reference.posterior(fits[0], props[i][0], model) > 0.99 for i in spread)
    assert beta_reference.posterior(fits[0], 0.53, model) < 0.5
    path = write(h5ad, indptr, indices, data, codes, 15, 1)
    out = _native._assign_from_h5ad_inmem(path, model)
    (batch,) = _native._run(path, model, {})["batches"]
    rows, pairs = beta_reference.assign_csr(indptr, indices, data, 15, codes, 1, model=model)
    check_rows(table_rows(out[0]), rows)
    assert assigned_pairs(out) == pairs
    called = {c for c, _ in pairs}
    assert not called & set(spread)
    shares = [p for p, _, _ in props]
    assert min(shares[c] for c in called) > max(shares[c] for c in range(len(shares)) if c not in called)
    assert batch["cells_dropped"] == 15 and batch["share_cut"] == min(shares[c] for c in called)
    assert batch["converged"] and not batch["hit_cap"] and batch["points"] == 300


def test_beta_cells_of_a_batch_without_totals_stay_unassigned(h5ad):
    # Batch 1's cells hold only stored zeros: the batch is not fitted and its cells are unassigned.
    rows = [{0: 40, 1: 2}, {1: 35}, {0: 0}, {1: 0, 2: 0}, {2: 50, 0: 1}, {0: 3, 1: 30}]
    indptr, indices, data = rows_to_csr(rows)
    codes = [0, 0, 1, 1, 0, 0]
    path = write(h5ad, indptr, indices, data, codes, 3, 2)
    for model in ("beta2", "beta3"):
        got = table_rows(_native._assign_from_h5ad_inmem(path, model)[0])
        want, _ = beta_reference.assign_csr(indptr, indices, data, 3, codes, 2, model=model)
        check_rows(got, want)
        assert got[2] == got[3] == (None, None, None, False, 0)


def test_gauss_real_screen(real_data):
    out = _native._assign_from_h5ad_inmem(real_data, "gauss")
    table = out[0]
    table.validate(full=True)
    assert (table.num_rows - sum(table.column("is_unassigned").to_pylist())) / table.num_rows > 0.9


@pytest.mark.parametrize("model", ["beta2", "beta3"])
def test_beta_real_screen_calls_rise_with_the_share(real_data, model):
    a = tovrin.assign(real_data, model)
    (batch,) = a.batches.to_dict("records")
    counts = a.counts
    totals = np.asarray(counts.sum(axis=1)).ravel()
    top = np.asarray(counts.max(axis=1).todense()).ravel()
    share = np.where(totals > 0, top / np.maximum(totals, 1), 0.0)
    called = ~a.table.column("is_unassigned").to_numpy(zero_copy_only=False)
    assert share[called].min() >= share[~called & (totals > 0)].max()
    assert called.sum() > 15000 and batch["converged"]
    if model == "beta2":
        # Its fitted posterior falls again below a share of about 0.35: those cells are dropped.
        assert batch["cells_dropped"] > 100
