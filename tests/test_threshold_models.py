"""The rule-based single-stage models umi, max, ratio and quantiles, end to end through
`_assign_from_h5ad_inmem`: their edge cases, and a randomized comparison of each against a plain
Python statement of its rule on simulated counts with ties and stored zeros."""

import json
import math

import numpy as np
import pyarrow as pa
import pytest

from tovrin import _native

assign = _native._assign_from_h5ad_inmem

MODELS = ["umi", "max", "ratio", "quantiles"]
F32 = np.float32


# --- the rules, restated ----------------------------------------------------------------------
#
# Each reference takes the CSR arrays as Python lists and returns (rows, pairs): one row per cell as
# (guide index or None, umi, confidence, is_multi_infected, n_guides_detected) and, per cell, the
# list of assigned guide indices.


def csr_rows(indptr, indices, data):
    return [list(zip(indices[indptr[c]:indptr[c + 1]], data[indptr[c]:indptr[c + 1]]))
            for c in range(len(indptr) - 1)]


def unassigned(detected=0):
    return (None, None, None, False, detected)


def ref_umi(rows, threshold=5):
    out_rows, out_pairs = [], []
    for row in rows:
        passing = [(g, x) for g, x in row if x >= threshold]
        if not passing:
            out_rows.append(unassigned())
            out_pairs.append([])
            continue
        top = max(x for _, x in passing)
        g = next(g for g, x in passing if x == top)
        out_rows.append((g, top, 1.0, len(passing) > 1, min(len(passing), 255)))
        out_pairs.append([g for g, _ in passing])
    return out_rows, out_pairs


def ref_max(rows, threshold=0):
    out_rows, out_pairs = [], []
    for row in rows:
        top = max((x for _, x in row), default=0)
        if top == 0 or top < threshold:
            out_rows.append(unassigned())
            out_pairs.append([])
            continue
        tied = [g for g, x in row if x == top]
        if len(tied) > 1:
            out_rows.append(unassigned(min(len(tied), 255)))
            out_pairs.append([])
        else:
            out_rows.append((tied[0], top, 1.0, False, 1))
            out_pairs.append([tied[0]])
    return out_rows, out_pairs


def ref_ratio(rows, min_fraction=F32(0.3)):
    out_rows, out_pairs = [], []
    for row in rows:
        total = sum(x for _, x in row)
        if total == 0:
            out_rows.append(unassigned())
            out_pairs.append([])
            continue
        top = max(x for _, x in row)
        g = next(g for g, x in row if x == top)
        f = F32(top) / F32(total)
        if f > min_fraction:
            out_rows.append((g, top, float(f), False, 1))
            out_pairs.append([g])
        else:
            out_rows.append(unassigned())
            out_pairs.append([])
    return out_rows, out_pairs


def float32_totals(rows):
    totals = []
    for row in rows:
        t = F32(0)
        for _, x in row:
            t = F32(t + F32(x))
        totals.append(float(t))
    return totals


def ref_thresholds(rows, n_guides, quantile):
    totals = float32_totals(rows)
    q = float(F32(quantile))
    fractions = [[] for _ in range(n_guides)]
    for c, row in enumerate(rows):
        for g, x in row:
            if x != 0 and totals[c] > 0:
                fractions[g].append(x / totals[c])
    thresholds = []
    for f in fractions:
        product = len(f) * q
        k = 0 if math.isnan(product) or product <= 0 else min(math.floor(product), len(f))
        thresholds.append(sorted(f)[len(f) - k] if k > 0 else None)
    return thresholds


