"""Progress of a long native call: the engine counts finished work items (guides or batches fitted)
and reports them about ten times a second to a callback of the calling thread; this module turns them
into a progress bar on stderr (tqdm when it is installed, a plain line otherwise)."""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Iterator

from tovrin import _native


class _Line:
    """A one-line bar for when tqdm is not installed."""

    def __init__(self, desc: str) -> None:
        self.desc = desc
        self.shown = False

    def update(self, done: int, total: int) -> None:
        sys.stderr.write(f"\r{self.desc}: {done}/{total}")
        sys.stderr.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()


class _Tqdm:
    def __init__(self, desc: str) -> None:
        from tqdm import tqdm

        self.bar = tqdm(desc=desc, total=0, unit="item", file=sys.stderr, leave=False)

    def update(self, done: int, total: int) -> None:
        if self.bar.total != total:
            self.bar.total = total
            self.bar.refresh()
        self.bar.update(done - self.bar.n)

    def close(self) -> None:
        self.bar.close()


@contextlib.contextmanager
def progress_bar(enabled: bool, desc: str = "fitting") -> Iterator[None]:
    """Shows the progress of the native calls made inside the block, when `enabled`."""
    if not enabled:
        yield
        return
    try:
        bar = _Tqdm(desc)
    except ImportError:
        bar = _Line(desc)
    _native._set_progress(bar.update)
    try:
        yield
    finally:
        _native._set_progress(None)
        bar.close()
