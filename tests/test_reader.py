"""The H5AD reader, seen through the assignment entry: accepted layouts, type conversions and the
error chain of every malformed file."""

import os
import re
import subprocess
import sys
import zlib

import anndata
import h5py
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from tovrin import _native

assign = _native._assign_from_h5ad_inmem

DENSE = [[5, 0, 1], [0, 0, 0], [7, 9, 9]]


def read_error(path):
    with pytest.raises(OSError) as info:
        assign(path, "umi")
    text = str(info.value)
    prefix = f"read_h5ad({path}): "
    assert text.startswith(prefix)
    return text[len(prefix):]


def attr_int(path, group, name, value):
    with h5py.File(path, "a") as f:
        f[group].attrs[name] = value


def replace(path, name, data, **kw):
    with h5py.File(path, "a") as f:
        del f[name]
        f.create_dataset(name, data=data, **kw)


# (id, writer options, optional post-edit, expected chain as regex, anchored at both ends)
LIB = r".+"  # the HDF5 library's own description ends every chain that starts from a library call
MALFORMED = [
    ("no obs group", dict(omit=("obs",)), None, rf"reading obs index: missing /obs group: {LIB}"),
    ("no var _index", dict(omit=("var@_index",)), None, rf"reading var index: /var missing _index attribute: {LIB}"),
    ("obs _index not a string", dict(), lambda p: attr_int(p, "obs", "_index", 7),
     re.escape("reading obs index: cannot read /obs/_index attribute: expected a string, found an int64 value")),
    ("obs _index names a missing dataset", dict(obs_index="cell_barcode", omit=("obs/index",)), None,
     rf"reading obs index: missing index dataset: /obs/cell_barcode: {LIB}"),
    ("repeated guide id", dict(guides=["g1", "g2", "g1"]), None,
     re.escape("reading var index: var/_index[2] = 'g1' repeats var/_index[0]: guide ids must be unique")),
    ("no X", dict(omit=("X",)), None, rf"reading X matrix: missing /X group: {LIB}"),
    ("no X/indices", dict(omit=("X/indices",)), None, rf"reading X matrix: missing X/indices: {LIB}"),
    ("X/indices not numbers", dict(), lambda p: replace(p, "X/indices", np.array(["a"] * 5, dtype=object),
                                                        dtype=h5py.string_dtype()),
     rf"reading X matrix: reading X/indices: {LIB}"),
    ("no X/indptr", dict(omit=("X/indptr",)), None, rf"reading X matrix: missing X/indptr: {LIB}"),
    ("X/indptr too short", dict(), lambda p: replace(p, "X/indptr", np.array([0, 2, 2], dtype=np.int32)),
     re.escape("reading X matrix: X/indptr length 3 != n_cells+1 (3+1)")),
    ("no X/data", dict(omit=("X/data",)), None, rf"reading X matrix: missing X/data: {LIB}"),
    ("X/data of no accepted type", dict(), lambda p: replace(p, "X/data", np.array(["1"] * 5, dtype=object),
                                                             dtype=h5py.string_dtype()),
     re.escape("reading X matrix: reading X/data: X/data: unsupported dtype "
               "(integer or floating-point counts expected)")),
    ("index equal to n_guides", dict(indptr=[0, 1], indices=[3], data=[1], n_guides=3), None,
     re.escape('CSR construction failed: index out of bounds: "Column indices are out of bounds."')),
    ("negative index", dict(indptr=[0, 1], indices=[-1], data=[1], n_guides=3), None,
     re.escape('CSR construction failed: index out of bounds: "Column indices are out of bounds."')),
    ("unsorted row", dict(indptr=[0, 2], indices=[2, 1], data=[1, 1], n_guides=3), None,
     re.escape('CSR construction failed: invalid structure: '
               '"Column indices are not monotonically increasing (sorted) within each row."')),
    ("duplicate in row", dict(indptr=[0, 2], indices=[1, 1], data=[1, 1], n_guides=3), None,
     re.escape('CSR construction failed: duplicate entry: "Matrix data contains duplicate entries."')),
    ("decreasing offsets", dict(indptr=[0, 2, 1], indices=[0, 1], data=[1, 1], n_guides=3), None,
     re.escape('CSR construction failed: invalid structure: "First or last row offset is inconsistent with '
               'format specification."')),
    ("offset beyond the entries", dict(indptr=[0, 5, 2], indices=[0, 1], data=[1, 1], n_guides=3), None,
     re.escape('CSR construction failed: invalid structure: "Row offsets are not monotonically increasing."')),
    ("negative offset", dict(indptr=[0, -1, 2], indices=[0, 1], data=[1, 1], n_guides=3), None,
     re.escape('CSR construction failed: invalid structure: "Row offsets are not monotonically increasing."')),
    ("fewer counts than indices", dict(indptr=[0, 2], indices=[0, 1], data=[1], n_guides=3), None,
     re.escape('CSR construction failed: invalid structure: "Number of values and column indices must be the same"')),
    ("batch codes of no integer type", dict(batch_codes=["a", "b", "a"], batch_categories=["x", "y"]), None,
     re.escape("reading obs/batch: reading obs/batch/codes: dataset codes: unsupported integer dtype")),
    ("negative batch code", dict(batch_codes=[0, 0, -1], batch_categories=["x"]), None,
     re.escape("reading obs/batch: obs/batch/codes[2] = -1: AnnData uses negative codes for missing values; "
               "tovrin cannot fit hierarchical models without a batch label for every cell")),
    ("batch code out of range", dict(batch_codes=[0, 2, 1], batch_categories=["x", "y"]), None,
     re.escape("reading obs/batch: obs/batch/codes[1] = 2: code out of range for 2 declared categories")),
    ("batch code 65535", dict(batch_codes=[0, 65535, 0], batch_categories=["x"]), None,
     re.escape("reading obs/batch: obs/batch/codes[1] = 65535: too many batches "
               "(tovrin supports up to 65535 distinct batches per dataset)")),
    ("float X/indices", dict(indices_dtype="float64"), None,
     re.escape("reading X matrix: X/indices must be an integer dataset, found float")),
    ("float X/indptr", dict(indptr_dtype="float32"), None,
     re.escape("reading X matrix: X/indptr must be an integer dataset, found float")),
    ("float batch codes", dict(batch_codes=np.array([0.0, 1.0, 0.0]), batch_categories=["x", "y"]), None,
     re.escape("reading obs/batch: obs/batch/codes must be an integer dataset, found float")),
    ("batch codes of the wrong length", dict(batch_codes=[0, 1], batch_categories=["x", "y"]), None,
     re.escape("reading obs/batch: obs/batch/codes has 2 entries but the file has 3 cells")),
    ("string batch of the wrong length", dict(batch=["a", "b", "a", "b"]), None,
     re.escape("reading obs/batch: obs/batch has 4 entries but the file has 3 cells")),
]


