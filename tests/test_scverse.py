"""Where users already are: AnnData and MuData in memory, .h5mu files, results written back."""

from __future__ import annotations

import re
import warnings

import h5py
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
import scipy.sparse as sp

import tovrin
from tovrin import _input, _native

anndata = pytest.importorskip("anndata")
mudata = pytest.importorskip("mudata")

# mudata announces changes of its own defaults on every update; they concern nothing here.
pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::UserWarning:mudata")


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    """A simulated screen with two batches, as a file and as the AnnData that anndata reads from it."""
    from tovrin.simulate import simulate_screen

    path = tmp_path_factory.mktemp("sc") / "s.h5ad"
    simulate_screen(path, cells=1200, guides=30, moi=1.2, batches=2, seed=9)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        adata = anndata.read_h5ad(path)
    return str(path), adata


@pytest.mark.parametrize("model", ["umi", "quantiles", "poisson", "gauss", "beta3"])
def test_anndata_in_memory_gives_the_file_result(screen, model):
    path, adata = screen
    from_file = tovrin.assign(path, model)
    in_memory = tovrin.assign(adata, model, batch_key="batch")
    # Only the targets differ: the AnnData names them in var, the engine reads no var columns.
    assert in_memory.table.drop(["target_gene"]).equals(from_file.table.drop(["target_gene"]))
    assert from_file.table.column("target_gene").null_count == from_file.table.num_rows
    target = dict(zip(adata.var_names, adata.var["target_gene"]))
    assert in_memory.table.column("target_gene").to_pylist() == \
        [target.get(g) for g in in_memory.table.column("guide_id").to_pylist()]
    assert (in_memory.assigned != from_file.assigned).nnz == 0
    assert in_memory.params == from_file.params



def arrays_of(indptr, indices, data, barcodes, guide_ids):
    """The native entry's source for a count matrix in memory, without batches."""
    return dict(indptr=indptr, indices=indices, data=data, barcodes=barcodes, guide_ids=guide_ids, batch_codes=None,
                batch_categories=[])

def test_layers_and_other_matrix_forms_give_the_same_result(screen):
    path, adata = screen
    expected = tovrin.assign(adata, "poisson", batch_key="batch").table
    other = adata.copy()
    other.layers["counts"] = adata.X.copy()
    other.X = sp.csr_matrix(adata.shape, dtype=np.float32)  # X is something else: the layer is used
    assert tovrin.assign(other, "poisson", layer="counts", batch_key="batch").table.equals(expected)
    for form in (sp.csc_matrix(adata.X), adata.X.toarray(), sp.csr_matrix(adata.X, dtype=np.float64)):
        converted = adata.copy()
        converted.X = form
        assert tovrin.assign(converted, "poisson", batch_key="batch").table.equals(expected)
    scores = tovrin.score(adata, "poisson", batch_key="batch")
    assert scores.decide(0.8).table.equals(expected)
    assert scores.decide(0.8).table.drop(["target_gene"]).equals(
        tovrin.score(path, "poisson").decide(0.8).table.drop(["target_gene"]))


def test_mudata_and_h5mu(screen, tmp_path):
    path, adata = screen
    expected = tovrin.assign(adata, "umi").table
    rna = anndata.AnnData(X=sp.random(adata.n_obs, 5, density=0.3, format="csr", random_state=1))
    rna.obs_names = adata.obs_names
    mdata = mudata.MuData({"rna": rna, "guides": adata.copy()})
    assert tovrin.assign(mdata, "umi").table.equals(expected)  # the modality that looks like guides
    assert tovrin.assign(mdata, "umi", modality="guides").table.equals(expected)
    with pytest.raises(ValueError, match="has no modality 'crispr' \\(it has rna, guides\\)"):
        tovrin.assign(mdata, "umi", modality="crispr")
    two = mudata.MuData({"rna": rna, "gdo": adata.copy(), "sgrna": adata.copy()})
    with pytest.raises(ValueError, match="pass modality="):
        tovrin.assign(two, "umi")
    h5mu = tmp_path / "s.h5mu"
    mdata.write_h5mu(h5mu)
    assert tovrin.assign(h5mu, "umi", modality="guides").table.equals(expected)


