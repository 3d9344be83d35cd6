"""The `tovrin` command line: assign guides, simulate a screen, list the models.

    tovrin assign IN.h5ad --model umi --out assignments.csv
    tovrin assign IN.h5mu --model poisson --modality guides --batch-key lane --out -
    tovrin assign filtered_feature_bc_matrix.h5 --model poisson --out calls.csv
    tovrin simulate screen.h5ad --cells 20000 --guides 200 --moi 1.2 --batches 3
    tovrin compare IN.h5ad --models all --out compare.pdf --table compare.tsv
    tovrin models

Failures print one line on stderr and exit with status 1 (2 for a usage error); no traceback unless
--debug. Output files are checked before any work and appear whole or not at all.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
import time
import warnings
from typing import Sequence

from tovrin._count_table import CountTableNote
from tovrin._output_files import UnknownFormat, atomic_output, check_output, plain_table, write_table, write_text

__all__ = ["main"]

# Columns shown when the table is printed rather than written.
_PREVIEW_COLUMNS = (
    "cell_barcode",
    "guide_id",
    "umi_count",
    "assignment_confidence",
    "is_unassigned",
    "is_multi_infected",
    "n_guides_detected",
)
_PREVIEW_ROWS = 10


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):
        # One line instead of the usage block: the command's help is one flag away.
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _count(minimum: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
        return value

    return parse


def _whole(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None


# What the numeric-batch note advises on the command line, where an AnnData is a file.
_BATCH_ADVICE = ("store obs/batch as a categorical or string column (or name an obs column with --batch-key) to fit "
                 "per-batch intercepts")

_EXAMPLES = {
    None: """examples:
  tovrin assign screen.h5ad --model umi --out calls.csv
  tovrin assign screen.h5mu --model poisson --modality guides --batch-key lane --out - | head
  tovrin assign filtered_feature_bc_matrix.h5 --model poisson --out calls.csv
  tovrin simulate screen.h5ad --cells 20000 --guides 200 --moi 1.2 --batches 3
  tovrin plot screen.h5ad --model poisson --out qc.pdf
  tovrin compare screen.h5ad --models all --out compare.pdf --table compare.tsv
  tovrin models""",
    "assign": """examples:
  tovrin assign screen.h5ad --model umi --out calls.csv
  tovrin assign screen.h5ad --model poisson --min-confidence 0.9 --jobs -1 --out calls.parquet
  tovrin assign screen.h5ad --model poisson --layer counts --batch-key lane --out - > calls.csv
  tovrin assign screen.h5mu --model umi --modality gdo --summary-json summary.json
  tovrin assign filtered_feature_bc_matrix.h5 --model poisson --var-names name --out calls.csv
  tovrin assign counts.tsv --model umi --out calls.csv""",
    "simulate": """example:
  tovrin simulate screen.h5ad --cells 20000 --guides 200 --moi 1.2 --batches 3 --seed 1""",
    "plot": """examples:
  tovrin plot screen.h5ad --model poisson --out qc.pdf
  tovrin plot screen.h5mu --model gauss --modality guides --out qc.png --worst 12""",
    "compare": """examples:
  tovrin compare screen.h5ad --models all --out compare.pdf --table compare.tsv
  tovrin compare screen.h5ad --models umi,ratio,poisson --setting poisson.min_confidence=0.9
  tovrin compare guides.h5ad --expression rna.h5ad --target-pattern 'DS_([A-Z0-9]+)' --out compare.pdf
  tovrin compare screen.h5mu --expression rna --target target_gene --direction up --out compare.png""",
    "models": """example:
  tovrin models""",
}


def _input_flags(p: argparse.ArgumentParser) -> None:
    """The flags that say where the counts are, as tovrin.assign's keywords do."""
    p.add_argument("input", metavar="IN",
                   help="guide counts: an .h5ad or .h5mu file, a Cell Ranger feature-barcode matrix (.h5), or a "
                        "count table (.csv or .tsv, cells x guides or guides x cells, told from the header)")
    p.add_argument("--layer", metavar="NAME", help="use this layer of the counts instead of X (read with anndata)")
    p.add_argument("--batch-key", metavar="COLUMN",
                   help="the obs column of batches (read with anndata; by default the file's obs/batch)")
    p.add_argument("--modality", metavar="NAME",
                   help="the guide modality of an .h5mu file (default: the one whose name looks like guides)")
    p.add_argument("--target-key", metavar="COLUMN",
                   help="the var column naming each guide's target gene (read with anndata; by default "
                        "target_gene, target_gene_name or gene when the file is read with anndata)")
    p.add_argument("--feature-type", metavar="TYPE",
                   help="the features of a Cell Ranger matrix taken as guides (default: 'CRISPR Guide Capture')")
    p.add_argument("--var-names", choices=("id", "name"),
                   help="the features column of a Cell Ranger matrix that names the guides (default: id)")


