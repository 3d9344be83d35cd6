"""The count floor `min_umi`: no pair whose count lies below it is called, for every model, and the
table stays consistent with the pairs that remain."""

from __future__ import annotations

import numpy as np
import pytest

import tovrin
from tovrin import _native
from tovrin.models import MODELS

FLOOR = 8


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    from tovrin.simulate import simulate_screen

    # Weak guides and plenty of ambient counts: every model calls some pairs on a few UMIs.
    path = tmp_path_factory.mktemp("floor") / "s.h5ad"
    return str(simulate_screen(path, cells=1500, guides=16, moi=1.4, batches=2, seed=5, signal_mean=9.0).path)


def _pairs(a) -> set[tuple[int, int]]:
    coo = a.assigned.tocoo()
    return set(zip(coo.row.tolist(), coo.col.tolist()))


def _rows(a) -> list[dict]:
    return a.table.select(["guide_id", "umi_count", "assignment_confidence", "is_unassigned", "is_multi_infected",
                           "n_guides_detected"]).to_pylist()


@pytest.mark.parametrize("model", list(MODELS))
def test_a_floor_removes_exactly_the_calls_below_it(screen, model):
    base = tovrin.assign(screen, model, n_jobs=2)
    none = tovrin.assign(screen, model, min_umi=0, n_jobs=2)
    assert none.table.equals(base.table) and _pairs(none) == _pairs(base) and none.params == base.params

    floored = tovrin.assign(screen, model, min_umi=FLOOR, n_jobs=2)
    counts = base.counts.tocsr()
    kept = {(c, g) for c, g in _pairs(base) if counts[c, g] >= FLOOR}
    assert _pairs(floored) == kept
    # The floor is the call's, not the model's: the parameters document is unchanged.
    assert floored.params == base.params and floored.settings["min_umi"] == FLOOR

    by_cell: dict[int, list[int]] = {}
    for c, g in kept:
        by_cell.setdefault(c, []).append(g)
    before, after = _rows(base), _rows(floored)
    changed = {c for c, _ in _pairs(base) - kept}
    for c, row in enumerate(after):
        guides = by_cell.get(c, [])
        if c not in changed:
            assert row == before[c], c
            continue
        assert row["is_unassigned"] == (not guides)
        assert row["is_multi_infected"] == (len(guides) > 1)
        if guides:
            assert floored.guide_ids.index(row["guide_id"]) in guides
            assert row["umi_count"] >= FLOOR and row["n_guides_detected"] == len(guides)
        else:
            assert row["guide_id"] is None and row["n_guides_detected"] == 0


def test_the_floor_bites_for_every_model(screen):
    """The fixture must show the floor at work, or the test above proves nothing."""
    for model in MODELS:
        a = tovrin.assign(screen, model, n_jobs=2)
        low = a.assigned.multiply(a.counts < FLOOR)
        assert low.nnz > 0, model


@pytest.mark.parametrize("model", [m for m, info in MODELS.items() if info.two_stage])
def test_a_score_decided_with_a_floor_picks_the_best_remaining_guide(screen, model):
    scores = tovrin.score(screen, model, n_jobs=2)
    t = float(np.float32(scores.params["min_confidence"]))
    decided = scores.decide(t, min_umi=FLOOR)
    assigned = tovrin.assign(screen, model, min_umi=FLOOR, n_jobs=2)
    assert decided.table.equals(assigned.table) and _pairs(decided) == _pairs(assigned)
    assert decided.settings["min_umi"] == FLOOR

    # The best guide among those left: highest confidence, then highest count, then the lower guide.
    conf, counts = scores.confidences.tocsr(), decided.counts.tocsr()
    for c, row in enumerate(_rows(decided)):
        left = sorted(g for cc, g in _pairs(decided) if cc == c)
        if not left:
            continue
        best = max(left, key=lambda g: (conf[c, g], counts[c, g], -g))
        assert row["guide_id"] == decided.guide_ids[best], c


@pytest.mark.parametrize("value, exc, message", [
    (-1, ValueError, "min_umi must be a whole number from 0 to 4294967295, got -1"),
    (2.5, ValueError, "got 2.5"),
    (True, ValueError, "got True"),
    (2**32, ValueError, "got 4294967296"),
])
def test_bad_floors_are_refused_before_the_read(tmp_path, value, exc, message):
    with pytest.raises(exc, match=message.replace("(", r"\(").replace(")", r"\)")):
        tovrin.assign(tmp_path / "missing.h5ad", "umi", min_umi=value)


def test_the_engine_refuses_a_floor_on_a_score(screen):
    with pytest.raises(ValueError, match="min_umi applies when a score is decided"):
        _native._run(screen, "poisson", {}, score=True, min_umi=2)
    with pytest.raises(ValueError, match="min_umi must be a whole number"):
        _native._run(screen, "umi", {}, min_umi=-1)


def test_the_floor_is_stored_with_the_settings(screen):
    anndata = pytest.importorskip("anndata")
    adata = anndata.read_h5ad(screen)
    tovrin.assign(adata, "poisson", min_umi=3, inplace=True)
    assert adata.uns["tovrin"]["params"]["min_umi"] == 3
    assert (adata.obs["tovrin_umi"].dropna() >= 3).all()
