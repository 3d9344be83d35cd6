"""Quality-control plots, rendered for real (matplotlib, Agg) and checked by their structure: titles,
labels, panels, and where the threshold line stands. The count thresholds are checked against the
posterior written out here from the model definitions, and that posterior against the engine's scores."""

from __future__ import annotations

import math
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy import stats

import tovrin

pytest.importorskip("matplotlib")
pytest.importorskip("pandas")
import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from tovrin import _fits, pl  # noqa: E402

TAPSEQ = pathlib.Path(__file__).resolve().parents[1] / ".." / "shared" / "data" / "tapseq_schraivogel2020_grna_counts.h5ad"
COUNT_MIXTURES = ("poisson", "neg_binomial", "binomial")


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    from tovrin.simulate import simulate_screen

    return str(simulate_screen(tmp_path_factory.mktemp("pl") / "s.h5ad", cells=800, guides=12, moi=1.2, batches=2,
                               seed=2).path)


@pytest.fixture(scope="module")
def fits(screen):
    cache = {}

    def get(model):
        if model not in cache:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                cache[model] = tovrin.assign(screen, model, n_jobs=1)
        return cache[model]

    return get


@pytest.fixture(autouse=True)
def _close():
    yield
    plt.close("all")


def _threshold_x(ax) -> float | None:
    lines = [line for line in ax.lines if line.get_gid() == "threshold"]
    assert len(lines) <= 1
    return float(lines[0].get_xdata()[0]) if lines else None


def _bar_total(ax) -> float:
    """The cells the histogram's bars hold (stacked bars: every rectangle counts once)."""
    return sum(r.get_height() for c in ax.containers for r in c)


def _labels(ax) -> list[str]:
    return ax.get_legend_handles_labels()[1]


def _busiest_guide(a) -> int:
    return int(np.argmax(np.bincount(a.assigned.indices, minlength=len(a.guide_ids))))


@pytest.mark.parametrize("model", ["poisson", "neg_binomial", "binomial", "gauss", "poisson_gauss", "umi", "max",
                                   "ratio", "quantiles", "beta2", "beta3"])
def test_guide_plot_of_every_model(fits, model):
    a = fits(model)
    g = _busiest_guide(a)
    ax = pl.guide_histogram(a, a.guide_ids[g])
    title = ax.get_title(loc="left")
    assert title.startswith(a.guide_ids[g]) and model in title and f"{a.assigned[:, g].nnz:,} cells assigned" in title
    assert ax.get_ylabel().startswith("cells") and ax.get_yscale() == "log"
    labels = _labels(ax)
    assert labels[-2:] == ["not assigned", "assigned"]
    heights = _bar_total(ax)
    nonzero = int(a.counts[:, g].nnz)
    record = a.diagnostics[g] if a.diagnostics else None
    x = _threshold_x(ax)
    if model in ("ratio", "quantiles"):
        assert ax.get_xlabel() == "guide's share of the cell's guide UMIs" and heights == nonzero
        share = a.counts[:, g].tocsc().data / _fits.totals(a.counts)[a.counts[:, g].tocsc().indices]
        expected = 0.3 if model == "ratio" else np.sort(share)[share.size - math.floor(share.size * np.float32(0.1))]
        assert x == pytest.approx(expected)
        # Every assigned cell's share lies at or beyond the cut.
        assigned_share = share[np.isin(a.counts[:, g].tocsc().indices, a.assigned[:, g].tocsc().indices)]
        assert assigned_share.min() >= x - 1e-12
        return
    assert ax.get_xscale() == "log" and ax.get_xlabel().startswith("guide UMI count")
    ticks = [t.get_text() for t in ax.get_xticklabels()]
    assert {"1", "2", "5", "10"} <= set(ticks)
    if model in ("gauss", "poisson_gauss"):
        assert ticks[0] == "0" and heights == a.shape[0]  # the zero block is drawn, as it is fitted
    else:
        assert heights == nonzero
    if model in COUNT_MIXTURES + ("gauss", "poisson_gauss"):
        assert record["status"] == "fitted"
        assert labels[:3] == ["fit: background", "fit: guide present", "fit: both"]
        assert x == record["count_threshold"] == a.guides["count_threshold"].iloc[g]
        both = next(p for p in ax.patches if p.get_label() == "fit: both")
        predicted = both.get_data().values.sum()
        # The fit predicts (most of) the cells it was fitted on: every cell for the zero-block models,
        # the non-zero cells less the mass the untruncated distributions put at zero otherwise.
        if model in ("gauss", "poisson_gauss"):
            zero = next(c for c in ax.collections if c.get_gid() == "zero fit: both").get_segments()[0][0][1]
            assert 0.9 * a.shape[0] < predicted + zero <= 1.001 * a.shape[0]
        else:
            assert 0.5 * nonzero < predicted <= nonzero * 1.001
    elif model == "umi":
        assert x == 5
    elif model == "max":
        assert x is None  # the unique top count is the rule, with no count of its own
    if record is not None:
        flags = title.splitlines()[-1]
        assert flags in ("fit sound",) or any(w in flags for w in ("rescued", "bound", "converged", "degenerate",
                                                                   "not fitted"))


