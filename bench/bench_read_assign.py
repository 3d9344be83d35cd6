"""Time and memory of reading a guide-count file and assigning it, against the floor of reading the
same arrays with h5py.

    python bench/bench_read_assign.py [--cells 100000 1000000] [--guides 100] [--models umi max ...] [--repeat 3]

Simulated files are written once to bench/data/ and reused. Every measurement runs in a fresh
child process, so peak RSS is that of one measurement alone; "added RSS" subtracts the RSS the
child had after its imports, before it did the work.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"


def simulate(path: Path, n_cells: int, n_guides: int, seed: int = 0) -> None:
    """A sparse screen: ~8 stored guides per cell, one carried guide with high counts in most cells."""
    import h5py

    rng = np.random.default_rng(seed)
    per_cell = rng.poisson(8, n_cells)
    cells = np.repeat(np.arange(n_cells, dtype=np.int64), per_cell)
    guides = rng.integers(0, n_guides, cells.size)
    keys = np.unique(cells * n_guides + guides)  # sorted, no duplicates: CSR order
    cells, guides = keys // n_guides, keys % n_guides
    counts = rng.geometric(0.5, keys.size).astype(np.int32)
    # The first stored guide of most cells is the carried one.
    first = np.ones(keys.size, dtype=bool)
    first[1:] = cells[1:] != cells[:-1]
    carried = first & (rng.random(keys.size) < 0.8)
    counts[carried] += rng.negative_binomial(5, 0.2, carried.sum()).astype(np.int32)
    indptr = np.zeros(n_cells + 1, dtype=np.int64)
    np.cumsum(np.bincount(cells, minlength=n_cells), out=indptr[1:])
    barcodes = np.array([f"CELL{i:09d}-1" for i in range(n_cells)], dtype=object)
    names = np.array([f"sg{j:05d}" for j in range(n_guides)], dtype=object)
    text = h5py.string_dtype("utf-8")
    tmp = path.with_suffix(".tmp")
    with h5py.File(tmp, "w") as f:
        obs = f.create_group("obs")
        obs.attrs["_index"] = "_index"
        obs.create_dataset("_index", data=barcodes, dtype=text)
        var = f.create_group("var")
        var.attrs["_index"] = "_index"
        var.create_dataset("_index", data=names, dtype=text)
        x = f.create_group("X")
        x.attrs["encoding-type"] = "csr_matrix"
        x.attrs["shape"] = (n_cells, n_guides)
        x.create_dataset("indptr", data=indptr.astype(np.int32))
        x.create_dataset("indices", data=guides.astype(np.int32))
        x.create_dataset("data", data=counts)
    tmp.rename(path)


def status_bytes(field: str) -> int:
    """A memory figure of this process from /proc/self/status (VmRSS now, VmHWM its peak); unlike
    getrusage, VmHWM does not include the parent's memory from before exec."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def measure(kind: str, path: str) -> dict:
    """Runs inside the child process."""
    import h5py
    import pyarrow  # noqa: F401  (imported by the module on use; keep it out of the timing)

    import tovrin._native as native

    baseline = status_bytes("VmRSS")
    start = time.perf_counter()
    if kind == "floor":
        with h5py.File(path, "r") as f:
            arrays = [f["X/data"][:], f["X/indices"][:], f["X/indptr"][:]]
            obs_index = f["obs"][f["obs"].attrs["_index"]][:]
            var_index = f["var"][f["var"].attrs["_index"]][:]
        payload = sum(a.nbytes for a in arrays) + sum(len(s) for s in obs_index) + sum(len(s) for s in var_index)
        n_guides = len(var_index)
    else:
        model = kind.split(":", 1)[1]
        result = native._assign_from_h5ad_inmem(path, model)
        payload = sum(a.nbytes for a in result[3:6]) + sum(len(s.encode()) for s in result[6] + result[7])
        n_guides = len(result[7])
    seconds = time.perf_counter() - start
    peak = status_bytes("VmHWM")
    return {"seconds": seconds, "peak_rss": peak, "added_rss": peak - baseline, "payload": payload,
            "n_guides": n_guides}


def run_child(kind: str, path: Path) -> dict:
    out = subprocess.run([sys.executable, __file__, "--measure", kind, str(path)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--guides", type=int, default=100)
    parser.add_argument("--models", nargs="+", default=["umi", "max", "ratio", "quantiles"])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--measure", nargs=2, metavar=("KIND", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(*args.measure)))
        return

    DATA.mkdir(exist_ok=True)
    mib = 1 << 20
    print(f"{'cells':>9} {'what':<14} {'seconds':>8} {'x floor':>8} {'peak RSS MiB':>13} "
          f"{'added MiB':>10} {'x payload':>10}")
    for n in args.cells:
        path = DATA / f"screen_{n}x{args.guides}.h5ad"
        if not path.exists():
            simulate(path, n, args.guides)
        rows = {}
        for kind in ["floor"] + [f"model:{m}" for m in args.models]:
            runs = [run_child(kind, path) for _ in range(args.repeat)]
            best = min(runs, key=lambda r: r["seconds"])
            best["peak_rss"] = min(r["peak_rss"] for r in runs)
            best["added_rss"] = min(r["added_rss"] for r in runs)
            rows[kind] = best
        floor = rows["floor"]
        for kind, r in rows.items():
            print(f"{n:>9} {kind.replace('model:', ''):<14} {r['seconds']:>8.3f} "
                  f"{r['seconds'] / floor['seconds']:>8.2f} {r['peak_rss'] / mib:>13.1f} "
                  f"{r['added_rss'] / mib:>10.1f} {r['added_rss'] / floor['payload']:>10.2f}")


if __name__ == "__main__":
    main()
