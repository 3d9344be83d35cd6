"""Writing assignment tables to files, the format chosen by the file name's extension."""

from __future__ import annotations

import os
from pathlib import Path

import pyarrow as pa

TEXT_SUFFIXES = {".csv": ",", ".tsv": "\t", ".tab": "\t", ".txt": "\t"}
PARQUET_SUFFIXES = (".parquet", ".pq")


class UnknownFormat(ValueError):
    pass


def check_format(path: str | os.PathLike[str]) -> None:
    """Raises UnknownFormat unless the name ends in a known table extension."""
    suffix = Path(path).suffix.lower()
    if suffix not in TEXT_SUFFIXES and suffix not in PARQUET_SUFFIXES:
        raise UnknownFormat(f"cannot tell the output format of {os.fspath(path)!r}: use a .csv, .tsv or .parquet file name")


def plain_table(table: pa.Table) -> pa.Table:
    """The table with dictionary columns decoded to their values, as text formats need."""
    for i, field in enumerate(table.schema):
        if pa.types.is_dictionary(field.type):
            table = table.set_column(i, field.name, table.column(i).cast(field.type.value_type))
    return table


def write_table(table: pa.Table, path: str | os.PathLike[str]) -> None:
    """Writes CSV, TSV or Parquet by the extension; Parquet keeps the dictionary columns."""
    check_format(path)
    suffix = Path(path).suffix.lower()
    if suffix in PARQUET_SUFFIXES:
        import pyarrow.parquet as pq

        pq.write_table(table, os.fspath(path))
    else:
        import pyarrow.csv as pacsv

        options = pacsv.WriteOptions(delimiter=TEXT_SUFFIXES[suffix], quoting_style="needed")
        pacsv.write_csv(plain_table(table), os.fspath(path), options)
