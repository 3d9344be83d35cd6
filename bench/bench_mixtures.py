"""Time and memory of the mixture models (`poisson`, `neg_binomial`, `binomial`, `gauss`,
`poisson_gauss`, `beta2`, `beta3`) on simulated screens, and their speed-up from 1 to 2 threads.

    python bench/bench_mixtures.py [--models poisson gauss ...]
        [--sizes 100000x500 1000000x1000] [--threads 1 2] [--kinds floor assign score] [--repeat 1]

Simulated files are written once to bench/data/ (by a child process, so that this driver stays
small) and reused. Every measurement runs in a fresh child process; its peak RSS is the child's own
high-water mark (VmHWM), taken after the work. Measured kinds:

- floor: read X, the obs and var indexes with h5py (the least any reader of the file pays);
- MODEL assign:N: `_assign_from_h5ad_inmem(path, MODEL, n_jobs=N)` (read, score, decide, hand-off);
- MODEL score:N: `_score(path, MODEL, n_jobs=N)` then one `_decide(score, 0.8)` (two-stage models).
"""

from __future__ import annotations

import argparse
import resource
import time
from pathlib import Path

import numpy as np

from common import DATA, add_child_modes, run_child_mode, csr_from_keys, read_floor, run_child, status_bytes, write_screen


def simulate(path: Path, n_cells: int, n_guides: int, seed: int = 0) -> None:
    """Every cell has a background of 4-18 guides with low counts (1 + a geometric number); 90 % carry
    one guide with a high count (10 + negative binomial, mean about 37) and 8 % a second one. Two
    sequencing batches, the second with a somewhat higher background. About 5-20 stored entries a cell.
    """
    rng = np.random.default_rng(seed)
    n_bg = rng.integers(4, 19, n_cells)
    bg_cells = np.repeat(np.arange(n_cells, dtype=np.int64), n_bg)
    bg_guides = rng.integers(0, n_guides, bg_cells.size)
    batch = (rng.random(n_cells) < 0.4).astype(np.int8)
    bg_counts = rng.geometric(0.6 - 0.15 * batch[bg_cells])

    carriers = np.flatnonzero(rng.random(n_cells) < 0.9)
    doubles = carriers[rng.random(carriers.size) < 0.08 / 0.9]
    fg_cells = np.concatenate([carriers, doubles])
    fg_guides = rng.integers(0, n_guides, fg_cells.size)
    fg_counts = 10 + rng.negative_binomial(3, 0.1, fg_cells.size)

    keys = np.concatenate([bg_cells * n_guides + bg_guides, fg_cells * n_guides + fg_guides])
    counts = np.concatenate([bg_counts, fg_counts]).astype(np.int64)
    write_screen(path, *csr_from_keys(keys, counts, n_cells, n_guides), n_guides, batch, ["lane1", "lane2"])


def measure(kind: str, path: str) -> dict:
    """Runs inside the child process."""
    import h5py  # noqa: F401  (imports kept out of the timing)
    import pyarrow  # noqa: F401

    import tovrin._native as native

    usage = resource.getrusage(resource.RUSAGE_SELF)
    info = {"cpu_at_start": usage.ru_utime + usage.ru_stime}
    start = time.perf_counter()
    if kind == "floor":
        read_floor(path)
    else:
        model, what, threads = kind.split(":")
        if what == "assign":
            table = native._assign_from_h5ad_inmem(path, model, n_jobs=int(threads))[0]
        else:
            score = native._score(path, model, n_jobs=int(threads))
            scored = time.perf_counter()
            table = native._decide(score, 0.8)
            info["decide_seconds"] = time.perf_counter() - scored
            info["scored_entries"] = len(score.values_csr["data"])
        info["assigned_cells"] = table.num_rows - sum(table.column("is_unassigned").to_pylist())
    info["seconds"] = time.perf_counter() - start
    usage = resource.getrusage(resource.RUSAGE_SELF)
    info["cpu_seconds"] = usage.ru_utime + usage.ru_stime - info.pop("cpu_at_start")
    info["peak_rss"] = status_bytes("VmHWM")
    return info


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", nargs="+",
                        default=["poisson", "neg_binomial", "binomial", "gauss", "poisson_gauss", "beta2", "beta3"])
    parser.add_argument("--sizes", nargs="+", default=["100000x500", "1000000x1000"])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--kinds", nargs="+", default=["floor", "assign", "score"])
    parser.add_argument("--repeat", type=int, default=1)
    add_child_modes(parser)
    args = parser.parse_args()
    if run_child_mode(args, measure, simulate):
        return

    DATA.mkdir(exist_ok=True)
    mib = 1 << 20
    print(f"{'cells x guides':>16} {'what':<22} {'seconds':>9} {'peak RSS MiB':>13}  notes", flush=True)
    for size in args.sizes:
        n_cells, n_guides = (int(v) for v in size.split("x"))
        path = DATA / f"poisson_{n_cells}x{n_guides}.h5ad"
        if not path.exists():
            run_child(__file__, "--simulate", str(path), str(n_cells), str(n_guides))
        kinds = [k for k in args.kinds if k == "floor"]
        from tovrin.models import MODELS

        kinds += [f"{m}:{k}:{t}" for m in args.models for k in args.kinds if k != "floor"
                  if k != "score" or MODELS[m].two_stage for t in args.threads]
        rows = {}
        for kind in kinds:
            runs = [run_child(__file__, "--measure", kind, str(path)) for _ in range(args.repeat)]
            best = min(runs, key=lambda r: r["seconds"])
            best["peak_rss"] = min(r["peak_rss"] for r in runs)
            rows[kind] = best
            notes = ", ".join(f"{k}={v:.3f}" if isinstance(v, float) else f"{k}={v}"
                              for k, v in best.items() if k not in ("seconds", "peak_rss"))
            print(f"{size:>16} {kind:<22} {best['seconds']:>9.2f} {best['peak_rss'] / mib:>13.1f}  {notes}", flush=True)
        for model in args.models:
            for what in ("assign", "score"):
                one, two = rows.get(f"{model}:{what}:1"), rows.get(f"{model}:{what}:2")
                if one and two:
                    print(f"{size:>16} {model} {what} speed-up 1 -> 2 threads: {one['seconds'] / two['seconds']:.2f}x",
                          flush=True)
        base = rows.get(f"poisson:assign:{args.threads[-1]}")
        for model in args.models:
            mine = rows.get(f"{model}:assign:{args.threads[-1]}")
            if base and mine and model != "poisson":
                print(f"{size:>16} {model} / poisson time ({args.threads[-1]} threads): "
                      f"{mine['seconds'] / base['seconds']:.2f}x", flush=True)


if __name__ == "__main__":
    main()