def test_results_written_back_survive_a_round_trip(screen, tmp_path):
    _, adata = screen
    adata = adata.copy()
    a = tovrin.assign(adata, "umi")
    assert tovrin.assign(adata, "umi", inplace=True, key_added="calls") is None  # scanpy's habit
    obs, var = adata.obs, adata.var
    multi = int(np.flatnonzero(obs["calls_multi"].to_numpy())[0])
    assert obs["calls_guides"].iloc[multi].count("|") == obs["calls_n_guides"].iloc[multi] - 1
    # Integer columns keep their integers: nullable, no float, no NaN (an unassigned cell has no count).
    assert obs["calls_umi"].dtype == "UInt32" and obs["calls_n_guides"].dtype == "UInt32"
    unassigned = obs["calls_call"] == "unassigned"
    assert obs["calls_umi"][unassigned].isna().all() and obs["calls_umi"][~unassigned].notna().all()
    assert [None if v is pd.NA else v for v in obs["calls_umi"].astype(object)] == a.table["umi_count"].to_pylist()
    # The assigned pairs are a layer of the guide data, so the guide names come with them.
    layer = adata.layers["calls_assigned"]
    assert sp.issparse(layer) and layer.dtype == np.uint8 and (layer != a.assigned).nnz == 0
    assert "calls_assigned" not in adata.obsm
    assert var["calls_cells_assigned"].dtype == "UInt32"
    assert var["calls_cells_assigned"].tolist() == np.bincount(a.assigned.indices, minlength=adata.n_vars).tolist()
    assert adata.uns["calls"]["model"] == "umi" and adata.uns["calls"]["params"] == {"umi_threshold": 5}
    adata.write_h5ad(tmp_path / "w.h5ad")
    back = anndata.read_h5ad(tmp_path / "w.h5ad")
    for column in ("calls_call", "calls_guide", "calls_umi", "calls_n_guides", "calls_multi", "calls_guides"):
        assert back.obs[column].dtype == obs[column].dtype, column
        assert back.obs[column].astype(object).fillna("").tolist() == obs[column].astype(object).fillna("").tolist()
    assert (back.layers["calls_assigned"] != a.assigned).nnz == 0
    assert back.var["calls_cells_assigned"].tolist() == var["calls_cells_assigned"].tolist()
    assert back.uns["calls"]["params"]["umi_threshold"] == 5
    mdata = mudata.MuData({"guides": adata.copy()})
    tovrin.assign(mdata, "umi", inplace=True)
    mdata.write_h5mu(tmp_path / "w.h5mu")
    again = mudata.read_h5mu(tmp_path / "w.h5mu")
    assert "tovrin_call" in again["guides"].obs and "guides:tovrin_call" in again.obs


def test_the_call_column_groups_cells_by_what_they_carry(screen):
    _, adata = screen
    a = tovrin.assign(adata, "umi")
    table = a.table.to_pydict()
    for labels, (multiple, unassigned) in (({}, ("multiple", "unassigned")),
                                           ({"multiple_label": "MOI>1", "unassigned_label": "none"}, ("MOI>1", "none"))):
        out = tovrin.assign(adata, "umi", copy=True, **labels)
        call = out.obs["tovrin_call"]
        assert isinstance(call.dtype, pd.CategoricalDtype)
        assert list(call.cat.categories) == a.guide_ids + [multiple, unassigned]
        expected = [multiple if m else unassigned if u else g
                    for g, m, u in zip(table["guide_id"], table["is_multi_infected"], table["is_unassigned"])]
        assert call.tolist() == expected
        # A group of one guide holds only cells with that guide alone.
        single = out.obs[~call.isin([multiple, unassigned])]
        assert (single["tovrin_n_guides"] == 1).all()
        assert (single["tovrin_guide"].astype(str) == single["tovrin_call"].astype(str)).all()
    # The top guide of a multi-infected cell stays where it was, beside the call.
    assert out.obs.loc[call == multiple, "tovrin_guide"].notna().all()


