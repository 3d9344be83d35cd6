"""Other layouts of X (column-major groups, dense arrays), objects that lead out of the file, and the
string forms of names: each read like the CSR form or refused with a message naming the object."""

import anndata
import h5py
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from tovrin import _native

assign = _native._assign_from_h5ad_inmem

RNG = np.random.default_rng(7)
# 40 cells x 4 guides: a background of small counts and one strong guide in most cells.
SCREEN = RNG.poisson(1.0, size=(40, 4))
SCREEN[np.arange(40), RNG.integers(0, 4, size=40)] += RNG.integers(20, 60, size=40)
SCREEN[::9] = 0
DENSE = [[5, 0, 1], [0, 0, 0], [7, 9, 9]]
NOT_WHOLE = "guide counts must be whole numbers \u2265 0"
SUPPORTED = "supported: csr_matrix, csc_matrix or a dense 2-D array"
INSIDE = "tovrin reads only what is inside the file it is given"


def read_error(path, model="umi"):
    with pytest.raises(OSError) as info:
        assign(path, model)
    text = str(info.value)
    prefix = f"read_h5ad({path}): "
    assert text.startswith(prefix)
    return text[len(prefix):]


def same_result(a, b):
    assert a[0].equals(b[0])
    for x, y in zip(a[1:], b[1:]):
        assert (x == y) if isinstance(x, (list, str, dict)) else np.array_equal(x, y)


@pytest.mark.parametrize("model", ["umi", "ratio", "poisson"])
@pytest.mark.parametrize("layout,options", [
    ("csc", dict()),
    ("csc", dict(data_dtype="float32")),
    ("csc", dict(encoding="csc_matrix", index_dtype="int64")),
    ("csc", dict(shape=False)),
    ("dense", dict()),
    ("dense", dict(data_dtype="float64")),
    ("dense", dict(data_dtype="uint8")),
    ("csr", dict(encoding=None)),  # no encoding-type attribute: taken as CSR
    ("csr", dict(encoding=None, shape=False)),
])
def test_layouts_give_the_table_of_the_csr_form(h5ad, layout, options, model):
    csr = assign(h5ad("csr.h5ad", dense=SCREEN), model)
    other = assign(h5ad("other.h5ad", dense=SCREEN, layout=layout, **options), model)
    same_result(csr, other)


@pytest.mark.parametrize("layout", ["csc", "dense"])
def test_layouts_of_empty_matrices(h5ad, layout):
    same_result(assign(h5ad("a.h5ad", dense=[[0, 0], [0, 0]]), "umi"),
                assign(h5ad("b.h5ad", dense=[[0, 0], [0, 0]], layout=layout), "umi"))


# (layout, dtype, counts, the refused entry as the message names it)
@pytest.mark.parametrize("layout,dtype,dense,entry", [
    ("dense", "float64", [[5, 0, 1], [0, 0, 0], [7, 0.5, 9]], "X[2, 1] = 0.5"),
    ("dense", "float32", [[5, 0, 1], [0, -2, 0], [7, 9, 9]], "X[1, 1] = -2.0"),
    ("dense", "float64", [[5, 0, float("nan")], [0, 0, 0], [7, 9, 9]], "X[0, 2] = NaN"),
    ("dense", "int16", [[5, 0, 1], [0, 0, 0], [7, 9, -1]], "X[2, 2] = -1"),
    # column-major entries run over guides: (0,0)=5, (2,0)=7, (2,1)=0.5, ...
    ("csc", "float64", [[5, 0, 1], [0, 0, 0], [7, 0.5, 9]], "X/data[2] = 0.5"),
])
def test_counts_of_other_layouts_are_checked(h5ad, layout, dtype, dense, entry):
    path = h5ad(dense=dense, layout=layout, data_dtype=dtype)
    assert read_error(path) == f"reading X matrix: {entry}: {NOT_WHOLE}"


def test_too_large_dense_count_is_refused(h5ad):
    path = h5ad(dense=[[5, 0], [2**32, 1]], layout="dense", data_dtype="int64")
    assert read_error(path) == ("reading X matrix: X[1, 0] = 4294967296: "
                                "guide counts must fit 32 bits (at most 4294967295)")


def _dense_x(data):
    def edit(path):
        with h5py.File(path, "a") as f:
            del f["X"]
            f["X"] = data
    return edit


def _csc_edit(name, data):
    def edit(path):
        with h5py.File(path, "a") as f:
            del f[name]
            f[name] = data
    return edit


