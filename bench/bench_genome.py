"""Every model on a simulated genome-wide screen: time (CPU and wall), and peak memory against the
floor of reading the file with h5py.

    python bench/bench_genome.py [--cells 2500000] [--guides 10000] [--models poisson ...]
        [--threads 2] [--speedup] [--repeat 1]

The screen has the shape of the largest published Perturb-seq screens: 2.5M cells x 10,000 guides,
about 11M stored counts, two sequencing batches; most cells carry one guide with high counts, every
cell holds a few ambient counts of 1-3 UMIs of other guides (so each guide has about 1,100 non-zero
cells, most of them ambient). It is written once to bench/data/ by a child process and reused.

Every measurement runs in a fresh child process: `floor` reads X, the obs and var indexes with h5py;
`MODEL:N` is `_assign_from_h5ad_inmem(path, MODEL, n_jobs=N)` (read, score, decide, hand-off). CPU
seconds (user + system of the child) are the steadier figure on a shared machine; peak RSS is the
child's high-water mark (VmHWM). With --speedup, every model that fits guides in parallel also runs
on one thread, for the 1 -> 2 thread speed-up. Runs are interleaved: each repeat goes through every
kind once before the next.
"""

from __future__ import annotations

import argparse
import resource
import time
from pathlib import Path

import numpy as np

from common import DATA, add_child_modes, csr_from_keys, read_floor, run_child, run_child_mode, status_bytes, write_screen

# Models whose guides are fitted one by one on the worker pool (the others fit per batch or apply a
# rule), the ones a 1 -> 2 thread speed-up is reported for.
PER_GUIDE = ("gauss", "poisson_gauss", "poisson", "neg_binomial", "binomial")


def simulate(path: Path, n_cells: int, n_guides: int, n_batches: int = 2, seed: int = 0) -> None:
    """92 % of cells carry one guide (5 + a negative binomial count, mean about 28) and 3 % a second
    one; every cell holds about 3.4 ambient counts of 1-3 UMIs (mostly 1) of random guides, a little
    more in the later batches. Cells are split evenly at random over `n_batches` batches."""
    rng = np.random.default_rng(seed)
    batch = rng.integers(0, n_batches, n_cells).astype(np.int8)
    n_ambient = rng.poisson(3.3 + 0.2 * batch)
    amb_cells = np.repeat(np.arange(n_cells, dtype=np.int64), n_ambient)
    amb_guides = rng.integers(0, n_guides, amb_cells.size)
    amb_counts = rng.choice(np.array([1, 2, 3]), amb_cells.size, p=[0.7, 0.2, 0.1])

    carriers = np.flatnonzero(rng.random(n_cells) < 0.92)
    doubles = carriers[rng.random(carriers.size) < 0.03 / 0.92]
    fg_cells = np.concatenate([carriers, doubles])
    fg_guides = rng.integers(0, n_guides, fg_cells.size)
    fg_counts = 5 + rng.negative_binomial(2, 0.08, fg_cells.size)

    keys = np.concatenate([amb_cells * n_guides + amb_guides, fg_cells * n_guides + fg_guides])
    counts = np.concatenate([amb_counts, fg_counts]).astype(np.int64)
    del amb_cells, amb_guides, amb_counts, fg_cells, fg_guides, fg_counts
    names = [f"lane{k + 1}" for k in range(n_batches)]
    write_screen(path, *csr_from_keys(keys, counts, n_cells, n_guides), n_guides, batch, names)


def measure(kind: str, path: str) -> dict:
    """Runs inside the child process."""
    import h5py  # noqa: F401  (imports kept out of the timing)
    import pyarrow  # noqa: F401

    import tovrin._native as native

    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu_at_start = usage.ru_utime + usage.ru_stime
    info: dict = {}
    start = time.perf_counter()
    if kind == "floor":
        read_floor(path)
    else:
        model, threads = kind.split(":")
        table = native._assign_from_h5ad_inmem(path, model, n_jobs=int(threads))[0]
        info["assigned_cells"] = table.num_rows - sum(table.column("is_unassigned").to_pylist())
    info["seconds"] = time.perf_counter() - start
    usage = resource.getrusage(resource.RUSAGE_SELF)
    info["cpu_seconds"] = usage.ru_utime + usage.ru_stime - cpu_at_start
    info["peak_rss"] = status_bytes("VmHWM")
    return info


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=2_500_000)
    parser.add_argument("--guides", type=int, default=10_000)
    parser.add_argument("--models", nargs="+", help="default: every model of the catalogue")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--speedup", action="store_true", help="also run the per-guide models on one thread")
    parser.add_argument("--repeat", type=int, default=1)
    add_child_modes(parser)
    args = parser.parse_args()
    if run_child_mode(args, measure, simulate):
        return

    from tovrin.models import MODELS

    models = args.models or list(MODELS)
    DATA.mkdir(exist_ok=True)
    path = DATA / f"genome_{args.cells}x{args.guides}.h5ad"
    if not path.exists():
        started = time.perf_counter()
        run_child(__file__, "--simulate", str(path), str(args.cells), str(args.guides))
        print(f"wrote {path.name} in {time.perf_counter() - started:.0f} s", flush=True)
    kinds = ["floor"] + [f"{m}:{args.threads}" for m in models]
    if args.speedup:
        kinds += [f"{m}:1" for m in models if m in PER_GUIDE and args.threads != 1]
    runs: dict[str, list[dict]] = {k: [] for k in kinds}
    for _ in range(args.repeat):
        for kind in kinds:
            runs[kind].append(run_child(__file__, "--measure", kind, str(path)))

    mib = 1 << 20
    floor_rss = min(r["peak_rss"] for r in runs["floor"])
    print(f"{args.cells} cells x {args.guides} guides, best of {args.repeat} (CPU), interleaved")
    print(f"{'what':<18} {'CPU s':>8} {'wall s':>8} {'peak RSS MiB':>13} {'x floor RSS':>12}  notes")
    best: dict[str, dict] = {}
    for kind, rs in runs.items():
        b = dict(min(rs, key=lambda r: r["cpu_seconds"]))
        b["seconds"] = min(r["seconds"] for r in rs)
        b["peak_rss"] = min(r["peak_rss"] for r in rs)
        best[kind] = b
        notes = f"assigned_cells={b['assigned_cells']}" if "assigned_cells" in b else ""
        print(f"{kind:<18} {b['cpu_seconds']:>8.1f} {b['seconds']:>8.1f} {b['peak_rss'] / mib:>13.1f} "
              f"{b['peak_rss'] / floor_rss:>12.2f}  {notes}", flush=True)
    for m in models:
        one, two = best.get(f"{m}:1"), best.get(f"{m}:{args.threads}")
        if one and two and one is not two:
            print(f"{m} speed-up 1 -> {args.threads} threads: {one['seconds'] / two['seconds']:.2f}x (wall)")


if __name__ == "__main__":
    main()
