"""Pieces shared by the benchmark scripts: writing a simulated screen, the h5py read floor, peak
memory of a process, and running each measurement in a fresh child process."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import numpy as np

DATA = Path(__file__).resolve().parent / "data"


def write_screen(path: Path, indptr: np.ndarray, indices: np.ndarray, counts: np.ndarray, n_guides: int,
                 batch_codes: np.ndarray | None = None, batch_names: list[str] | None = None) -> None:
    """Writes a guide-count file in the AnnData layout (atomically: a half-written file never
    stays under the final name)."""
    import h5py

    n_cells = len(indptr) - 1
    barcodes = np.char.add("CELL", np.char.zfill(np.arange(n_cells).astype(str), 9)).astype(object)
    names = np.char.add("sg", np.char.zfill(np.arange(n_guides).astype(str), 5)).astype(object)
    text = h5py.string_dtype("utf-8")
    tmp = path.with_suffix(".tmp")
    with h5py.File(tmp, "w") as f:
        obs = f.create_group("obs")
        obs.attrs["_index"] = "_index"
        obs.create_dataset("_index", data=barcodes, dtype=text)
        if batch_codes is not None:
            b = obs.create_group("batch")
            b.attrs["encoding-type"] = "categorical"
            b.create_dataset("codes", data=batch_codes)
            b.create_dataset("categories", data=np.array(batch_names, dtype=object), dtype=text)
        var = f.create_group("var")
        var.attrs["_index"] = "_index"
        var.create_dataset("_index", data=names, dtype=text)
        x = f.create_group("X")
        x.attrs["encoding-type"] = "csr_matrix"
        x.attrs["shape"] = (n_cells, n_guides)
        x.create_dataset("indptr", data=np.asarray(indptr, dtype=np.int32))
        x.create_dataset("indices", data=np.asarray(indices, dtype=np.int32))
        x.create_dataset("data", data=np.asarray(counts, dtype=np.int32))
    tmp.rename(path)


def csr_from_keys(keys: np.ndarray, counts: np.ndarray, n_cells: int, n_guides: int):
    """CSR arrays from (cell * n_guides + guide) keys; repeated keys add up."""
    keys, inverse = np.unique(keys, return_inverse=True)
    counts = np.bincount(inverse, weights=counts).astype(np.int32)
    cells, guides = keys // n_guides, keys % n_guides
    indptr = np.zeros(n_cells + 1, dtype=np.int64)
    np.cumsum(np.bincount(cells, minlength=n_cells), out=indptr[1:])
    return indptr, guides, counts


def read_floor(path: str) -> int:
    """Reads X and the two indexes with h5py, the least any reader of the file pays; returns the
    bytes of the arrays and strings read."""
    import h5py

    with h5py.File(path, "r") as f:
        arrays = [f["X/data"][:], f["X/indices"][:], f["X/indptr"][:]]
        obs_index = f["obs"][f["obs"].attrs["_index"]][:]
        var_index = f["var"][f["var"].attrs["_index"]][:]
    return sum(a.nbytes for a in arrays) + sum(len(s) for s in obs_index) + sum(len(s) for s in var_index)


def status_bytes(field: str) -> int:
    """A memory figure of this process from /proc/self/status (VmRSS now, VmHWM its peak); unlike
    getrusage, VmHWM does not include the parent's memory from before exec."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def run_child(script: str, *args: str) -> dict:
    """Runs `script` with `args` in a fresh interpreter and returns the JSON it prints."""
    out = subprocess.run([sys.executable, script, *args], check=True, capture_output=True, text=True)
    return json.loads(out.stdout) if out.stdout.strip() else {}


def add_child_modes(parser) -> None:
    """The hidden options by which a benchmark runs one measurement or writes one file in a child."""
    import argparse

    parser.add_argument("--measure", nargs=2, metavar=("KIND", "PATH"), help=argparse.SUPPRESS)
    parser.add_argument("--simulate", nargs=3, metavar=("PATH", "CELLS", "GUIDES"), help=argparse.SUPPRESS)


def run_child_mode(args, measure, simulate) -> bool:
    """Does the child's work when one of those options was given; True when it did."""
    if args.measure:
        print(json.dumps(measure(*args.measure)))
        return True
    if args.simulate:
        simulate(Path(args.simulate[0]), int(args.simulate[1]), int(args.simulate[2]))
        return True
    return False
