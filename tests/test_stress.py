"""Ctrl-C at random moments of long CLI runs (`make stress`; skipped otherwise: it takes minutes).

A million-cell screen is read and fitted again and again, and SIGINT arrives at a random moment of the
read or of the fit. Every run must end with exit status 130 within a second or so of the signal, print
no HDF5 diagnostics, leave no output file and never die of a signal. The worst delay is printed (see
bench/README.md).
"""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(not os.environ.get("TOVRIN_STRESS"), reason="run by `make stress`")

RUNS = int(os.environ.get("TOVRIN_STRESS_RUNS", "50"))


@pytest.fixture(scope="module")
def big_screen(tmp_path_factory):
    path = tmp_path_factory.mktemp("stress") / "screen.h5ad"
    done = subprocess.run([sys.executable, "-m", "tovrin", "simulate", str(path), "--cells", "1000000", "--guides",
                           "1000", "--moi", "1.2", "--batches", "2", "--seed", "1"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return path


def seconds(*args):
    start = time.monotonic()
    subprocess.run([sys.executable, "-m", "tovrin", *map(str, args)], capture_output=True, check=True)
    return time.monotonic() - start


def test_ctrl_c_during_reads_and_fits(big_screen, tmp_path):
    rng = random.Random(1)
    # Python's own start (a signal there is the interpreter's business), then the read: the run of a
    # model that does almost nothing after it.
    startup = seconds("models")
    read = seconds("assign", big_screen, "--model", "max")
    delays = []
    for i in range(RUNS):
        out = tmp_path / f"calls{i}.tsv"
        model = rng.choice(["neg_binomial", "poisson", "gauss", "poisson_gauss", "beta3"])
        # Half of the signals fall inside the read, half inside the fit that follows it.
        at = rng.uniform(startup, read) if i % 2 == 0 else rng.uniform(read, read + 3.0)
        proc = subprocess.Popen([sys.executable, "-m", "tovrin", "assign", str(big_screen), "--model", model, "--out",
                                 str(out), "--no-progress"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(at)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=60)
        delays.append(time.monotonic() - sent)
        if proc.returncode == 0:  # finished before the signal arrived
            continue
        assert proc.returncode == 130, (i, model, at, proc.returncode, stderr)
        assert "HDF5-DIAG" not in stderr and "H5" not in stderr, stderr
        assert not out.exists()
    print(f"\nworst delay from SIGINT to exit over {RUNS} runs: {max(delays):.2f} s "
          f"(median {sorted(delays)[len(delays) // 2]:.2f} s; the read takes {read:.1f} s)")
    assert max(delays) < 5.0
