"""Fuzzing the reader and the models with damaged files.

    python fuzz/fuzz.py [--files 10000] [--jobs 2] [--timeout 30] [--out fuzz/out] [--seed 0]

Makes mutated files from a few valid screens, H5AD and a Cell Ranger feature-barcode matrix (byte-level: random bytes overwritten; structural: wrong
dtypes, shapes, attributes, links, huge declared sizes, names that are not UTF-8, codes out of range),
runs every model on each in a child process with a timeout, and reports the outcomes by class:

    result            the call returned a valid table
    refused           a clean OSError or ValueError with a message
    other-exception   any other exception, an empty message, or an invalid Arrow table
    internal          tovrin._native.InternalError (a bug in tovrin)
    crash             the child died on a signal
    hang              the child did not finish within the timeout

Each model is run through the engine's entry point and through the public API (`tovrin.assign`, and
`tovrin.score` for the two-stage models), which must refuse or answer as cleanly. Files of the last
four classes are kept in --out for turning into regression fixtures. Exit status 1 when any crash,
hang, internal error, invalid table or empty message was seen, else 0.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import h5py
import numpy as np

CHILD = r"""
import json, sys, warnings
import pyarrow as pa
import tovrin
from tovrin import _native
from tovrin.models import AVAILABLE, MODELS
warnings.simplefilter("ignore")  # the API's warnings about fits and names are not outcomes
out = {}

def outcome(key, call):
    try:
        table = call()
        table.validate(full=True)
        out[key] = "result"
    except (OSError, ValueError) as e:
        out[key] = "refused" if str(e).strip() else "other-exception: empty message"
    except _native.InternalError as e:
        out[key] = "internal: " + str(e)[:200]
    except Exception as e:
        out[key] = "other-exception: " + type(e).__name__ + ": " + str(e)[:200]

for path in sys.argv[1:]:  # one line of outcomes per file, as each file is done
    out = {}
    for model in AVAILABLE:
        outcome(model, lambda: pa.Table.from_batches([_native._assign_from_h5ad_inmem(path, model, n_jobs=1)[0]]))
        # The public API as users call it: it must refuse, or answer, the same way.
        outcome("assign " + model, lambda: tovrin.assign(path, model, n_jobs=1).table)
        if MODELS[model].two_stage:
            outcome("score " + model, lambda: tovrin.score(path, model, n_jobs=1).decide(0.5).table)
    print(json.dumps(out), flush=True)