@pytest.mark.parametrize("options,edit,expected", [
    (dict(encoding="foo"), None, f"X is encoded as 'foo'; {SUPPORTED}"),
    (dict(encoding="array"), None, f"X is encoded as 'array'; {SUPPORTED}"),
    (dict(), _dense_x(np.arange(9)), f"X is a 1-D dataset; {SUPPORTED}"),
    (dict(), _dense_x(np.zeros((3, 3, 1))), f"X is a 3-D dataset; {SUPPORTED}"),
    (dict(), _dense_x(np.zeros((3, 2))), "X is 3 x 2 but the file has 3 cells and 3 guides"),
    (dict(shape=(4, 3)), None, "X has shape (4, 3) but the file has 3 cells and 3 guides"),
    (dict(layout="csc", shape=(3, 2)), None, "X has shape (3, 2) but the file has 3 cells and 3 guides"),
    (dict(layout="csc"), _csc_edit("X/indptr", np.array([0, 2, 3], dtype=np.int32)),
     "X/indptr length 3 != n_guides+1 (3+1)"),
    (dict(layout="csc"), _csc_edit("X/indices", np.array([0, 2, 2, 3, 2], dtype=np.int32)),
     "X/indices[3] = 3: cell index out of range for 3 cells"),
    (dict(layout="csc"), _csc_edit("X/indptr", np.array([0, 3, 2, 5], dtype=np.int32)),
     "X/indptr[2] = 2: column offsets must start at 0, never decrease and end at the 5 entries"),
    (dict(layout="csc"), _csc_edit("X/data", np.array([1, 2, 3], dtype=np.int32)),
     "X/data has 3 entries but X/indices has 5"),
], ids=["foo", "array", "1-D", "3-D", "dense shape", "shape attribute", "csc shape attribute", "csc indptr",
        "csc cell index", "csc offsets", "csc data length"])
def test_unsupported_or_inconsistent_x_is_refused(h5ad, options, edit, expected):
    path = h5ad(dense=DENSE, **options)
    if edit:
        edit(path)
    assert read_error(path) == f"reading X matrix: {expected}"


# An encoding tovrin does not read is what is wrong with X, whatever its arrays would mean as rows:
# these column-major offsets (over 3 guides) do not have the length rows (over 2 cells) would need.
@pytest.mark.parametrize("encoding,expected", [
    ("foo", f"X is encoded as 'foo'; {SUPPORTED}"),
    (np.int64(3), "cannot read the X encoding-type attribute: expected a string, found an int64 value"),
], ids=["unsupported", "not a string"])
def test_x_is_refused_by_its_encoding_before_its_lengths(h5ad, encoding, expected):
    path = h5ad(dense=[[1, 0, 2], [0, 3, 0]], layout="csc", encoding=encoding)
    assert read_error(path) == f"reading X matrix: {expected}"


def _external_storage(tmp_path, name):
    def edit(path):
        with h5py.File(path, "a") as f:
            values = f[name][()]
            del f[name]
            raw = tmp_path / "raw.bin"
            raw.write_bytes(values.tobytes())
            f.create_dataset(name, shape=values.shape, dtype=values.dtype,
                             external=[(str(raw), 0, values.nbytes)])
    return edit


def _external_link(tmp_path, name):
    def edit(path):
        other = tmp_path / "other.h5"
        with h5py.File(path, "r") as src, h5py.File(other, "w") as dst:
            src.copy(src[name], dst, "target")
        with h5py.File(path, "a") as f:
            del f[name]
            f[name] = h5py.ExternalLink(str(other), "target")
    return edit


@pytest.mark.parametrize("name,what,context", [
    ("X/data", "external storage", "reading X matrix: "),
    ("X/indices", "external storage", "reading X matrix: "),
    ("X", "external storage", "reading X matrix: "),
    ("obs/batch/codes", "external storage", "reading obs/batch: "),
    ("X/data", "external link", "reading X matrix: "),
    ("X", "external link", "reading X matrix: "),
    ("var", "external link", "reading var index: "),
    ("var/_index", "external link", "reading var index: "),
    ("obs/batch", "external link", "reading obs/batch: "),
])
def test_nothing_outside_the_file_is_read(tmp_path, h5ad, name, what, context):
    layout = "dense" if name == "X" and what == "external storage" else "csr"
    batch = dict(batch_codes=[0, 1, 0], batch_categories=["a", "b"]) if "codes" in name else dict(batch=["a", "b", "a"])
    path = h5ad(dense=DENSE, layout=layout, **batch)
    (_external_storage if what == "external storage" else _external_link)(tmp_path, name)(path)
    why = "keeps its values in an external file" if what == "external storage" else "is a link to another file"
    assert read_error(path) == f"{context}{name} {why}; {INSIDE}"


