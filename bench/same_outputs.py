"""Whether a build gives every model's outputs bit for bit as a saved snapshot does: the assignment
table's columns, the count and assigned arrays, the parameters document, every fit record (floats
compared by their bits) and the scores of the two-stage models.

    python bench/same_outputs.py save SNAPSHOT FILE...     # with the build to compare against
    python bench/same_outputs.py check SNAPSHOT FILE...    # with the changed build

Speed work on the fits must leave their results untouched; this is how that is verified on real and
simulated screens. `simulate` writes a small screen with several batches, shaped like the genome-scale
one (one carried guide a cell with high counts, 1-3 UMI ambient counts):

    python bench/same_outputs.py simulate PATH [CELLS GUIDES BATCHES]
"""

from __future__ import annotations

import argparse
import hashlib
import pickle
import sys
from pathlib import Path

import numpy as np


def _exact(value):
    """A value with every float replaced by its hexadecimal form, so equality means the same bits."""
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, dict):
        return {k: _exact(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_exact(v) for v in value]
    return value


def _digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def outputs(path: str, n_jobs: int) -> dict[str, dict[str, object]]:
    """Every model's outputs on `path`, reduced to what equality can be checked on."""
    import pyarrow as pa

    import tovrin._native as native
    from tovrin.models import MODELS

    found: dict[str, dict[str, object]] = {}
    for model, info in MODELS.items():
        out = native._run(path, model, {}, n_jobs=n_jobs)
        record: dict[str, object] = {}
        for name in out["table"].schema.names:
            column = out["table"].column(name)
            record[f"table.{name}"] = _digest(pickle.dumps(column.to_pylist()))
        for key in ("assigned_indptr", "assigned_indices", "counts_data", "counts_indices", "counts_indptr"):
            record[key] = _digest(np.ascontiguousarray(out[key]).tobytes())
        record["params"] = out["params"]
        record["guides"] = _digest(repr(_exact(out["guides"])).encode())
        record["batches"] = _digest(repr(_exact(out["batches"])).encode())
        if info.two_stage:
            scored = native._run(path, model, {}, score=True, n_jobs=n_jobs)
            for key, value in scored.items():
                if isinstance(value, np.ndarray):
                    record[f"score.{key}"] = _digest(np.ascontiguousarray(value).tobytes())
                elif isinstance(value, (pa.Array, pa.ChunkedArray)):
                    record[f"score.{key}"] = _digest(pickle.dumps(value.to_pylist()))
                elif isinstance(value, (list, dict, float, str, bytes)):
                    record[f"score.{key}"] = _digest(repr(_exact(value)).encode())
        found[model] = record
    return found


def simulate(path: Path, n_cells: int = 60_000, n_guides: int = 300, n_batches: int = 3, seed: int = 1) -> None:
    from bench_genome import simulate as genome

    genome(path, n_cells, n_guides, n_batches=n_batches, seed=seed)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["save", "check", "simulate"])
    parser.add_argument("target")
    parser.add_argument("files", nargs="*")
    parser.add_argument("--jobs", type=int, nargs="+", default=[2])
    args = parser.parse_args()
    if args.what == "simulate":
        simulate(Path(args.target), *(int(v) for v in args.files))
        return 0
    found = {f"{Path(f).name}:{j}": outputs(f, j) for f in args.files for j in args.jobs}
    if args.what == "save":
        Path(args.target).write_bytes(pickle.dumps(found))
        print(f"saved {sum(len(v) for v in found.values())} models' outputs")
        return 0
    saved = pickle.loads(Path(args.target).read_bytes())
    differ = 0
    for run, models in saved.items():
        for model, record in models.items():
            mine = found.get(run, {}).get(model)
            if mine is None:
                print(f"{run} {model}: not run")
                differ += 1
                continue
            keys = sorted(k for k in set(record) | set(mine) if record.get(k) != mine.get(k))
            if keys:
                differ += 1
                print(f"{run} {model}: differs in {', '.join(keys)}")
            else:
                print(f"{run} {model}: identical")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    sys.exit(main())