"""


def _replace(f: h5py.File, name: str, values, **kw) -> None:
    if name in f:
        del f[name]
    f.create_dataset(name, data=values, **kw)


def seeds(folder: Path) -> list[Path]:
    """A few valid screens: batches or none, stored zeros, a guide without counts; the same counts
    stored column-major, dense and compressed; and, where anndata is installed, files it wrote."""
    from tovrin.simulate import simulate_screen

    out = []
    for i, (cells, guides, batches) in enumerate([(60, 6, 2), (40, 5, 1), (80, 8, 3)]):
        path = folder / f"seed{i}.h5ad"
        simulate_screen(path, cells=cells, guides=guides, moi=1.2, batches=batches, seed=i)
        out.append(path)
    with h5py.File(out[0], "r") as f:
        shape = (len(f["obs/_index"]), len(f["var/_index"]))
        indptr, indices, data = (f[f"X/{k}"][...] for k in ("indptr", "indices", "data"))
    dense = np.zeros(shape, dtype=np.int64)
    for r in range(shape[0]):
        dense[r, indices[indptr[r]:indptr[r + 1]]] = data[indptr[r]:indptr[r + 1]]
    for name, edit in [("csc", _store_csc), ("dense", _store_dense), ("gzip", _store_compressed)]:
        path = folder / f"seed-{name}.h5ad"
        shutil.copyfile(out[0], path)
        with h5py.File(path, "r+") as f:
            edit(f, dense)
        out.append(path)
    out.append(_feature_matrix(folder / "seed-cellranger.h5", dense))
    try:
        import anndata
        import pandas as pd
        import scipy.sparse as sp
    except ImportError:
        return out
    obs = pd.DataFrame({"batch": pd.Categorical(["a", "b"] * (shape[0] // 2))}, index=[f"c{i}" for i in range(shape[0])])
    var = pd.DataFrame(index=[f"g{j}" for j in range(shape[1])])
    for name, matrix in [("anndata-csr", sp.csr_matrix(dense)), ("anndata-csc", sp.csc_matrix(dense))]:
        path = folder / f"seed-{name}.h5ad"
        anndata.AnnData(X=matrix, obs=obs, var=var).write_h5ad(path)
        out.append(path)
    return out


def _store_csc(f: h5py.File, dense: np.ndarray) -> None:
    import scipy.sparse as sp

    csc = sp.csc_matrix(dense)
    for key, values in (("indptr", csc.indptr), ("indices", csc.indices), ("data", csc.data)):
        _replace(f, f"X/{key}", values)
    f["X"].attrs["encoding-type"] = "csc_matrix"


def _store_dense(f: h5py.File, dense: np.ndarray) -> None:
    del f["X"]
    f.create_dataset("X", data=dense)


def _store_compressed(f: h5py.File, dense: np.ndarray) -> None:
    for key in ("X/indptr", "X/indices", "X/data", "obs/_index"):
        _replace(f, key, f[key][...], compression="gzip", shuffle=True, chunks=True)


def _feature_matrix(path: Path, dense: np.ndarray) -> Path:
    """The counts as Cell Ranger's feature-barcode matrix: features x cells in compressed sparse
    columns (offsets over cells, feature indices), genes among the guides, the guides' targets."""
    import scipy.sparse as sp

    n_cells, n_guides = dense.shape
    genes = np.random.default_rng(0).poisson(3.0, size=(4, n_cells))
    rows = np.vstack([genes[:2], dense.T, genes[2:]])
    types = ["Gene Expression"] * 2 + ["CRISPR Guide Capture"] * n_guides + ["Gene Expression"] * 2
    ids = ["G0", "G1"] + [f"g{j}" for j in range(n_guides)] + ["G2", "G3"]
    targets = [""] * 2 + [f"T{j % 3}" for j in range(n_guides)] + [""] * 2
    csc = sp.csc_matrix(rows)

    def text(values):
        return np.array([v.encode() for v in values], dtype="S")

    with h5py.File(path, "w") as f:
        f["matrix/barcodes"] = text([f"AAAC{i:06d}-1" for i in range(n_cells)])
        f["matrix/data"] = csc.data.astype(np.int32)
        f["matrix/indices"] = csc.indices.astype(np.int64)
        f["matrix/indptr"] = csc.indptr.astype(np.int64)
        f["matrix/shape"] = np.array(rows.shape, dtype=np.int32)
        for name, values in (("id", ids), ("name", ids), ("feature_type", types), ("target_gene_name", targets)):
            f[f"matrix/features/{name}"] = text(values)
    return path


def byte_mutation(src: Path, dst: Path, rng: random.Random) -> None:
    data = bytearray(src.read_bytes())
    for _ in range(rng.randint(1, 16)):
        data[rng.randrange(len(data))] = rng.randrange(256)
    dst.write_bytes(bytes(data))




