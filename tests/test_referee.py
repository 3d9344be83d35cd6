"""The transcriptome as referee of the calls: knockdown tests per model and guide, their adjustment,
the calibration, and the ranking of models on a screen with a planted effect."""

from __future__ import annotations

import dataclasses
import re
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp
from scipy import stats

import tovrin
from tovrin._referee import benjamini_hochberg, mwu_each_against_rest
from tovrin.compare import Comparison
from tovrin.simulate import simulate_expression, simulate_screen

anndata = pytest.importorskip("anndata")

DATA = Path(__file__).resolve().parent.parent.parent / "shared" / "data"
GUIDES = DATA / "tapseq_schraivogel2020_grna_counts.h5ad"
EXPRESSION = DATA / "tapseq_schraivogel2020_expression.h5ad"


@pytest.fixture(scope="module")
def planted(tmp_path_factory):
    """A screen whose carried guides lower their target to 30%, and the calls of the truth itself."""
    screen = simulate_screen(tmp_path_factory.mktemp("planted") / "screen.h5ad", cells=4000, guides=30, moi=0.9,
                             seed=5)
    rna = simulate_expression(screen, effect=0.3, seed=6)
    base = tovrin.assign(screen.path, "umi")
    truth = dataclasses.replace(base, assigned=sp.csr_matrix(screen.truth, dtype=np.uint8), model="truth")
    return screen, rna, truth


def _planted_errors(truth, share: float, seed: int):
    """The truth with `share` of the cells carrying one guide moved to another guide at random."""
    rng = np.random.default_rng(seed)
    a = truth.assigned.tocsr(copy=True)
    one = np.flatnonzero(np.diff(a.indptr) == 1)
    moved = rng.choice(one, size=int(share * one.size), replace=False)
    slots = a.indptr[moved]
    a.indices[slots] = (a.indices[slots] + rng.integers(1, a.shape[1], moved.size)) % a.shape[1]
    a.has_sorted_indices = True
    return dataclasses.replace(truth, assigned=a, model="noisy")


def test_benjamini_hochberg_matches_scipy():
    rng = np.random.default_rng(0)
    p = rng.uniform(size=200) ** 3
    np.testing.assert_allclose(benjamini_hochberg(p), stats.false_discovery_control(p), rtol=1e-12)
    with_nan = np.concatenate([p[:50], [np.nan, np.nan]])
    q = benjamini_hochberg(with_nan)
    assert np.isnan(q[-2:]).all()
    np.testing.assert_allclose(q[:50], stats.false_discovery_control(p[:50]), rtol=1e-12)


@pytest.mark.parametrize("alternative", ["less", "greater"])
def test_each_group_against_the_rest_is_scipys_test(alternative):
    rng = np.random.default_rng(1)
    values = np.log1p(rng.poisson(0.8, size=(300, 6)).astype(float))  # mostly ties
    values[:, 5] = 0.0  # a feature nobody expresses: no test
    groups = rng.integers(0, 4, 300)
    got = mwu_each_against_rest(values, groups, alternative)
    assert sorted(got) == [0, 1, 2, 3]
    for g, p in got.items():
        mine = groups == g
        want = stats.mannwhitneyu(values[mine, :5], values[~mine, :5], alternative=alternative, axis=0,
                                  method="asymptotic").pvalue
        np.testing.assert_allclose(p[:5], want, rtol=1e-10)
        assert np.isnan(p[5])


def test_the_referee_ranks_planted_errors_below_the_truth(planted):
    screen, rna, truth = planted
    c = Comparison({"noisy": _planted_errors(truth, 0.5, seed=1), "truth": truth}).with_referee(
        rna, target="target_gene", guide_data=screen.path)
    summary = c.referee.summary
    assert summary.loc["truth", "rank"] == 1 and summary.loc["noisy", "rank"] == 2
    # The planted effect is a fall to 30%: log2(0.3) = -1.74; half the cells moved dilute it.
    assert summary.loc["truth", "median_log2fc"] == pytest.approx(np.log2(0.3), abs=0.25)
    assert summary.loc["noisy", "median_log2fc"] > summary.loc["truth", "median_log2fc"] + 0.4
    assert summary.loc["truth", "significant"] == summary.loc["truth", "tested"] == 27
    # Control cells against control cells: nothing is different, so at FDR 0.05 hardly any discovery.
    assert summary.loc["truth", "calibration_tests"] > 0
    assert summary.loc["truth", "false_discoveries"] <= 0.05 * summary.loc["truth", "calibration_tests"]
    # The comparison's summary carries the referee's figures.
    assert c.summary().loc["truth", "significant"] == 27


def test_one_test_recomputed_from_the_counts(planted):
    screen, rna, truth = planted
    referee = Comparison({"truth": truth}).with_referee(rna, target="target_gene", guide_data=screen.path,
                                                        calibration=False).referee
    row = referee.guides.iloc[3]
    guide = truth.guide_ids.index(row["guide"])
    counts = rna.X.toarray().astype(np.float64)
    norm = counts / counts.sum(axis=1, keepdims=True) * 1e4
    one = np.diff(truth.assigned.indptr) == 1
    first = truth.assigned.indices[truth.assigned.indptr[:-1].clip(max=truth.assigned.nnz - 1)]
    controls = np.array([g.startswith("NT_") for g in truth.guide_ids])
    mine = one & (first == guide)
    control = one & controls[first]
    f = list(rna.var_names).index(row["target"])
    x, y = norm[mine, f], norm[control, f]
    assert row["cells"] == mine.sum() and row["control_cells"] == control.sum()
    assert row["log2fc"] == pytest.approx(np.log2(x.mean() / y.mean()), rel=1e-12)
    assert row["pvalue"] == pytest.approx(stats.mannwhitneyu(np.log1p(x), np.log1p(y), alternative="less",
                                                                           method="asymptotic").pvalue,
                                          rel=1e-9)
    assert referee.summary.loc["truth", "calibration_tests"] is None


