"""Reading Cell Ranger's feature-barcode matrix: a whole-transcriptome matrix with a few guides per
cell, read by the engine (which keeps only the guides) against h5py reading the same arrays.

    python bench/bench_cellranger.py [--cells 10000] [--genes-per-cell 1000] [--repeat 3]

Each measurement runs in a fresh child process; peak RSS is the child's high-water mark (VmHWM).
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

N_GENES, N_GUIDES, GUIDES_PER_CELL = 20000, 100, 3

CHILD = r"""
import sys, time
what, path = sys.argv[1], sys.argv[2]
if what == "floor":
    import h5py
    start = time.perf_counter()
    with h5py.File(path, "r") as f:
        arrays = [f["matrix/" + k][...] for k in ("indices", "data", "indptr", "barcodes")]
else:
    from tovrin import _native
    start = time.perf_counter()
    out = _native._run(path, "umi", {})
seconds = time.perf_counter() - start
# VmHWM, not ru_maxrss: Linux carries ru_maxrss over from the parent across exec.
hwm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
print(seconds, hwm / 1024)
"""


def write_matrix(path: Path, n_cells: int, genes_per_cell: int) -> int:
    """Genes then guides, as Cell Ranger orders them; gzip chunks of 80,000 entries. Returns the entries."""
    import h5py

    rng = np.random.default_rng(0)
    per_cell = genes_per_cell + GUIDES_PER_CELL
    indices = np.empty(n_cells * per_cell, dtype=np.int64)
    for c in range(n_cells):
        genes = np.sort(rng.choice(N_GENES, genes_per_cell, replace=False))
        guides = np.sort(rng.choice(N_GUIDES, GUIDES_PER_CELL, replace=False)) + N_GENES
        indices[c * per_cell:(c + 1) * per_cell] = np.concatenate([genes, guides])
    data = rng.integers(1, 50, size=len(indices)).astype(np.int32)
    ids = [f"ENSG{j:011d}" for j in range(N_GENES)] + [f"sg{j}" for j in range(N_GUIDES)]
    with h5py.File(path, "w") as f:
        chunked = dict(compression="gzip", chunks=(80000,))
        f.create_dataset("matrix/indices", data=indices, **chunked)
        f.create_dataset("matrix/data", data=data, **chunked)
        f["matrix/indptr"] = np.arange(n_cells + 1, dtype=np.int64) * per_cell
        f["matrix/shape"] = np.array([N_GENES + N_GUIDES, n_cells], dtype=np.int32)
        f["matrix/barcodes"] = np.array([f"AAACCTGA{i:08d}-1".encode() for i in range(n_cells)])
        f["matrix/features/id"] = np.array([s.encode() for s in ids])
        f["matrix/features/name"] = f["matrix/features/id"][...]
        f["matrix/features/feature_type"] = np.array([b"Gene Expression"] * N_GENES +
                                                     [b"CRISPR Guide Capture"] * N_GUIDES)
    return len(indices)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=10000)
    parser.add_argument("--genes-per-cell", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "filtered_feature_bc_matrix.h5"
        entries = write_matrix(path, args.cells, args.genes_per_cell)
        print(f"{args.cells} cells, {entries} entries ({path.stat().st_size / 2**20:.1f} MiB, gzip)")
        print(f"{'what':12} {'seconds':>8} {'x floor':>8} {'peak RSS MiB':>13}")
        floor = None
        for what in ("floor", "tovrin umi"):
            runs = [subprocess.run([sys.executable, "-c", CHILD, what, str(path)], capture_output=True, text=True,
                                   check=True).stdout.split() for _ in range(args.repeat)]
            seconds = min(float(r[0]) for r in runs)
            peak = max(float(r[1]) for r in runs)
            floor = floor or seconds
            print(f"{what:12} {seconds:8.3f} {seconds / floor:8.2f} {peak:13.1f}")


if __name__ == "__main__":
    main()
