"""A count table as text: a CSV or TSV file of UMI counts, one row per cell and one column per guide,
or the other way round, read into the arrays the engine takes. The first row names the columns and
the first column the rows; which of the two holds the cells is told from the header (see
`orientation`) and stated to the caller. Read with the csv module and numpy, a row at a time, so that
memory stays that of the non-zero counts."""

from __future__ import annotations

import csv
import gzip
import io
import os
import re
from dataclasses import dataclass
from typing import Any, Iterator

import numpy as np
import scipy.sparse as sp

# File names read as count tables, with the delimiter each implies (None: told from the text).
_SUFFIXES = {".csv": ",", ".tsv": "\t", ".tab": "\t", ".txt": None}

# Names of the first column (the header's first cell) that say what the rows are.
_CELL_WORDS = {"cell", "cells", "barcode", "barcodes", "cellbarcode", "cellbarcodes", "cellid", "cellids", "obs",
               "obsnames"}
_GUIDE_WORDS = {"guide", "guides", "guideid", "guideids", "grna", "grnas", "sgrna", "sgrnas", "feature", "features",
                "featureid", "featureids", "var", "varnames", "protospacer"}

# A cell barcode as sequencers write it: bases, and perhaps a suffix such as Cell Ranger's "-1".
_BARCODE = re.compile(r"^[ACGTN]{6,}([-_.][A-Za-z0-9]+)?$")

_MAX_COUNT = 0xFFFFFFFF


class CountTableNote(UserWarning):
    """What the reader of a count table took the file to say (which way round it is)."""


def is_count_table(path: str) -> bool:
    return _suffix(path) is not None


def _suffix(path: str) -> str | None:
    name = path.lower()
    if name.endswith(".gz"):
        name = name[:-3]
    ext = os.path.splitext(name)[1]
    return ext if ext in _SUFFIXES else None


@dataclass
class CountTable:
    """A count table read from `path`: the engine's arrays and the statement of its orientation."""

    path: str
    arrays: dict[str, Any]
    note: str


def _open_text(path: str) -> io.TextIOBase:
    if path.lower().endswith(".gz"):
        return io.TextIOWrapper(gzip.open(path, "rb"), encoding="utf-8", newline="")
    return open(path, encoding="utf-8", newline="")


def _delimiter(path: str, sample: str) -> str:
    known = _SUFFIXES[_suffix(path) or ".txt"]
    if known is not None:
        return known
    try:
        return csv.Sniffer().sniff(sample, delimiters=",\t;").delimiter
    except csv.Error:
        raise ValueError(f"{path}: cannot tell how the columns are separated (name it .csv or .tsv)") from None


def _norm(word: str) -> str:
    return re.sub(r"[^a-z0-9]", "", word.lower())


def orientation(path: str, corner: str, columns: list[str], rows: list[str]) -> tuple[bool, str]:
    """Whether the rows are cells, and why: the name of the first column when it says (cell_barcode,
    barcode, cell ... or guide, guide_id, sgRNA, feature ...), else the side whose names all look like
    cell barcodes. Neither: refused, saying how to name the first column."""
    word = _norm(corner)
    if word in _CELL_WORDS:
        return True, f"the first column is named {corner!r}"
    if word in _GUIDE_WORDS:
        return False, f"the first column is named {corner!r}"
    columns_barcodes = bool(columns) and all(_BARCODE.match(c) for c in columns)
    rows_barcodes = bool(rows) and all(_BARCODE.match(r) for r in rows)
    if columns_barcodes != rows_barcodes:
        return rows_barcodes, f"the {'row' if rows_barcodes else 'column'} names are cell barcodes"
    raise ValueError(f"{path}: cannot tell whether the rows are cells or guides; name the first column (the "
                     f"header's first cell, now {corner!r}) 'cell_barcode' when the rows are cells or 'guide_id' "
                     "when they are guides")


def _rows(path: str) -> Iterator[tuple[int, list[str]]]:
    """The table's rows with their line numbers; blank lines are passed over."""
    with _open_text(path) as f:
        line = 0
        try:
            sample = f.read(1 << 16)
            f.seek(0)
            reader = csv.reader(f, delimiter=_delimiter(path, sample))
            for row in reader:
                line = reader.line_num
                if row and any(field.strip() for field in row):
                    yield line, row
        except UnicodeDecodeError as e:
            raise ValueError(f"{path}: the text is not valid UTF-8 (after line {line}: {e.reason})") from None
        except (csv.Error, gzip.BadGzipFile, EOFError) as e:
            raise ValueError(f"{path}: line {line + 1}: {e}") from None


