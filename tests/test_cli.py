"""The command line, end to end in a subprocess: `python -m tovrin …` and the demo."""

from __future__ import annotations

import subprocess
import sys
from importlib.metadata import entry_points

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest

import tovrin
from tovrin.models import AVAILABLE, MODELS


NULL_STRINGS = pacsv.ConvertOptions(strings_can_be_null=True)


def run(*args, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "tovrin", *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=120
    )


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "screen.h5ad"
    done = run("simulate", path, "--cells", 1500, "--guides", 25, "--moi", 1.2, "--batches", 2, "--seed", 4)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"wrote {path}: 1500 cells x 25 guides, 2 batch(es)")
    return str(path)


def _as_text_columns(table: pa.Table) -> dict:
    return {name: [None if v is None else str(v) for v in table.column(name).to_pylist()] for name in table.column_names}


@pytest.mark.parametrize("name, read", [
    ("out.csv", lambda p: pacsv.read_csv(p, convert_options=NULL_STRINGS)),
    ("out.tsv", lambda p: pacsv.read_csv(p, parse_options=pacsv.ParseOptions(delimiter="\t"),
                                         convert_options=NULL_STRINGS)),
    ("out.parquet", lambda p: pq.read_table(p)),
])
def test_assign_writes_the_table(screen, tmp_path, name, read):
    out = tmp_path / name
    done = run("assign", screen, "--model", "umi", "--jobs", 2, "--out", out)
    assert done.returncode == 0, done.stderr
    expected = tovrin.assign(screen, "umi")
    assert f"cells           {expected.table.num_rows}" in done.stdout
    assert f"wrote {out}" in done.stdout

    written = read(out)
    calls = expected.calls_table()
    assert written.column_names == expected.table.column_names + ["guides", "guide_umis"]
    assert written.num_rows == expected.table.num_rows
    if name.endswith(".parquet"):
        assert written.equals(calls)
    else:
        # Text loses the types, not the values: compare as text, nulls as nulls.
        ours, theirs = _as_text_columns(expected.table), _as_text_columns(written)
        for column in ("cell_barcode", "guide_id", "umi_count", "is_multi_infected", "n_guides_detected"):
            assert [v.lower() if v else v for v in theirs[column]] == [v.lower() if v else v for v in ours[column]]
        assert [v or "" for v in theirs["guides"]] == calls.column("guides").to_pylist()
    if name.endswith(".tsv"):
        assert '"' not in out.read_text()  # nothing here needs quoting, so nothing is quoted


def test_every_call_of_a_cell_is_in_the_flat_output(screen):
    a = tovrin.assign(screen, "umi")
    calls = a.calls_table().to_pydict()
    multi = next(i for i, m in enumerate(calls["is_multi_infected"]) if m)
    guides = calls["guides"][multi].split("|")
    umis = [int(u) for u in calls["guide_umis"][multi].split("|")]
    assert len(guides) == calls["n_guides_detected"][multi] >= 2
    cols = a.assigned[multi].indices
    assert guides == [a.guide_ids[g] for g in cols]
    assert umis == [int(a.counts[multi, g]) for g in cols]
    assert calls["guide_id"][multi] in guides
    unassigned = calls["is_unassigned"].index(True)
    assert calls["guides"][unassigned] == calls["guide_umis"][unassigned] == ""


def test_assign_without_out_prints_summary_and_first_rows(screen):
    done = run("assign", screen, "--model", "umi")
    assert done.returncode == 0, done.stderr
    a = tovrin.assign(screen, "umi")
    s = a.summary()
    assert f"assigned        {s.assigned} " in done.stdout
    assert f"multi-infected  {s.multi_infected} " in done.stdout
    lines = done.stdout.splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith("cell_barcode"))
    assert [line.split()[0] for line in lines[header + 1 : header + 11]] == a.cell_barcodes[:10]
    assert "1490 more rows" in done.stdout


