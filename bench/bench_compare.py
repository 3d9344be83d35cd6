"""Time of running every model on one screen: one read and eleven models (`_run_models`, and the
whole `tovrin.compare` with its Python wrapping) against the sum of the eleven single-model runs,
each of which reads the file itself.

    python bench/bench_compare.py [--files ../shared/data/tapseq_....h5ad bench/data/poisson_1000000x1000.h5ad]
                                  [--threads 2] [--repeat 3]

Every measurement runs in a fresh child process; the best of `--repeat` is kept.
"""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path

from common import DATA, run_child

ROOT = Path(__file__).resolve().parent.parent
TAPSEQ = ROOT.parent / "shared" / "data" / "tapseq_schraivogel2020_grna_counts.h5ad"


def measure(kind: str, path: str, threads: int) -> dict:
    """Runs inside the child process: `single:<model>`, `many` (the native entry) or `compare`."""
    import pyarrow  # noqa: F401  (imports kept out of the timing)

    import tovrin
    import tovrin._native as native
    from tovrin.models import AVAILABLE

    start = time.perf_counter()
    out: dict = {}
    if kind.startswith("single:"):
        native._run(path, kind.split(":", 1)[1], {}, n_jobs=threads)
    elif kind == "many":
        runs = native._run_models(path, [(m, {}) for m in AVAILABLE], n_jobs=threads)
        out["models"] = {r["model"]: r["seconds"] for r in runs}
    else:
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            c = tovrin.compare(path, n_jobs=threads)
        out["models"] = c.seconds
    out["seconds"] = time.perf_counter() - start
    return out


def best(kind: str, path: str, threads: int, repeat: int) -> dict:
    runs = [run_child(__file__, "--measure", kind, path, str(threads)) for _ in range(repeat)]
    return min(runs, key=lambda r: r["seconds"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", nargs="+", default=[str(TAPSEQ), str(DATA / "poisson_1000000x1000.h5ad")])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--measure", nargs=3, metavar=("KIND", "PATH", "THREADS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(args.measure[0], args.measure[1], int(args.measure[2]))))
        return

    from tovrin.models import AVAILABLE

    for path in args.files:
        if not Path(path).exists():
            print(f"{path}: missing, skipped")
            continue
        singles = {m: best(f"single:{m}", path, args.threads, args.repeat)["seconds"] for m in AVAILABLE}
        many = best("many", path, args.threads, args.repeat)
        whole = best("compare", path, args.threads, args.repeat)
        total = sum(singles.values())
        print(f"{Path(path).name}, {args.threads} threads, best of {args.repeat}")
        print(f"  {'model':14} {'alone s':>8} {'in many s':>10}")
        for m in AVAILABLE:
            print(f"  {m:14} {singles[m]:8.3f} {many['models'][m]:10.3f}")
        print(f"  {'sum alone':14} {total:8.3f}")
        print(f"  _run_models     {many['seconds']:8.3f}  ({many['seconds'] / total:.2f} x the sum)")
        print(f"  tovrin.compare  {whole['seconds']:8.3f}  ({whole['seconds'] / total:.2f} x the sum)")


if __name__ == "__main__":
    main()
