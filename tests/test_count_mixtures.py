"""The count-mixture models (poisson, neg_binomial, binomial) against independent re-statements.

Each `tests/<model>_reference.py` restates its model in plain Python floats, written from the model's
description rather than from the engine; the engine's confidences must match it entry by entry.
"""

from __future__ import annotations

import importlib
import json

import numpy as np
import pytest

from tovrin import _native

from conftest import rows_to_csr, write_batched_screen as write
from tovrin.models import MODELS

import mixture_reference
from test_scoring import screen

MODELS_UNDER_TEST = ["poisson", "neg_binomial", "binomial"]
# The references use CPython's lgamma and SciPy's digamma; the engine the C library's and Boost's.
# Their last bits differ, and EM carries the difference into the fits: compare with a relative
# tolerance on top of the narrowing to 32 bits.
RELATIVE = {"poisson": 1e-9, "neg_binomial": 2e-7, "binomial": 1e-9}


def reference(model):
    return importlib.import_module(f"{model}_reference")


def simulated(seed, n_cells=240, n_guides=6, n_batches=3):
    """A screen in CSR form: each cell carries one guide at a high count over a background of small
    counts; guide 5 is never carried (background only)."""
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(n_cells):
        row = {}
        carried = int(rng.integers(0, n_guides - 1))
        row[carried] = int(rng.poisson(35)) + 5
        for g in range(n_guides):
            if g != carried and rng.random() < 0.5:
                row[g] = int(rng.integers(1, 4))
        rows.append(row)
    indptr, indices, data = rows_to_csr(rows)
    codes = [int(b) for b in rng.integers(0, n_batches, size=n_cells)]
    return indptr, indices, data, codes, n_guides, n_batches


def check_against_reference(path, model, indptr, indices, data, codes, n_guides, n_batches):
    fits, entries = reference(model).score_csr(indptr, indices, data, n_guides, codes=codes, n_batches=n_batches,
                                               rescue=True)
    score = _native._score(path, model)
    d = score.values_csr
    values, guides, offsets = (d[k].to_numpy() for k in ("data", "indices", "indptr"))
    # Every stored entry of a fitted guide and nothing else, in row order.
    assert guides.tolist() == [g for _, g, _, _ in entries]
    cells = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    assert cells.tolist() == [c for c, *_ in entries]
    want = np.array([p for *_, p in entries])
    tolerance = RELATIVE[model] * np.abs(want) + 0.5 * np.spacing(want.astype(np.float32)).astype(np.float64)
    assert np.all(np.abs(values.astype(np.float64) - want) <= tolerance), model
    return fits, values


@pytest.mark.parametrize("model", MODELS_UNDER_TEST)
def test_scores_match_the_reference(h5ad, model):
    indptr, indices, data, codes = screen()
    path = write(h5ad, indptr, indices, data, codes, 6, 2)
    fits, values = check_against_reference(path, model, indptr, indices, data, codes, 6, 2)
    # Guides 3 (one non-zero cell), 4 (only ones) and 5 (a stored zero) are not fitted.
    assert [f is not None for f in fits] == [True, True, True, False, False, False]
    assert values.min() < 0.01 and values.max() > 0.99  # the fixture separates the components
    score = _native._score(path, model)
    assert score.model_params == dict(MODELS[model].settings)


@pytest.mark.parametrize("model", MODELS_UNDER_TEST)
@pytest.mark.parametrize("seed", [1, 2])
def test_scores_match_the_reference_on_simulated_screens(h5ad, model, seed):
    args = simulated(seed)
    path = write(h5ad, *args)
    fits, _ = check_against_reference(path, model, *args)
    # The carried guides fit soundly, so the rescue leaves them alone (the background-only guide 5 ends
    # with no shift either way and may be refitted).
    assert all(f is not None and not f["rescued"] for f in fits[:5])
    # The engine separates carriers from background as the truth says.
    table = _native._assign_from_h5ad_inmem(path, model)[0].to_pydict()
    indptr, indices, data = args[:3]
    top = [indices[indptr[c] + int(np.argmax(data[indptr[c]:indptr[c + 1]]))] for c in range(len(indptr) - 1)]
    got = [None if u else g for u, g in zip(table["is_unassigned"], table["guide_id"])]
    agree = np.mean([g == f"g{t}" for g, t in zip(got, top)])
    assert agree > 0.97, (model, agree)


