"""tovrin: assign CRISPR guide RNAs to single cells in pooled screens.

>>> import tovrin
>>> a = tovrin.assign("screen.h5ad", "umi")  # doctest: +SKIP
>>> print(a.summary())  # doctest: +SKIP
"""

from tovrin._native import __version__
from tovrin.api import Assignment, AssignmentSummary, Scores, assign, score
from tovrin.models import AVAILABLE, MODELS

__all__ = ["AVAILABLE", "MODELS", "Assignment", "AssignmentSummary", "Scores", "__version__", "assign", "score"]
