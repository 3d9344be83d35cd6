"""Times the rule-based models (umi, max, ratio, quantiles) end to end through
`_assign_from_h5ad_inmem` on a simulated screen, against the time h5py needs to read the same
arrays (X/data, X/indices, X/indptr and the obs and var indexes): the floor for any reader.

    .venv/bin/python bench/bench_threshold_models.py [--cells 1000000] [--guides 100] [--repeat 5]

The simulated file is written once under bench/data/ and reused.
"""

from __future__ import annotations

import argparse
import os
import time
from pathlib import Path

import h5py
import numpy as np

from tovrin import _native

MODELS = ["umi", "max", "ratio", "quantiles"]
DATA_DIR = Path(__file__).resolve().parent / "data"
STR = h5py.string_dtype("utf-8")


def simulate(path: Path, n_cells: int, n_guides: int, seed: int = 0) -> None:
    """Each cell draws each guide with probability 4/n_guides (a few per cell, some none); one
    drawn guide dominates with a large count, the others are background, a few stored zeros."""
    rng = np.random.default_rng(seed)
    p = min(1.0, 4.0 / n_guides)
    indptr = [np.zeros(1, dtype=np.int64)]
    indices, data = [], []
    offset = 0
    chunk = 100_000
    for start in range(0, n_cells, chunk):
        rows = min(chunk, n_cells - start)
        mask = rng.random((rows, n_guides), dtype=np.float32) < p
        r, c = np.nonzero(mask)  # row-major: rows ascending, guides ascending within a row
        counts = rng.geometric(0.3, size=r.size).astype(np.int64) - 1  # 0 is a stored zero
        first = np.ones(r.size, dtype=bool)
        first[1:] = r[1:] != r[:-1]
        counts[first] += rng.geometric(0.02, size=int(first.sum()))
        indices.append(c.astype(np.int32))
        data.append(counts)
        per_row = np.bincount(r, minlength=rows)
        indptr.append(offset + np.cumsum(per_row))
        offset += r.size
    tmp = path.with_suffix(".tmp")
    with h5py.File(tmp, "w") as f:
        obs = f.create_group("obs")
        obs.attrs["_index"] = "_index"
        obs.create_dataset("_index", data=np.char.add("cell", np.arange(n_cells).astype(str)).astype(object),
                           dtype=STR)
        var = f.create_group("var")
        var.attrs["_index"] = "_index"
        var.create_dataset("_index", data=np.array([f"guide{j}" for j in range(n_guides)], dtype=object), dtype=STR)
        x = f.create_group("X")
        x.attrs["encoding-type"] = "csr_matrix"
        x.attrs["encoding-version"] = "0.1.0"
        x.attrs["shape"] = (n_cells, n_guides)
        x.create_dataset("data", data=np.concatenate(data))
        x.create_dataset("indices", data=np.concatenate(indices))
        x.create_dataset("indptr", data=np.concatenate(indptr))
    os.replace(tmp, path)


def read_floor(path: Path) -> None:
    with h5py.File(path, "r") as f:
        for name in ("X/data", "X/indices", "X/indptr"):
            f[name][...]
        f["obs"][f["obs"].attrs["_index"]][...]
        f["var"][f["var"].attrs["_index"]][...]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=1_000_000)
    ap.add_argument("--guides", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--n-jobs", type=int, default=None, help="worker threads (default: the module's)")
    ap.add_argument("--models", default=",".join(MODELS))
    args = ap.parse_args()

    DATA_DIR.mkdir(exist_ok=True)
    path = DATA_DIR / f"threshold_{args.cells}x{args.guides}.h5ad"
    if not path.exists():
        t0 = time.perf_counter()
        simulate(path, args.cells, args.guides)
        print(f"wrote {path.name} in {time.perf_counter() - t0:.1f} s")
    with h5py.File(path, "r") as f:
        nnz = f["X/data"].shape[0]
    print(f"{args.cells} cells x {args.guides} guides, {nnz} stored entries, "
          f"{path.stat().st_size / 1e6:.0f} MB, n_jobs={args.n_jobs}, best of {args.repeat}")

    read_floor(path)  # warm the page cache
    models = args.models.split(",")
    steps = {"h5py read (floor)": lambda: read_floor(path)}
    for model in models:
        steps[f"assign {model}"] = (
            lambda model=model: _native._assign_from_h5ad_inmem(str(path), model, n_jobs=args.n_jobs))
    # Interleaved rounds, best of each: every step sees the same machine load.
    best = {name: float("inf") for name in steps}
    for _ in range(args.repeat):
        for name, fn in steps.items():
            t0 = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - t0)
    floor = best["h5py read (floor)"]
    print(f"{'step':<28}{'seconds':>10}{'x floor':>10}")
    for name, t in best.items():
        print(f"{name:<28}{t:>10.3f}{t / floor:>10.2f}")

if __name__ == "__main__":
    main()