def test_a_soft_link_to_an_external_link_is_refused(tmp_path, h5ad):
    path = h5ad(dense=DENSE)
    _external_link(tmp_path, "X/data")(path)
    with h5py.File(path, "a") as f:
        f.move("X/data", "elsewhere")
        f["X/data"] = h5py.SoftLink("/elsewhere")
    assert read_error(path) == f"reading X matrix: X/data is a link to another file; {INSIDE}"


def test_a_soft_link_inside_the_file_is_followed(h5ad):
    plain = assign(h5ad("a.h5ad", dense=DENSE), "umi")
    path = h5ad("b.h5ad", dense=DENSE)
    with h5py.File(path, "a") as f:
        f.move("X/data", "counts")
        f["X/data"] = h5py.SoftLink("/counts")
    same_result(plain, assign(path, "umi"))


def _bytes_at(name, position):
    def edit(path):
        with h5py.File(path, "a") as f:
            values = [v if isinstance(v, bytes) else v.encode() for v in f[name][()]]
            values[position] = b"bad\xff"
            del f[name]
            f.create_dataset(name, data=np.array(values, dtype=object), dtype=h5py.string_dtype("utf-8"))
    return edit


@pytest.mark.parametrize("options,name,position,context", [
    (dict(), "obs/_index", 2, "reading obs index: cannot read index dataset: /obs/_index: "),
    (dict(), "var/_index", 1, "reading var index: cannot read index dataset: /var/_index: "),
    (dict(batch=["a", "b", "a"]), "obs/batch", 0, "reading obs/batch: "),
    (dict(batch_codes=[0, 1, 0], batch_categories=["a", "b"]), "obs/batch/categories", 1,
     "reading obs/batch: reading obs/batch/categories: "),
])
def test_names_that_are_not_utf8_are_refused(h5ad, options, name, position, context):
    path = h5ad(dense=DENSE, **options)
    _bytes_at(name, position)(path)
    assert read_error(path) == f"{context}{name}[{position}] is not valid UTF-8"


def test_fixed_length_invalid_utf8_is_refused(h5ad):
    path = h5ad(dense=DENSE)
    with h5py.File(path, "a") as f:
        del f["obs/_index"]
        f["obs"].create_dataset("_index", data=np.array([b"a", b"\xc3", b"c"], dtype="S2"))
    assert read_error(path) == ("reading obs index: cannot read index dataset: /obs/_index: "
                                "obs/_index[1] is not valid UTF-8")


BATCHES = [f"r{i % 3}" for i in range(40)]


@pytest.mark.parametrize("options", [
    dict(batch=BATCHES),
    dict(batch_codes=[i % 3 for i in range(40)], batch_categories=["r0", "r1", "r2"]),
], ids=["string column", "categorical"])
def test_fixed_length_strings_read_like_variable_length(h5ad, options):
    fixed = ("obs/index", "var/index", "batch", "categories")
    variable = assign(h5ad("v.h5ad", dense=SCREEN, **options), "poisson")
    same_result(variable, assign(h5ad("f.h5ad", dense=SCREEN, fixed_strings=fixed, **options), "poisson"))


def test_fixed_length_batch_column_is_read_not_ignored(h5ad):
    path = h5ad(dense=DENSE, batch=["a", "b", "a", "b"], fixed_strings=("batch",))
    assert read_error(path) == "reading obs/batch: obs/batch has 4 entries but the file has 3 cells"


@pytest.mark.parametrize("store", [sp.csc_matrix, np.asarray], ids=["csc_matrix", "dense"])
def test_files_written_by_anndata_in_other_layouts(tmp_path, store):
    obs = pd.DataFrame({"batch": pd.Categorical([f"r{i % 2}" for i in range(len(SCREEN))])},
                       index=[f"BC{i}" for i in range(len(SCREEN))])
    var = pd.DataFrame(index=[f"sg{j}" for j in range(SCREEN.shape[1])])
    paths = []
    for name, x in [("csr", sp.csr_matrix(SCREEN)), ("other", store(SCREEN))]:
        paths.append(str(tmp_path / f"{name}.h5ad"))
        anndata.AnnData(X=x, obs=obs, var=var).write_h5ad(paths[-1])
    same_result(assign(paths[0], "poisson"), assign(paths[1], "poisson"))
