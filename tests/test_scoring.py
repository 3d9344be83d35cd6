"""The scoring entry points: _score, _decide and PyScoreResult, with the `poisson` model."""

from __future__ import annotations

import gc
import math
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pyarrow as pa
import pytest

from tovrin import _native
from tovrin.models import MODELS

from conftest import rows_to_csr

UNKNOWN_FOR_SCORE = ("expected one of " + "/".join(m for m in MODELS if MODELS[m].two_stage)
                     + " for score(), or any model for assign()")

def screen(n_cells=48, seed=7):
    """A small screen in CSR form with the edge cases of the scoring stage built in.

    Guides 0-2 carry a clear signal in a third of the cells each over a background of ones and twos;
    guide 3 has a single non-zero cell (not fitted), guide 4 only counts of 1 (not fitted), guide 5
    only a stored zero. Cell 5 has no entries; cell 6 stores a zero for the fitted guide 0.
    """
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(n_cells):
        row = {}
        if c == 5:
            rows.append(row)
            continue
        row[c % 3] = int(rng.integers(15, 60))
        for g in range(3):
            if g != c % 3 and rng.random() < 0.6:
                row[g] = int(rng.integers(1, 3))
        if c % 4 == 0:
            row[4] = 1
        rows.append(row)
    rows[6][0] = 0
    rows[9][3] = 17
    rows[10][5] = 0
    indptr, indices, data = rows_to_csr(rows)
    codes = [c % 2 for c in range(n_cells)]
    return indptr, indices, data, codes


@pytest.fixture
def poisson_file(h5ad):
    indptr, indices, data, codes = screen()
    path = h5ad(indptr=indptr, indices=indices, data=data, n_guides=6, batch_codes=np.asarray(codes, dtype=np.int8),
                batch_categories=["b0", "b1"])
    return path, (indptr, indices, data, codes)


def csr(score):
    d = score.values_csr
    return d["data"].to_numpy(), d["indices"].to_numpy(), d["indptr"].to_numpy()


def test_values_csr_is_shared_and_valid(poisson_file):
    path, _ = poisson_file
    score = _native._score(path, "poisson")
    d = score.values_csr
    assert isinstance(d, dict)
    assert list(d) == ["data", "indices", "indptr"]
    assert [d[k].type for k in d] == [pa.float32(), pa.uint32(), pa.uint32()]
    for array in d.values():
        assert isinstance(array, pa.Array)
        array.validate(full=True)
        assert array.null_count == 0
    assert len(d["data"]) == len(d["indices"]) == d["indptr"].to_numpy()[-1]
    assert len(d["indptr"]) == 49
    # No copies: every call hands out the same memory, and it outlives the score object.
    again = score.values_csr
    for k in d:
        assert d[k].buffers()[1].address == again[k].buffers()[1].address
    before = d["data"].to_pylist()
    del score, again
    gc.collect()
    assert d["data"].to_pylist() == before


def test_names_are_arro3_arrays_sharing_the_input_strings(poisson_file):
    from arro3.core import Array

    path, _ = poisson_file
    score = _native._score(path, "poisson")
    barcodes, guides = score.cell_barcodes, score.guide_ids
    assert isinstance(barcodes, Array) and isinstance(guides, Array)
    assert pa.array(barcodes).type == pa.utf8()
    assert pa.array(barcodes).to_pylist() == [f"cell{i}" for i in range(48)]
    assert pa.array(guides).to_pylist() == [f"g{j}" for j in range(6)]
    # The decided table's barcode column is the same array.
    table = _native._decide(score, 0.8)
    del score
    gc.collect()
    assert table.column("cell_barcode").to_pylist() == pa.array(barcodes).to_pylist()


def test_exports_through_arro3_and_pyarrow_land_on_the_engines_memory(poisson_file):
    """The score's barcodes and the decided table's barcode column are one native array. Exported
    twice, through two consumers (arro3, pyarrow), it is the same memory both times, so the Arrow
    hand-off copied nothing; and that memory outlives the score and the first export."""
    path, _ = poisson_file
    score = _native._score(path, "poisson")
    via_arro3 = pa.array(score.cell_barcodes)
    table = _native._decide(score, 0.8)
    via_pyarrow = table.column("cell_barcode")
    assert via_arro3.buffers()[0] is None and via_pyarrow.buffers()[0] is None
    assert [b.address for b in via_arro3.buffers()[1:]] == [b.address for b in via_pyarrow.buffers()[1:]]
    del score, via_arro3
    gc.collect()
    assert via_pyarrow.to_pylist() == [f"cell{i}" for i in range(48)]