def ref_quantiles(rows, n_guides, quantile=0.1):
    totals = float32_totals(rows)
    thresholds = ref_thresholds(rows, n_guides, quantile)
    out_rows, out_pairs = [], []
    for c, row in enumerate(rows):
        total = totals[c]
        passing = []
        if total > 0:
            for g, x in row:
                if thresholds[g] is not None and x / total >= thresholds[g]:
                    passing.append((g, x, float(F32(x / total))))
        if not passing:
            out_rows.append(unassigned())
            out_pairs.append([])
            continue
        # Largest 32-bit confidence, then largest count, then lowest guide.
        g, x, conf = min(passing, key=lambda p: (-p[2], -p[1], p[0]))
        out_rows.append((g, x, conf, len(passing) > 1, min(len(passing), 255)))
        out_pairs.append([g for g, _, _ in passing])
    return out_rows, out_pairs


def reference(model, rows, n_guides, quantile=None):
    if model == "umi":
        return ref_umi(rows)
    if model == "max":
        return ref_max(rows)
    if model == "ratio":
        return ref_ratio(rows)
    return ref_quantiles(rows, n_guides, 0.1 if quantile is None else quantile)


# --- comparing a run with the rule ------------------------------------------------------------


def expected_table(model, rows, guides, barcodes):
    out = {k: [] for k in ["cell_barcode", "guide_id", "target_gene", "umi_count", "assignment_confidence",
                           "assignment_model", "is_unassigned", "is_multi_infected", "n_guides_detected"]}
    for barcode, (g, umi, conf, multi, detected) in zip(barcodes, rows):
        out["cell_barcode"].append(barcode)
        out["guide_id"].append(None if g is None else guides[g])
        out["target_gene"].append(None)
        out["umi_count"].append(umi)
        out["assignment_confidence"].append(conf)
        out["assignment_model"].append(model)
        out["is_unassigned"].append(g is None)
        out["is_multi_infected"].append(multi)
        out["n_guides_detected"].append(detected)
    return out


def pairs_of(result):
    a_ptr, a_idx = result[1].tolist(), result[2].tolist()
    return [a_idx[a_ptr[c]:a_ptr[c + 1]] for c in range(len(a_ptr) - 1)]


def check_against_rule(result, model, rows, n_guides, quantile=None):
    table, *_, barcodes, guides, name, params = result
    assert name == model
    assert isinstance(table, pa.RecordBatch)
    table.validate(full=True)
    want_rows, want_pairs = reference(model, rows, n_guides, quantile)
    got = table.to_pydict()
    want = expected_table(model, want_rows, guides, barcodes)
    for column in want:
        if got[column] != want[column]:
            bad = next(i for i, (a, b) in enumerate(zip(got[column], want[column])) if a != b)
            pytest.fail(f"{model}: column {column} differs first at cell {bad} {rows[bad]}: "
                        f"got {got[column][bad]!r}, want {want[column][bad]!r}")
    # Row offsets and guide indices of the assigned-pairs matrix: exactly the rule's pairs, in
    # ascending guide order within each cell.
    assert pairs_of(result) == want_pairs
    assert result[1][0] == 0 and result[1][-1] == len(result[2])
    assert table.column("assignment_confidence").type == pa.float32()


# --- simulated counts -------------------------------------------------------------------------


def simulate(seed, n_cells, n_guides):
    """Explicit CSR arrays with stored zeros, empty rows, rows of only zeros, many ties, and rows of
    counts large enough for the 32-bit float arithmetic to round."""
    rng = np.random.default_rng(seed)
    indptr, indices, data = [0], [], []
    for c in range(n_cells):
        kind = rng.integers(0, 10)
        if kind == 0:
            picked = []
        else:
            n = int(rng.integers(1, min(n_guides, 8) + 1))
            picked = sorted(rng.choice(n_guides, size=n, replace=False).tolist())
        for g in picked:
            if kind == 1:
                x = 0  # a row of stored zeros only
            elif kind == 2:
                # Beyond 2^24 float32 operands and totals round, and distinct counts share a float32
                # fraction; a small count beside them shifts the total by less than one float step.
                r = rng.random()
                x = int(rng.integers(1, 4)) if r < 0.3 else (1 << (24 if r < 0.6 else 28)) + int(rng.integers(0, 3))
            elif kind == 3 and rng.random() < 0.3:
                x = 4294967295 - int(rng.integers(0, 2))  # row totals beyond 32 bits
            elif rng.random() < 0.15:
                x = 0  # a stored zero among counts
            elif rng.random() < 0.5:
                x = int(rng.integers(1, 4))  # small counts tie often
            else:
                x = int(rng.geometric(0.08))
            indices.append(g)
            data.append(x)
        indptr.append(len(indices))
    return indptr, indices, data