@pytest.mark.parametrize("model", COUNT_MIXTURES)
def test_count_threshold_is_where_a_median_cell_reaches_min_confidence(screen, fits, model):
    a = fits(model)
    level = a.params["min_confidence"]
    # The engine's scores are the posterior the thresholds are derived from: the formula below, fed
    # the records' parameters, must give them back for every scored pair (depth and batch included).
    fitted_scores = tovrin.score(screen, model, n_jobs=1)
    scores = fitted_scores.confidences.tocsc()
    # The score's own guide table states the same thresholds (it was fitted at the same level).
    assert fitted_scores.guides["count_threshold"].equals(a.guides["count_threshold"])
    totals = np.asarray(a.counts.sum(axis=1)).ravel().astype(float)
    codes = a.batch_codes.astype(int)
    checked = 0
    for g, d in enumerate(a.diagnostics):
        if d["status"] != "fitted":
            continue
        p = d["params"]
        col = a.counts[:, g].tocsc()
        cells, x = col.indices, col.data.astype(float)

        def posterior(count, batch, total):
            eta = p["beta0"] + (p.get(f"batch_effect_{batch}", 0.0) if batch else 0.0)
            if model == "binomial":
                f0 = stats.binom.logpmf(count, total, 1 / (1 + math.exp(-eta)))
                f1 = stats.binom.logpmf(count, total, 1 / (1 + math.exp(-(eta + p["delta"]))))
            else:
                mu0 = math.exp(math.log(total + 1) + eta)
                mu1 = mu0 * math.exp(p["delta"])
                if model == "poisson":
                    f0, f1 = stats.poisson.logpmf(count, mu0), stats.poisson.logpmf(count, mu1)
                else:
                    theta = math.exp(p["log_theta"])
                    f0 = stats.nbinom.logpmf(count, theta, theta / (theta + mu0))
                    f1 = stats.nbinom.logpmf(count, theta, theta / (theta + mu1))
            s0, s1 = math.log1p(-p["pi"]) + f0, math.log(p["pi"]) + f1
            return 1.0 / (1.0 + math.exp(s0 - s1))

        engine = scores[:, g].toarray().ravel()[cells]
        mine = np.array([posterior(c, codes[i], totals[i]) for c, i in zip(x[:50], cells[:50])])
        np.testing.assert_allclose(mine, engine[:50], atol=2e-6)
        # The reference cell: the batch with most of the guide's cells, their median depth there.
        batch = int(np.argmax(np.bincount(codes[cells])))
        depth = float(np.sort(totals[cells][codes[cells] == batch])[(codes[cells] == batch).sum() // 2])
        assert d["count_threshold"] == d["count_threshold_by_batch"][batch]
        for b, c in enumerate(d["count_threshold_by_batch"]):
            in_b = codes[cells] == b
            if not in_b.any():
                assert c is None
                continue
            depth = float(np.sort(totals[cells][in_b])[in_b.sum() // 2])
            if c is None:
                assert all(posterior(k, b, depth) < level for k in range(1, int(x.max()) + 1))
                continue
            assert posterior(c, b, depth) >= level - 1e-6
            assert c == 1 or posterior(c - 1, b, depth) < level + 1e-6
        checked += d["count_threshold"] is not None
    assert checked >= len(a.guide_ids) // 2
    assert a.guides["count_threshold"].notna().sum() == checked
    # Each batch's threshold is a column of its own, named by the batch.
    names = [f"count_threshold_{name}" for name in a.batch_categories]
    assert len(names) > 1 and all(fitted_scores.guides[n].equals(a.guides[n]) for n in names)


@pytest.mark.parametrize("model", ["beta2", "beta3"])
def test_batch_plot_of_the_beta_mixtures(fits, model):
    a = fits(model)
    assert len(a.batch_diagnostics) == 2
    for b, d in enumerate(a.batch_diagnostics):
        ax = pl.batch_histogram(a, b)
        assert ax.get_title(loc="left").startswith(f"batch {d['name']}") and model in ax.get_title(loc="left")
        assert ax.get_xlabel() == "top guide's share of the cell's guide UMIs" and ax.get_ylabel() == "cells (log scale)"
        fitted = [label for label in _labels(ax) if label.startswith("fit: ")]
        assert len(fitted) == (3 if model == "beta2" else 4)  # each component and their sum
        assert _threshold_x(ax) == pytest.approx(d["share_cut"])
        # The bars hold the batch's cells with a share; the components' counts add up to them.
        assert _bar_total(ax) == d["points"]
    with pytest.raises(ValueError, match="beta2 and beta3"):
        pl.batch_histogram(fits("poisson"), 0)


def test_overview_explains_itself(fits):
    a = fits("poisson")
    looks = pl.needs_a_look(a)
    assert sorted(g for g, _, _ in looks) == list(range(len(a.guide_ids)))
    assert [rank for _, rank, _ in looks] == sorted(rank for _, rank, _ in looks)
    fig = pl.overview(a, worst=5, source="s.h5ad")
    panels = [ax for ax in fig.axes if ax.get_visible()]
    assert len(panels) == 5
    title = fig._suptitle.get_text()
    assert title.startswith("s.h5ad · model poisson (min_confidence=0.8)") and "need a look" in title
    for ax, (g, _, reason) in zip(panels, looks):
        assert ax.get_title(loc="left").startswith(a.guide_ids[g][:20])
        assert any(t.get_text().startswith(reason[:30]) for t in ax.texts)
    assert fig.supxlabel is not None and "count" in fig._supxlabel.get_text()
    # Every guide, a page at a time.
    pages = [pl.overview(a, per_page=8, page=p) for p in (1, 2)]
    assert [sum(ax.get_visible() for ax in f.axes) for f in pages] == [8, 4]
    assert "page 2 of 2" in pages[1]._suptitle.get_text()
    with pytest.raises(ValueError, match="page 3 of 2"):
        pl.overview(a, per_page=8, page=3)
    with pytest.raises(ValueError, match="no guide 'nope'"):
        pl.guide_histogram(a, "nope")


def test_calls_and_threshold_curve(screen, fits):
    a = fits("poisson")
    ax = pl.cells_per_guide(a)
    per_guide = np.bincount(a.assigned.indices, minlength=len(a.guide_ids))
    names = [t.get_text() for t in ax.get_xticklabels()]
    assert sorted(names) == sorted(a.guide_ids) and [per_guide[a.guide_ids.index(n)] for n in names] == sorted(
        per_guide, reverse=True)
    controls = {n for n in names if n.startswith("NT")}
    assert controls, "the simulated screen has non-targeting guides"
    colours = {n: bar.get_facecolor() for n, bar in zip(names, ax.patches)}
    assert {colours[n] for n in controls} != {colours[n] for n in names if n not in controls}
    ax = pl.cells_per_guide(a, controls=None)
    assert len({bar.get_facecolor() for bar in ax.patches}) == 1
    ax = pl.guides_per_cell(a, log_y=True)
    per_cell = np.bincount(np.diff(a.assigned.indptr))
    assert ax.get_yscale() == "log"
    assert [t.get_text() for t in ax.texts] == [f"{c:,}" for c in per_cell if c]
    scores = tovrin.score(screen, "poisson", n_jobs=1)
    ax = pl.threshold_curve(scores, thresholds=[0.5, 0.9])
    assert _threshold_x(ax) == pytest.approx(0.8)
    marker = next(line for line in ax.lines if line.get_marker() == "D")
    table = scores.decide(0.8).table
    assigned = table.num_rows - sum(table.column("is_unassigned").to_pylist())
    assert marker.get_ydata()[0] == assigned


def test_report_and_cli(screen, fits, tmp_path):
    pages = pl.report(fits("poisson"), str(tmp_path / "qc.png"), scores=tovrin.score(screen, "poisson"), worst=6)
    assert len(pages) == 3
    assert sorted(p.name for p in tmp_path.glob("qc-*.png")) == ["qc-1.png", "qc-2.png", "qc-3.png"]
    assert all(p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for p in tmp_path.glob("qc-*.png"))
    # beta2: the guides, one page of batch fits, the calls.
    assert len(pl.report(fits("beta2"), str(tmp_path / "b.pdf"), worst=None)) == 3
    out = tmp_path / "cli.pdf"
    done = subprocess.run([sys.executable, "-m", "tovrin", "plot", screen, "--model", "neg_binomial", "--out",
                           str(out), "--worst", "4", "--controls", "^NT_"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes()[:5] == b"%PDF-" and out.read_bytes().count(b"/Type /Page\n") + out.read_bytes().count(
        b"/Type /Page ") == 3
    again = subprocess.run([sys.executable, "-m", "tovrin", "plot", screen, "--model", "umi", "--out", str(out)],
                           capture_output=True, text=True)
    assert again.returncode == 1 and "exists (use --force" in again.stderr


@pytest.mark.skipif(not TAPSEQ.exists(), reason="the TAP-seq screen is not on this machine")
@pytest.mark.parametrize("model", ["neg_binomial", "gauss", "beta2"])
def test_tapseq_screen(model):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = tovrin.assign(str(TAPSEQ), model)
    fig = pl.overview(a, worst=24, source=TAPSEQ.name)
    assert sum(ax.get_visible() for ax in fig.axes) == 24
    g = _busiest_guide(a)
    ax = pl.guide_histogram(a, g)
    if model == "beta2":
        for b in range(len(a.batch_diagnostics)):
            assert _threshold_x(pl.batch_histogram(a, b)) == pytest.approx(a.batch_diagnostics[b]["share_cut"])
    else:
        assert _threshold_x(ax) == a.diagnostics[g]["count_threshold"]
        fitted = a.guides["status"] == "fitted"
        assert a.guides.loc[fitted, "count_threshold"].notna().mean() > 0.9


def test_plots_from_an_anndata_the_assignment_was_written_to(screen, tmp_path):
    ad = pytest.importorskip("anndata")
    adata = ad.read_h5ad(screen)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = tovrin.assign(adata, "umi")
        a.write_to(adata)
    # Without the fit records the counts, the calls and the rule's count are drawn all the same.
    g = _busiest_guide(a)
    ax = pl.guide_histogram(adata, g)
    assert _threshold_x(ax) == 5 and _bar_total(ax) == a.counts[:, g].nnz
    assert f"{a.assigned[:, g].nnz:,} cells assigned" in ax.get_title(loc="left")
    assert len(pl.report(adata, str(tmp_path / "a.pdf"), worst=4)) == 2
    with pytest.raises(TypeError, match="write_to"):
        pl.cells_per_guide(ad.read_h5ad(screen))
