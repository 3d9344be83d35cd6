"""tovrin: assign CRISPR guide RNAs to single cells in pooled screens.

>>> import tovrin
>>> a = tovrin.assign("screen.h5ad", "umi")  # doctest: +SKIP
>>> print(a.summary())  # doctest: +SKIP
"""

from importlib.metadata import version as _version

from tovrin.api import Assignment, AssignmentSummary, Scores, assign, score
from tovrin.compare import Comparison, compare
from tovrin.models import AVAILABLE, MODELS

__version__ = _version("tovrin")

__all__ = ["AVAILABLE", "MODELS", "Assignment", "AssignmentSummary", "Comparison", "Scores", "__version__", "assign",
           "compare", "score"]
