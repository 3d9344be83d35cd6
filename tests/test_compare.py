"""Several models on one screen: the engine's multi-model entry, `tovrin.compare` and its
`Comparison` (summaries, Jaccard indices, consensus, write_to)."""

from __future__ import annotations

import dataclasses
import itertools

import numpy as np
import pyarrow as pa
import pytest
import scipy.sparse as sp

import tovrin
from tovrin import _native
from tovrin.compare import TIE_RULE, Comparison
from tovrin.simulate import simulate_screen

DENSE = [
    [9, 0, 0, 1],
    [0, 7, 12, 0],
    [4, 0, 3, 0],
    [0, 0, 0, 0],
    [0, 0, 0, 5],
    [6, 8, 0, 30],
]
MODELS = ["umi", "max", "ratio", "poisson"]

# A small simulated batch may leave beta2's EM at its cycle limit; that warning is not under test here.
pytestmark = pytest.mark.filterwarnings("ignore:.*did not converge:UserWarning")


@pytest.fixture
def small(h5ad):
    return h5ad(dense=DENSE, guides=["gA", "gB", "gC", "gD"])


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    return simulate_screen(tmp_path_factory.mktemp("screen") / "screen.h5ad", cells=1500, guides=20, moi=1.1,
                           batches=2, seed=3)


def _same_run(a: dict, b: dict) -> None:
    """Two engine results of one model: equal tables, pairs, parameters and fit records."""
    assert a["table"].equals(b["table"])
    for key in ("assigned_indptr", "assigned_indices", "counts_data", "counts_indices", "counts_indptr"):
        np.testing.assert_array_equal(a[key], b[key])
    for key in ("model", "params", "guides", "batches", "cell_barcodes", "guide_ids", "notes", "batch_codes",
                "batch_categories"):
        assert a[key] == b[key], key


# --- the engine's entry ------------------------------------------------------------------------------

@pytest.mark.parametrize("n_jobs", [1, 2])
def test_each_run_equals_the_models_own_run(screen, n_jobs):
    settings = {"poisson": {"min_confidence": 0.9}, "umi": {"umi_threshold": 3}}
    runs = [(m, settings.get(m, {})) for m in tovrin.AVAILABLE]
    outs = _native._run_models(screen.path, runs, n_jobs=n_jobs)
    assert [o["model"] for o in outs] == list(tovrin.AVAILABLE)
    for (model, given), out in zip(runs, outs):
        _same_run(out, _native._run(screen.path, model, given, n_jobs=1))
        assert isinstance(out["seconds"], float) and out["seconds"] >= 0.0


def test_arrays_and_the_input_are_shared_by_every_run(screen):
    import anndata

    adata = anndata.read_h5ad(screen.path)
    from tovrin._input import arrays_of

    outs = _native._run_models(arrays_of(adata, None, None), [("umi", {}), ("gauss", {})])
    _same_run(outs[1], _native._run(arrays_of(adata, None, None), "gauss", {}))
    # One input, handed over once: the same objects in every result.
    for key in ("counts_data", "cell_barcodes", "guide_ids", "notes", "batch_codes"):
        assert outs[0][key] is outs[1][key]


def test_runs_are_checked_before_the_input_is_read(tmp_path):
    missing = str(tmp_path / "missing.h5ad")
    with pytest.raises(ValueError, match="unknown model"):
        _native._run_models(missing, [("umi", {}), ("nope", {})])
    with pytest.raises(ValueError, match="quantile"):
        _native._run_models(missing, [("umi", {}), ("poisson", {"quantile": 0.5})])
    with pytest.raises(OSError, match="read_h5ad"):
        _native._run_models(missing, [("umi", {})])


@pytest.mark.parametrize("runs, message", [
    ("umi", "expected a list"),
    ([("umi",)], "item 0 is not a"),
    ([["umi", {}]], "item 0 is not a"),
    ([(3, {})], "model"),
    ([("umi", [])], "settings"),
])
def test_malformed_runs_are_type_errors(small, runs, message):
    with pytest.raises(TypeError, match=message):
        _native._run_models(small, runs)


def test_progress_counts_models(screen):
    seen = []
    _native._set_progress(lambda done, total: seen.append((done, total)))
    try:
        _native._run_models(screen.path, [("umi", {}), ("poisson", {}), ("gauss", {})], n_jobs=1)
    finally:
        _native._set_progress(None)
    assert seen[-1] == (3, 3)
    assert all(total == 3 and 0 <= done <= 3 for done, total in seen)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)


def test_a_raising_progress_callback_stops_the_runs(screen):
    def stop(done, total):
        raise RuntimeError("stop here")

    _native._set_progress(stop)
    try:
        with pytest.raises(RuntimeError, match="stop here"):
            _native._run_models(screen.path, [("poisson", {}), ("neg_binomial", {})], n_jobs=1)
    finally:
        _native._set_progress(None)


