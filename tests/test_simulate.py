"""The screen simulator: AnnData layout, truth stored in the file, and the features of real data."""

from __future__ import annotations

import anndata
import h5py
import numpy as np
import pytest
import scipy.sparse as sp

import tovrin
from tovrin.simulate import TRUTH_COLUMN, read_truth, simulate_screen


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    path = tmp_path_factory.mktemp("sim") / "screen.h5ad"
    return simulate_screen(path, cells=6000, guides=60, moi=1.4, batches=3, seed=11)


def test_layout_is_anndata(screen):
    with h5py.File(screen.path) as f:
        assert f.attrs["encoding-type"] == "anndata"
        x = f["X"]
        assert x.attrs["encoding-type"] == "csr_matrix"
        assert tuple(x.attrs["shape"]) == screen.shape
        assert x["indptr"].dtype == np.int32 and x["indices"].dtype == np.int32
        assert x["data"].dtype.kind in "iu"
        for frame in ("obs", "var"):
            assert f[frame].attrs["_index"] == "_index"
            assert f[frame]["_index"].dtype == h5py.string_dtype("utf-8")
        batch = f["obs/batch"]
        assert batch.attrs["encoding-type"] == "categorical"
        assert set(batch) == {"codes", "categories"}
        assert batch["codes"].dtype.kind == "i"

    ad = anndata.read_h5ad(screen.path)
    assert ad.shape == screen.shape
    assert ad.obs_names.is_unique and ad.var_names.is_unique
    assert list(ad.var_names) == screen.guide_ids
    assert list(ad.obs["batch"].cat.categories) == ["batch1", "batch2", "batch3"]
    np.testing.assert_array_equal(ad.obs["batch"].cat.codes.to_numpy(), screen.batch_codes)
    assert np.issubdtype(ad.X.dtype, np.integer)


def test_engine_reads_what_anndata_reads(screen):
    a = tovrin.assign(screen.path, "umi")
    ad = anndata.read_h5ad(screen.path)
    assert a.cell_barcodes == list(ad.obs_names)
    assert a.guide_ids == list(ad.var_names)
    assert (a.counts != sp.csr_matrix(ad.X)).nnz == 0


def test_truth_is_stored_in_the_file(screen):
    truth = read_truth(screen.path)
    assert (truth != screen.truth).nnz == 0
    ad = anndata.read_h5ad(screen.path)
    ids = np.array(screen.guide_ids)
    for i in (0, 1, 2, 100, 2500, 5999):
        expected = ";".join(ids[screen.truth[i].indices])
        assert ad.obs[TRUTH_COLUMN].iloc[i] == expected


def test_counts_look_like_a_screen(screen):
    counts = tovrin.assign(screen.path, "umi").counts.astype(np.float64)
    truth = screen.truth.astype(bool)
    per_cell = np.diff(screen.truth.indptr)

    # Poisson MOI: cells without a guide, with one and with several, at about the requested mean.
    assert (per_cell == 0).any() and (per_cell == 1).any() and (per_cell >= 2).any()
    assert per_cell.mean() == pytest.approx(1.4, rel=0.1)

    # Carried guides stand out from ambient counts, but ambient counts exist in most cells.
    carried = counts.multiply(truth)
    ambient = counts - carried
    ambient.eliminate_zeros()
    assert np.median(carried.data) > 4 * np.median(ambient.data)
    assert (np.diff(ambient.indptr) > 0).mean() > 0.5

    # Ambient UMIs grow with depth: cells with more guide signal carry more ambient.
    signal_total = np.asarray(carried.sum(axis=1)).ravel()
    ambient_total = np.asarray(ambient.sum(axis=1)).ravel()
    has_signal = signal_total > 0
    assert np.corrcoef(np.log1p(signal_total[has_signal]), np.log1p(ambient_total[has_signal]))[0, 1] > 0.3

    # Batches differ in depth.
    totals = np.asarray(counts.sum(axis=1)).ravel()
    batch_means = [totals[screen.batch_codes == b].mean() for b in range(3)]
    assert max(batch_means) > 1.5 * min(batch_means)

    # Carried-guide counts are over-dispersed beyond the depth variation alone (negative binomial).
    x = carried.data
    assert x.var() > 3 * x.mean()


def test_same_seed_same_file_other_seed_other_file(tmp_path):
    def content(path):
        with h5py.File(path) as f:
            return [f[k][...].tobytes() for k in ("X/data", "X/indices", "X/indptr")] + [
                f["obs/_index"].asstr()[...].tolist(),
                f["obs"][TRUTH_COLUMN].asstr()[...].tolist(),
            ]

    a = simulate_screen(tmp_path / "a.h5ad", cells=500, guides=20, seed=3).path
    b = simulate_screen(tmp_path / "b.h5ad", cells=500, guides=20, seed=3).path
    c = simulate_screen(tmp_path / "c.h5ad", cells=500, guides=20, seed=4).path
    assert content(a) == content(b)
    assert content(a) != content(c)


@pytest.mark.parametrize("cells, guides, batches", [(0, 5, 1), (1, 1, 1), (50, 3, 1), (300, 10, 200)])
def test_small_and_odd_shapes(tmp_path, cells, guides, batches):
    screen = simulate_screen(tmp_path / "s.h5ad", cells=cells, guides=guides, moi=2.0, batches=batches, seed=1)
    a = tovrin.assign(screen.path, "umi")
    assert a.shape == (cells, guides) == screen.shape
    assert len(set(a.cell_barcodes)) == cells
    with h5py.File(screen.path) as f:
        assert ("batch" in f["obs"]) == (batches > 1)
    assert anndata.read_h5ad(screen.path).shape == (cells, guides)


@pytest.mark.parametrize(
    "kwargs",
    [dict(guides=0), dict(cells=-1), dict(moi=-0.5), dict(moi=float("nan")), dict(batches=0), dict(dispersion=0)],
)
def test_refuses_impossible_settings(tmp_path, kwargs):
    with pytest.raises(ValueError):
        simulate_screen(tmp_path / "s.h5ad", **kwargs)
    assert not (tmp_path / "s.h5ad").exists()
