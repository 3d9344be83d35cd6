"""tovrin: assign CRISPR guide RNAs to single cells in pooled screens."""

from tovrin._native import __version__

__all__ = ["__version__"]