@pytest.mark.parametrize("options,edit,expected", [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_files_raise_oserror_with_the_full_chain(h5ad, options, edit, expected):
    if "indptr" not in options:
        options = dict(dense=DENSE, **options)
    path = h5ad(**options)
    if edit:
        edit(path)
    assert re.fullmatch(expected, read_error(path), re.DOTALL)


def _unreadable(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads any file")
    path = tmp_path / "locked.h5ad"
    path.write_bytes(b"")
    path.chmod(0)
    return path


# Each cause in one line, naming the path: no library internals.
@pytest.mark.parametrize("make,cause", [
    (lambda d: d / "nope.h5ad", "no such file or directory"),
    (lambda d: d / "nope" / "x.h5ad", "no such file or directory"),
    (lambda d: d, "is a directory, not an H5AD file"),
    (lambda d: _write(d / "junk.h5ad", b"not an hdf5 file at all" * 10), "not an HDF5 file (no HDF5 signature)"),
    (lambda d: _write(d / "empty.h5ad", b""), "the file is empty, not an HDF5 file"),
    (_unreadable, "permission denied (the file is not readable)"),
], ids=["missing", "missing directory", "directory", "not hdf5", "empty", "unreadable"])
def test_paths_that_cannot_be_opened_are_named(tmp_path, make, cause):
    path = str(make(tmp_path))
    assert read_error(path) == f"cannot open H5AD: {path}: {cause}"


def _write(path, content):
    path.write_bytes(content)
    return path


def test_a_truncated_hdf5_file_says_so_first(h5ad):
    path = h5ad(dense=DENSE)
    with open(path, "r+b") as f:
        f.truncate(1500)
    assert read_error(path).startswith(f"cannot open H5AD: {path}: damaged or truncated HDF5 file: ")


def test_column_major_x_fails_the_offsets_length_check(h5ad):
    # 2 cells x 3 guides stored as CSC but labelled csr_matrix: indptr has n_guides + 1 = 4 entries.
    csc = sp.csc_matrix(np.array([[1, 0, 2], [0, 3, 0]]))
    path = h5ad(indptr=csc.indptr, indices=csc.indices, data=csc.data, n_guides=3, barcodes=["a", "b"],
                shape=(2, 3))
    assert read_error(path) == "reading X matrix: X/indptr length 4 != n_cells+1 (2+1)"


def test_too_many_distinct_string_batches_is_refused(h5ad):
    n = 65536
    path = h5ad(indptr=np.zeros(n + 1, dtype=np.int32), indices=[], data=[], n_guides=1,
                batch=[f"b{i}" for i in range(n)])
    assert read_error(path) == ("reading obs/batch: obs/batch holds more than 65535 distinct labels "
                                "(tovrin supports up to 65535 distinct batches per dataset)")


@pytest.mark.parametrize("batch", [
    dict(),
    dict(batch=["x", "y", "x"]),
    dict(batch=[1, 2, 3]),  # numeric: not a batch column, every cell in one batch
    dict(batch_codes=[0, 1, 0], batch_categories=["a", "b"]),
    dict(batch_codes=np.array([0, 1, 0], dtype=np.int8), batch_categories=["a", "b"]),
    dict(batch_codes=np.array([0, 1, 0], dtype=np.uint16), batch_categories=["a", "b"]),
    dict(batch_codes=[0, 1, 0]),  # a categorical group without categories: ignored
], ids=["none", "strings", "numeric", "categorical", "int8 codes", "uint16 codes", "codes only"])
def test_accepted_batch_forms(h5ad, batch):
    table = assign(h5ad(dense=DENSE, **batch), "umi")[0]
    assert table.num_rows == 3


def test_largest_batch_code_is_accepted(h5ad):
    path = h5ad(dense=DENSE, batch_codes=[0, 65534, 1], batch_categories=[f"c{i}" for i in range(65535)])
    assert assign(path, "umi")[0].num_rows == 3


@pytest.mark.parametrize("dtype", ["uint32", "int64", "int32", "uint16", "uint8", "float32", "float64", "int8",
                                   "uint64", "int16", "float16"])
def test_count_types_are_converted(h5ad, dtype):
    path = h5ad(dense=DENSE, data_dtype=dtype)
    result = assign(path, "umi")
    assert result[3].tolist() == [5, 1, 7, 9, 9]


NOT_WHOLE = "guide counts must be whole numbers \u2265 0"
TOO_LARGE = "guide counts must fit 32 bits (at most 4294967295)"


# Counts are checked where they are stored, before they become 32-bit: (dtype, X/data of DENSE's
# five entries, the refused entry as text, why).
@pytest.mark.parametrize("dtype,data,entry,why", [
    ("float64", [5, 0.5, 7, 9, 9], "X/data[1] = 0.5", NOT_WHOLE),
    ("float32", [5, 1, 7, 9, -2], "X/data[4] = -2.0", NOT_WHOLE),
    ("float64", [5, 1, float("nan"), 9, 9], "X/data[2] = NaN", NOT_WHOLE),
    ("float32", [5, 1, 7, float("inf"), 9], "X/data[3] = inf", NOT_WHOLE),
    ("float64", [5, 1, 7, 9, 2.0**32], "X/data[4] = 4294967296.0", TOO_LARGE),
    ("int8", [5, -1, 7, 9, 9], "X/data[1] = -1", NOT_WHOLE),
    ("int64", [5, 1, 7, 5_000_000_000, 9], "X/data[3] = 5000000000", TOO_LARGE),
    ("uint64", [2**64 - 1, 1, 7, 9, 9], "X/data[0] = 18446744073709551615", TOO_LARGE),
])
def test_counts_that_are_not_32_bit_whole_numbers_are_refused(h5ad, dtype, data, entry, why):
    path = h5ad(indptr=[0, 2, 2, 5], indices=[0, 2, 0, 1, 2], data=np.array(data, dtype=dtype), n_guides=3,
                data_dtype=dtype)
    assert read_error(path) == f"reading X matrix: {entry}: {why}"


def test_largest_32_bit_counts_are_kept(h5ad):
    data = [4294967295, 1, 7, 9, 4294967040]
    for dtype in ("uint64", "int64", "float64"):
        path = h5ad(indptr=[0, 2, 2, 5], indices=[0, 2, 0, 1, 2], data=data, n_guides=3, data_dtype=dtype)
        assert assign(path, "max")[3].tolist() == data


def test_64_bit_offsets_and_indices_are_read(h5ad):
    path = h5ad(dense=DENSE, index_dtype="int64")
    result = assign(path, "umi")
    assert result[5].tolist() == [0, 2, 2, 5]
    assert result[4].tolist() == [0, 2, 0, 1, 2]


def test_named_index_columns_and_stored_strings(h5ad):
    path = h5ad(dense=DENSE, obs_index="cell_barcode", var_index="sgRNA",
                barcodes=["AAAC-1", "ÄÖÜ-2", ""], guides=["gA", "gB", "gC"])
    result = assign(path, "umi")
    assert result[6] == ["AAAC-1", "ÄÖÜ-2", ""]
    assert result[7] == ["gA", "gB", "gC"]
    assert result[0].column("cell_barcode").to_pylist() == ["AAAC-1", "ÄÖÜ-2", ""]


NAMES = ["x", "\u00e4-1", ""]
ENCODED = [n.encode() for n in NAMES]


# Every form a string dataset is stored in: variable-length or fixed-length, either character set.
@pytest.mark.parametrize("stored", [
    dict(data=np.array(NAMES, dtype=object), dtype=h5py.string_dtype("utf-8")),
    dict(data=np.array(ENCODED, dtype=object), dtype=h5py.string_dtype("ascii")),
    dict(data=np.array(ENCODED, dtype="S4").astype(h5py.string_dtype("utf-8", 4))),
    dict(data=np.array(ENCODED, dtype="S4")),
], ids=["variable utf-8", "variable ascii", "fixed utf-8", "fixed ascii"])
def test_every_string_form_is_read(h5ad, stored):
    path = h5ad(dense=DENSE, batch_codes=[0, 1, 2], batch_categories=["a", "b", "c"])
    for name in ("obs/_index", "var/_index", "obs/batch/categories"):
        replace(path, name, **stored)
    result = assign(path, "umi")
    assert result[6] == result[7] == NAMES


def _sequences(n):
    values = np.empty(n, dtype=object)
    values[:] = [np.arange(i % 2 + 1, dtype=np.int32) for i in range(n)]
    return dict(data=values, dtype=h5py.vlen_dtype(np.int32))


# Names are text. The library converts a sequence of integers to a string without complaint (every
# name came out empty); a dataset of anything but strings is refused by what it holds.
@pytest.mark.parametrize("stored,held", [
    (_sequences(3), "variable-length sequences of int32"),
    (dict(data=np.arange(3)), "int64 values"),
    (dict(data=np.arange(3, dtype=np.uint16)), "uint16 values"),
    (dict(data=np.array([1.5, 2.5, 3.5], dtype=np.float32)), "float32 values"),
    (dict(data=np.zeros(3, dtype=[("a", "i4"), ("b", "f8")])), "compound records"),
    (dict(data=np.array([True, False, True])), "enum values of int8"),
    (dict(data=np.array([0, 1, 0], dtype=h5py.enum_dtype({"a": 0, "b": 1}, basetype="u1"))), "enum values of uint8"),
], ids=["int sequences", "int64", "uint16", "float32", "compound", "bool", "enum"])
@pytest.mark.parametrize("name,context", [
    ("obs/_index", "reading obs index"),
    ("var/_index", "reading var index"),
    ("obs/batch/categories", "reading obs/batch"),
], ids=["obs index", "var index", "categories"])
def test_names_that_are_not_strings_are_refused(h5ad, name, context, stored, held):
    path = h5ad(dense=DENSE, batch_codes=[0, 1, 0], batch_categories=["x", "y", "z"])
    replace(path, name, **stored)
    assert read_error(path) == f"{context}: {name} holds {held}, not strings"


def test_file_written_by_anndata(tmp_path):
    counts = sp.csr_matrix(np.array([[0, 6, 0, 1], [3, 0, 0, 0], [0, 8, 8, 2], [0, 0, 0, 0]], dtype=np.int64))
    obs = pd.DataFrame({"batch": pd.Categorical(["r1", "r2", "r1", "r2"])},
                       index=[f"BC{i}" for i in range(4)])
    var = pd.DataFrame(index=["sgA", "sgB", "sgC", "sgD"])
    path = str(tmp_path / "anndata.h5ad")
    anndata.AnnData(X=counts, obs=obs, var=var).write_h5ad(path)
    table, a_ptr, a_idx, data, idx, ptr, barcodes, guides, model, params = assign(path, "umi")
    assert barcodes == ["BC0", "BC1", "BC2", "BC3"]
    assert guides == ["sgA", "sgB", "sgC", "sgD"]
    assert ptr.tolist() == counts.indptr.tolist()
    assert idx.tolist() == counts.indices.tolist()
    assert data.tolist() == counts.data.tolist()
    assert table.column("guide_id").to_pylist() == ["sgB", None, "sgB", None]
    assert table.column("is_multi_infected").to_pylist() == [False, False, True, False]
    assert a_ptr.tolist() == [0, 1, 1, 3, 3]
    assert a_idx.tolist() == [1, 1, 2]


def test_real_screen_counts_match_h5py(real_data):
    result = assign(real_data, "umi")
    with h5py.File(real_data, "r") as f:
        assert np.array_equal(result[3], f["X/data"][:])
        assert np.array_equal(result[4], f["X/indices"][:])
        assert np.array_equal(result[5], f["X/indptr"][:])
        index = f["var"].attrs["_index"]
        assert result[7] == [s.decode() for s in f["var"][index][:]]
    assert result[0].num_rows == 21977


def _declare(name, shape, dtype="i4", written=0, **kw):
    """Replaces `name` by a chunked dataset of `shape` of which only the first `written` entries are stored."""
    def edit(path):
        with h5py.File(path, "a") as f:
            del f[name]
            d = f.create_dataset(name, shape=shape, dtype=dtype, chunks=(1,), **kw)
            if written:
                d[:written] = 1
    return edit


NEVER_STORED = r"declares {n} elements of {size} bytes but the file stores {stored} bytes of them"


# A length is believed only as far as the file stores the values: a tiny file cannot ask for
# terabytes, and values never written are not read as fill values.
@pytest.mark.parametrize("edit,expected", [
    (_declare("X/indices", (2**62,)),
     "reading X matrix: reading X/indices: " + NEVER_STORED.format(n=2**62, size=4, stored=0)),
    (_declare("X/data", (2**62,)), "reading X matrix: reading X/data: " + NEVER_STORED.format(n=2**62, size=4, stored=0)),
    (_declare("X/indptr", (2**62,)),
     "reading X matrix: reading X/indptr: " + NEVER_STORED.format(n=2**62, size=4, stored=0)),
    (_declare("obs/_index", (2**40,), dtype=h5py.string_dtype()),
     "reading obs index: cannot read index dataset: /obs/_index: " + NEVER_STORED.format(n=2**40, size=16, stored=0)),
    (_declare("X/data", (6,), written=2), "reading X matrix: reading X/data: " + NEVER_STORED.format(n=6, size=4, stored=8)),
    (_declare("X/data", (2**40,), compression="gzip"),
     "reading X matrix: reading X/data: " + NEVER_STORED.format(n=2**40, size=4, stored=0) + " (compressed)"),
    (_declare("obs/batch/codes", (2**62,), dtype="i1"),
     "reading obs/batch: reading obs/batch/codes: " + NEVER_STORED.format(n=2**62, size=1, stored=0)),
], ids=["indices", "data", "indptr", "string index", "partly written", "compressed", "batch codes"])
def test_declared_lengths_must_be_stored_in_the_file(h5ad, edit, expected):
    path = h5ad(dense=DENSE, batch_codes=[0, 1, 0], batch_categories=["x", "y"])
    edit(path)
    assert read_error(path) == expected


def _damage_string_length(path, name, position, length, shuffle=False):
    """Overwrites the stored length of one variable-length string, where the file keeps it: in the
    dataset's contiguous bytes, or inside its deflated chunk (rewritten shuffled with `shuffle`)."""
    with h5py.File(path, "a") as f:
        d = f[name]
        if d.chunks is None:
            offset = d.id.get_offset()
        else:
            mask, raw = d.id.read_direct_chunk((0,))
            shuffled = not mask & 1  # the library skips the shuffle filter (bit 0) for strings itself
            refs = np.frombuffer(zlib.decompress(raw), dtype=np.uint8)
            refs = (refs.reshape(16, -1).T if shuffled else refs.reshape(-1, 16)).copy()
            refs[position, :4] = np.frombuffer(np.uint32(length).tobytes(), dtype=np.uint8)
            shuffled = shuffled or shuffle
            d.id.write_direct_chunk((0,), zlib.compress((refs.T if shuffled else refs).tobytes()),
                                    mask & ~1 if shuffled else mask)
            return
    with open(path, "r+b") as out:
        out.seek(offset + 16 * position)
        out.write(np.uint32(length).tobytes())


# The library sizes (and zeroes) a buffer from a string's stored length before it reads the string:
# a damaged length is refused before it can cost gigabytes.
@pytest.mark.parametrize("stored,shuffle", [
    (dict(), False),
    (dict(chunks=(3,), compression="gzip", shuffle=True), False),
    (dict(chunks=(3,), compression="gzip", shuffle=True), True),
], ids=["contiguous", "deflated chunks", "shuffled chunks"])
def test_a_damaged_string_length_is_refused_before_the_read(h5ad, stored, shuffle):
    path = h5ad(dense=DENSE)
    replace(path, "obs/_index", np.array(["c0", "c1", "c2"], dtype=object), dtype=h5py.string_dtype(), **stored)
    _damage_string_length(path, "obs/_index", 1, 2)  # the same length, rewritten: still read
    assert assign(path, "umi")[6] == ["c0", "c1", "c2"]
    _damage_string_length(path, "obs/_index", 1, 4_000_000_000, shuffle)
    size = os.path.getsize(path)
    assert read_error(path) == ("reading obs index: cannot read index dataset: /obs/_index: obs/_index[1] declares "
                                f"a string of 4000000000 bytes, more than the file's {size}")


def _zero_sized_heap_object(path):
    """Makes the first record of the file's global heap collection (where variable-length strings are
    kept) a free-space record of size 0."""
    data = bytearray(open(path, "rb").read())
    at = data.find(b"GCOL")
    assert at >= 0
    record = at + 16  # after the signature, version, reserved bytes and the collection's size
    data[record:record + 2] = bytes(2)  # index 0: free space
    data[record + 8:record + 16] = bytes(8)  # of size 0
    open(path, "wb").write(data)


def test_a_global_heap_object_of_no_size_is_refused_not_looped_on(h5ad):
    # The library's parse of such a heap never moves on; the HDF5 tovrin builds refuses it. A child
    # process keeps a library without that fix from hanging the tests.
    path = h5ad(dense=DENSE)
    _zero_sized_heap_object(path)
    code = ("import sys\nfrom tovrin import _native\ntry:\n    _native._assign_from_h5ad_inmem(sys.argv[1], 'umi')\n"
            "except OSError as e:\n    print('refused:', e)")
    done = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=120)
    assert done.stdout.startswith(f"refused: read_h5ad({path}): "), done.stderr


def test_a_damaged_string_length_in_an_attribute_is_refused(h5ad):
    # An attribute's references live in its group's header, where only the library reads them.
    path = h5ad(dense=DENSE)
    data = bytearray(open(path, "rb").read())
    heap = data.find(b"GCOL")
    reference = np.uint32(len("_index")).tobytes() + np.uint64(heap).tobytes()  # the `_index` attributes
    assert data.count(reference) >= 1
    data = data.replace(reference, np.uint32(4_000_000_000).tobytes() + np.uint64(heap).tobytes())
    open(path, "wb").write(data)
    assert re.fullmatch(r"reading obs index: cannot read /obs/_index attribute: .*variable-length sequence longer "
                        r"than the file.*", read_error(path))


def test_compressed_datasets_are_read(h5ad):
    path = h5ad(dense=DENSE)
    expected = assign(path, "umi")[0]
    with h5py.File(path, "a") as f:
        for name in ("X/data", "X/indices", "X/indptr", "obs/_index"):
            values = f[name][...]
            del f[name]
            f.create_dataset(name, data=values, compression="gzip", shuffle=True,
                             fletcher32=values.dtype.kind != "O", chunks=(1,))
    assert assign(path, "umi")[0].equals(expected)


# Lengths are compared with one another before any values are read: the wrong offsets length is
# found before the damaged barcode it would otherwise have read first.
@pytest.mark.parametrize("edit,expected", [
    (lambda p: replace(p, "X/indptr", np.array([0, 2, 2], dtype=np.int32)),
     "reading X matrix: X/indptr length 3 != n_cells+1 (3+1)"),
    (lambda p: replace(p, "X/data", np.ones(2, dtype=np.int32)),
     'CSR construction failed: invalid structure: "Number of values and column indices must be the same"'),
    (lambda p: replace(p, "obs/batch/codes", np.zeros(4, dtype=np.int8)),
     "reading obs/batch: obs/batch/codes has 4 entries but the file has 3 cells"),
    (lambda p: replace(p, "obs/batch/categories", np.array([f"c{i}" for i in range(65536)], dtype=object),
                       dtype=h5py.string_dtype()),
     "reading obs/batch: obs/batch/categories declares 65536 categories; "
     "tovrin supports up to 65535 distinct batches per dataset"),
], ids=["indptr", "data", "batch codes", "batch categories"])
def test_lengths_are_checked_before_values_are_read(h5ad, edit, expected):
    path = h5ad(dense=DENSE, batch_codes=[0, 1, 0], batch_categories=["x", "y"])
    edit(path)
    replace(path, "obs/_index", np.array([b"\xff", b"b", b"c"], dtype=object), dtype=h5py.string_dtype())
    assert read_error(path) == expected


def test_more_stored_entries_than_the_matrix_holds_is_refused(h5ad):
    path = h5ad(indptr=[0, 3], indices=[0, 1, 2], data=[1, 1, 1], n_guides=2, barcodes=["a"])
    assert read_error(path) == "reading X matrix: X/indices declares 3 stored entries, more than the 1 cells x 2 guides can hold"