def test_binomial_cells_without_trials_and_full_shares(h5ad):
    # Cell 2 holds only stored zeros (total 0): excluded from the fits and scored 0. Cell 3's count of
    # guide 0 is all of its UMIs (x = n).
    rows = [{0: 30, 1: 2}, {0: 1, 1: 25}, {0: 0, 1: 0}, {0: 40}, {0: 2, 1: 33}, {0: 28, 1: 1}, {0: 1, 1: 2},
            {0: 2, 1: 1}]
    indptr, indices, data = rows_to_csr(rows)
    codes = [0] * len(rows)
    path = write(h5ad, indptr, indices, data, codes, 2, 1)
    check_against_reference(path, "binomial", indptr, indices, data, codes, 2, 1)
    score = _native._score(path, "binomial")
    d = score.values_csr
    values, offsets = d["data"].to_numpy(), d["indptr"].to_numpy()
    assert values[offsets[2]:offsets[3]].tolist() == [0.0, 0.0]
    assert values[offsets[3]] > 0.99


@pytest.mark.parametrize("model", MODELS_UNDER_TEST)
def test_real_screen_guides_with_one_outlying_cell_are_assigned(real_data, model):
    # Each of these guides has one cell with thousands of UMIs; the ordinary starts then end with the
    # guide-present weight at its bound (poisson) and the guide would be assigned to no cell.
    table = _native._assign_from_h5ad_inmem(real_data, model)[0].to_pydict()
    cells = {g: 0 for g in ("CROPseq_dCas9_DS_non-targeting_00009", "CROPseq_dCas9_DS_UBR5_-_103424644.23-P1P2")}
    for g in table["guide_id"]:
        if g in cells:
            cells[g] += 1
    assert all(n > 100 for n in cells.values()), cells


# --- degenerate fits and their rescue -----------------------------------------------------------
#
# One guide of interest (guide 0) beside another guide that every cell holds (so each cell's total is
# realistic); background cells first, carriers last. Each fixture makes the ordinary starts of its
# model end with a component lost.

BG10 = [1, 2, 1, 1, 3, 1, 2, 1, 1, 2]
CARRIERS_100 = [116, 107, 119, 89, 101, 98, 86, 104, 104, 97, 107, 94, 96, 95, 95, 114, 104, 111, 92, 79]


def two_guides(background, carriers, other_background, other_carriers=None):
    other_carriers = other_background if other_carriers is None else other_carriers
    g0 = list(background) + list(carriers)

    def expand(v, n):
        return [v] * n if np.isscalar(v) else list(v)

    g1 = expand(other_background, len(background)) + expand(other_carriers, len(carriers))
    indptr, indices, data = [0], [], []
    for a, b in zip(g0, g1):
        for g, v in ((0, a), (1, b)):
            if v:
                indices.append(g)
                data.append(int(v))
        indptr.append(len(indices))
    return (indptr, indices, data), list(range(len(background), len(g0)))


DEGENERATE = {
    # One carrier with 2,800 UMIs: the starting shift lands above every count, pi ends at its bound.
    "poisson, one outlying carrier": ("poisson", two_guides(BG10, [38, 41, 45, 36, 2800], 40)),
    # Carriers make up most of the guide's counts: the background starts at their level, delta -> 0.
    "neg_binomial, carriers the majority": ("neg_binomial", two_guides([2, 1, 2], CARRIERS_100[:10], 40)),
    "neg_binomial, totals far apart": ("neg_binomial", two_guides(
        [1, 1, 1, 2, 2],
        [110, 1182, 917, 463, 175, 202, 495, 142, 55, 335, 28, 1956, 75, 4923, 149, 823, 947, 465, 262, 204],
        [272, 294, 305, 1044, 202],
        [131, 1227, 962, 453, 182, 190, 455, 165, 55, 340, 25, 1937, 96, 4908, 153, 857, 999, 436, 288, 201])),
    # Carriers hold most of the guide's UMIs: the pooled rate starts the background at their share.
    "binomial, carriers the majority": ("binomial", two_guides([1, 2, 1, 1, 2], [965, 1020, 985], 40)),
    "binomial, ten carriers": ("binomial", two_guides([1, 2, 1, 1, 2],
                                                      [665, 700, 735, 693, 728, 686, 721, 679, 714, 672], 100)),
}


