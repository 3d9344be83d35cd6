"""The public Python API: `tovrin.assign`, `tovrin.score` and the objects they return."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import h5py
import numpy as np
import pyarrow as pa
import pytest
import scipy.sparse as sp

import tovrin
from tovrin import _native
from tovrin.api import Assignment, Scores

# Rows: cell0 one guide, cell1 two guides (multi-infected), cell2 below threshold, cell3 empty,
# cell4 one guide exactly at the threshold of 5, cell5 three guides.
DENSE = [
    [9, 0, 0, 1],
    [0, 7, 12, 0],
    [4, 0, 3, 0],
    [0, 0, 0, 0],
    [0, 0, 0, 5],
    [6, 8, 0, 30],
]
# What the umi model (threshold 5) assigns in DENSE.
EXPECTED_PAIRS = [[1, 0, 0, 0], [0, 1, 1, 0], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 1], [1, 1, 0, 1]]

has_score = pytest.mark.skipif(not hasattr(_native, "_score"), reason="this build has no scoring stage")


@pytest.fixture
def small(h5ad):
    return h5ad(dense=DENSE, guides=["gA", "gB", "gC", "gD"])


def test_assignment_wraps_the_native_result_without_copying(small):
    raw = _native._assign_from_h5ad_inmem(small, "umi")
    a = Assignment.from_native(raw)
    batch, a_indptr, a_indices, c_data, c_indices, c_indptr, barcodes, guides, model, params = raw

    assert a.table.equals(pa.Table.from_batches([batch]))
    assert a.cell_barcodes == barcodes and a.guide_ids == guides
    assert a.model == model == "umi"
    assert a.params == json.loads(params) == {"umi_threshold": 5}
    assert a.shape == (6, 4)

    assert isinstance(a.assigned, sp.csr_matrix) and isinstance(a.counts, sp.csr_matrix)
    for matrix, shared in ((a.assigned, (a_indices, a_indptr)), (a.counts, (c_indices, c_indptr, c_data))):
        for native_array in shared:
            assert any(np.shares_memory(native_array, mine) for mine in (matrix.data, matrix.indices, matrix.indptr))
    # Values are made for the assigned pairs: one uint8 1 per pair.
    assert a.assigned.dtype == np.uint8 and set(a.assigned.data.tolist()) <= {1}
    assert a.assigned.toarray().tolist() == EXPECTED_PAIRS
    assert a.counts.toarray().tolist() == DENSE
    assert a.counts.dtype == np.uint32


def test_summary_counts_cells_and_guides(small):
    s = tovrin.assign(small, "umi").summary()
    assert (s.cells, s.assigned, s.multi_infected, s.unassigned) == (6, 4, 2, 2)
    # A multi-infected cell counts for each of its guides.
    assert s.cells_per_guide == {"gA": 2, "gB": 2, "gC": 1, "gD": 2}
    text = str(s)
    assert "multi-infected  2" in text and "unassigned      2" in text


def test_summary_of_file_without_assignments(h5ad):
    path = h5ad(dense=[[1, 2], [0, 0], [3, 4]])
    s = tovrin.assign(path, "umi").summary()
    assert (s.cells, s.assigned, s.multi_infected, s.unassigned) == (3, 0, 0, 3)
    assert s.cells_per_guide == {"g0": 0, "g1": 0}


def test_to_pandas_is_indexed_by_barcode(small):
    a = tovrin.assign(small, "umi")
    df = a.to_pandas()
    assert list(df.index) == a.cell_barcodes and df.index.name == "cell_barcode"
    assert df.loc["cell5", "guide_id"] == "gD" and bool(df.loc["cell5", "is_multi_infected"])
    assert bool(df.loc["cell3", "is_unassigned"])
    assert df.loc["cell5", "n_guides_detected"] == 3


def test_arguments_reach_the_engine(small):
    with pytest.warns(UserWarning, match="model 'umi' does not use min_confidence or quantile; ignored"):
        a = tovrin.assign(Path(small), "umi", min_confidence=0.9, quantile=0.25, n_jobs=1)
    assert a.params == {"umi_threshold": 5}  # ignored by umi, accepted nonetheless
    assert a.table.equals(tovrin.assign(small).table)  # umi is the default model
    assert tovrin.assign(small, "quantiles", quantile=0.25).params == {"quantile": 0.25}


@pytest.mark.parametrize("call, message", [
    (lambda p: tovrin.assign(p, "poisson", min_confidence=1.5), r"min_confidence must be in \[0, 1\], got 1.5"),
    (lambda p: tovrin.assign(p, "poisson", min_confidence=-0.1), r"min_confidence must be in \[0, 1\]"),
    (lambda p: tovrin.assign(p, "poisson", min_confidence=float("nan")), r"min_confidence must be in \[0, 1\], got nan"),
    (lambda p: tovrin.assign(p, "quantiles", quantile=0.0), r"quantile must be in \(0, 1\], got 0.0"),
    (lambda p: tovrin.assign(p, "quantiles", quantile=1.5), r"quantile must be in \(0, 1\]"),
    (lambda p: tovrin.score(p, "poisson").decide(-1), r"min_confidence must be in \[0, 1\], got -1"),
])
def test_settings_out_of_range_are_refused(small, call, message):
    with pytest.raises(ValueError, match=message):
        call(small)


def test_negative_n_jobs_count_back_from_the_processors_and_too_many_are_refused(small):
    from tovrin.api import resolve_n_jobs

    cores = len(os.sched_getaffinity(0))
    assert resolve_n_jobs(-1) == cores
    assert resolve_n_jobs(-2) == max(cores - 1, 1)
    assert resolve_n_jobs(-10_000) == resolve_n_jobs(-2**64) == 1
    assert resolve_n_jobs(None) is None and resolve_n_jobs(3) == 3
    one = tovrin.assign(small, "umi", n_jobs=1).table
    assert tovrin.assign(small, "umi", n_jobs=-1).table.equals(one)
    assert tovrin.assign(small, "umi", n_jobs=-2**64).table.equals(one)
    # Counting up has a limit: past it, whatever the integer's size, a ValueError before the file is read.
    for n in (1025, 5000, 2**64):
        for call in (tovrin.assign, tovrin.score):
            with pytest.raises(ValueError) as info:
                call(small + ".missing", "poisson", n_jobs=n)
            assert str(info.value) == f"n_jobs={n} is more threads than tovrin will start (at most 1024)"
    # The engine keeps its own refusal for its direct callers.
    with pytest.raises(ValueError, match=r"worker pool failed to initialise: n_jobs=5000 is more threads"):
        _native._run(small, "umi", {}, n_jobs=5000)


@pytest.mark.parametrize(
    "call, exc, native_call",
    [
        (lambda p: tovrin.assign(p, "UMI"), ValueError, lambda p: _native._assign_from_h5ad_inmem(p, "UMI")),
        (lambda p: tovrin.assign(p + ".missing", "umi"), OSError,
         lambda p: _native._assign_from_h5ad_inmem(p + ".missing", "umi")),
        (lambda p: tovrin.assign(p, "poisson", min_confidence="high"), TypeError,
         lambda p: _native._assign_from_h5ad_inmem(p, "poisson", min_confidence="high")),
    ],
)
def test_native_exceptions_pass_through_unchanged(small, call, exc, native_call):
    with pytest.raises(exc) as ours:
        call(small)
    with pytest.raises(exc) as theirs:
        native_call(small)
    assert type(ours.value) is type(theirs.value)
    assert str(ours.value) == str(theirs.value)


def test_real_file_counts_match_the_file(real_data):
    import warnings as w

    with w.catch_warnings():
        w.simplefilter("error")  # its numeric batch column is nothing to umi, which reads no batches
        a = tovrin.assign(real_data, "umi")
    with h5py.File(real_data) as f:
        data = f["X/data"][:]
        indptr = f["X/indptr"][:]
    assert a.counts.shape[0] == len(indptr) - 1 == a.table.num_rows
    assert int(a.counts.sum()) == int(data.sum())
    s = a.summary()
    assert s.assigned + s.unassigned == s.cells
    assert sum(s.cells_per_guide.values()) == a.assigned.nnz


class _FakeScore:
    """Stands in for the native score object: three Arrow arrays of unequal length."""

    def __init__(self, data, indices, indptr, shape):
        self.values_csr = {
            "data": pa.array(data, pa.float32()),
            "indices": pa.array(indices, pa.uint32()),
            "indptr": pa.array(indptr, pa.uint32()),
        }
        self.shape = shape
        self.model = "poisson"
        self.model_params = {"min_confidence": 0.800000011920929}


@pytest.mark.parametrize("fake, dense", [
    (_FakeScore([0.25, 0.9, 1.0], [1, 0, 2], [0, 1, 1, 3], (3, 4)),
     [[0, 0.25, 0, 0], [0, 0, 0, 0], [0.8999999761581421, 0, 1.0, 0]]),
    # A score without cells may carry no row offsets at all.
    (_FakeScore([], [], [], (0, 4)), []),
])
def test_confidences_share_the_arrow_buffers(fake, dense):
    s = Scores(fake)
    c = s.confidences
    assert isinstance(c, sp.csr_matrix) and c.dtype == np.float32
    assert c.shape == s.shape == fake.shape
    assert c.toarray().tolist() == dense
    if dense:
        data_address = fake.values_csr["data"].buffers()[1].address
        assert c.data.__array_interface__["data"][0] == data_address
    assert (s.model, s.params) == ("poisson", {"min_confidence": 0.800000011920929})


@has_score
def test_score_then_decide_equals_assign(tmp_path):
    from tovrin.simulate import simulate_screen

    path = simulate_screen(tmp_path / "s.h5ad", cells=2000, guides=20, moi=1.0, batches=2, seed=2).path
    scores = tovrin.score(path, "poisson", n_jobs=2)
    assert isinstance(scores, Scores)
    assert scores.shape == (2000, 20) and scores.model == "poisson"
    assert scores.params["min_confidence"] == 0.800000011920929
    assert scores.guide_ids == tovrin.assign(path, "umi").guide_ids

    conf = scores.confidences
    assert isinstance(conf, sp.csr_matrix) and conf.shape == scores.shape and conf.dtype == np.float32
    assert conf.nnz > 0 and np.all((conf.data >= 0) & (conf.data <= 1))

    # assign is scoring followed by a decision at the model's default threshold, and a decision is
    # an Assignment with everything assign's has.
    at_default = scores.decide(0.8)
    assigned = tovrin.assign(path, "poisson")
    assert isinstance(at_default, Assignment)
    assert at_default.table.equals(assigned.table)
    assert (at_default.assigned != assigned.assigned).nnz == 0 and (at_default.counts != assigned.counts).nnz == 0
    assert at_default.assigned.dtype == np.uint8
    assert at_default.summary() == assigned.summary()
    assert at_default.params == assigned.params and at_default.settings == assigned.settings
    assert at_default.guides.equals(assigned.guides)
    assert at_default.calls_table().equals(assigned.calls_table())

    lenient, strict = scores.decide(0.5).table.to_pydict(), scores.decide(0.99).table.to_pydict()
    for i, guide in enumerate(strict["guide_id"]):
        if guide is not None:
            assert lenient["guide_id"][i] == guide


@has_score
def test_score_refuses_single_stage_models_like_the_engine(small):
    with pytest.raises(ValueError, match=r'"umi" is single-stage.*Use tovrin\.assign\(\) instead\.'):
        tovrin.score(small, "umi")
    with pytest.raises(OSError):
        tovrin.score(small + ".missing", "poisson")


def test_named_settings_of_the_rule_models(small):
    # umi and max take their count threshold, ratio its fraction, through the settings entry point.
    loose = tovrin.assign(small, "umi", umi_threshold=1)
    assert loose.params == {"umi_threshold": 1}
    strict = tovrin.assign(small, "umi", umi_threshold=1000)
    assert strict.summary().assigned == 0 and loose.summary().assigned >= tovrin.assign(small, "umi").summary().assigned
    assert tovrin.assign(small, "max", umi_threshold=3).params == {"umi_threshold": 3}
    assert tovrin.assign(small, "ratio", min_fraction=0.9).params == {"min_fraction": 0.8999999761581421}
    # The same through the native entry, which names the model's own settings and refuses others.
    raw = _native._run(small, "umi", {"umi_threshold": 1})
    assert pa.Table.from_batches([raw["table"]]).equals(loose.table) and raw["params"] == '{"umi_threshold":1}'
    with pytest.warns(UserWarning, match="model 'poisson' does not use umi_threshold"):
        tovrin.assign(small, "poisson", umi_threshold=3)


@pytest.mark.parametrize("settings, exc, message", [
    ({"umi_thresh": 3}, ValueError, 'model "umi" has no setting "umi_thresh" \\(its settings: umi_threshold\\)'),
    ({"umi_threshold": 2.5}, ValueError, "takes a whole number from 0 to 4294967295, got 2.5"),
    ({"umi_threshold": -1}, ValueError, "takes a whole number from 0 to 4294967295"),
    ({"umi_threshold": True}, TypeError, "must be a number, got bool"),
    ([("umi_threshold", 3)], TypeError, "argument 'settings': expected a dict"),
])
def test_named_settings_are_checked_before_the_read(settings, exc, message, tmp_path):
    # The file does not exist: the settings are refused first.
    with pytest.raises(exc, match=message):
        _native._run(str(tmp_path / "missing.h5ad"), "umi", settings)


def test_a_numeric_batch_column_is_named_in_a_warning_where_batches_count(h5ad):
    import warnings as w

    from tovrin.models import MODELS

    numeric = h5ad("numeric.h5ad", dense=[[5, 1], [0, 3], [2, 2], [9, 0]], batch=np.array([1, 2, 1, 2]))
    # The catalogue says which models read batches; only they are told that none were read.
    assert [m for m in MODELS if MODELS[m].uses_batches] == ["poisson", "neg_binomial", "binomial", "beta2", "beta3"]
    for model in ("poisson", "beta2"):
        with pytest.warns(UserWarning, match=r"numeric\.h5ad: obs/batch holds numbers, which are not read as batches, "
                                             r"so every cell is in one batch; store it as a categorical or string "
                                             r"column \(or pass an AnnData with batch_key=\)"):
            tovrin.assign(numeric, model)
    with pytest.warns(UserWarning, match="obs/batch holds numbers"):
        tovrin.score(numeric, "poisson")
    categorical = h5ad("cat.h5ad", dense=[[5, 1], [0, 3], [2, 2]], batch=["a", "b", "a"])
    with w.catch_warnings():
        w.filterwarnings("error", message=".*obs/batch")  # fits of so few cells may warn of other things
        assert tovrin.assign(numeric, "umi").table.num_rows == 4
        tovrin.assign(numeric, "gauss")
        tovrin.assign(categorical, "poisson")



def test_the_api_leaves_reading_the_file_to_the_engine(h5ad, tmp_path):
    # A FIFO would block any reader that opened it; the engine refuses it unopened, and the API does
    # not open it first (a child process, so that a regression hangs it rather than the suite).
    fifo = tmp_path / "screen.h5ad"
    os.mkfifo(fifo)
    code = f"import tovrin\ntry:\n    tovrin.assign({str(fifo)!r}, 'umi')\nexcept OSError as e:\n    print(e)\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "cannot open H5AD" in done.stdout and "not a regular file" in done.stdout, (done.stdout, done.stderr)
    # A soft-link loop where the batch column should be: the engine's OSError, not h5py's.
    path = h5ad("loop.h5ad", dense=[[5, 1], [0, 3]])
    with h5py.File(path, "a") as f:
        f["obs/batch"] = h5py.SoftLink("/obs/batch")
    with pytest.raises(OSError, match=r"read_h5ad\(.*obs/batch"):
        tovrin.assign(path, "poisson")
