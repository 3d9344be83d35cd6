"""Quality-control plots, rendered for real (matplotlib, Agg) to files that are then checked."""

from __future__ import annotations

import subprocess
import sys

import pytest

import tovrin

pytest.importorskip("matplotlib")
import matplotlib  # noqa: E402

matplotlib.use("Agg")

from tovrin import pl  # noqa: E402


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    from tovrin.simulate import simulate_screen

    return str(simulate_screen(tmp_path_factory.mktemp("pl") / "s.h5ad", cells=800, guides=12, moi=1.2, batches=2,
                               seed=2).path)


def _is_png(path) -> bool:
    return path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and path.stat().st_size > 5000


def test_every_plot_renders(screen, tmp_path):
    a = tovrin.assign(screen, "gauss")
    ax = pl.guide_histogram(a, a.guide_ids[0])
    assert ax.get_title().startswith(a.guide_ids[0])
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert labels[:2] == ["not assigned", "assigned"] and labels[2].startswith("smallest assigned count")
    assert len(ax.lines) == 3  # the threshold and the two fitted components
    ax.figure.savefig(tmp_path / "one.png")
    assert _is_png(tmp_path / "one.png")
    fig = pl.overview(a, worst=5)
    assert sum(ax.get_visible() for ax in fig.axes) == 5
    with pytest.raises(ValueError, match="no guide 'nope'"):
        pl.guide_histogram(a, "nope")
    scores = tovrin.score(screen, "poisson")
    pl.report(tovrin.assign(screen, "poisson"), str(tmp_path / "qc.png"), scores=scores, worst=6)
    pages = sorted(p.name for p in tmp_path.glob("qc-*.png"))
    assert pages == ["qc-1.png", "qc-2.png", "qc-3.png"] and all(_is_png(tmp_path / p) for p in pages)


def test_cli_plot_writes_a_pdf(screen, tmp_path):
    out = tmp_path / "qc.pdf"
    done = subprocess.run([sys.executable, "-m", "tovrin", "plot", screen, "--model", "poisson", "--out", str(out),
                           "--worst", "4"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes()[:5] == b"%PDF-" and out.read_bytes().count(b"/Type /Page\n") + out.read_bytes().count(
        b"/Type /Page ") >= 1
    again = subprocess.run([sys.executable, "-m", "tovrin", "plot", screen, "--model", "umi", "--out", str(out)],
                           capture_output=True, text=True)
    assert again.returncode == 1 and "exists (use --force" in again.stderr