def _setting_flags(p: argparse.ArgumentParser) -> None:
    """One flag per setting a caller may give, as the engine's catalogue declares them, and the count
    floor that every model takes."""
    from tovrin.models import caller_settings

    for name, (setting, models) in caller_settings().items():
        p.add_argument("--" + name.replace("_", "-"), type=_whole if setting.type == "u32" else float,
                       metavar="N" if setting.type == "u32" else "X",
                       help=f"{setting.meaning} ({', '.join(models)})")
    p.add_argument("--min-umi", type=_count(0), default=0, metavar="N",
                   help="call no guide whose UMI count in the cell lies below N, whatever the model says "
                        "(every model; default 0, no floor)")


def _parser() -> argparse.ArgumentParser:
    from tovrin import __version__
    from tovrin.models import MODELS

    examples = argparse.RawDescriptionHelpFormatter
    parser = _Parser(
        prog="tovrin", description="Assign CRISPR guide RNAs to single cells in pooled screens.",
        epilog=_EXAMPLES[None], formatter_class=examples,
    )
    parser.add_argument("--version", action="version", version=f"tovrin {__version__}")
    parser.add_argument("--debug", action="store_true", help="show the full traceback of a failure")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name: str, text: str) -> argparse.ArgumentParser:
        return sub.add_parser(name, help=text, description=text[0].upper() + text[1:] + ".", epilog=_EXAMPLES[name],
                              formatter_class=examples)

    p = command("assign", "assign guides to the cells of a guide-count file (H5AD, H5MU, Cell Ranger .h5, CSV, TSV)")
    _input_flags(p)
    p.add_argument("--model", required=True, metavar="M", choices=MODELS,
                   help="model name: " + ", ".join(MODELS) + " (see `tovrin models`)")
    _setting_flags(p)
    p.add_argument("--jobs", type=_whole, metavar="N",
                   help="worker threads (default: half the cores, at most 1024; -1 all of them, -2 all but one, ...)")
    p.add_argument("--out", metavar="FILE",
                   help="write the table here: .csv, .tsv or .parquet; - writes CSV to standard output (the "
                        "summary then goes to standard error)")
    p.add_argument("--summary-json", metavar="FILE", help="write the summary figures here as JSON")
    p.add_argument("--force", action="store_true", help="overwrite existing output files")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show a progress bar on stderr (default: when stderr is a terminal)")

    p = command("simulate", "write a synthetic screen with its truth as H5AD")
    p.add_argument("output", metavar="OUT.h5ad")
    p.add_argument("--cells", type=_count(0), default=10_000, metavar="N", help="number of cells (default 10000)")
    p.add_argument("--guides", type=_count(1), default=100, metavar="G", help="number of guides (default 100)")
    p.add_argument("--moi", type=float, default=1.0, metavar="M", help="mean guides per cell (default 1.0)")
    p.add_argument("--batches", type=_count(1), default=1, metavar="B", help="number of batches (default 1)")
    p.add_argument("--seed", type=int, default=0, metavar="S", help="random seed (default 0)")

    p = command("plot", "write quality-control plots of an assignment (PDF, or PNG pages)")
    _input_flags(p)
    p.add_argument("--model", required=True, metavar="M", choices=MODELS,
                   help="model name: " + ", ".join(MODELS) + " (see `tovrin models`)")
    _setting_flags(p)
    p.add_argument("--out", required=True, metavar="FILE", help="qc.pdf, or qc.png for one image per page")
    p.add_argument("--worst", type=_count(1), default=24, metavar="N",
                   help="guides in the overview, those that need a look most first (default 24)")
    p.add_argument("--all-guides", action="store_true", help="every guide in the overview, 24 a page")
    p.add_argument("--controls", default=None, metavar="REGEX",
                   help="guide ids of control guides, drawn in their own colour (default: non-targeting, NT or "
                        "control, case-insensitive)")
    p.add_argument("--jobs", type=_whole, metavar="N", help="worker threads (as for assign)")
    p.add_argument("--force", action="store_true", help="overwrite an existing output")

    p = command("compare", "run several models on one screen and compare their calls (optionally against the "
                           "same cells' expression)")
    _input_flags(p)
    p.add_argument("--models", default="all", metavar="LIST",
                   help="all (default) or model names separated by commas, in the order to show them: "
                        + ", ".join(MODELS))
    p.add_argument("--setting", action="append", default=[], metavar="MODEL.NAME=X",
                   help="a model's setting, for example poisson.min_confidence=0.9 (repeatable)")
    p.add_argument("--out", metavar="FILE", help="write the plots here: compare.pdf, or compare.png for one image "
                                                 "per page")
    p.add_argument("--table", metavar="FILE", help="write the per-model figures here: .csv, .tsv or .parquet")
    p.add_argument("--referee-table", metavar="FILE",
                   help="write the referee's test of every model and guide here: .csv, .tsv or .parquet")
    p.add_argument("--expression", metavar="FILE|NAME",
                   help="the same cells' expression counts, as referee of the calls: an .h5ad file (cells matched "
                        "by barcode), or the name of the expression modality of an .h5mu input")
    p.add_argument("--target", metavar="COLUMN", help="the var column naming each guide's target gene (default: "
                                                      "--target-key, or target_gene, target_gene_name or gene)")
    p.add_argument("--target-pattern", metavar="REGEX",
                   help="read each guide's target from its id: the first group of this regular expression")
    p.add_argument("--controls", metavar="REGEX|COLUMN",
                   help="the control guides: a var column, or a regular expression on the guide ids (default: "
                        "ids or targets containing non-targeting)")
    p.add_argument("--direction", choices=("down", "up"), default="down",
                   help="down for CRISPRi and knockout (default), up for CRISPRa")
    p.add_argument("--fdr", type=float, default=0.05, metavar="X", help="false discovery rate (default 0.05)")
    p.add_argument("--no-calibration", action="store_true",
                   help="skip the control-against-control calibration of the referee")
    p.add_argument("--jobs", type=_whole, metavar="N", help="worker threads (as for assign)")
    p.add_argument("--force", action="store_true", help="overwrite existing output files")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show a progress bar over the models on stderr (default: when stderr is a terminal)")

    command("models", "list the assignment models with their defaults")
    return parser