@pytest.mark.parametrize("args, status, message", [
    (["assign", "{missing}", "--model", "umi"], 1, "read_h5ad("),
    (["assign", "{screen}", "--model", "UMI"], 2, "invalid choice: 'UMI'"),
    (["assign", "{screen}", "--model", "umi", "--out", "{tmp}/table.xlsx"], 2, "cannot tell the output format"),
    (["assign", "{screen}", "--model", "umi", "--out", "{tmp}/no/such/dir/t.csv"], 1, "does not exist"),
    (["assign", "{screen}", "--model", "umi", "--out", "{tmp}"], 2, "cannot tell the output format"),
    (["assign", "{screen}", "--model", "umi", "--out", "{tmp}/existing.csv"], 1, "exists (use --force"),
    (["assign", "{screen}", "--model", "umi", "--out", "{tmp}/dir.csv"], 1, "it is a directory"),
    (["assign", "{screen}", "--model", "umi", "--summary-json", "{tmp}/s.txt"], 2, "should end in .json"),
    (["assign", "{screen}"], 2, "--model"),
    (["assign", "{screen}", "--model", "umi", "--jobs", "x"], 2, "--jobs"),
    (["assign", "{screen}", "--model", "umi", "--min-confidence", "high"], 2, "--min-confidence"),
    (["assign", "{screen}", "--model", "poisson", "--min-confidence", "2"], 2, "--min-confidence must be in [0, 1]"),
    (["assign", "{screen}", "--model", "quantiles", "--quantile", "1.5"], 2, "--quantile must be in (0, 1]"),
    (["assign", "{screen}", "--model", "quantiles", "--quantile", "-1"], 2, "--quantile must be in (0, 1]"),
    (["assign", "{screen}", "--model", "quantiles", "--quantile", "nan"], 2, "--quantile must be in (0, 1]"),
    (["assign", "{screen}", "--model", "umi", "--quantile", "0.2"], 2, "--quantile does not apply to model 'umi'"),
    (["assign", "{screen}", "--model", "ratio", "--umi-threshold", "3"], 2, "--umi-threshold does not apply"),
    (["assign", "{screen}", "--model", "max", "--umi-threshold", "-3"], 2, "--umi-threshold must be a whole number"),
    (["assign", "{screen}", "--model", "ratio", "--min-fraction", "1.5"], 2, "--min-fraction must be in [0, 1]"),
    (["simulate", "{tmp}/s.h5ad", "--guides", "0"], 2, "--guides"),
    (["bogus"], 2, "invalid choice"),
    (["assign", "{missing}", "--model", "Poisson"], 2, "invalid choice: 'Poisson'"),  # before the file is looked at
    # Settings, threads and flags are checked before the file is looked at, in the API's words.
    (["assign", "{missing}", "--model", "poisson", "--min-confidence", "7"], 2, "--min-confidence must be in [0, 1]"),
    (["assign", "{missing}", "--model", "umi", "--jobs", "5000"], 2,
     "--jobs 5000 is more threads than tovrin will start (at most 1024)"),
    (["assign", "{missing}", "--model", "umi", "--jobs", str(2**64)], 2, f"--jobs {2**64} is more threads"),
    (["plot", "{missing}", "--model", "umi", "--jobs", "1025", "--out", "{tmp}/q.pdf"], 2, "--jobs 1025 is more"),
    (["plot", "{missing}", "--model", "UMI", "--out", "{tmp}/q.pdf"], 2, "invalid choice: 'UMI'"),
    (["assign", "{screen}", "--model", "umi", "--modality", "guides"], 2, "--modality applies to .h5mu files"),
    (["assign", "{screen}", "--model", "umi", "--layer", "raw"], 1, "the AnnData has no layer 'raw'"),
    (["assign", "{screen}", "--model", "umi", "--batch-key", "lane"], 1, "the AnnData has no obs column 'lane'"),
    (["assign", "{missing}", "--model", "umi", "--layer", "raw"], 1, "no such file"),
    (["assign", "{missing}", "--model", "umi", "--min-umi", "-2"], 2, "--min-umi: must be at least 0, got -2"),
    (["plot", "{missing}", "--model", "umi", "--quantile", "0.2", "--out", "{tmp}/q.pdf"], 2,
     "--quantile does not apply to model 'umi'"),
])
def test_errors_are_one_line_without_traceback(screen, tmp_path, args, status, message):
    (tmp_path / "existing.csv").write_text("keep me\n")
    (tmp_path / "dir.csv").mkdir()
    args = [a.format(screen=screen, missing=tmp_path / "missing.h5ad", tmp=tmp_path) for a in args]
    done = run(*args)
    assert done.returncode == status
    assert "Traceback" not in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert message in done.stderr, done.stderr
    assert (tmp_path / "existing.csv").read_text() == "keep me\n"  # nothing overwritten without --force
    assert not (tmp_path / "table.xlsx").exists() and not (tmp_path / "s.h5ad").exists()


