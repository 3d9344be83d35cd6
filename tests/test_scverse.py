"""Where users already are: AnnData and MuData in memory, .h5mu files, results written back."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import tovrin
from tovrin import _native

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
    assert in_memory.table.equals(from_file.table)
    assert (in_memory.assigned != from_file.assigned).nnz == 0
    assert in_memory.params == from_file.params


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
    assert scores.decide(0.8).equals(tovrin.score(path, "poisson").decide(0.8))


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
    a = tovrin.assign(adata, "umi", inplace=True, key_added="calls")
    obs = adata.obs
    multi = int(np.flatnonzero(obs["calls_multi"].to_numpy())[0])
    assert obs["calls_guides"].iloc[multi].count("|") == obs["calls_n_guides"].iloc[multi] - 1
    assert isinstance(obs["calls_guide"].dtype, pd.CategoricalDtype)
    assert adata.uns["calls"]["model"] == "umi" and adata.uns["calls"]["params"] == {"umi_threshold": 5}
    assert (adata.obsm["calls_assigned"] != a.assigned).nnz == 0
    adata.write_h5ad(tmp_path / "w.h5ad")
    back = anndata.read_h5ad(tmp_path / "w.h5ad")
    assert back.obs["calls_guide"].astype(object).fillna("").tolist() == obs["calls_guide"].astype(object).fillna("").tolist()
    assert back.uns["calls"]["params"]["umi_threshold"] == 5
    mdata = mudata.MuData({"guides": adata.copy()})
    tovrin.assign(mdata, "umi", inplace=True)
    mdata.write_h5mu(tmp_path / "w.h5mu")
    assert "tovrin_guide" in mudata.read_h5mu(tmp_path / "w.h5mu")["guides"].obs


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


def test_argument_mistakes(screen):
    path, adata = screen
    with pytest.raises(ValueError, match="no layer 'raw'"):
        tovrin.assign(adata, "umi", layer="raw")
    with pytest.raises(ValueError, match="no obs column 'lane'"):
        tovrin.assign(adata, "umi", batch_key="lane")
    with pytest.raises(ValueError, match="layer= and batch_key= apply to AnnData"):
        tovrin.assign(path, "umi", layer="counts")
    with pytest.raises(TypeError, match="expected a path to an .h5ad or .h5mu file, an AnnData or a MuData"):
        tovrin.assign(42, "umi")
    gap = adata.copy()
    gap.obs["lane"] = pd.Categorical([None] + ["a"] * (gap.n_obs - 1))
    with pytest.raises(ValueError, match="has no value for cell 0"):
        tovrin.assign(gap, "poisson", batch_key="lane")
    with pytest.raises(ValueError, match="inplace=True needs AnnData or MuData input"):
        tovrin.assign(path, "umi", inplace=True)
    # The native entry refuses broken arrays with the structure checks of the reader.
    with pytest.raises(ValueError, match="indptr length 2 != n_cells\\+1"):
        _native._assign_arrays(np.array([0, 1]), np.array([0]), np.array([3]), ["a", "b"], ["g"], None, [], "umi", {})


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
        _native._assign_arrays(np.array([0, 1]), np.array([0]), np.array([3]), ["a"], ["g", "h", "g"], None, [],
                               "umi", {})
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