def write_sim(h5ad, seed, n_cells, n_guides, name=None):
    indptr, indices, data = simulate(seed, n_cells, n_guides)
    path = h5ad(name or f"sim{seed}.h5ad", indptr=indptr, indices=indices, data=data, n_guides=n_guides)
    return path, csr_rows(indptr, indices, data)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("model", MODELS)
def test_matches_the_rule_on_simulated_counts(h5ad, model, seed):
    n_guides = 6 + 3 * seed
    path, rows = write_sim(h5ad, seed, 300 + 50 * seed, n_guides)
    result = assign(path, model)
    check_against_rule(result, model, rows, n_guides)
    stored = [x for row in rows for _, x in row]
    assert 0 in stored  # the simulation does store zeros


@pytest.mark.parametrize("quantile", [0.1, 0.25, 0.5, 0.9, 1.0, 1.6, 0.0, -0.5, 0.03])
def test_quantiles_matches_the_rule_for_any_quantile(h5ad, quantile):
    n_guides = 10
    path, rows = write_sim(h5ad, 100, 500, n_guides)
    result = assign(path, "quantiles", quantile=quantile)
    check_against_rule(result, "quantiles", rows, n_guides, quantile)
    assert json.loads(result[9]) == {"quantile": float(F32(quantile))}


def test_simulation_reaches_the_interesting_branches():
    # Guards the randomized comparison: the simulated rows do exercise ties and multiple passes.
    rows = csr_rows(*simulate(100, 500, 10))
    q_rows, _ = ref_quantiles(rows, 10, 0.25)
    assert any(r[3] for r in q_rows)  # multi-infected cells
    assert any(r[0] is None for r in q_rows) and any(r[0] is not None for r in q_rows)
    m_rows, _ = ref_max(rows)
    assert any(r[0] is None and r[4] >= 2 for r in m_rows)  # ties for the largest count
    assert any(sum(x for _, x in row) > 4294967295 for row in rows)  # totals beyond 32 bits


def test_quantiles_rule_on_a_larger_screen_with_stored_zeros(h5ad):
    n_guides = 150
    rng = np.random.default_rng(7)
    n_cells = 4000
    dense = rng.poisson(0.4, size=(n_cells, n_guides)) * (rng.random((n_cells, n_guides)) < 0.3)
    mask = dense > 0
    mask |= rng.random((n_cells, n_guides)) < 0.02  # stored zeros
    indptr = np.concatenate([[0], np.cumsum(mask.sum(axis=1))])
    rows_idx, cols_idx = np.nonzero(mask)
    path = h5ad(indptr=indptr, indices=cols_idx, data=dense[rows_idx, cols_idx], n_guides=n_guides)
    result = assign(path, "quantiles", quantile=0.2, n_jobs=2)
    rows = csr_rows(indptr.tolist(), cols_idx.tolist(), dense[rows_idx, cols_idx].tolist())
    check_against_rule(result, "quantiles", rows, n_guides, 0.2)


# --- edge cases of each rule ------------------------------------------------------------------


def run_rows(h5ad, model, rows, n_guides, **kw):
    """Writes the rows ((guide, count) lists, stored zeros kept) and runs the model on them."""
    indptr, indices, data = [0], [], []
    for row in rows:
        for g, x in row:
            indices.append(g)
            data.append(x)
        indptr.append(len(indices))
    path = h5ad(indptr=indptr, indices=indices, data=data, n_guides=n_guides)
    result = assign(path, model, **kw)
    result[0].validate(full=True)
    return result