STRUCTURAL = {
    "fractional counts": lambda f, r: _replace(f, "X/data", f["X/data"][...] + 0.5),
    "negative counts": lambda f, r: _replace(f, "X/data", -f["X/data"][...].astype(np.int64)),
    "NaN counts": lambda f, r: _replace(f, "X/data", np.full(f["X/data"].shape, np.nan)),
    "huge counts": lambda f, r: _replace(f, "X/data", f["X/data"][...].astype(np.int64) * 10**10),
    "float indices": lambda f, r: _replace(f, "X/indices", f["X/indices"][...] + 0.5),
    "indices out of range": lambda f, r: _replace(f, "X/indices", f["X/indices"][...] + 10**6),
    "short indptr": lambda f, r: _replace(f, "X/indptr", f["X/indptr"][:-2]),
    "indptr beyond nnz": lambda f, r: _replace(f, "X/indptr", f["X/indptr"][...] * 3),
    "decreasing indptr": lambda f, r: _replace(f, "X/indptr", f["X/indptr"][::-1].copy()),
    "no X": lambda f, r: f.__delitem__("X"),
    "X is a number": lambda f, r: (f.__delitem__("X"), f.create_dataset("X", data=3.0)),
    "dense X": lambda f, r: (f.__delitem__("X"), f.create_dataset("X", data=np.ones((len(f["obs/_index"]), 3)))),
    "wrong index attribute": lambda f, r: f["obs"].attrs.__setitem__("_index", "nothing"),
    "numeric index attribute": lambda f, r: f["obs"].attrs.__setitem__("_index", 7),
    "no obs": lambda f, r: f.__delitem__("obs"),
    "numbers as barcodes": lambda f, r: _replace(f, "obs/_index", np.arange(len(f["obs/_index"]))),
    "names not UTF-8": lambda f, r: _replace(f, "var/_index", np.array([b"\xff\xfe" + bytes([65 + i])
                                                                          for i in range(len(f["var/_index"]))],
                                                                         dtype=h5py.string_dtype("utf-8"))),
    "codes out of range": lambda f, r: ("obs/batch/codes" in f) and _replace(
        f, "obs/batch/codes", f["obs/batch/codes"][...].astype(np.int64) + 100),
    "negative codes": lambda f, r: ("obs/batch/codes" in f) and _replace(
        f, "obs/batch/codes", -np.ones(f["obs/batch/codes"].shape, dtype=np.int8)),
    "huge declared index": lambda f, r: (_replace(f, "var/_index", None, shape=(2**40,), dtype=h5py.string_dtype(),
                                                  chunks=(1024,))),
    "huge declared data": lambda f, r: _replace(f, "X/data", None, shape=(2**40,), dtype=np.int32, chunks=(4096,)),
    "soft link to itself": lambda f, r: (f.__delitem__("X/data"), f.__setitem__("X/data", h5py.SoftLink("/X/data"))),
    "dangling soft link": lambda f, r: (f.__delitem__("X/indices"), f.__setitem__("X/indices", h5py.SoftLink("/nope"))),
    "external link": lambda f, r: (f.__delitem__("X/data"), f.__setitem__("X/data", h5py.ExternalLink("/etc/hostname", "/x"))),
    "repeated guide id": lambda f, r: _replace(f, "var/_index", np.array(["same"] * len(f["var/_index"]), dtype=object),
                                               dtype=h5py.string_dtype()),
    "repeated barcode": lambda f, r: _replace(f, "obs/_index", np.array(["same"] * len(f["obs/_index"]), dtype=object),
                                              dtype=h5py.string_dtype()),
    "partly written data": lambda f, r: f["X/data"].shape[0] > 1 and (
        _replace(f, "X/data", None, shape=f["X/data"].shape, dtype=np.int32, chunks=(1,)),
        f["X/data"].__setitem__(slice(0, 1), 1)),
    "many categories": lambda f, r: ("obs/batch/categories" in f) and _replace(
        f, "obs/batch/categories", np.array([f"c{i}" for i in range(70000)], dtype=object), dtype=h5py.string_dtype()),
    "long indices": lambda f, r: _replace(f, "X/indices", np.zeros(10**6, dtype=np.int32)),
    "feature indices out of range": lambda f, r: _replace(f, "matrix/indices", f["matrix/indices"][...] + 3),
    "negative feature counts": lambda f, r: _replace(f, "matrix/data", -f["matrix/data"][...].astype(np.int64)),
    "short barcodes": lambda f, r: _replace(f, "matrix/barcodes", f["matrix/barcodes"][:-1]),
    "wrong matrix shape": lambda f, r: _replace(f, "matrix/shape", f["matrix/shape"][...] + 1),
    "no guide features": lambda f, r: _replace(f, "matrix/features/feature_type",
                                               np.array([b"Gene Expression"] * len(f["matrix/features/id"]))),
    "huge declared feature data": lambda f, r: _replace(f, "matrix/data", None, shape=(2**40,), dtype=np.int32,
                                                        chunks=(4096,)),
    "batch as numbers": lambda f, r: ("obs/batch" in f) and (f["obs"].__delitem__("batch"),
                                                               f["obs"].create_dataset("batch", data=np.arange(len(f["obs/_index"])))),
}