@pytest.mark.parametrize("labels, message", [
    (dict(multiple_label="g0"), "multiple_label='g0' is also a guide id"),
    (dict(unassigned_label="g3"), "unassigned_label='g3' is also a guide id"),
    (dict(multiple_label="x", unassigned_label="x"), "multiple_label and unassigned_label are both 'x'"),
])
def test_call_labels_that_clash_are_refused_before_the_fit(labels, message):
    adata = anndata.AnnData(X=sp.csr_matrix(SMALL, dtype=np.float32))
    adata.var_names = ["g0", "g3", "g5"]
    with pytest.raises(ValueError, match=message):
        tovrin.assign(adata, "umi", inplace=True, **labels)
    assert list(adata.obs.columns) == []


def test_inplace_copy_and_views(screen):
    _, adata = screen
    original = adata.copy()
    out = tovrin.assign(adata, "poisson", copy=True, batch_key="batch")
    assert out is not adata and "tovrin_call" in out.obs and "tovrin_status" in out.var
    assert list(adata.obs.columns) == list(original.obs.columns) and not adata.layers  # untouched
    with pytest.raises(ValueError, match="pass inplace=True or copy=True, not both"):
        tovrin.assign(adata, "umi", inplace=True, copy=True)
    # A view is made an actual AnnData once, with one warning of our own, none of anndata's.
    view = adata[:600]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert tovrin.assign(view, "umi", inplace=True) is None
    assert [str(w.message) for w in caught] == [
        "received a view of an AnnData: it is made an actual AnnData to store the results"]
    assert not view.is_view and view.obs["tovrin_call"].notna().all() and view.n_obs == 600
    # copy= of a view needs no warning: the copy is an actual AnnData.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tovrin.assign(adata[:600], "umi", copy=True).obs["tovrin_call"].tolist() == \
            view.obs["tovrin_call"].tolist()


def test_per_guide_results_go_to_var(screen):
    _, adata = screen
    out = tovrin.assign(adata, "gauss", copy=True)
    a = tovrin.assign(adata, "gauss")
    var, guides = out.var, a.guides
    assert var["tovrin_status"].tolist() == guides["status"].tolist()
    assert var["tovrin_degenerate"].dtype == "boolean" and var["tovrin_converged"].dtype == "boolean"
    assert var["tovrin_degenerate"].tolist() == guides["degenerate"].tolist()
    assert var["tovrin_at_bound"].tolist() == guides["at_bound"].tolist()
    assert var["tovrin_count_threshold"].dtype == "UInt32"
    fitted = guides["status"] == "fitted"
    assert var["tovrin_count_threshold"][fitted.to_numpy()].tolist() == guides.loc[fitted, "count_threshold"].tolist()
    assert var["tovrin_cells_assigned"].tolist() == guides["cells_assigned"].tolist()
    assert var["tovrin_top_count_cells"].tolist() == guides["top_count_cells"].tolist()


