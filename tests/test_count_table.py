"""Count tables as text (CSV, TSV): either way round, told from the header and stated, read as the same
counts written as H5AD are; every table that is not one is refused with where and why."""

import gzip
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tovrin
from tovrin.api import CountTableNote

CELLS = ["AAACCTGA-1", "AAACCTGC-1", "AAACCTGG-1", "AAACCTGT-1"]
GUIDES = ["sgA", "sgB", "NT"]
COUNTS = np.array([[5, 0, 1], [0, 9, 1], [0, 0, 0], [7, 0, 12]])


def table(rows, sep):
    return "\n".join(sep.join(str(v) for v in row) for row in rows) + "\n"


def cells_by_guides(corner="cell_barcode", cells=CELLS, guides=GUIDES, counts=COUNTS):
    return [[corner, *guides]] + [[c, *row] for c, row in zip(cells, counts.tolist())]


def guides_by_cells(corner="guide_id", cells=CELLS, guides=GUIDES, counts=COUNTS):
    return [[corner, *cells]] + [[g, *row] for g, row in zip(guides, counts.T.tolist())]


@pytest.fixture
def expected(h5ad):
    return tovrin.assign(h5ad(dense=COUNTS.tolist(), barcodes=CELLS, guides=GUIDES), "umi", umi_threshold=1).table


@pytest.mark.parametrize("name, rows, sep, said", [
    ("counts.csv", cells_by_guides(), ",", "read as cells x guides: 4 cells in rows, 3 guides in columns (the first "
                                           "column is named 'cell_barcode')"),
    ("counts.tsv", guides_by_cells(), "\t", "read as guides x cells: 3 guides in rows, 4 cells in columns (the first "
                                            "column is named 'guide_id')"),
    ("counts.txt", guides_by_cells(corner=""), "\t", "read as guides x cells: 3 guides in rows, 4 cells in columns "
                                                     "(the column names are cell barcodes)"),
    ("counts.csv", cells_by_guides(corner="")[1:], ",", None),  # R's header: no name over the first column
    ("counts.csv.gz", cells_by_guides(corner="Barcode"), ",", None),
])
def test_either_orientation_reads_the_same_counts(tmp_path, expected, name, rows, sep, said):
    path = tmp_path / name
    text = table(rows, sep)
    if name == "counts.csv" and said is None:
        text = ",".join(GUIDES) + "\n" + text
    if name.endswith(".gz"):
        path.write_bytes(gzip.compress(text.encode()))
    else:
        path.write_text(text)
    with pytest.warns(CountTableNote) as notes:
        a = tovrin.assign(str(path), "umi", umi_threshold=1)
    assert a.table.equals(expected)
    if said is not None:
        assert str(notes[0].message) == f"{path}: {said}"
    with pytest.warns(CountTableNote):
        assert tovrin.score(str(path), "poisson").guide_ids == GUIDES


# (id, file text, the message after "<path>: ")
BAD = [
    ("fraction", "cell_barcode,sgA,sgB\nAAAC-1,1,2.5\n", "line 2, column 'sgB': '2.5' is not a whole number \u2265 0"),
    ("negative", "cell_barcode,sgA,sgB\nAAAC-1,1,-3\n", "line 2, column 'sgB': '-3' is not a whole number \u2265 0"),
    ("not a number", "cell_barcode,sgA,sgB\nAAAC-1,x,1\n", "line 2, column 'sgA': 'x' is not a whole number \u2265 0"),
    ("empty field", "cell_barcode,sgA,sgB\nAAAC-1,,1\n", "line 2, column 'sgA': '' is not a whole number \u2265 0"),
    ("too large", "cell_barcode,sgA\nAAAC-1,4294967296\n",
     "line 2, column 'sgA': '4294967296' is larger than a count can be (at most 4294967295)"),
    ("NaN", "cell_barcode,sgA\nAAAC-1,nan\n", "line 2, column 'sgA': 'nan' is not a whole number \u2265 0"),
    ("ragged", "cell_barcode,sgA,sgB\nAAAC-1,1,2\n\nAAAG-1,1\n", "line 4 has 2 fields but the header (line 1) has 3"),
    ("repeated guide", "cell_barcode,sgA,sgA\nAAAC-1,1,2\n", "guide id 'sgA' names columns 1 and 2: every guide id must "
                                                             "be unique"),
    ("repeated cell", "guide_id,AAAC-1,AAAC-1\nsgA,1,2\n", "cell barcode 'AAAC-1' names columns 1 and 2: every cell "
                                                          "barcode must be unique"),
    ("repeated guide in rows", "guide_id,AAAC-1\nsgA,1\nsgA,2\n", "guide id 'sgA' names rows 1 and 2: every guide id "
                                                                 "must be unique"),
    ("cannot tell", "name,x1,x2\ny1,1,2\n", "cannot tell whether the rows are cells or guides; name the first column "
                                           "(the header's first cell, now 'name') 'cell_barcode' when the rows are cells "
                                           "or 'guide_id' when they are guides"),
    ("empty", "\n\n", "the file holds no table (no header row)"),
]


@pytest.mark.parametrize("text, message", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_tables_are_refused(tmp_path, text, message):
    path = tmp_path / "counts.csv"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        tovrin.assign(str(path), "umi")
    assert str(info.value) == f"{path}: {message}"


def test_not_utf8(tmp_path):
    path = tmp_path / "counts.tsv"
    path.write_bytes(b"cell_barcode\tsgA\nAA\xffC\t1\n")
    with pytest.raises(ValueError, match=re.escape(f"{path}: the text is not valid UTF-8")):
        tovrin.assign(str(path), "umi")


def test_anndata_options_refused(tmp_path):
    path = tmp_path / "counts.csv"
    path.write_text(table(cells_by_guides(), ","))
    for options in (dict(layer="raw"), dict(batch_key="lane"), dict(target_key="gene")):
        with pytest.raises(ValueError, match="apply to AnnData and MuData input|applies to AnnData and MuData input"):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", CountTableNote)
                tovrin.assign(str(path), "umi", **options)


def cli(*args):
    return subprocess.run([sys.executable, "-m", "tovrin", *args], capture_output=True, text=True,
                          env={**os.environ, "PYTHONWARNINGS": ""})


def test_cli_reads_both_orientations(tmp_path, h5ad):
    reference = cli("assign", h5ad(dense=COUNTS.tolist(), barcodes=CELLS, guides=GUIDES), "--model", "umi",
                    "--umi-threshold", "1", "--out", "-")
    assert reference.returncode == 0, reference.stderr
    for name, rows, sep, way in [("c.csv", cells_by_guides(), ",", "cells x guides"),
                                 ("g.tsv", guides_by_cells(), "\t", "guides x cells")]:
        path = tmp_path / name
        path.write_text(table(rows, sep))
        done = cli("assign", str(path), "--model", "umi", "--umi-threshold", "1", "--out", "-")
        assert done.returncode == 0, done.stderr
        assert done.stdout == reference.stdout
        assert f"tovrin assign: note: {path}: read as {way}" in done.stderr


def test_cli_refusals(tmp_path):
    path = tmp_path / "c.csv"
    path.write_text("cell_barcode,sgA\nAAAC-1,1.5\n")
    done = cli("assign", str(path), "--model", "umi")
    assert done.returncode == 1 and f"{path}: line 2, column 'sgA': '1.5' is not a whole number" in done.stderr
    done = cli("assign", str(path), "--model", "umi", "--batch-key", "lane")
    assert done.returncode == 2 and "--batch-key applies to .h5ad and .h5mu files, not to a count table" in done.stderr
