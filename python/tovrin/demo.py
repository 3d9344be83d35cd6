"""Demo: simulate a screen, run every available model on it and score each against the truth.

    python -m tovrin.demo [OUT_DIR]

Writes the simulated screen and the umi model's assignments (CSV) to OUT_DIR (default demo_out).
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import tovrin
from tovrin._output_files import write_table
from tovrin.models import AVAILABLE
from tovrin.simulate import read_truth, simulate_screen

CELLS, GUIDES, MOI, BATCHES, SEED = 20_000, 200, 1.0, 3, 7
SAVED_MODEL = "umi"


def _precision_recall(assigned, truth) -> tuple[float, float]:
    hits = assigned.multiply(truth).nnz
    precision = hits / assigned.nnz if assigned.nnz else float("nan")
    recall = hits / truth.nnz if truth.nnz else float("nan")
    return precision, recall


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    out_dir = Path(argv[0] if argv else "demo_out")
    out_dir.mkdir(parents=True, exist_ok=True)
    screen_path = out_dir / "screen.h5ad"

    start = time.perf_counter()
    simulate_screen(screen_path, cells=CELLS, guides=GUIDES, moi=MOI, batches=BATCHES, seed=SEED)
    # Scored against the truth stored in the file, as any user of the file would.
    truth = read_truth(screen_path)
    print(
        f"tovrin {tovrin.__version__}: simulated {CELLS} cells x {GUIDES} guides, {BATCHES} batches, "
        f"MOI {MOI} -> {screen_path} ({time.perf_counter() - start:.2f} s)"
    )
    print(f"truth: {truth.nnz} (cell, guide) pairs in {(truth.getnnz(axis=1) > 0).sum()} cells\n")

    w = max(len(m) for m in AVAILABLE)
    header = f"{'model':<{w}} {'seconds':>8} {'assigned':>9} {'multi':>7} {'precision':>10} {'recall':>7}"
    print(header)
    print("-" * len(header))
    for model in AVAILABLE:
        start = time.perf_counter()
        try:
            result = tovrin.assign(screen_path, model)
        except ValueError as e:
            if str(e).startswith("unknown model"):
                print(f"{model:<{w}} {'':>8} (not in this build)")
                continue
            raise
        seconds = time.perf_counter() - start
        summary = result.summary()
        precision, recall = _precision_recall(result.assigned, truth)
        print(
            f"{model:<{w}} {seconds:>8.3f} {summary.assigned:>9} {summary.multi_infected:>7} "
            f"{precision:>10.3f} {recall:>7.3f}"
        )
        if model == SAVED_MODEL:
            saved = out_dir / f"{model}_assignments.csv"
            write_table(result.table, saved)
    print(
        "\nassigned, multi: cells assigned a guide, and those reported with more than one.\n"
        "precision, recall: over (cell, guide) pairs of each model's assigned-pairs matrix against the\n"
        "simulated truth pairs (precision = true pairs found / pairs assigned, recall = true pairs found\n"
        "/ true pairs)."
    )
    print(f"\n{SAVED_MODEL} assignments written to {out_dir / f'{SAVED_MODEL}_assignments.csv'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