def test_mudata_obs_gets_the_results(screen):
    _, adata = screen
    rna = anndata.AnnData(X=sp.random(adata.n_obs, 5, density=0.3, format="csr", random_state=1))
    rna.obs_names = adata.obs_names
    mdata = mudata.MuData({"rna": rna, "guides": adata.copy()})
    original = mdata.copy()
    out = tovrin.assign(mdata, "umi", copy=True)
    assert isinstance(out, mudata.MuData) and "guides:tovrin_call" not in mdata.obs
    assert out.obs["guides:tovrin_call"].tolist() == out["guides"].obs["tovrin_call"].tolist()
    assert out.obs["guides:tovrin_umi"].dtype == "UInt32"
    assert list(mdata.obs.columns) == list(original.obs.columns) and "tovrin_call" not in mdata["guides"].obs
    # Guide data for only some of the cells: the others have no call in the MuData's obs.
    part = mudata.MuData({"rna": rna, "guides": adata[: adata.n_obs // 2].copy()})
    assert tovrin.assign(part, "umi", inplace=True) is None
    calls = part.obs["guides:tovrin_call"]
    half = adata.n_obs // 2
    assert calls.loc[adata.obs_names[:half]].tolist() == part["guides"].obs["tovrin_call"].tolist()
    assert calls.loc[adata.obs_names[half:]].isna().all()


def test_target_genes_come_from_the_guide_data(screen, tmp_path):
    path, adata = screen
    targets = [f"GENE{i % 7}" if i % 5 else None for i in range(adata.n_vars)]
    by_guide = dict(zip(adata.var_names, targets))
    bare = adata.copy()
    del bare.var["target_gene"]  # the simulated screen names its targets there
    for column in ("target_gene", "target_gene_name", "gene", "my_target"):
        named = bare.copy()
        named.var[column] = targets
        keyword = {"target_key": column} if column == "my_target" else {}
        a = tovrin.assign(named, "umi", **keyword)
        table = a.table.to_pydict()
        assert table["target_gene"] == [by_guide.get(g) for g in table["guide_id"]], column
        assert a.table.schema.field("target_gene").type == pa.dictionary(pa.int16(), pa.utf8())
        decided = tovrin.score(named, "poisson", **keyword).decide(0.8).table
        assert decided.column("target_gene").to_pylist() == \
            [by_guide.get(g) for g in decided.column("guide_id").to_pylist()]
    # Without such a column, or from a file read by the engine, the column stays null.
    assert tovrin.assign(bare, "umi").table.column("target_gene").null_count == adata.n_obs
    assert tovrin.assign(path, "umi").table.column("target_gene").null_count == adata.n_obs
    with pytest.raises(ValueError, match="has no var column 'target'"):
        tovrin.assign(adata, "umi", target_key="target")
    with pytest.raises(ValueError, match="target_key= applies to AnnData and MuData input"):
        tovrin.assign(path, "umi", target_key="gene")
    # Through a MuData written to an .h5mu file by mudata.
    named = bare.copy()
    named.var["gene"] = [t or "" for t in targets]
    mudata.MuData({"guides": named}).write_h5mu(tmp_path / "t.h5mu")
    table = tovrin.assign(tmp_path / "t.h5mu", "umi").table.to_pydict()
    assert table["target_gene"] == [by_guide.get(g) for g in table["guide_id"]]


def test_settings_show_the_value_given(screen):
    _, adata = screen
    a = tovrin.assign(adata, "poisson", min_confidence=0.9, inplace=False)
    # The engine's document keeps the float32 it used; what people read is the value they gave.
    assert a.params["min_confidence"] == float(np.float32(0.9)) != 0.9
    assert a.settings["min_confidence"] == 0.9 and a.settings["max_em_iters"] == a.params["max_em_iters"]
    out = tovrin.assign(adata, "poisson", copy=True)
    assert out.uns["tovrin"]["params"]["min_confidence"] == 0.8
    assert tovrin.assign(adata, "ratio", copy=True).uns["tovrin"]["params"] == {"min_fraction": 0.3}


@pytest.mark.parametrize("change, exc, message", [
    (lambda a: setattr(a, "X", sp.csr_matrix(a.X * 0.5)), ValueError, r"data\[\d+\] = \S+: guide counts must be whole"),
    (lambda a: setattr(a, "X", sp.csr_matrix(-a.X.astype(np.int64))), ValueError, "guide counts must be whole numbers"),
])
def test_bad_counts_in_memory_are_refused_like_a_file(screen, change, exc, message):
    _, adata = screen
    bad = adata.copy()
    change(bad)
    with pytest.raises(exc, match=message):
        tovrin.assign(bad, "umi")


SMALL = np.array([[5, 0, 1], [0, 0, 0], [7, 9, 9]])  # CSR offsets 0 2 2 5, guides 0 2 0 1 2


def _set(name, position, value):
    def edit(m):
        getattr(m, name)[position] = value
    return edit


def _replace(name, values):
    return lambda m: setattr(m, name, values)


# (id, format, index dtype, corruption of the matrix's arrays, where the counts are, expected message).
# scipy's conversions and sorting trust these arrays: without the checks they cost gigabytes
# (std::bad_alloc), fail inside the C++ library, or crash the interpreter.
BROKEN = [
    ("offsets decrease", "csr", np.int32, _set("indptr", 2, 1), None,
     "X.indptr[2] = 1: offsets must not decrease (X.indptr[1] = 2)"),
    ("negative offset", "csr", np.int32, _set("indptr", 1, -1), None, "X.indptr[1] = -1: offsets must not be negative"),
    ("first offset", "csr", np.int32, _set("indptr", 0, 1), None, "X.indptr[0] = 1: offsets must start at 0"),
    ("last offset", "csr", np.int32, _set("indptr", 3, 4), None,
     "X.indptr[3] = 4: the last offset must equal the 5 stored entries"),
    ("offset of 2^40", "csr", np.int64, _set("indptr", 1, 2**40), None,
     "X.indptr[1] = 1099511627776: offsets must not exceed the 5 stored entries"),
    ("offsets too short", "csr", np.int32, _replace("indptr", np.array([0, 2, 5], dtype=np.int32)), None,
     "X.indptr length 3 != n_cells+1 (3+1)"),
    ("float offsets", "csr", np.int32, _replace("indptr", np.array([0.0, 2, 2, 5])), None,
     "X.indptr must be an integer array, found float64"),
    ("guide index past 2^32", "csr", np.int64, _set("indices", 3, 2**32 + 14), None,
     "X.indices[3] = 4294967310: guide index out of range for 3 guides"),
    ("negative guide index", "csr", np.int32, _set("indices", 1, -1), None,
     "X.indices[1] = -1: guide index out of range for 3 guides"),
    ("guide index in a layer", "csr", np.int32, _set("indices", 4, 3), "counts",
     "layers['counts'].indices[4] = 3: guide index out of range for 3 guides"),
    ("fewer counts than indices", "csr", np.int32, _replace("data", np.array([5, 1, 7, 9])), None,
     "X.data has 4 entries but X.indices has 5"),
    ("cell index past 2^32", "csc", np.int64, _set("indices", 2, 2**32 + 1), None,
     "X.indices[2] = 4294967297: cell index out of range for 3 cells"),
    ("column offsets decrease", "csc", np.int32, _set("indptr", 2, 1), None,
     "X.indptr[2] = 1: offsets must not decrease (X.indptr[1] = 2)"),
    ("column offsets too long", "csc", np.int32, _replace("indptr", np.array([0, 2, 3, 5, 5], dtype=np.int32)), "counts",
     "layers['counts'].indptr length 5 != n_guides+1 (3+1)"),
]


@pytest.mark.parametrize("fmt,dtype,corrupt,layer,message", [c[1:] for c in BROKEN], ids=[c[0] for c in BROKEN])
def test_broken_sparse_arrays_are_refused_before_anything_reads_them(fmt, dtype, corrupt, layer, message):
    matrix = sp.csr_matrix(SMALL) if fmt == "csr" else sp.csc_matrix(SMALL)
    adata = anndata.AnnData(X=matrix.copy(), layers={"counts": matrix})
    target = adata.layers["counts"] if layer else adata.X
    target.indptr, target.indices = target.indptr.astype(dtype), target.indices.astype(dtype)
    corrupt(target)
    for call in (tovrin.assign, tovrin.score):
        with pytest.raises(ValueError) as info:
            call(adata, "poisson", layer=layer)
        assert str(info.value) == message


@pytest.mark.parametrize("store", [sp.csr_matrix, sp.csc_matrix, lambda x: x.toarray()], ids=["csr", "csc", "dense"])
def test_a_backed_anndata_gives_the_in_memory_result(screen, tmp_path, store):
    _, adata = screen
    written = adata.copy()
    written.X = store(adata.X)
    written.write_h5ad(tmp_path / "backed.h5ad")
    backed = anndata.read_h5ad(tmp_path / "backed.h5ad", backed="r")
    try:
        got = tovrin.assign(backed, "poisson", batch_key="batch")
        assert got.table.equals(tovrin.assign(adata, "poisson", batch_key="batch").table)
        scores = tovrin.score(backed, "poisson", batch_key="batch")
        assert scores.decide(0.8).table.equals(tovrin.score(adata, "poisson", batch_key="batch").decide(0.8).table)
        # A dense X is read a block of rows at a time; where the blocks fall changes nothing.
        expected = _input.counts_csr(adata, None)
        for rows in (1, 7, None):
            counts = _input.counts_csr(backed, None, rows_per_block=rows)
            for name in ("indptr", "indices", "data"):
                assert np.array_equal(getattr(counts, name), getattr(expected, name)), (rows, name)
    finally:
        backed.file.close()


def test_a_damaged_backed_file_is_refused_like_damaged_arrays(tmp_path):
    path = tmp_path / "damaged.h5ad"
    anndata.AnnData(X=sp.csr_matrix(SMALL)).write_h5ad(path)
    with h5py.File(path, "a") as f:
        f["X/indptr"][2] = 1
    backed = anndata.read_h5ad(path, backed="r")
    try:
        with pytest.raises(ValueError) as info:
            tovrin.assign(backed, "umi")
        assert str(info.value) == "X.indptr[2] = 1: offsets must not decrease (X.indptr[1] = 2)"
    finally:
        backed.file.close()


# The native entry keeps its own checks behind the ones above, and names integers exactly (not as the
# nearest double) with the rule they break.
@pytest.mark.parametrize("arrays,message", [
    (dict(indices=np.array([2**32 + 14])), "indices[0] = 4294967310: guide indices must fit 32 bits (at most 4294967295)"),
    (dict(indices=np.array([-1])), "indices[0] = -1: guide indices must be whole numbers >= 0"),
    (dict(data=np.array([2**53 + 1])), "data[0] = 9007199254740993: guide counts must fit 32 bits (at most 4294967295)"),
    (dict(data=np.array([2**64 - 1], dtype=np.uint64)),
     "data[0] = 18446744073709551615: guide counts must fit 32 bits (at most 4294967295)"),
    (dict(data=np.array([-3], dtype=np.int8)), "data[0] = -3: guide counts must be whole numbers \u2265 0"),
    (dict(data=np.array([2.5])), "data[0] = 2.5: guide counts must be whole numbers \u2265 0"),
    (dict(indptr=np.array([0.0, 1.0])), "indptr must be an integer array, found float"),
], ids=["index past 32 bits", "negative index", "count of 2^53+1", "count of 2^64-1", "negative count",
        "fractional count", "float offsets"])
def test_the_native_entry_names_values_exactly(arrays, message):
    given = dict(indptr=np.array([0, 1]), indices=np.array([0]), data=np.array([3]))
    given.update(arrays)
    with pytest.raises(ValueError) as info:
        _native._run(dict(given, barcodes=["a"], guide_ids=["g"], batch_codes=None, batch_categories=[]), "umi", {})
    assert str(info.value) == message


def test_argument_mistakes(screen):
    path, adata = screen
    with pytest.raises(ValueError, match="no layer 'raw'"):
        tovrin.assign(adata, "umi", layer="raw")
    with pytest.raises(ValueError, match="no obs column 'lane'"):
        tovrin.assign(adata, "umi", batch_key="lane")
    with pytest.raises(ValueError, match="layer= and batch_key= apply to AnnData"):
        tovrin.assign(path, "umi", layer="counts")
    with pytest.raises(TypeError, match=re.escape("expected a path to an .h5ad, .h5mu, Cell Ranger .h5, .csv or .tsv "
                                                  "file, an AnnData or a MuData, got int")):
        tovrin.assign(42, "umi")
    gap = adata.copy()
    gap.obs["lane"] = pd.Categorical([None] + ["a"] * (gap.n_obs - 1))
    with pytest.raises(ValueError, match="has no value for cell 0"):
        tovrin.assign(gap, "poisson", batch_key="lane")
    for flag in ("inplace", "copy"):
        with pytest.raises(ValueError, match=f"{flag}=True needs AnnData or MuData input"):
            tovrin.assign(path, "umi", **{flag: True})
    with pytest.raises(ValueError, match=f"n_jobs={2**64} is more threads than tovrin will start"):
        tovrin.assign(adata, "umi", n_jobs=2**64)
    assert tovrin.assign(adata, "umi", n_jobs=-2**64).table.equals(tovrin.assign(adata, "umi", n_jobs=1).table)
    # The native entry refuses broken arrays with the structure checks of the reader.
    with pytest.raises(ValueError, match="indptr length 2 != n_cells\\+1"):
        _native._run(arrays_of(np.array([0, 1]), np.array([0]), np.array([3]), ["a", "b"], ["g"]), "umi", {})


def test_per_guide_diagnostics(screen, h5ad):
    path, adata = screen
    a = tovrin.assign(path, "gauss")
    g = a.guides
    assert list(g.index) == a.guide_ids
    assert set(g["status"]) <= {"fitted", "too few non-zero cells", "largest count too small",
                               "no count reaches the posterior"}
    fitted = g[g.status == "fitted"]
    assert (fitted["count_threshold"] >= 1).all() and {"pi", "mu_low", "mu_high", "sigma"} <= set(g.columns)
    assert g["cells_assigned"].sum() == a.assigned.nnz
    s = tovrin.score(adata, "poisson", batch_key="batch")
    assert {"pi", "beta0", "delta", "batch_effect_1", "rescued", "cells_confident"} <= set(s.guides.columns)
    # A model without per-guide fits has only the counts of its cells.
    assert list(tovrin.assign(path, "umi").guides.columns) == ["cells_assigned", "top_count_cells"]
    # A guide with one non-zero cell is reported as not fitted.
    lone = h5ad(dense=[[5, 30], [0, 28], [0, 31], [0, 2]])
    assert tovrin.assign(lone, "poisson").guides["status"].tolist() == ["too few non-zero cells", "fitted"]


def test_the_rescue_shows_in_the_guide_table_and_degenerate_fits_warn(h5ad):
    # One guide: background of ones and twos, four carriers at about 40 and one at 2,800 (the fit
    # without the rescue loses its guide-present component, see test_count_mixtures.py).
    g0 = [1, 2, 1, 1, 3, 1, 2, 1, 1, 2, 38, 41, 45, 36, 2800]
    path = h5ad(dense=[[x, 40] for x in g0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a rescued fit is sound: no warning
        a = tovrin.assign(path, "poisson")
    assert bool(a.guides.loc[a.guide_ids[0], "rescued"])
    assert a.guides.loc[a.guide_ids[0], "cells_assigned"] == 5
    # A fit the engine finds degenerate, which costs its guide cells, is named in a warning with a hint.
    lone = h5ad(dense=[[5, 30], [0, 28], [0, 31], [0, 2]])
    with pytest.warns(UserWarning, match=r"1 guide\(s\) fitted degenerately .* another model"):
        b = tovrin.assign(lone, "poisson")
    assert bool(b.guides["degenerate"].iloc[1])


def test_repeated_names(screen):
    """Guides are named by id in the calls, so a repeated guide id is refused wherever it comes from;
    a repeated barcode still gets its own row's call, with a warning against joining on it."""
    path, adata = screen
    guides = adata.copy()
    guides.var_names = ["g0"] + list(guides.var_names[1:4]) + ["g0"] + list(guides.var_names[5:])
    with pytest.raises(ValueError, match=r"guide 'g0' appears twice in var_names \(positions 0 and 4\)"):
        tovrin.assign(guides, "umi")
    with pytest.raises(ValueError, match=r"guide_ids\[2\] = 'g' repeats guide_ids\[0\]: guide ids must be unique"):
        _native._run(arrays_of(np.array([0, 1]), np.array([0]), np.array([3]), ["a"], ["g", "h", "g"]), "umi", {})
    cells = adata.copy()
    cells.obs_names = ["c0"] * 3 + list(cells.obs_names[3:])
    expected = tovrin.assign(adata, "poisson").table
    with pytest.warns(UserWarning, match=r"2 cell barcode\(s\) repeat .*first: 'c0' at rows 0 and 1"):
        got = tovrin.assign(cells, "poisson").table
    assert got.drop(["cell_barcode"]).equals(expected.drop(["cell_barcode"]))
    with pytest.warns(UserWarning, match="repeat an earlier one"):
        tovrin.score(cells, "poisson")



def test_fits_at_a_bound_are_named(real_data):
    # Every guide's shared standard deviation of the TAP-seq screen ends at the M-step's floor.
    with pytest.warns(UserWarning, match=r"86 guide\(s\) have a fit with sigma at a bound with model 'gauss'"):
        a = tovrin.assign(real_data, "gauss")
    assert (a.guides["at_bound"] == "sigma at its floor 0.1").all()
    assert not a.guides["degenerate"].any()
