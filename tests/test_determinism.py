"""Every built model gives bit-identical results for any number of threads."""

from __future__ import annotations

import numpy as np
import pytest

import tovrin
from tovrin import _native


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    """A simulated screen with batches, multi-guide cells and stored zeros."""
    import h5py

    from tovrin.simulate import simulate_screen

    path = simulate_screen(tmp_path_factory.mktemp("det") / "s.h5ad", cells=3000, guides=40, moi=1.3, batches=3,
                           seed=5).path
    # Turn some stored counts into stored zeros: they are scored but never assigned.
    with h5py.File(path, "r+") as f:
        data = f["X/data"][...]
        data[::17] = 0
        f["X/data"][...] = data
    return str(path)


def _assign_all(path, model, n_jobs):
    out = _native._assign_from_h5ad_inmem(path, model, n_jobs=n_jobs)
    return out[0], [np.asarray(a).tobytes() for a in out[1:6]], out[6:]


@pytest.mark.parametrize("model", tovrin.AVAILABLE)
def test_identical_for_any_number_of_threads(screen, real_data_or_none, model):
    for path in filter(None, (screen, real_data_or_none)):
        first = _assign_all(path, model, 1)
        for n_jobs in (2, 3, 0, None):  # 0 and None: the default pool
            table, arrays, rest = _assign_all(path, model, n_jobs)
            assert table.equals(first[0]), (model, n_jobs)
            assert arrays == first[1], (model, n_jobs)
            assert rest == first[2]
        if tovrin.MODELS[model].two_stage:
            scores = [_native._score(path, model, n_jobs=n).values_csr for n in (1, 2, 3)]
            for other in scores[1:]:
                for key in ("data", "indices", "indptr"):
                    assert other[key].to_numpy().tobytes() == scores[0][key].to_numpy().tobytes(), (model, key)