@pytest.mark.parametrize("model", ["poisson", "neg_binomial", "binomial"])
def test_assign_is_score_then_decide(poisson_file, model):
    path, _ = poisson_file
    score = _native._score(path, model)
    assert score.model == model
    for threshold in (None, 0.9, 0.3):
        kwargs = {} if threshold is None else {"min_confidence": threshold}
        assigned = _native._assign_from_h5ad_inmem(path, model, **kwargs)
        decided = _native._decide(score, 0.8 if threshold is None else threshold)
        decided.validate(full=True)
        assert decided.equals(assigned[0])
        assert assigned[8] == model
        assert set(decided.column("assignment_model").to_pylist()) == {model}
    assert '"min_confidence":0.8999999761581421' in _native._assign_from_h5ad_inmem(path, model,
                                                                                     min_confidence=0.9)[9]


def test_decide_rethresholds_without_refitting(poisson_file):
    path, _ = poisson_file
    score = _native._score(path, "poisson")
    loose = _native._decide(score, 0.5).to_pydict()
    strict = _native._decide(score, 0.9).to_pydict()
    assert len(loose["cell_barcode"]) == len(strict["cell_barcode"]) == 48
    assert sum(not u for u in strict["is_unassigned"]) > 0
    for i in range(48):
        if not strict["is_unassigned"][i]:
            assert not loose["is_unassigned"][i]
            assert loose["guide_id"][i] == strict["guide_id"][i]
    # The fixture's signal: each cell's high guide, the empty cell unassigned.
    assert strict["guide_id"][0] == "g0" and strict["guide_id"][1] == "g1"
    assert strict["is_unassigned"][5] and strict["n_guides_detected"][5] == 0
    assert set(strict["assignment_model"]) == {"poisson"}
    # The score is not changed by deciding, and its parameters keep the scoring threshold.
    assert _native._decide(score, 0.5).equals(_native._decide(score, 0.5))
    assert score.model_params["min_confidence"] == 0.800000011920929
    nothing = _native._decide(score, math.nan).to_pydict()
    assert all(nothing["is_unassigned"])
    everything = _native._decide(score, 0.0).to_pydict()
    assert not any(everything["is_unassigned"][i] for i in range(48) if i != 5)


def test_decide_from_several_threads_at_once(poisson_file):
    path, _ = poisson_file
    score = _native._score(path, "poisson")
    expected = _native._decide(score, 0.7)
    start = threading.Barrier(4)

    def run(_):
        start.wait()
        return [_native._decide(score, 0.7) for _ in range(20)]

    with ThreadPoolExecutor(4) as pool:
        for batches in pool.map(run, range(4)):
            assert all(b.equals(expected) for b in batches)


def test_shapes_of_small_and_empty_inputs(h5ad):
    three = h5ad("three.h5ad", dense=[[0, 5, 0, 1, 0], [0, 0, 0, 0, 0], [2, 9, 0, 0, 0]])
    score = _native._score(three, "poisson")
    assert score.shape == (3, 5)
    # Only guide 1 is fitted (two cells, largest count 9); the middle cell has an empty row.
    assert csr(score)[2].tolist() == [0, 1, 1, 2]
    assert csr(score)[1].tolist() == [1, 1]
    empty = h5ad("empty.h5ad", indptr=[0], indices=[], data=[], n_guides=4)
    score = _native._score(empty, "poisson")
    assert score.shape == (0, 4)
    assert csr(score)[2].tolist() == [0]
    table = _native._decide(score, 0.5)
    table.validate(full=True)
    assert table.num_rows == 0


@pytest.mark.parametrize("name", [m for m in MODELS if not MODELS[m].two_stage])
def test_single_stage_models_cannot_score(h5ad, name):
    path = h5ad(dense=[[1, 2]])
    with pytest.raises(ValueError) as e:
        _native._score(path, name)
    assert str(e.value) == (f'model "{name}" is single-stage and does not support score(). '
                            "Use tovrin.assign() instead.")