def _preview(table, n: int) -> str:
    head = plain_table(table.select(list(_PREVIEW_COLUMNS)).slice(0, n))
    rows = [list(head.column_names)]
    for record in head.to_pylist():
        rows.append([_cell(record[c]) for c in head.column_names])
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return "\n".join("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip() for r in rows)


def _cell(v) -> str:
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:.4g}"
    return str(v)


class _Usage(ValueError):
    """A command line that asks for something the command cannot do (exit status 2)."""


def _check_input_arguments(args) -> None:
    """The flags that say where the counts are, and --jobs, checked before anything is read."""
    from tovrin._validation import resolve_n_jobs

    from tovrin._count_table import is_count_table
    from tovrin._input import check_feature_options

    if args.modality is not None and not args.input.lower().endswith(".h5mu"):
        raise _Usage("--modality applies to .h5mu files")
    anndata_flags = [flag for flag, value in (("--layer", args.layer), ("--batch-key", args.batch_key),
                                              ("--target-key", args.target_key)) if value]
    if anndata_flags and is_count_table(args.input):
        raise _Usage(f"{' and '.join(anndata_flags)} appl{'y' if len(anndata_flags) > 1 else 'ies'} to .h5ad and "
                     ".h5mu files, not to a count table")
    try:
        check_feature_options(args.input, args.feature_type, args.var_names, ("--feature-type", "--var-names"))
    except ValueError as e:
        raise _Usage(str(e)) from None
    if anndata_flags and (args.feature_type or args.var_names):
        raise _Usage(f"{' and '.join(anndata_flags)} appl{'y' if len(anndata_flags) > 1 else 'ies'} to .h5ad and "
                     ".h5mu files, not to a Cell Ranger matrix")
    try:
        args.jobs = resolve_n_jobs(args.jobs, "--jobs ")
    except ValueError as e:
        raise _Usage(str(e)) from None


