"""Long runs a person can watch and stop: the engine releases the interpreter lock, reports progress
and stops on Ctrl-C, throwing its partial work away."""

from __future__ import annotations

import signal
import subprocess
import sys
import threading
import time

import pytest

from tovrin import _native


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    from tovrin.simulate import simulate_screen

    return str(simulate_screen(tmp_path_factory.mktemp("long") / "s.h5ad", cells=20000, guides=200, moi=1.2,
                               batches=2, seed=3).path)


def test_other_threads_run_while_the_engine_works(screen):
    ticks = 0
    running = True

    def tick():
        nonlocal ticks
        while running:
            ticks += 1
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        _native._assign_from_h5ad_inmem(screen, "poisson", n_jobs=1)
    finally:
        running = False
        ticker.join()
    # With the lock held for the whole call the ticker could not have run more than once or twice.
    assert ticks > 20


def test_progress_reports_every_guide_and_changes_nothing(screen):
    seen = []
    _native._set_progress(lambda done, total: seen.append((done, total)))
    try:
        watched = _native._assign_from_h5ad_inmem(screen, "poisson", n_jobs=2)
    finally:
        _native._set_progress(None)
    assert seen and seen[-1] == (200, 200)
    assert all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))
    assert watched[0].equals(_native._assign_from_h5ad_inmem(screen, "poisson", n_jobs=2)[0])
    # The beta models count batches.
    seen.clear()
    _native._set_progress(lambda done, total: seen.append((done, total)))
    try:
        _native._assign_from_h5ad_inmem(screen, "beta2")
    finally:
        _native._set_progress(None)
    assert seen[-1] == (2, 2)


def test_a_callback_that_raises_stops_the_call(screen):
    def stop(done, total):
        raise RuntimeError(f"stop at {done}/{total}")

    _native._set_progress(stop)
    try:
        with pytest.raises(RuntimeError, match="stop at"):
            _native._score(screen, "neg_binomial", n_jobs=2)
    finally:
        _native._set_progress(None)
    with pytest.raises(TypeError, match="argument 'callback'"):
        _native._set_progress(42)


def test_ctrl_c_stops_a_fit_and_raises_keyboard_interrupt(screen):
    code = (
        "import sys\n"
        "from tovrin import _native\n"
        "def report(done, total):\n"
        "    print(done, total, flush=True)\n"
        "_native._set_progress(report)\n"
        "_native._assign_from_h5ad_inmem(sys.argv[1], 'neg_binomial', n_jobs=1)\n"
        "print('finished', flush=True)\n"
    )
    proc = subprocess.Popen([sys.executable, "-c", code, screen], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    first = proc.stdout.readline()  # the fits have started
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=120)
    assert first.split()[1] == "200"
    assert "KeyboardInterrupt" in err
    assert "finished" not in out
    done = [int(line.split()[0]) for line in ([first] + out.splitlines()) if line[0].isdigit()]
    assert max(done) < 200  # stopped before the work was through


@pytest.mark.parametrize("flag, shown", [("--progress", True), ("--no-progress", False)])
def test_cli_progress_bar(screen, tmp_path, flag, shown):
    done = subprocess.run([sys.executable, "-m", "tovrin", "assign", screen, "--model", "poisson", flag,
                           "--out", str(tmp_path / "t.csv")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert ("fitting" in done.stderr) == shown
