"""`tovrin compare` end to end in a subprocess, and the comparison's plots."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import numpy as np
import pyarrow.csv as pacsv
import pytest

import tovrin
from tovrin.compare import Comparison
from tovrin.simulate import simulate_expression, simulate_screen

DATA = Path(__file__).resolve().parent.parent.parent / "shared" / "data"
GUIDES = DATA / "tapseq_schraivogel2020_grna_counts.h5ad"
EXPRESSION = DATA / "tapseq_schraivogel2020_expression.h5ad"
TSV = pacsv.ParseOptions(delimiter="\t")


def run(*args):
    return subprocess.run([sys.executable, "-m", "tovrin", *map(str, args)], capture_output=True, text=True,
                          timeout=300)


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    folder = tmp_path_factory.mktemp("compare")
    s = simulate_screen(folder / "screen.h5ad", cells=2000, guides=20, moi=1.0, seed=8)
    rna = simulate_expression(s, effect=0.3, seed=9)
    rna.write_h5ad(folder / "rna.h5ad")
    return s.path, str(folder / "rna.h5ad")


def test_compare_writes_plots_and_table(screen, tmp_path):
    path, _ = screen
    table = tmp_path / "compare.tsv"
    done = run("compare", path, "--models", "umi,poisson,ratio", "--setting", "poisson.min_confidence=0.9",
               "--out", tmp_path / "compare.pdf", "--table", table, "--jobs", 2, "--no-progress")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "compare.pdf").stat().st_size > 10_000
    written = pacsv.read_csv(table, parse_options=TSV)
    expected = tovrin.compare(path, models=["umi", "poisson", "ratio"], settings={"poisson": {"min_confidence": 0.9}})
    assert written.column("model").to_pylist() == ["umi", "poisson", "ratio"]
    assert written.column("unique").to_pylist() == expected.summary()["unique"].tolist()
    lines = done.stdout.splitlines()
    assert lines[0].startswith(f"{path}: 2000 cells x 20 guides, 3 models")
    assert any(line.startswith("poisson ") for line in lines) and "consensus" in done.stdout
    assert len(lines) < 40


def test_compare_with_expression_as_referee(screen, tmp_path):
    path, rna = screen
    guides = tmp_path / "referee.csv"
    done = run("compare", path, "--models", "umi,max", "--expression", rna, "--target", "target_gene",
               "--referee-table", guides, "--no-calibration")
    assert done.returncode == 0, done.stderr
    assert "knockdowns" in done.stdout and "18/18" in done.stdout
    table = pacsv.read_csv(guides)
    assert set(table.column("model").to_pylist()) == {"umi", "max"}
    assert table.num_rows == 2 * 18


@pytest.mark.parametrize("args, message", [
    (["--models", "umi,nope"], "unknown model nope"),
    (["--models", "umi,umi"], "names a model twice"),
    (["--setting", "poisson.min_confidence=0.9", "--models", "umi"], "is not compared"),
    (["--setting", "umi.min_confidence=0.9"], "takes umi_threshold"),
    (["--setting", "umi.umi_threshold"], "MODEL.NAME=VALUE"),
    (["--target", "target_gene"], "need --expression"),
    (["--out", "compare.txt"], "plot format"),
    (["--fdr", "1.5"], "--fdr"),
])
def test_compare_refuses_bad_flags(screen, args, message):
    done = run("compare", screen[0], *args)
    assert done.returncode == 2 and message in done.stderr, done.stderr


def test_the_plots_render(screen, tmp_path):
    pytest.importorskip("matplotlib")
    from tovrin import pl

    path, rna_path = screen
    import anndata

    c = tovrin.compare(path, models=["umi", "max", "ratio", "poisson", "gauss"]).with_referee(
        anndata.read_h5ad(rna_path), target="target_gene", guide_data=path, calibration=False)
    figures = pl.compare_report(c, str(tmp_path / "cmp.png"), source="screen.h5ad")
    assert len(figures) == 4
    for page in range(1, 5):
        assert (tmp_path / f"cmp-{page}.png").stat().st_size > 5_000
    ax = pl.compare_jaccard(c, order="given")
    assert [t.get_text() for t in ax.get_yticklabels()] == c.models
    with pytest.raises(ValueError, match="no referee"):
        pl.compare_referee(Comparison(c.assignments))


def test_clustered_order_puts_the_same_calls_together(screen):
    from tovrin import pl

    c = tovrin.compare(screen[0], models=["umi", "poisson", "max", "beta3"])
    twins = Comparison({"umi": c.assignments["umi"], "poisson": c.assignments["poisson"],
                        "umi again": c.assignments["umi"], "beta3": c.assignments["beta3"]})
    order = pl.jaccard_order(twins)
    assert abs(order.index("umi") - order.index("umi again")) == 1
    assert np.isclose(twins.jaccard().loc["umi", "umi again"], 1.0)


@pytest.mark.skipif(not (GUIDES.exists() and EXPRESSION.exists()), reason="the TAP-seq files are not on this machine")
def test_tapseq_in_the_terminal(tmp_path):
    done = run("compare", GUIDES, "--expression", EXPRESSION, "--target-pattern", r"DS_([A-Za-z0-9]+)",
               "--table", tmp_path / "t.tsv", "--jobs", 2)
    assert done.returncode == 0, done.stderr
    assert "quantiles" in done.stdout and "knockdowns" in done.stdout