def test_outputs_force_summary_json_and_negative_jobs(screen, tmp_path):
    import json

    out, summary = tmp_path / "t.csv", tmp_path / "s.json"
    out.write_text("old\n")
    done = run("assign", screen, "--model", "umi", "--jobs", "-1", "--out", out, "--summary-json", summary, "--force",
               "--umi-threshold", 7)
    assert done.returncode == 0, done.stderr
    figures = json.loads(summary.read_text())
    s = tovrin.assign(screen, "umi", umi_threshold=7).summary()
    assert (figures["cells"], figures["assigned"], figures["multi_infected"]) == (s.cells, s.assigned, s.multi_infected)
    assert figures["model"] == "umi" and figures["params"] == {"umi_threshold": 7}
    assert out.read_text().startswith('"cell_barcode",')
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".part")]  # no temporary left behind


def test_settings_and_the_count_floor_reach_assign_and_plot(screen, tmp_path):
    import json

    out, summary = tmp_path / "t.parquet", tmp_path / "s.json"
    done = run("assign", screen, "--model", "poisson", "--min-confidence", 0.9, "--min-umi", 6, "--out", out,
               "--summary-json", summary)
    assert done.returncode == 0, done.stderr
    expected = tovrin.assign(screen, "poisson", min_confidence=0.9, min_umi=6)
    assert pq.read_table(out).equals(expected.calls_table())
    assert json.loads(summary.read_text())["params"] == expected.settings == {
        **expected.settings, "min_confidence": 0.9, "min_umi": 6}
    done = run("plot", screen, "--model", "poisson", "--min-confidence", 0.9, "--min-umi", 6, "--out",
               tmp_path / "qc.pdf")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "qc.pdf").stat().st_size > 0


def test_a_closed_pipe_loses_nothing(screen, tmp_path):
    # `| head -1` closes stdout after the first line; the file is written first and complete, and the
    # command still succeeds quietly.
    out = tmp_path / "q.csv"
    script = f"{sys.executable} -m tovrin assign {screen} --model umi --out {out} | head -1; echo status ${{PIPESTATUS[0]}}"
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=120,
                          env={**__import__("os").environ, "PYTHONUNBUFFERED": "1"})
    assert "status 0" in done.stdout, done.stdout + done.stderr
    assert "Traceback" not in done.stderr and "BrokenPipe" not in done.stderr
    assert len(pacsv.read_csv(out).column("cell_barcode")) == 1500


def test_models_lists_every_name_and_kind():
    done = run("models")
    assert done.returncode == 0, done.stderr
    heads = {line.split()[0]: line for line in done.stdout.splitlines() if line and not line[0].isspace()}
    assert list(heads) == list(MODELS)
    for name, line in heads.items():
        assert line.split()[1] == ("two-stage" if MODELS[name].two_stage else "single-stage"), line
    for setting in ("umi_threshold=5", "min_fraction=0.3", "quantile=0.1", "min_confidence=0.8", "theta_max=10000"):
        assert setting in done.stdout


def test_console_script_is_registered():
    scripts = {ep.name: ep.value for ep in entry_points(group="console_scripts")}
    assert scripts.get("tovrin") == "tovrin.cli:main"


def test_demo_runs_and_writes_umi_assignments(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "tovrin.demo", str(tmp_path / "out")], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    umi = next(f for f in map(str.split, done.stdout.splitlines()) if f[:1] == ["umi"] and len(f) == 6)
    precision, recall = float(umi[4]), float(umi[5])
    assert 0.5 < precision <= 1 and 0.5 < recall <= 1
    assert "(cell, guide) pairs" in done.stdout
    table = pacsv.read_csv(tmp_path / "out" / "umi_assignments.csv")
    assert table.num_rows == 20_000


def test_the_summary_reports_fits(screen, real_data):
    # Per batch for the beta mixtures: cells fitted, convergence, the share cut.
    done = run("assign", screen, "--model", "beta2")
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if line.startswith("batch ")]
    assert len(lines) == 2 and all("converged after" in line and "share cut 0." in line for line in lines), lines
    # Per guide: fits that sit at a bound are counted and named in a warning.
    done = run("assign", real_data, "--model", "gauss")
    assert done.returncode == 0, done.stderr
    assert "guide fits      86 at a bound (see Assignment.guides)" in done.stdout
    assert "86 guide(s) have a fit with sigma at a bound" in done.stderr