def _source(args):
    """What tovrin reads: an .h5ad file's path (the engine reads it), an .h5mu file's path (mudata
    reads it), or, when --layer, --batch-key or --target-key asks for more than the engine reads, the
    AnnData that anndata reads."""
    if args.input.lower().endswith(".h5mu") or not (args.layer or args.batch_key or args.target_key):
        return args.input
    from tovrin._extras import require

    anndata = require("anndata", "scverse", "--layer, --batch-key and --target-key")
    if not os.path.isfile(args.input):
        raise FileNotFoundError(f"cannot read {args.input!r}: no such file")
    return anndata.read_h5ad(args.input)


def _inputs(args) -> dict:
    return dict(layer=args.layer, batch_key=args.batch_key, modality=args.modality, target_key=args.target_key,
                feature_type=args.feature_type, var_names=args.var_names, n_jobs=args.jobs, jobs_name="--jobs ",
                batch_advice=_BATCH_ADVICE)


def _check_setting_flags(args) -> None:
    """The model's setting flags, checked before anything is read."""
    from tovrin._validation import _check_settings
    from tovrin.models import caller_settings

    try:
        unused = _check_settings(args.model, {name: getattr(args, name) for name in caller_settings()})
    except ValueError as e:
        text = str(e)
        for name in caller_settings():
            text = text.replace(name, "--" + name.replace("_", "-"))
        raise _Usage(text) from None
    if unused:
        flags = " and ".join("--" + name.replace("_", "-") for name in unused)
        raise _Usage(f"{flags} does not apply to model {args.model!r}")


def _settings(args) -> dict:
    from tovrin.models import caller_settings

    return {name: getattr(args, name) for name in caller_settings() if getattr(args, name) is not None}


def _check_assign_arguments(args) -> None:
    _check_input_arguments(args)
    _check_setting_flags(args)
    # Every output is checked before the work, so that a typo does not cost a whole run.
    if args.out and args.out != "-":
        check_output(args.out, args.force)
    if args.summary_json:
        if not args.summary_json.lower().endswith(".json"):
            raise _Usage(f"the summary file {args.summary_json!r} should end in .json")
        check_output(args.summary_json, args.force, table=False)


def _write_json(data: dict, path: str) -> None:
    import json

    with atomic_output(path) as temporary, open(temporary, "w") as f:
        json.dump(data, f, indent=2)
        f.write("\n")