def table_rows(result):
    d = result[0].to_pydict()
    return [(d["guide_id"][i], d["umi_count"][i], d["assignment_confidence"][i], d["is_multi_infected"][i],
             d["n_guides_detected"][i]) for i in range(result[0].num_rows)]


def test_max_rule(h5ad):
    rows = [
        [],
        [(1, 0), (4, 0)],                       # stored zeros only
        [(2, 3), (5, 1)],
        [(0, 4), (1, 4), (7, 2)],               # tie for the largest
        [(0, 0), (3, 1)],
        [(g, 6) for g in range(300)],           # 300-way tie
        [(0, 2), (1, 2), (7, 5)],
    ]
    result = run_rows(h5ad, "max", rows, 300)
    assert table_rows(result) == [
        (None, None, None, False, 0),
        (None, None, None, False, 0),
        ("g2", 3, 1.0, False, 1),
        (None, None, None, False, 2),
        ("g3", 1, 1.0, False, 1),
        (None, None, None, False, 255),
        ("g7", 5, 1.0, False, 1),
    ]
    assert pairs_of(result) == [[], [], [2], [], [3], [], [7]]
    assert result[9] == '{"umi_threshold":0}'


def test_ratio_rule(h5ad):
    rows = [
        [(0, 3), (1, 7)],
        [(0, 5), (1, 5)],
        [(0, 1), (1, 1), (2, 1), (3, 1)],
        [(0, 0), (2, 0)],
        [(3, 9)],
        [(0, 3), (1, 3), (2, 2), (3, 2)],       # exactly 0.3f: not above
        [(0, 16777217), (1, 1)],                # 32-bit float operands: 16777216 / 16777218
        [],
    ]
    result = run_rows(h5ad, "ratio", rows, 4)
    assert table_rows(result) == [
        ("g1", 7, float(F32(0.7)), False, 1),
        ("g0", 5, 0.5, False, 1),
        (None, None, None, False, 0),
        (None, None, None, False, 0),
        ("g3", 9, 1.0, False, 1),
        (None, None, None, False, 0),
        ("g0", 16777217, float(F32(16777216) / F32(16777218)), False, 1),
        (None, None, None, False, 0),
    ]
    assert pairs_of(result) == [[1], [0], [], [], [3], [], [0], []]
    assert result[9] == '{"min_fraction":0.30000001192092896}'


def test_ratio_row_total_beyond_32_bits(h5ad):
    # The total 2 × 4294967295 is kept in 64 bits: the fraction is 0.5, not a wrapped 1.0.
    result = run_rows(h5ad, "ratio", [[(0, 4294967295), (1, 4294967295)]], 2)
    assert table_rows(result) == [("g0", 4294967295, 0.5, False, 1)]


def test_quantiles_rule(h5ad):
    # Cells 0-99: guide 0 counted i+1 and guide 1 counted 100, so guide 0's fraction rises and guide
    # 1's falls; with k = 10 the top ten cells of each guide pass. Guide 2 is counted in 5 cells and
    # guide 3 in 9 (no threshold), guide 4 in 10 (its largest fraction is the threshold).
    rows = [[(0, i + 1), (1, 100)] for i in range(100)]
    rows += [[(2, 1)]] * 5 + [[(3, 1)]] * 9
    rows += [[(4, j + 1), (5, 10), (6, 0)] for j in range(10)]
    rows += [[(6, 0)], []]
    result = run_rows(h5ad, "quantiles", rows, 7)
    got = table_rows(result)
    for i in range(100):
        if i < 10:
            assert got[i] == ("g1", 100, float(F32(100 / (i + 101))), False, 1)
        elif i >= 90:
            assert got[i] == ("g0", i + 1, float(F32((i + 1) / (i + 101))), False, 1)
        else:
            assert got[i] == (None, None, None, False, 0)
    assert all(r == (None, None, None, False, 0) for r in got[100:114])
    assert got[114] == ("g5", 10, float(F32(10 / 11)), False, 1)
    assert all(r == (None, None, None, False, 0) for r in got[115:123])
    assert got[123] == ("g4", 10, 0.5, False, 1)
    assert got[124:] == [(None, None, None, False, 0)] * 2
    pairs = pairs_of(result)
    assert pairs[0] == [1] and pairs[95] == [0] and pairs[50] == [] and pairs[123] == [4]
    assert result[9] == '{"quantile":0.10000000149011612}'