@pytest.mark.parametrize("name, shown", [("Poisson", '"Poisson"'),
                                         ("poisson ", '"poisson "'), ('a"b\\c', '"a\\"b\\\\c"')])
def test_other_names_are_unknown_to_score(h5ad, name, shown):
    path = h5ad(dense=[[1, 2]])
    with pytest.raises(ValueError) as e:
        _native._score(path, name)
    assert str(e.value) == f"unknown model {shown}: {UNKNOWN_FOR_SCORE}"


def test_argument_and_file_errors(h5ad, tmp_path):
    missing = str(tmp_path / "missing.h5ad")
    with pytest.raises(OSError) as e:
        _native._score(missing, "umi")  # the file is read before the name is looked at
    assert str(e.value).startswith(f"read_h5ad({missing}): ")
    path = h5ad(dense=[[1, 2]])
    with pytest.raises(ValueError, match="n_jobs=-1 is not a number of threads"):
        _native._score(missing, "poisson", n_jobs=-1)  # the argument is refused before the file is read
    with pytest.raises(TypeError, match="argument 'n_jobs'"):
        _native._score(path, "poisson", n_jobs="2")
    with pytest.raises(TypeError, match="argument 'h5ad_path'"):
        _native._score(tmp_path / "x.h5ad", "poisson")
    with pytest.raises(TypeError):
        _native._score(path, "poisson", 2)  # n_jobs is keyword-only
    score = _native._score(path, "poisson")
    with pytest.raises(TypeError) as e:
        _native._decide(3, 0.5)
    assert str(e.value) == "argument 'scores': 'int' object cannot be converted to 'PyScoreResult'"
    with pytest.raises(TypeError) as e:
        _native._decide(score, "high")
    assert str(e.value).startswith("argument 'min_confidence': ")
    with pytest.raises(TypeError):
        _native._decide(score)
    assert _native._decide(scores=score, min_confidence=1).num_rows == 1


def test_class_and_function_surface():
    with pytest.raises(TypeError) as e:
        _native.PyScoreResult()
    assert str(e.value) == "No constructor defined for PyScoreResult"
    names = [n for n in vars(_native) if not n.startswith("__") or n == "__version__"]
    assert names[:5] == ["__version__", "_assign_from_h5ad_inmem", "_score", "_decide", "PyScoreResult"]
    assert _native._score.__text_signature__ == "(h5ad_path, model, *, n_jobs=None)"
    assert _native._score.__doc__ == ("Score a guide-count h5ad with a two-stage model. Returns a `PyScoreResult`.\n"
                                      "Raises `ValueError` for single-stage models (umi, ratio, max).")
    assert _native._decide.__text_signature__ == "(scores, min_confidence)"
    assert _native._decide.__doc__ == "Apply a confidence threshold to a `PyScoreResult`. Returns an Arrow RecordBatch."
    cls = _native.PyScoreResult
    props = ["values_csr", "cell_barcodes", "guide_ids", "shape", "model", "model_params"]
    assert [n for n in vars(cls) if n in props] == props
    assert cls.shape.__doc__ == "(n_cells, n_guides)"
    assert "dict" in cls.values_csr.__doc__ and "RecordBatch" not in cls.values_csr.__doc__
    assert not cls.model.__doc__ and not cls.cell_barcodes.__doc__
    assert "reference counting" in cls.__doc__


def test_properties_are_read_only(h5ad):
    score = _native._score(h5ad(dense=[[1, 2], [3, 9]]), "poisson")
    for name in ["values_csr", "cell_barcodes", "guide_ids", "shape", "model", "model_params"]:
        with pytest.raises(AttributeError):
            setattr(score, name, None)


def test_real_screen_score_then_decide_equals_assign(real_data):
    one = _native._score(real_data, "poisson", n_jobs=1)
    two = _native._score(real_data, "poisson", n_jobs=2)
    for a, b in zip(csr(one), csr(two)):
        assert a.tobytes() == b.tobytes()
    values, _, offsets = csr(one)
    assert one.shape == (21977, 86) and offsets[-1] == len(values)
    assert np.all((values >= 0) & (values <= 1))
    decided = _native._decide(one, 0.8)
    decided.validate(full=True)
    assert decided.equals(_native._assign_from_h5ad_inmem(real_data, "poisson", n_jobs=2)[0])