def _assign(args) -> int:
    from tovrin.api import _run_assign

    _check_assign_arguments(args)
    start = time.perf_counter()
    progress = sys.stderr.isatty() if args.progress is None else args.progress
    result = _run_assign(_source(args), args.model, _settings(args), min_umi=args.min_umi, progress=progress,
                         **_inputs(args))
    seconds = time.perf_counter() - start
    n_cells, n_guides = result.shape
    summary = result.summary()
    to_stdout = args.out == "-"
    # The files first: whatever happens to stdout afterwards (a closed pipe), they are complete.
    if args.out and not to_stdout:
        write_table(result.calls_table(), args.out)
    if args.summary_json:
        _write_json({"input": args.input, "model": result.model, "params": result.settings, "cells": summary.cells,
                     "assigned": summary.assigned, "multi_infected": summary.multi_infected,
                     "unassigned": summary.unassigned, "cells_per_guide": summary.cells_per_guide,
                     "seconds": round(seconds, 3)}, args.summary_json)
    # With --out - the table is the whole of standard output, so that it can be piped; the summary goes
    # to standard error first, whole even when the reader of the table stops early (`| head`).
    report = sys.stderr if to_stdout else sys.stdout

    def say(text: object = "") -> None:
        print(text, file=report)

    say(f"{args.input}: {n_cells} cells x {n_guides} guides, model {result.model} ({seconds:.2f} s)")
    say(summary)
    if result.diagnostics:
        statuses = [d["status"] for d in result.diagnostics]
        fitted = statuses.count("fitted")
        rescued = sum(1 for d in result.diagnostics if d["rescued"])
        say(f"guides fitted   {fitted} of {len(statuses)}"
            + (f" ({len(statuses) - fitted} not: " + ", ".join(sorted({s for s in statuses if s != 'fitted'})) + ")"
               if fitted < len(statuses) else "")
            + (f"; {rescued} by the rescue starts" if rescued else ""))
        fitted_records = [d for d in result.diagnostics if d["status"] == "fitted"]
        flags = [(sum(1 for d in fitted_records if d["degenerate"]), "degenerate"),
                 (sum(1 for d in fitted_records if d["at_bound"]), "at a bound"),
                 (sum(1 for d in fitted_records if not d["converged"]), "not converged")]
        if any(n for n, _ in flags):
            say("guide fits      " + ", ".join(f"{n} {what}" for n, what in flags if n)
                + " (see Assignment.guides)")
    for d in result.batch_diagnostics:
        if d["status"] != "fitted":
            say(f"batch {d['name'] or d['batch']}: no cell with a guide count")
            continue
        cut = "none (no cell called)" if d["share_cut"] is None else f"{d['share_cut']:.3f}"
        say(f"batch {d['name'] or d['batch']}: {d['points']} cells fitted, "
            + ("converged" if d["converged"] else "NOT converged") + f" after {d['iterations']} EM cycles"
            + f", share cut {cut}"
            + (f", {d['cells_dropped']} cells below it not called" if d["cells_dropped"] else ""))
    if args.out and not to_stdout:
        say(f"wrote {args.out}")
    if args.summary_json:
        say(f"wrote {args.summary_json}")
    if not args.out:
        say()
        say(_preview(result.table, _PREVIEW_ROWS))
        if n_cells > _PREVIEW_ROWS:
            say(f"... {n_cells - _PREVIEW_ROWS} more rows (use --out FILE to write them all)")
    if to_stdout:
        sys.stdout.flush()
        write_text(result.calls_table(), sys.stdout.buffer)
    return 0


def _plot(args) -> int:
    from tovrin import pl
    from tovrin.api import _run_assign, _run_score
    from tovrin.models import MODELS

    _check_input_arguments(args)
    _check_setting_flags(args)
    if args.controls is not None:
        try:
            re.compile(args.controls)
        except re.error as e:
            raise _Usage(f"--controls {args.controls!r} is not a regular expression: {e}") from None
    if not args.out.lower().endswith((".pdf", ".png", ".svg")):
        raise _Usage(f"cannot tell the plot format of {args.out!r}: use a .pdf, .png or .svg file name")
    # A PDF is one file; images are one per page, named out-1.png, out-2.png, ...
    stem, ext = os.path.splitext(args.out)
    check_output(args.out if ext.lower() == ".pdf" else f"{stem}-1{ext}", args.force, table=False)
    pl._need("tovrin plot")  # before the fits, which a missing matplotlib would waste
    source = _source(args)
    if args.input.lower().endswith(".h5mu"):
        from tovrin import _input

        source = _input.resolve(source, args.modality)  # read once for both fits
        args.modality = None
    result = _run_assign(source, args.model, _settings(args), min_umi=args.min_umi, **_inputs(args))
    scores = _run_score(source, args.model, **_inputs(args)) if MODELS[args.model].two_stage else None
    controls = pl.CONTROLS if args.controls is None else args.controls
    pl.report(result, args.out, scores=scores, worst=None if args.all_guides else args.worst,
              source=os.path.basename(args.input), controls=controls)
    print(f"wrote {args.out if ext.lower() == '.pdf' else stem + '-*' + ext}")
    return 0


def _compare_models(text: str) -> list[str]:
    from tovrin.models import MODELS

    if text == "all":
        return list(MODELS)
    names = [n.strip() for n in text.split(",") if n.strip()]
    unknown = [n for n in names if n not in MODELS]
    if unknown or not names:
        raise _Usage(f"--models {text!r}: unknown model {', '.join(unknown) or '(none named)'} (models: "
                     f"{', '.join(MODELS)}, or all)")
    if len(set(names)) != len(names):
        raise _Usage(f"--models {text!r} names a model twice")
    return names