def test_quantiles_cell_passing_for_two_guides(h5ad):
    # quantile 0.5 with two counted cells per guide: k = 1, each threshold is the guide's largest
    # fraction. Cell 0 holds guide 0 at 0.6 and guide 1 at 0.3, both their guides' largest.
    rows = [
        [(0, 6), (1, 3), (2, 1)],
        [(0, 2), (3, 8)],       # guide 0 at 0.2 fails; guide 3 at 0.8 is below its 0.9
        [(1, 1), (3, 9)],       # guide 1 at 0.1 fails; guide 3 at its largest, 0.9, passes
        [(2, 5)],               # guide 2's largest fraction, 1.0
    ]
    result = run_rows(h5ad, "quantiles", rows, 4, quantile=0.5)
    assert table_rows(result) == [
        ("g0", 6, float(F32(0.6)), True, 2),
        (None, None, None, False, 0),
        ("g3", 9, float(F32(0.9)), False, 1),
        ("g2", 5, 1.0, False, 1),
    ]
    assert pairs_of(result) == [[0, 1], [], [3], [2]]
    assert result[9] == '{"quantile":0.5}'


def test_quantiles_at_one_every_counted_entry_passes(h5ad):
    rows = [[(0, 6), (1, 3)], [(0, 0), (1, 2)], [(2, 0)], [(g, 1) for g in range(300)]]
    result = run_rows(h5ad, "quantiles", rows, 300, quantile=1.0)
    got = table_rows(result)
    assert got[0] == ("g0", 6, float(F32(6 / 9)), True, 2)
    assert got[1] == ("g1", 2, 1.0, False, 1)
    assert got[2] == (None, None, None, False, 0)
    assert got[3] == ("g0", 1, float(F32(1 / 300)), True, 255)
    assert pairs_of(result) == [[0, 1], [1], [], list(range(300))]


@pytest.mark.parametrize("quantile", [0.0, -1.0, float("nan")])
def test_quantiles_without_thresholds_assigns_nobody(h5ad, quantile):
    result = run_rows(h5ad, "quantiles", [[(0, 6), (1, 3)], [(0, 1)]], 2, quantile=quantile)
    assert table_rows(result) == [(None, None, None, False, 0)] * 2
    assert result[2].tolist() == []


@pytest.mark.parametrize("model", MODELS)
def test_no_cells(h5ad, model):
    result = run_rows(h5ad, model, [], 3)
    assert result[0].num_rows == 0
    assert result[1].tolist() == [0]


# --- parameters JSON --------------------------------------------------------------------------


@pytest.mark.parametrize("model, default, with_quantile", [
    ("umi", '{"umi_threshold":5}', '{"umi_threshold":5}'),
    ("max", '{"umi_threshold":0}', '{"umi_threshold":0}'),
    ("ratio", '{"min_fraction":0.30000001192092896}', '{"min_fraction":0.30000001192092896}'),
    ("quantiles", '{"quantile":0.10000000149011612}', '{"quantile":0.25}'),
])
def test_parameters_json(h5ad, model, default, with_quantile):
    path = h5ad(dense=[[5, 1], [0, 3]])
    assert assign(path, model)[9] == default
    assert assign(path, model, quantile=0.25)[9] == with_quantile
    assert assign(path, model, quantile=None)[9] == default
    # min_confidence belongs to other models and changes nothing here.
    a, b = assign(path, model), assign(path, model, min_confidence=0.9, quantile=None)
    assert b[9] == default and a[0].equals(b[0])