def test_the_table_to_standard_output(screen, tmp_path):
    done = run("assign", screen, "--model", "umi", "--out", "-", "--summary-json", tmp_path / "s.json")
    assert done.returncode == 0, done.stderr
    # Standard output is the table and nothing else; the summary goes to standard error.
    (tmp_path / "t.csv").write_text(done.stdout)
    written = pacsv.read_csv(tmp_path / "t.csv", convert_options=NULL_STRINGS)
    calls = tovrin.assign(screen, "umi").calls_table()
    assert written.column_names == calls.column_names and written.num_rows == calls.num_rows
    assert written.column("cell_barcode").to_pylist() == calls.column("cell_barcode").to_pylist()
    assert [v or "" for v in written.column("guides").to_pylist()] == calls.column("guides").to_pylist()
    assert "cells           1500" in done.stderr and "wrote" not in done.stdout
    assert (tmp_path / "s.json").exists()


def test_layer_batch_key_and_modality_give_the_api_result(screen, tmp_path):
    anndata = pytest.importorskip("anndata")
    mudata = pytest.importorskip("mudata")
    import numpy as np
    import scipy.sparse as sp

    adata = anndata.read_h5ad(screen)
    adata.layers["counts"] = adata.X.copy()
    adata.X = sp.csr_matrix(adata.shape, dtype=np.float32)
    adata.obs["lane"] = adata.obs["batch"].astype(str)
    adata.var["gene"] = [f"T{i % 4}" for i in range(adata.n_vars)]
    written = tmp_path / "layered.h5ad"
    adata.write_h5ad(written)  # a file written by anndata
    expected = tovrin.assign(adata, "poisson", layer="counts", batch_key="lane").calls_table()
    assert expected.column("target_gene").null_count < expected.num_rows  # the var column gave targets
    mdata = mudata.MuData({"gdo": adata})
    mdata.write_h5mu(tmp_path / "s.h5mu")
    # The simulated screen names its targets in var/target_gene, which is looked for before var/gene.
    by_gene = tovrin.assign(adata, "poisson", layer="counts", batch_key="lane", target_key="gene").calls_table()
    assert by_gene.column("target_gene").to_pylist() != expected.column("target_gene").to_pylist()
    for source, flags, table in ((written, ["--layer", "counts", "--batch-key", "lane"], expected),
                                 (written, ["--batch-key", "lane", "--layer", "counts", "--target-key", "gene"], by_gene),
                                 (tmp_path / "s.h5mu", ["--layer", "counts", "--batch-key", "lane", "--modality", "gdo"],
                                  expected),
                                 (tmp_path / "s.h5mu", ["--layer", "counts", "--batch-key", "lane"], expected)):
        out = tmp_path / "t.parquet"
        done = run("assign", source, "--model", "poisson", *flags, "--out", out, "--force")
        assert done.returncode == 0, done.stderr
        assert pq.read_table(out).equals(table), flags


def test_the_numeric_batch_warning_is_for_models_with_batches_once(tmp_path):
    from conftest import write_h5ad

    pytest.importorskip("matplotlib")
    import numpy as np

    path = write_h5ad(tmp_path / "numeric.h5ad", dense=[[30, 1], [0, 25], [2, 40], [28, 0], [1, 1], [33, 2]] * 5,
                      batch=np.arange(30) % 2)
    expected = (f"tovrin {{}}: warning: {path}: obs/batch holds numbers, which are not read as batches, so every cell "
                "is in one batch; store obs/batch as a categorical or string column (or name an obs column with "
                "--batch-key) to fit per-batch intercepts")
    for args, command in ((["assign", path, "--model", "poisson"], "assign"),
                          (["plot", path, "--model", "poisson", "--out", tmp_path / "qc.pdf"], "plot")):
        done = run(*args)
        assert done.returncode == 0, done.stderr
        warned = [line for line in done.stderr.splitlines() if "obs/batch" in line]
        assert warned == [expected.format(command)], done.stderr
    for model in ("umi", "gauss"):
        done = run("assign", path, "--model", model)
        assert done.returncode == 0 and "obs/batch" not in done.stderr, done.stderr


@pytest.mark.parametrize("command", [[], ["assign"], ["simulate"], ["plot"], ["models"]])
def test_help_shows_an_example(command):
    done = run(*command, "--help")
    assert done.returncode == 0, done.stderr
    examples = done.stdout.split("example")[-1]
    assert "tovrin " + (command[0] if command else "assign") in examples, done.stdout