def _compare_settings(items: list[str], models: list[str]) -> dict[str, dict[str, float]]:
    """--setting MODEL.NAME=X, each a number; integers stay integers (umi_threshold)."""
    from tovrin.models import MODELS

    out: dict[str, dict[str, float]] = {}
    for item in items:
        key, eq, value = item.partition("=")
        model, dot, name = key.partition(".")
        if not (eq and dot and name):
            raise _Usage(f"--setting {item!r}: write MODEL.NAME=VALUE, for example poisson.min_confidence=0.9")
        if model not in models:
            raise _Usage(f"--setting {item!r}: model {model!r} is not compared (--models)")
        if name not in MODELS[model].caller_settings:
            raise _Usage(f"--setting {item!r}: model {model!r} takes "
                         f"{', '.join(MODELS[model].caller_settings) or 'no setting'}")
        try:
            number: float = int(value) if value.strip().lstrip("-").isdigit() else float(value)
        except ValueError:
            raise _Usage(f"--setting {item!r}: {value!r} is not a number") from None
        out.setdefault(model, {})[name] = number
    return out


def _check_compare_arguments(args) -> tuple[list[str], dict[str, dict[str, float]]]:
    _check_input_arguments(args)
    models = _compare_models(args.models)
    settings = _compare_settings(args.setting, models)
    if not 0.0 < args.fdr < 1.0:
        raise _Usage(f"--fdr must be between 0 and 1, got {args.fdr}")
    if args.expression is None and (args.target or args.target_pattern or args.controls or args.referee_table):
        raise _Usage("--target, --target-pattern, --controls and --referee-table need --expression")
    if args.target and args.target_pattern:
        raise _Usage("pass --target or --target-pattern, not both")
    if args.target_pattern:
        try:
            if re.compile(args.target_pattern).groups < 1:
                raise _Usage(f"--target-pattern {args.target_pattern!r} needs a group, ( ), around the target")
        except re.error as e:
            raise _Usage(f"--target-pattern {args.target_pattern!r} is not a regular expression: {e}") from None
    if args.out:
        if not args.out.lower().endswith((".pdf", ".png", ".svg")):
            raise _Usage(f"cannot tell the plot format of {args.out!r}: use a .pdf, .png or .svg file name")
        stem, ext = os.path.splitext(args.out)
        check_output(args.out if ext.lower() == ".pdf" else f"{stem}-1{ext}", args.force, table=False)
    for path in (args.table, args.referee_table):
        if path:
            check_output(path, args.force)
    if args.expression and not args.input.lower().endswith(".h5mu") and not os.path.isfile(args.expression):
        raise FileNotFoundError(f"cannot read {args.expression!r}: no such file")
    return models, settings


def _pattern_target(pattern: str):
    compiled = re.compile(pattern)

    def target(guide: str) -> str | None:
        found = compiled.search(guide)
        return found.group(1) if found else None

    return target


def _compare(args) -> int:
    import pyarrow as pa

    from tovrin.compare import _run_compare, _settings_by_model

    models, given = _check_compare_arguments(args)
    if args.out:
        from tovrin import pl

        pl._need("tovrin compare --out")  # before the runs, which a missing matplotlib would waste
    start = time.perf_counter()
    progress = sys.stderr.isatty() if args.progress is None else args.progress
    source = _source(args)
    if args.input.lower().endswith(".h5mu"):
        from tovrin._extras import require

        mdata = require("mudata", "scverse", "reading .h5mu files").read_h5mu(args.input)
        source = mdata
    comparison, guide_data = _run_compare(source, models, _settings_by_model(models, given), progress=progress,
                                          **_inputs(args))
    if args.expression:
        comparison = _with_referee(args, comparison, source, guide_data)
    seconds = time.perf_counter() - start
    n_cells, n_guides = next(iter(comparison.assignments.values())).shape
    if args.table:
        write_table(pa.Table.from_pandas(comparison.summary().reset_index(), preserve_index=False), args.table)
    if args.referee_table and comparison.referee is not None:
        write_table(pa.Table.from_pandas(comparison.referee.guides, preserve_index=False), args.referee_table)
    if args.out:
        from tovrin import pl

        pl.compare_report(comparison, args.out, source=os.path.basename(args.input))
    print(f"{args.input}: {n_cells} cells x {n_guides} guides, {len(models)} models ({seconds:.2f} s)")
    print(comparison.text())
    for path in (args.out, args.table, args.referee_table):
        if path:
            stem, ext = os.path.splitext(path)
            print(f"wrote {path if path != args.out or ext.lower() == '.pdf' else stem + '-*' + ext}")
    return 0


