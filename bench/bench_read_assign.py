"""Time and memory of reading a guide-count file and assigning it, against the floor of reading the
same arrays with h5py.

    python bench/bench_read_assign.py [--cells 100000 1000000] [--guides 100] [--models umi max ...] [--repeat 3]

Both wall seconds and CPU seconds (user + system, every thread of the child) are reported, each the
best of the runs; on a shared machine the CPU seconds are the steadier figure.

Simulated files are written once to bench/data/ and reused. The runs are interleaved (each repeat
measures every kind once) and the best of them is kept. Every measurement runs in a fresh child
process, so peak RSS is that of one measurement alone; "added RSS" subtracts the RSS the
child had after its imports, before it did the work, and "x payload" compares it with the bytes of
the arrays and strings read.
"""

from __future__ import annotations

import argparse
import resource
import time
from pathlib import Path

import numpy as np

from common import DATA, add_child_modes, run_child_mode, csr_from_keys, read_floor, run_child, status_bytes, write_screen


def simulate(path: Path, n_cells: int, n_guides: int, seed: int = 0) -> None:
    """A sparse screen: ~8 stored guides per cell, one carried guide with high counts in most cells."""
    rng = np.random.default_rng(seed)
    per_cell = rng.poisson(8, n_cells)
    cells = np.repeat(np.arange(n_cells, dtype=np.int64), per_cell)
    keys = np.unique(cells * n_guides + rng.integers(0, n_guides, cells.size))
    cells = keys // n_guides
    counts = rng.geometric(0.5, keys.size).astype(np.int64)
    # The first stored guide of most cells is the carried one.
    first = np.ones(keys.size, dtype=bool)
    first[1:] = cells[1:] != cells[:-1]
    carried = first & (rng.random(keys.size) < 0.8)
    counts[carried] += rng.negative_binomial(5, 0.2, carried.sum())
    write_screen(path, *csr_from_keys(keys, counts, n_cells, n_guides), n_guides)


def measure(kind: str, path: str) -> dict:
    """Runs inside the child process."""
    import h5py  # noqa: F401  (imports kept out of the timing)
    import pyarrow  # noqa: F401

    import tovrin._native as native

    baseline = status_bytes("VmRSS")
    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu_at_start = usage.ru_utime + usage.ru_stime
    start = time.perf_counter()
    if kind == "floor":
        payload = read_floor(path)
    else:
        model = kind.split(":", 1)[1]
        result = native._assign_from_h5ad_inmem(path, model)
        payload = sum(a.nbytes for a in result[3:6]) + sum(len(s.encode()) for s in result[6] + result[7])
    seconds = time.perf_counter() - start
    usage = resource.getrusage(resource.RUSAGE_SELF)
    peak = status_bytes("VmHWM")
    return {"seconds": seconds, "cpu_seconds": usage.ru_utime + usage.ru_stime - cpu_at_start, "peak_rss": peak,
            "added_rss": peak - baseline, "payload": payload}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--guides", type=int, default=100)
    parser.add_argument("--models", nargs="+", default=["umi", "max", "ratio", "quantiles"])
    parser.add_argument("--repeat", type=int, default=3)
    add_child_modes(parser)
    args = parser.parse_args()
    if run_child_mode(args, measure, simulate):
        return

    DATA.mkdir(exist_ok=True)
    mib = 1 << 20
    print(f"{'cells':>9} {'what':<14} {'seconds':>8} {'x floor':>8} {'CPU s':>7} {'x floor':>8} {'peak RSS MiB':>13} "
          f"{'added MiB':>10} {'x payload':>10}")
    for n in args.cells:
        path = DATA / f"screen_{n}x{args.guides}.h5ad"
        if not path.exists():
            run_child(__file__, "--simulate", str(path), str(n), str(args.guides))
        rows = {}
        kinds = ["floor"] + [f"model:{m}" for m in args.models]
        # Interleaved: each repeat measures every kind once, so that a busy spell of the machine
        # weighs on all of them alike.
        all_runs: dict[str, list[dict]] = {k: [] for k in kinds}
        for _ in range(args.repeat):
            for kind in kinds:
                all_runs[kind].append(run_child(__file__, "--measure", kind, str(path)))
        for kind in kinds:
            runs = all_runs[kind]
            best = min(runs, key=lambda r: r["seconds"])
            best["peak_rss"] = min(r["peak_rss"] for r in runs)
            best["added_rss"] = min(r["added_rss"] for r in runs)
            best["cpu_seconds"] = min(r["cpu_seconds"] for r in runs)
            rows[kind] = best
        floor = rows["floor"]
        for kind, r in rows.items():
            print(f"{n:>9} {kind.replace('model:', ''):<14} {r['seconds']:>8.3f} "
                  f"{r['seconds'] / floor['seconds']:>8.2f} {r['cpu_seconds']:>7.3f} "
                  f"{r['cpu_seconds'] / floor['cpu_seconds']:>8.2f} {r['peak_rss'] / mib:>13.1f} "
                  f"{r['added_rss'] / mib:>10.1f} {r['added_rss'] / floor['payload']:>10.2f}")


if __name__ == "__main__":
    main()