def guide0_assigned(path, model):
    score = _native._score(path, model)
    d = score.values_csr
    values, guides, offsets = (d[k].to_numpy() for k in ("data", "indices", "indptr"))
    cells = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    return sorted(int(c) for c, g, v in zip(cells, guides, values) if g == 0 and v >= 0.8)


@pytest.mark.parametrize("case", DEGENERATE)
def test_degenerate_fits_are_rescued(h5ad, case):
    model, ((indptr, indices, data), carriers) = DEGENERATE[case]
    ref = reference(model)
    codes = [0] * (len(indptr) - 1)
    # The ordinary fit (the reference without the rescue) has lost a component and assigns no carrier.
    fits, entries = ref.score_csr(indptr, indices, data, 2, rescue=False)
    assert mixture_reference.degenerate(fits[0], sum(1 for g, x in zip(indices, data) if g == 0 and x))
    assert not [c for c, g, _, p in entries if g == 0 and p >= 0.8]
    # The engine rescues it, as the reference with the rescue does: exactly the carriers.
    path = write(h5ad, indptr, indices, data, codes, 2, 1)
    fits, _ = check_against_reference(path, model, indptr, indices, data, codes, 2, 1)
    assert fits[0]["rescued"]
    assert guide0_assigned(path, model) == carriers


@pytest.mark.parametrize("model", MODELS_UNDER_TEST)
def test_sound_fits_are_untouched_by_the_rescue(h5ad, model):
    (indptr, indices, data), carriers = two_guides(BG10 * 3, [38, 41, 45, 36, 43, 39, 40, 42, 37, 44], 40)
    ref = reference(model)
    plain, _ = ref.score_csr(indptr, indices, data, 2, rescue=False)
    rescued, _ = ref.score_csr(indptr, indices, data, 2, rescue=True)
    assert {k: v for k, v in rescued[0].items() if k != "rescued"} == plain[0] and not rescued[0]["rescued"]
    path = write(h5ad, indptr, indices, data, [0] * (len(indptr) - 1), 2, 1)
    assert guide0_assigned(path, model) == carriers


def ambient_only():
    """400 cells of one depth, each carrying guide 1 at 60 UMIs, beside guide 0 that no cell carries:
    only ambient Poisson(3) counts. Guide 0's ordinary fit is degenerate (almost no shift); the
    rescue ladder finds another degenerate fit whose likelihood is higher only by rounding noise."""
    rng = np.random.default_rng(1)  # with the old rescue rule every model calls guide 0 in all 383 cells
    rows = [{g: x for g, x in ((0, int(rng.poisson(3))), (1, 60)) if x} for _ in range(400)]
    return rows_to_csr(rows)


@pytest.mark.parametrize("model", MODELS_UNDER_TEST)
def test_rounding_noise_does_not_win_a_rescue(h5ad, model):
    indptr, indices, data = ambient_only()
    codes = [0] * (len(indptr) - 1)
    n_obs = sum(1 for g, x in zip(indices, data) if g == 0 and x)
    ordinary, _ = reference(model).score_csr(indptr, indices, data, 2, rescue=False)
    assert mixture_reference.degenerate(ordinary[0], n_obs)
    path = write(h5ad, indptr, indices, data, codes, 2, 1)
    fits, _ = check_against_reference(path, model, indptr, indices, data, codes, 2, 1)
    assert not fits[0]["rescued"]
    # The absent guide is called in no cell, at the laxest usual threshold too.
    table = _native._assign_from_h5ad_inmem(path, model, min_confidence=0.5)[0].to_pydict()
    assert set(table["guide_id"]) <= {"g1", None}