def _with_referee(args, comparison, source, guide_data):
    from tovrin import _input
    from tovrin.compare import _expression_of

    if args.input.lower().endswith(".h5mu"):
        expression = _expression_of(source, args.expression, args.modality)
    else:
        from tovrin._extras import require

        expression = require("anndata", "scverse", "--expression").read_h5ad(args.expression)
    guides = _input.resolve(source, args.modality) if not isinstance(source, str) else source
    if args.target_pattern:
        target = _pattern_target(args.target_pattern)
    elif args.target:
        target = args.target
    else:
        found = None if isinstance(guides, str) else _input.targets_of(guides, args.target_key)
        target = None if found is None else dict(zip(comparison.guide_ids, found))
    return comparison.with_referee(expression, target=target, controls=args.controls, direction=args.direction,
                                   fdr=args.fdr, guide_data=guides, calibration=not args.no_calibration)


def _simulate(args) -> int:
    from tovrin.simulate import simulate_screen

    start = time.perf_counter()
    screen = simulate_screen(
        args.output, cells=args.cells, guides=args.guides, moi=args.moi, batches=args.batches, seed=args.seed
    )
    seconds = time.perf_counter() - start
    n_cells, n_guides = screen.shape
    carriers = int((screen.truth.getnnz(axis=1) > 0).sum()) if n_cells else 0
    print(
        f"wrote {args.output}: {n_cells} cells x {n_guides} guides, {args.batches} batch(es), "
        f"{screen.truth.nnz} carried guides in {carriers} cells ({seconds:.2f} s)"
    )
    return 0


def _models(_args) -> int:
    from tovrin.models import MODELS

    width = max(len(name) for name in MODELS)
    for info in MODELS.values():
        kind = "two-stage" if info.two_stage else "single-stage"
        print(f"{info.name.ljust(width)}  {kind}")
        print(f"{'':{width}}  {info.description}")
        print(f"{'':{width}}  defaults: {info.settings_text()}")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status.

    >>> main(["models"])  # doctest: +SKIP
    0
    """
    args = _parser().parse_args(argv)
    command = {"assign": _assign, "simulate": _simulate, "models": _models, "plot": _plot,
               "compare": _compare}[args.command]
    with warnings.catch_warnings():
        if not args.debug:
            # A warning of the library is one line for a person, not a source location.
            def one_line(message, category, filename, lineno, file=None, line=None):
                kind = "note" if issubclass(category, CountTableNote) else "warning"
                print(f"tovrin {args.command}: {kind}: {message}", file=sys.stderr)

            warnings.showwarning = one_line
        # A command may read the same file twice (plot fits and scores it): say each thing once.
        warnings.filterwarnings("once", category=UserWarning)
        return _run(command, args)


def _run(command, args) -> int:
    try:
        status = command(args)
        sys.stdout.flush()  # a closed pipe shows here, inside the handlers, not at the interpreter's exit
        return status
    except KeyboardInterrupt:
        print("tovrin: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # Output piped into `head` and closed early: not an error worth reporting. Point stdout at
        # /dev/null so that the interpreter's final flush does not fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (UnknownFormat, _Usage) as e:
        if args.debug:
            raise
        print(f"tovrin {args.command}: error: {e}", file=sys.stderr)
        return 2
    except BaseException as e:
        if isinstance(e, SystemExit) or args.debug:
            raise
        print(f"tovrin {args.command}: error: {_one_line(e)}", file=sys.stderr)
        return 1


def _one_line(e: BaseException) -> str:
    text = " ".join(str(e).split()) or type(e).__name__
    return text if isinstance(e, (OSError, ValueError)) else f"{type(e).__name__}: {text}"


if __name__ == "__main__":
    sys.exit(main())