def _counts(path: str, line: int, fields: list[str], names: list[str]) -> np.ndarray:
    """A row's fields as whole numbers from 0 to 2^32 - 1; the first that is not is named."""
    try:
        values = np.array([f.strip() for f in fields], dtype=np.float64)
    except ValueError:
        values = None
    bad = None
    if values is None:
        for k, field in enumerate(fields):
            try:
                float(field)
            except ValueError:
                bad = k
                break
    else:
        ok = np.isfinite(values) & (values >= 0) & (values == np.floor(values)) & (values <= _MAX_COUNT)
        if not ok.all():
            bad = int(np.flatnonzero(~ok)[0])
    if bad is not None:
        why = "larger than a count can be (at most 4294967295)" if values is not None and values[bad] > _MAX_COUNT \
            else "not a whole number \u2265 0"
        raise ValueError(f"{path}: line {line}, column {names[bad]!r}: {fields[bad].strip()!r} is {why}")
    return values.astype(np.uint32)


def _first_repeat(names: list[str]) -> tuple[str, int, int] | None:
    seen: dict[str, int] = {}
    for i, name in enumerate(names):
        j = seen.setdefault(name, i)
        if j != i:
            return name, j, i
    return None


def read_count_table(path: str) -> CountTable:
    """Reads the table at `path` (see the module's description); ValueError names what is wrong and
    where: a ragged row, a value that is not a count, a repeated name, a table that cannot be told
    round."""
    rows = _rows(path)
    header = next(rows, None)
    if header is None:
        raise ValueError(f"{path}: the file holds no table (no header row)")
    header_line, header_fields = header
    names, row_names, blocks = [h.strip() for h in header_fields], [], []
    corner = None
    width = len(names)
    for line, fields in rows:
        if corner is None:
            # A header without a name over the first column (as R writes it) is one field short.
            if len(fields) == width + 1:
                names.insert(0, "")
                width += 1
            corner = names[0]
        if len(fields) != width:
            raise ValueError(f"{path}: line {line} has {len(fields)} fields but the header (line {header_line}) has "
                             f"{width}")
        row_names.append(fields[0].strip())
        values = _counts(path, line, fields[1:], names[1:])
        nz = np.flatnonzero(values)
        blocks.append((nz.astype(np.int64), values[nz]))
    if corner is None:
        corner = names[0] if names else ""
    columns = names[1:]
    rows_are_cells, why = orientation(path, corner, columns, row_names)
    for what, found in (("column", _first_repeat(columns)), ("row", _first_repeat(row_names))):
        if found is not None:
            name, j, i = found
            kind = "cell barcode" if (what == "row") == rows_are_cells else "guide id"
            raise ValueError(f"{path}: {kind} {name!r} names {what}s {j + 1} and {i + 1}: every {kind} must be "
                             "unique")
    indptr = np.zeros(len(blocks) + 1, dtype=np.int64)
    indptr[1:] = np.cumsum([len(b[0]) for b in blocks])
    indices = np.concatenate([b[0] for b in blocks]) if blocks else np.zeros(0, dtype=np.int64)
    data = np.concatenate([b[1] for b in blocks]) if blocks else np.zeros(0, dtype=np.uint32)
    matrix = sp.csr_matrix((data, indices, indptr), shape=(len(row_names), len(columns)))
    if rows_are_cells:
        barcodes, guides = row_names, columns
        note = f"read as cells x guides: {len(barcodes)} cells in rows, {len(guides)} guides in columns ({why})"
    else:
        matrix = matrix.T.tocsr()
        matrix.sort_indices()
        barcodes, guides = columns, row_names
        note = f"read as guides x cells: {len(guides)} guides in rows, {len(barcodes)} cells in columns ({why})"
    arrays = dict(
        indptr=np.ascontiguousarray(matrix.indptr),
        indices=np.ascontiguousarray(matrix.indices),
        data=np.ascontiguousarray(matrix.data, dtype=np.uint32),
        barcodes=list(barcodes),
        guide_ids=list(guides),
        batch_codes=None,
        batch_categories=[],
    )
    return CountTable(path, arrays, note)