# --- tovrin.compare ----------------------------------------------------------------------------------

def test_compare_runs_each_model_as_assign_does(screen):
    c = tovrin.compare(screen.path, models=["poisson", "umi", "beta2"], settings={"poisson": {"min_confidence": 0.6}},
                       n_jobs=2)
    assert c.models == ["poisson", "umi", "beta2"]
    for model, kw in (("poisson", {"min_confidence": 0.6}), ("umi", {}), ("beta2", {})):
        alone = tovrin.assign(screen.path, model, **kw)
        got = c.assignments[model]
        assert got.table.equals(alone.table)
        assert (got.assigned != alone.assigned).nnz == 0
        assert got.params == alone.params
    assert set(c.seconds) == set(c.models)


def test_compare_takes_every_model_and_anndata(screen):
    import anndata

    adata = anndata.read_h5ad(screen.path)
    c = tovrin.compare(adata, batch_key="batch")
    assert c.models == list(tovrin.AVAILABLE)
    alone = tovrin.assign(adata, "neg_binomial", batch_key="batch")
    assert c.assignments["neg_binomial"].table.equals(alone.table)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"models": []}, ValueError, "names no model"),
    ({"models": ["umi", "umi"]}, ValueError, "more than once"),
    ({"models": ["umi"], "settings": {"poisson": {}}}, ValueError, "does not compare"),
    ({"models": ["umi"], "settings": {"umi": 5}}, TypeError, "must be a dict"),
    ({"models": ["umi"], "settings": {"umi": {"quantile": 2.0}}}, ValueError, "quantile"),
    ({"models": ["umi"], "direction": "sideways"}, ValueError, "direction"),
])
def test_compare_refuses_bad_arguments(small, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        tovrin.compare(small, **kwargs)


def test_summary_and_cells_per_guide_count_the_assigned_matrix(screen):
    c = tovrin.compare(screen.path, models=MODELS)
    summary = c.summary()
    per_guide = c.cells_per_guide()
    for model, a in c.assignments.items():
        dense = a.assigned.toarray()
        n = dense.sum(axis=1)
        row = summary.loc[model]
        assert (row["assigned"], row["unique"], row["multi_infected"], row["unassigned"], row["pairs"]) == (
            (n > 0).sum(), (n == 1).sum(), (n > 1).sum(), (n == 0).sum(), dense.sum())
        s = a.summary()
        assert (s.assigned, s.multi_infected, s.unassigned) == (row["assigned"], row["multi_infected"],
                                                                row["unassigned"])
        np.testing.assert_array_equal(per_guide[model].to_numpy(), dense.sum(axis=0))
    assert list(per_guide.index) == c.guide_ids


def _pairs(a) -> set:
    coo = a.assigned.tocoo()
    return set(zip(coo.row.tolist(), coo.col.tolist()))


def _unique(a) -> set:
    return set(np.flatnonzero(np.diff(a.assigned.indptr) == 1).tolist())


def test_jaccard_indices_are_those_of_the_sets(screen):
    c = tovrin.compare(screen.path, models=MODELS)
    for kind, of in (("pairs", _pairs), ("unique", _unique)):
        j = c.jaccard(kind)
        for x, y in itertools.product(MODELS, MODELS):
            a, b = of(c.assignments[x]), of(c.assignments[y])
            assert j.loc[x, y] == pytest.approx(len(a & b) / len(a | b))
    with pytest.raises(ValueError, match="kind"):
        c.jaccard("cells")


def _with_pairs(template, rows: list[list[int]], model: str):
    """An Assignment of `template`'s cells and guides whose assigned guides per cell are `rows`."""
    indptr = np.cumsum([0] + [len(r) for r in rows])
    indices = np.array([g for r in rows for g in sorted(r)], dtype=np.int32)
    assigned = sp.csr_matrix((np.ones(len(indices), dtype=np.uint8), indices, indptr), shape=template.shape)
    return dataclasses.replace(template, assigned=assigned, model=model)


@pytest.fixture
def three(small):
    """Three made-up models over the six cells of `small`, with the cases of the consensus."""
    base = tovrin.assign(small, "umi")
    calls = {
        #       cell0  cell1   cell2 cell3     cell4 cell5
        "a": [[0], [1, 2], [], [0, 1], [3], [0]],
        "b": [[1], [1, 2], [2], [0, 1], [], [0, 1]],
        "c": [[1], [1], [3], [0, 2], [], [0, 1, 3]],
    }
    return {name: _with_pairs(base, rows, name) for name, rows in calls.items()}


def test_consensus_is_the_most_common_call_and_ties_go_to_the_earliest_model(three):
    c = Comparison(three)
    got = c.consensus()
    # cell0: b and c agree (gB); cell1: a and b ({gB, gC}, multiple); cell2: three different calls, a's
    # (unassigned) is the earliest; cell3: a and b ({gA, gB}); cell4: b and c (unassigned); cell5: all differ.
    assert got["call"].tolist() == ["gB", "multiple", "unassigned", "multiple", "unassigned", "gA"]
    assert got["guides"].tolist() == ["gB", "gB|gC", "", "gA|gB", "", "gA"]
    assert got["agreement"].tolist() == [2, 2, 1, 2, 2, 1]
    np.testing.assert_array_equal(c.agreement_counts(), [0, 2, 4, 0])
    # The order decides the ties only: with c first, cell2 is c's gD and cell5 c's three guides.
    reordered = Comparison({k: three[k] for k in ("c", "b", "a")}).consensus()
    assert reordered["call"].tolist() == ["gB", "multiple", "gD", "multiple", "unassigned", "multiple"]
    assert reordered["guides"].tolist()[5] == "gA|gB|gD"
    assert reordered["agreement"].tolist() == [2, 2, 1, 2, 2, 1]
    assert "earliest model" in TIE_RULE


def test_calls_name_each_models_call(three):
    calls = Comparison(three).calls(multiple_label="multi", unassigned_label="none")
    assert calls["a"].tolist() == ["gA", "multi", "none", "multi", "gD", "gA"]
    assert list(calls["c"].cat.categories) == ["gA", "gB", "gC", "gD", "multi", "none"]


def test_comparisons_refuse_assignments_of_other_cells(three, h5ad):
    other = tovrin.assign(h5ad("other.h5ad", dense=[[1, 2], [3, 4]]), "umi")
    with pytest.raises(ValueError, match="other cells or guides"):
        Comparison({"a": three["a"], "x": other})
    with pytest.raises(ValueError, match="at least one"):
        Comparison({})


def test_write_to_stores_every_call_and_the_consensus(three):
    import anndata
    import pandas as pd

    adata = anndata.AnnData(X=sp.csr_matrix(np.asarray(DENSE, dtype=np.float32)),
                            obs=pd.DataFrame(index=[f"cell{i}" for i in range(6)]),
                            var=pd.DataFrame(index=["gA", "gB", "gC", "gD"]))
    c = Comparison(three)
    c.write_to(adata, key_added="cmp")
    obs = adata.obs
    assert obs["cmp_b"].tolist() == ["gB", "multiple", "gC", "multiple", "unassigned", "multiple"]
    assert obs["cmp_consensus"].tolist() == c.consensus()["call"].tolist()
    assert obs["cmp_consensus_guides"].tolist() == ["gB", "gB|gC", "", "gA|gB", "", "gA"]
    assert obs["cmp_agreement"].dtype == "UInt32" and obs["cmp_agreement"].tolist() == [2, 2, 1, 2, 2, 1]
    assert adata.uns["cmp"]["models"] == ["a", "b", "c"]
    assert adata.uns["cmp"]["tie_rule"] == TIE_RULE
    with pytest.raises(ValueError, match="cells or guides differ"):
        c.write_to(adata[::-1].copy())
    with pytest.raises(ValueError, match="also a guide id"):
        c.write_to(adata, multiple_label="gA")


def test_write_to_a_mudata_reaches_its_obs(screen):
    mudata = pytest.importorskip("mudata")
    import anndata

    guides = anndata.read_h5ad(screen.path)
    mdata = mudata.MuData({"guides": guides})
    c = tovrin.compare(mdata, models=["umi", "max"])
    c.write_to(mdata, key_added="cmp")
    assert mdata.obs["guides:cmp_consensus"].tolist() == c.consensus()["call"].tolist()


def test_text_fits_one_screen(screen):
    c = tovrin.compare(screen.path)
    text = c.text()
    assert len(text.splitlines()) <= 40 and max(map(len, text.splitlines())) <= 120
    for model in c.models:
        assert model in text
    assert "consensus" in text and "Jaccard" in text


def test_determinism_across_thread_counts(screen):
    one = tovrin.compare(screen.path, n_jobs=1)
    two = tovrin.compare(screen.path, n_jobs=2)
    for model in one.models:
        assert one.assignments[model].table.equals(two.assignments[model].table)
    assert one.consensus().equals(two.consensus())
    assert isinstance(one.assignments["umi"].table, pa.Table)


@pytest.mark.parametrize("seed", [0, 1])
def test_top_cells_are_those_of_argmax(seed):
    from tovrin.results import _top_cells

    rng = np.random.default_rng(seed)
    dense = rng.poisson(0.6, size=(400, 9)).astype(np.uint32)
    dense[:5] = 0  # cells without counts
    dense[5:9, 2] = dense[5:9, 6] = 7  # ties: the first guide holds the top count
    counts = sp.csr_matrix(dense)
    counts.data[:3] = 0  # stored zeros
    has = counts.toarray().max(axis=1) > 0
    np.testing.assert_array_equal(_top_cells(counts),
                                  np.bincount(counts.toarray().argmax(axis=1)[has], minlength=9))
