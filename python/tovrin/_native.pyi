# Types of the compiled engine module (tovrin._native).
import os
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa

__version__: str

_AssignResult = tuple[
    pa.RecordBatch,
    npt.NDArray[np.uint32],
    npt.NDArray[np.uint32],
    npt.NDArray[np.uint32],
    npt.NDArray[np.uint32],
    npt.NDArray[np.uint32],
    list[str],
    list[str],
    str,
    str,
]

def _assign_from_h5ad_inmem(
    h5ad_path: str,
    model: str,
    *,
    min_confidence: float | None = None,
    quantile: float | None = None,
    n_jobs: int | None = None,
) -> _AssignResult: ...
def _score(h5ad_path: str, model: str, *, n_jobs: int | None = None) -> PyScoreResult: ...
def _decide(scores: PyScoreResult, min_confidence: float) -> pa.RecordBatch: ...

class PyScoreResult:
    @property
    def values_csr(self) -> dict[str, pa.Array]: ...
    @property
    def cell_barcodes(self) -> Any: ...
    @property
    def guide_ids(self) -> Any: ...
    @property
    def shape(self) -> tuple[int, int]: ...
    @property
    def model(self) -> str: ...
    @property
    def model_params(self) -> dict[str, Any]: ...

class InternalError(BaseException): ...

_max_jobs: int
def _catalogue() -> list[dict[str, Any]]: ...
def _set_progress(callback: Callable[[int, int], object] | None, /) -> None: ...
def _run(
    source: str | os.PathLike[str] | dict[str, Any],
    model: str,
    settings: dict[str, int | float],
    *,
    score: bool = False,
    n_jobs: int | None = None,
    min_umi: int = 0,
) -> dict[str, Any]: ...
def _decide_pairs(scores: PyScoreResult, min_confidence: float, min_umi: int, /) -> dict[str, Any]: ...
def _run_models(
    source: str | os.PathLike[str] | dict[str, Any],
    runs: list[tuple[str, dict[str, int | float]]],
    *,
    n_jobs: int | None = None,
) -> list[dict[str, Any]]: ...