def structural_mutation(src: Path, dst: Path, rng: random.Random) -> str:
    shutil.copyfile(src, dst)
    name = rng.choice(sorted(STRUCTURAL))
    try:
        with h5py.File(dst, "r+") as f:
            STRUCTURAL[name](f, rng)
    except Exception:  # a mutation that does not apply to this seed: a byte mutation instead
        byte_mutation(src, dst, rng)
        return "bytes"
    return name


def run_one(path: Path, timeout: float) -> dict[str, str]:
    return run_batch([path], timeout)[0]


def run_batch(paths: list[Path], timeout: float) -> list[dict[str, str]]:
    """The outcomes of `paths`, checked one after another by one child process (the interpreter and
    its imports cost more than a small file's checks). Where the child hangs or dies, the file it was
    on is checked again alone, with the whole timeout, and the files after it likewise."""
    env = {**os.environ, "PYTHONFAULTHANDLER": "1"}
    single = len(paths) == 1
    failure = None
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, *map(str, paths)], capture_output=True, text=True,
                              timeout=timeout * len(paths), env=env)
        stdout = done.stdout
        if done.returncode < 0:
            failure = f"crash (signal {-done.returncode})"
        elif done.returncode != 0:
            failure = "other-exception: child failed: " + (done.stderr.strip().splitlines() or ["?"])[-1][:200]
    except subprocess.TimeoutExpired as e:
        stdout = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        failure = "hang"
    outcomes = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
    if failure is None:
        return outcomes
    if single:
        return [{"*": failure}]
    return outcomes + [run_one(p, timeout) for p in paths[len(outcomes):]]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--out", default="fuzz/out")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    rng = random.Random(args.seed)
    classes: collections.Counter[str] = collections.Counter()
    kinds: collections.Counter[str] = collections.Counter()
    kept = 0
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        bases = seeds(work)
        files = []
        for i in range(args.files):
            src = rng.choice(bases)
            dst = work / f"m{i:06d}.h5ad"
            kind = structural_mutation(src, dst, rng) if rng.random() < 0.5 else (byte_mutation(src, dst, rng) or "bytes")
            kinds[kind] += 1
            files.append(dst)

        def check(batch: list[Path]) -> list[tuple[Path, dict[str, str]]]:
            return list(zip(batch, run_batch(batch, args.timeout)))

        batches = [files[i:i + 20] for i in range(0, len(files), 20)]
        with ThreadPoolExecutor(args.jobs) as pool:
            done = (pair for batch in pool.map(check, batches) for pair in batch)
            for n, (path, outcome) in enumerate(done, 1):
                bad = False
                for value in outcome.values():
                    cls = value.split(":")[0].split(" (")[0]
                    classes[cls] += 1
                    bad = bad or cls in ("other-exception", "internal", "crash", "hang")
                if bad:
                    kept += 1
                    shutil.copyfile(path, out / path.name)
                    (out / (path.name + ".json")).write_text(json.dumps(outcome, indent=1))
                path.unlink()
                if n % 500 == 0:
                    print(f"{n} files: {dict(classes)}", flush=True)

    print(f"files: {args.files} ({dict(kinds)})")
    for cls in ("result", "refused", "other-exception", "internal", "crash", "hang"):
        print(f"{cls:16} {classes.get(cls, 0)}")
    print(f"kept {kept} files with a bad outcome in {out}")
    failing = sum(classes.get(c, 0) for c in ("internal", "crash", "other-exception", "hang"))
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main())