def test_activation_is_found_upwards_only(planted):
    screen, _, truth = planted
    rna = simulate_expression(screen, effect=3.0, seed=7)
    comparison = Comparison({"truth": truth})
    up = comparison.with_referee(rna, target="target_gene", guide_data=screen.path, direction="up",
                                 calibration=False).referee.summary.loc["truth"]
    down = comparison.with_referee(rna, target="target_gene", guide_data=screen.path, direction="down",
                                   calibration=False).referee.summary.loc["truth"]
    assert up["significant"] == up["tested"] and up["median_log2fc"] == pytest.approx(np.log2(3.0), abs=0.25)
    assert down["significant"] == 0


def test_cells_are_matched_by_barcode(planted):
    screen, rna, truth = planted
    order = np.random.default_rng(2).permutation(rna.n_obs)
    extra = anndata.AnnData(X=sp.csr_matrix(np.ones((3, rna.n_vars), dtype=np.float32)),
                            obs={"i": [0, 1, 2]}, var=rna.var)
    extra.obs_names = ["x1", "x2", "x3"]
    shuffled = anndata.concat([rna[order], extra])
    kw = dict(target="target_gene", guide_data=screen.path, calibration=False)
    a = Comparison({"truth": truth}).with_referee(rna, **kw).referee.guides
    b = Comparison({"truth": truth}).with_referee(shuffled, **kw).referee.guides
    assert a.drop(columns=["pvalue", "qvalue"]).equals(b.drop(columns=["pvalue", "qvalue"]))
    np.testing.assert_allclose(a["pvalue"], b["pvalue"], rtol=1e-12)


@pytest.mark.parametrize("change, message", [
    ("lognorm", "must hold counts"),
    ("controls", "no control guide"),
    ("targets", "no targeting guide"),
    ("no_target", "needs each guide's target"),
    ("barcodes", "barcodes differ"),
])
def test_the_referee_refuses_what_it_cannot_test(planted, change, message):
    screen, rna, truth = planted
    kw = dict(target="target_gene", guide_data=screen.path)
    if change == "lognorm":
        rna = rna.copy()
        rna.X = sp.csr_matrix(np.log1p(rna.X.toarray()))
    elif change == "controls":
        kw["controls"] = "^nothing-matches$"
    elif change == "targets":
        kw.update(target={g: "ABSENT" for g in truth.guide_ids}, controls="^NT_")
    elif change == "no_target":
        kw["target"] = None
    else:
        rna = rna.copy()
        rna.obs_names = [f"other{i}" for i in range(rna.n_obs)]
    with pytest.raises(ValueError, match=message):
        Comparison({"truth": truth}).with_referee(rna, **kw)


def test_controls_by_list_pattern_and_column(planted):
    screen, rna, truth = planted
    controls = [g for g in truth.guide_ids if g.startswith("NT_")]
    kw = dict(target="target_gene", guide_data=screen.path, calibration=False)
    by_default = Comparison({"truth": truth}).with_referee(rna, **kw).referee.guides
    for given in (controls, "^NT_"):
        got = Comparison({"truth": truth}).with_referee(rna, controls=given, **kw).referee.guides
        assert got.equals(by_default)


def test_compare_with_expression_of_a_mudata(planted):
    mudata = pytest.importorskip("mudata")
    screen, rna, _ = planted
    guides = anndata.read_h5ad(screen.path)
    mdata = mudata.MuData({"guides": guides, "rna": rna})
    c = tovrin.compare(mdata, models=["umi", "poisson"], expression="rna", calibration=False)
    assert list(c.referee.summary.index) == ["umi", "poisson"]
    assert (c.referee.summary["significant"] > 20).all()
    assert tovrin.compare(mdata, models=["umi"], expression=mdata, calibration=False).referee is not None


def _tapseq_target(guide: str) -> str | None:
    """The TAP-seq library names its targets in the guide ids; HS2, an enhancer, acts on HBE1."""
    found = re.match(r"CROPseq_dCas9_DS_([A-Za-z0-9]+)", guide)
    if not found:
        return None
    return "HBE1" if found.group(1) == "HS2" else found.group(1)


@pytest.mark.skipif(not (GUIDES.exists() and EXPRESSION.exists()), reason="the TAP-seq files are not on this machine")
def test_tapseq_knockdowns_are_found_by_every_model():
    rna = anndata.read_h5ad(EXPRESSION)
    c = tovrin.compare(str(GUIDES), expression=rna, target=_tapseq_target, n_jobs=2)
    summary = c.referee.summary
    assert list(summary.index) == list(tovrin.AVAILABLE)
    assert (summary["tested"] == 56).all()
    # CRISPRi: every model finds most targets lowered, by about a factor of three or more.
    assert (summary["significant"] >= 40).all()
    assert (summary["median_log2fc"] < -1.0).all()
    # Control against control: discoveries stay at the level the FDR allows.
    assert (summary["false_discoveries"] <= 0.05 * summary["calibration_tests"]).all()
    assert sorted(summary["rank"]) == list(range(1, len(summary) + 1))
