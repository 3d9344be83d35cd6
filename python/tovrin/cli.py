"""The `tovrin` command line: assign guides, simulate a screen, list the models.

    tovrin assign IN.h5ad --model umi --out assignments.csv
    tovrin simulate screen.h5ad --cells 20000 --guides 200 --moi 1.2 --batches 3
    tovrin models

Failures print one line on stderr and exit with status 1 (2 for a usage error); no traceback.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Sequence

from tovrin._io import UnknownFormat, check_format, plain_table, write_table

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


def _parser() -> argparse.ArgumentParser:
    from tovrin import __version__

    parser = _Parser(
        prog="tovrin", description="Assign CRISPR guide RNAs to single cells in pooled screens."
    )
    parser.add_argument("--version", action="version", version=f"tovrin {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = sub.add_parser("assign", help="assign guides to the cells of a guide-count H5AD file")
    p.add_argument("input", metavar="IN.h5ad", help="guide-count file (cells x guides UMI counts)")
    p.add_argument("--model", required=True, metavar="M", help="model name (see `tovrin models`)")
    p.add_argument("--min-confidence", type=float, metavar="X", help="confidence threshold of the mixture models")
    p.add_argument("--quantile", type=float, metavar="Q", help="quantile of the quantiles model")
    p.add_argument("--jobs", type=_count(0), metavar="N", help="worker threads (default: half the cores)")
    p.add_argument("--out", metavar="FILE", help="write the table here: .csv, .tsv or .parquet")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show a progress bar on stderr (default: when stderr is a terminal)")

    p = sub.add_parser("simulate", help="write a synthetic screen with its truth as H5AD")
    p.add_argument("output", metavar="OUT.h5ad")
    p.add_argument("--cells", type=_count(0), default=10_000, metavar="N", help="number of cells (default 10000)")
    p.add_argument("--guides", type=_count(1), default=100, metavar="G", help="number of guides (default 100)")
    p.add_argument("--moi", type=float, default=1.0, metavar="M", help="mean guides per cell (default 1.0)")
    p.add_argument("--batches", type=_count(1), default=1, metavar="B", help="number of batches (default 1)")
    p.add_argument("--seed", type=int, default=0, metavar="S", help="random seed (default 0)")

    sub.add_parser("models", help="list the assignment models with their defaults")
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


def _assign(args) -> int:
    import tovrin

    if args.out:
        check_format(args.out)  # refuse a bad name before the work
    start = time.perf_counter()
    progress = sys.stderr.isatty() if args.progress is None else args.progress
    result = tovrin.assign(
        args.input, args.model, min_confidence=args.min_confidence, quantile=args.quantile, n_jobs=args.jobs,
        progress=progress,
    )
    seconds = time.perf_counter() - start
    n_cells, n_guides = result.shape
    print(f"{args.input}: {n_cells} cells x {n_guides} guides, model {result.model} ({seconds:.2f} s)")
    print(result.summary())
    if args.out:
        write_table(result.table, args.out)
        print(f"wrote {args.out}")
    else:
        print()
        print(_preview(result.table, _PREVIEW_ROWS))
        if n_cells > _PREVIEW_ROWS:
            print(f"... {n_cells - _PREVIEW_ROWS} more rows (use --out FILE to write them all)")
    return 0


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
        status = "" if info.available else "  [not yet available]"
        print(f"{info.name.ljust(width)}  {kind}{status}")
        print(f"{'':{width}}  {info.description}")
        print(f"{'':{width}}  defaults: {info.settings_text()}")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status.

    >>> main(["models"])  # doctest: +SKIP
    0
    """
    args = _parser().parse_args(argv)
    command = {"assign": _assign, "simulate": _simulate, "models": _models}[args.command]
    try:
        return command(args)
    except KeyboardInterrupt:
        print("tovrin: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # Output piped into `head` and closed early: not an error worth reporting. Point stdout at
        # /dev/null so that the interpreter's final flush does not fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except UnknownFormat as e:
        print(f"tovrin {args.command}: error: {e}", file=sys.stderr)
        return 2
    except BaseException as e:
        if isinstance(e, SystemExit):
            raise
        print(f"tovrin {args.command}: error: {_one_line(e)}", file=sys.stderr)
        return 1


def _one_line(e: BaseException) -> str:
    text = " ".join(str(e).split()) or type(e).__name__
    return text if isinstance(e, (OSError, ValueError)) else f"{type(e).__name__}: {text}"


if __name__ == "__main__":
    sys.exit(main())
