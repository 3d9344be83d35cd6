"""Writing assignment tables to files, the format chosen by the file name's extension."""

from __future__ import annotations

import contextlib
import os
import tempfile
from collections.abc import Iterator
from pathlib import Path

import pyarrow as pa

TEXT_SUFFIXES = {".csv": ",", ".tsv": "\t", ".tab": "\t", ".txt": "\t"}
PARQUET_SUFFIXES = (".parquet", ".pq")


class UnknownFormat(ValueError):
    pass


class OutputError(OSError):
    """An output file that cannot be written where it was asked for."""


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


def check_output(path: str | os.PathLike[str], force: bool, table: bool = True) -> None:
    """Refuses, before any work, an output that cannot be written: an unknown table extension (for a
    `table`), a folder that does not exist or cannot be written, a directory in its place, or an
    existing file without `force`."""
    if table:
        check_format(path)
    target = Path(path)
    folder = target.parent if str(target.parent) else Path(".")
    if not folder.is_dir():
        raise OutputError(f"cannot write {os.fspath(path)!r}: the folder {os.fspath(folder)!r} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise OutputError(f"cannot write {os.fspath(path)!r}: the folder {os.fspath(folder)!r} is not writable")
    if target.is_dir():
        raise OutputError(f"cannot write {os.fspath(path)!r}: it is a directory")
    if target.exists() and not force:
        raise OutputError(f"{os.fspath(path)!r} exists (use --force to overwrite it)")


def _needs_quotes(table: pa.Table, delimiter: str) -> bool:
    import pyarrow.compute as pc

    special = f"[{delimiter}\"\r\n]"
    for column in table.columns:
        if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
            if pc.any(pc.match_substring_regex(column, special)).as_py():
                return True
    return False


@contextlib.contextmanager
def atomic_output(path: str | os.PathLike[str]) -> Iterator[str]:
    """Yields a temporary name beside `path` to write to; on success it becomes `path` (whole, with the
    permissions any new file gets), on failure it is removed and `path` is left as it was."""
    target = Path(path)
    fd, temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part", dir=target.parent if str(target.parent) else ".")
    os.close(fd)
    try:
        yield temporary
        # mkstemp makes the file private; the output gets the permissions any new file would.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def write_text(table: pa.Table, sink, delimiter: str = ",") -> None:
    """Writes the table as delimited text to a file name or a binary stream (standard output)."""
    import pyarrow.csv as pacsv

    plain = plain_table(table)
    # Tab-separated text stays unquoted unless a value holds a tab, a quote or a line break.
    quoting = "needed" if delimiter == "," or _needs_quotes(plain, delimiter) else "none"
    options = {"delimiter": delimiter, "quoting_style": quoting}
    if quoting == "none" and hasattr(pacsv.WriteOptions, "quoting_header"):  # pyarrow 17 and later
        options["quoting_header"] = "none"
    pacsv.write_csv(plain, sink, pacsv.WriteOptions(**options))


def write_table(table: pa.Table, path: str | os.PathLike[str]) -> None:
    """Writes CSV, TSV or Parquet by the extension; Parquet keeps the dictionary columns. The file
    appears whole or not at all (see `atomic_output`)."""
    check_format(path)
    suffix = Path(path).suffix.lower()
    with atomic_output(path) as temporary:
        if suffix in PARQUET_SUFFIXES:
            import pyarrow.parquet as pq

            pq.write_table(table, temporary)
        else:
            write_text(table, temporary, TEXT_SUFFIXES[suffix])
