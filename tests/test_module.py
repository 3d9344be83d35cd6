"""The extension module itself: its surface, argument conversion, the result tuple and the
hand-off of native buffers to numpy and pyarrow."""

import importlib.metadata
import json
import pathlib

import numpy as np
import pyarrow as pa
import pytest

import tovrin
from tovrin import _native
from tovrin.models import MODELS

assign = _native._assign_from_h5ad_inmem

DENSE = [[5, 0, 1], [0, 0, 0], [7, 9, 9], [2, 6, 0]]

SCHEMA = pa.schema([
    pa.field("cell_barcode", pa.utf8(), nullable=False),
    pa.field("guide_id", pa.dictionary(pa.int16(), pa.utf8())),
    pa.field("target_gene", pa.dictionary(pa.int16(), pa.utf8())),
    pa.field("umi_count", pa.uint32()),
    pa.field("assignment_confidence", pa.float32()),
    pa.field("assignment_model", pa.dictionary(pa.int8(), pa.utf8()), nullable=False),
    pa.field("is_unassigned", pa.bool_(), nullable=False),
    pa.field("is_multi_infected", pa.bool_(), nullable=False),
    pa.field("n_guides_detected", pa.uint8(), nullable=False),
])

UNKNOWN = ": expected one of " + "/".join(MODELS)


def test_module_surface():
    assert _native.__version__ == "v0.2.0"
    # One version string: the package metadata; the module reports it with a leading "v".
    assert tovrin.__version__ == importlib.metadata.version("tovrin") == "0.2.0"
    assert _native.__file__.endswith(".abi3.so")
    assert _native._assign_from_h5ad_inmem.__text_signature__ == (
        "(h5ad_path, model, *, min_confidence=None, quantile=None, n_jobs=None)")
    assert issubclass(_native.InternalError, BaseException)
    assert not issubclass(_native.InternalError, Exception)


def test_result_tuple(h5ad):
    path = h5ad(dense=DENSE, barcodes=["a", "b", "c", "d"], guides=["gA", "gB", "gC"])
    result = assign(path, "umi")
    assert isinstance(result, tuple) and len(result) == 10
    table, a_ptr, a_idx, data, idx, ptr, barcodes, guides, model, params = result
    assert isinstance(table, pa.RecordBatch)
    assert table.schema == SCHEMA and table.schema.metadata is None
    table.validate(full=True)
    assert table.to_pydict() == {
        "cell_barcode": ["a", "b", "c", "d"],
        "guide_id": ["gA", None, "gB", "gB"],
        "target_gene": [None] * 4,
        "umi_count": [5, None, 9, 6],
        "assignment_confidence": [1.0, None, 1.0, 1.0],
        "assignment_model": ["umi"] * 4,
        "is_unassigned": [False, True, False, False],
        "is_multi_infected": [False, False, True, False],
        "n_guides_detected": [1, 0, 3, 1],
    }
    assert len(table.column("assignment_model").dictionary) == 1
    assert table.column("guide_id").dictionary.to_pylist() == ["gA", "gB"]
    expected_arrays = [[0, 1, 1, 4, 5], [0, 0, 1, 2, 1], [5, 1, 7, 9, 9, 2, 6], [0, 2, 0, 1, 2, 0, 1],
                       [0, 2, 2, 5, 7]]
    for array, expected in zip(result[1:6], expected_arrays):
        assert array.dtype == np.uint32 and array.ndim == 1
        assert array.strides == (4,)
        assert array.flags.writeable
        assert array.tolist() == expected
    assert barcodes == ["a", "b", "c", "d"] and guides == ["gA", "gB", "gC"]
    assert model == "umi"
    assert params == '{"umi_threshold":5}'


def test_numpy_arrays_own_independent_buffers(h5ad):
    path = h5ad(dense=DENSE)
    first = assign(path, "umi")
    second = assign(path, "umi")
    first[3][:] = 0  # writeable, and writing touches nothing else
    assert second[3].tolist() == [5, 1, 7, 9, 9, 2, 6]
    del first
    assert second[4].base is not None  # the array keeps its native owner alive


def test_record_batch_outlives_everything_else(h5ad):
    path = h5ad(dense=DENSE, barcodes=["w", "x", "y", "z"])
    table = assign(path, "umi")[0]
    import gc
    gc.collect()
    assert table.column("cell_barcode").to_pylist() == ["w", "x", "y", "z"]
    assert pa.Table.from_batches([table]).num_rows == 4


def test_empty_file_and_empty_rows(h5ad):
    table, a_ptr, a_idx, data, idx, ptr, barcodes, guides, _, _ = assign(
        h5ad(indptr=[0], indices=[], data=[], n_guides=2), "umi")
    assert table.num_rows == 0 and table.schema == SCHEMA
    assert a_ptr.tolist() == [0] and ptr.tolist() == [0] and a_idx.size == 0 and data.size == 0
    assert barcodes == [] and guides == ["g0", "g1"]


@pytest.mark.parametrize("name", ["UMI", "Gauss", "umi ", " umi", "", 'a"b\\c', "tab\there", "line\nbreak"])
def test_names_match_byte_for_byte(h5ad, name):
    path = h5ad(dense=DENSE)
    with pytest.raises(ValueError) as info:
        assign(path, name)
    escaped = name.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t").replace("\n", "\\n")
    assert str(info.value) == f'unknown model "{escaped}"' + UNKNOWN


def test_file_is_read_before_the_model_name(tmp_path):
    with pytest.raises(OSError):
        assign(str(tmp_path / "missing.h5ad"), "no-such-model")


@pytest.mark.parametrize("kwargs,exc,text", [
    (dict(h5ad_path=pathlib.Path("x.h5ad"), model="umi"), TypeError, "argument 'h5ad_path': "),
    (dict(h5ad_path=b"x.h5ad", model="umi"), TypeError, "argument 'h5ad_path': "),
    (dict(h5ad_path="x.h5ad", model=3), TypeError, "argument 'model': "),
    (dict(h5ad_path="x.h5ad", model="umi", min_confidence="high"), TypeError, "argument 'min_confidence': "),
    (dict(h5ad_path="x.h5ad", model="umi", quantile=[0.1]), TypeError, "argument 'quantile': "),
    (dict(h5ad_path="x.h5ad", model="umi", n_jobs=1.5), TypeError, "argument 'n_jobs': "),
    (dict(h5ad_path="x.h5ad", model="umi", n_jobs="2"), TypeError, "argument 'n_jobs': "),
    (dict(h5ad_path="x.h5ad", model="umi", n_jobs=-1), ValueError, "worker pool failed to initialise: n_jobs=-1 "),
    (dict(h5ad_path="x.h5ad", model="umi", n_jobs=2**70), ValueError,
     f"worker pool failed to initialise: n_jobs={2**70} "),
    (dict(h5ad_path="x.h5ad"), TypeError, ""),
    (dict(h5ad_path="x.h5ad", model="umi", colour="red"), TypeError, ""),
], ids=["path object", "bytes path", "model int", "min_confidence str", "quantile list", "n_jobs float",
        "n_jobs str", "n_jobs negative", "n_jobs huge", "missing model", "unexpected keyword"])
def test_argument_errors_come_before_reading(kwargs, exc, text):
    # The path does not exist: these must fail on the argument, not on the file.
    with pytest.raises(exc) as info:
        assign(**kwargs)
    assert str(info.value).startswith(text)


def test_keyword_only_and_positional_arguments(h5ad):
    path = h5ad(dense=DENSE)
    with pytest.raises(TypeError):
        assign(path, "umi", 0.5)
    assert assign(h5ad_path=path, model="umi")[8] == "umi"


def test_unused_settings_are_accepted_and_ignored(h5ad):
    path = h5ad(dense=DENSE)
    plain = assign(path, "umi")
    other = assign(path, "umi", min_confidence=0.9, quantile=0.25)
    assert other[9] == '{"umi_threshold":5}'
    assert other[0].equals(plain[0])
    assert json.loads(other[9]) == {"umi_threshold": 5}


@pytest.mark.parametrize("path", ["bad\udcffpath.h5ad", "nul\0inside.h5ad"], ids=["lone surrogate", "NUL"])
def test_unusable_paths_fail_at_open(path):
    with pytest.raises(OSError) as info:
        assign(path, "umi")
    assert "cannot open H5AD: " in str(info.value)


def test_umi_on_the_real_screen_matches_a_plain_restatement(real_data):
    table, a_ptr, a_idx, data, idx, ptr, barcodes, guides, _, _ = assign(real_data, "umi")
    unassigned = table.column("is_unassigned").to_numpy(zero_copy_only=False)
    detected = table.column("n_guides_detected").to_numpy()
    for c in range(len(barcodes)):
        counts = data[ptr[c]:ptr[c + 1]]
        passing = idx[ptr[c]:ptr[c + 1]][counts >= 5]
        assert detected[c] == min(len(passing), 255)
        assert unassigned[c] == (len(passing) == 0)
        assert a_idx[a_ptr[c]:a_ptr[c + 1]].tolist() == passing.tolist()


def test_record_batch_shares_native_buffers(h5ad):
    path = h5ad(dense=DENSE * 1000)
    before = pa.total_allocated_bytes()
    table = assign(path, "umi")[0]
    assert table.num_rows == 4000
    assert pa.total_allocated_bytes() == before  # pyarrow allocated nothing: the columns are ours


# Any integer beyond the pool's range, of any size, is one ValueError naming it as given (numpy's
# integers too); an integer's width is no reason for an OverflowError.
@pytest.mark.parametrize("n_jobs,rule", [
    (1025, "is more threads than tovrin will start (at most 1024)"),
    (5000, "is more threads than tovrin will start (at most 1024)"),
    (2**31 - 1, "is more threads than tovrin will start (at most 1024)"),
    (2**40, "is more threads than tovrin will start (at most 1024)"),
    (2**64, "is more threads than tovrin will start (at most 1024)"),
    (np.uint64(2**64 - 1), "is more threads than tovrin will start (at most 1024)"),
    (-1, "is not a number of threads (0 or None for the default, at most 1024)"),
    (-2**64, "is not a number of threads (0 or None for the default, at most 1024)"),
])
def test_thread_counts_out_of_range_are_a_value_error(h5ad, n_jobs, rule):
    path = h5ad(dense=DENSE)
    text = f"worker pool failed to initialise: n_jobs={int(n_jobs)} {rule}"
    arrays = dict(indptr=np.array([0, 1]), indices=np.array([0]), data=np.array([3]), barcodes=["a"],
                  guide_ids=["g"], batch_codes=None, batch_categories=[])
    calls = (lambda: assign(path, "poisson", n_jobs=n_jobs), lambda: _native._score(path, "poisson", n_jobs=n_jobs),
             lambda: _native._run(arrays, "umi", {}, n_jobs=n_jobs),
             lambda: _native._run(arrays, "poisson", {}, score=True, n_jobs=n_jobs))
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text


def test_threads_the_system_will_not_start_are_a_value_error_not_an_abort(h5ad):
    # The address space is capped just above what the process uses, so that 1000 thread stacks do
    # not fit: the pool finds out before the thread library would, and the call raises.
    import subprocess
    import sys

    path = h5ad(dense=DENSE * 500)
    code = (
        "import resource\n"
        "from tovrin import _native\n"
        "vm = next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize:')) * 1024\n"
        "resource.setrlimit(resource.RLIMIT_AS, (vm + 2**30, resource.RLIM_INFINITY))\n"
        "try:\n"
        f"    _native._score({path!r}, 'poisson', n_jobs=1000)\n"
        "except ValueError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("worker pool failed to initialise: cannot start 1000 threads: "), out.stdout


def test_missing_numpy_is_an_internal_failure(h5ad):
    import subprocess
    import sys

    path = h5ad(dense=DENSE)
    code = (
        "import sys, pyarrow\n"
        "from tovrin import _native\n"
        "sys.modules['numpy'] = None\n"
        "try:\n"
        f"    _native._assign_from_h5ad_inmem({path!r}, 'umi')\n"
        "except _native.InternalError as e:\n"
        "    print(str(e).startswith('Failed to access NumPy array API capsule'))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


@pytest.mark.parametrize("model", ["umi", "max", "ratio", "quantiles", "poisson"])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), -1.0, 0.0, 1e30, 10**400 // 10**399])
def test_absurd_settings_give_a_table_not_a_crash(h5ad, model, value):
    path = h5ad(dense=DENSE * 5)
    table = assign(path, model, min_confidence=value, quantile=value)[0]
    table.validate(full=True)
    assert table.num_rows == 20


def test_n_jobs_takes_integer_like_objects_and_any_thread_count_silently(h5ad, capfd):
    path = h5ad(dense=DENSE * 50)
    expected = assign(path, "quantiles", n_jobs=1)[0]
    for n_jobs in (np.int64(2), np.uint8(3), 7, 64):
        assert assign(path, "quantiles", n_jobs=n_jobs)[0].equals(expected)
    assert capfd.readouterr() == ("", "")


# One guide per cell, each above the umi threshold: the table names every guide once. 32,768 ids fit
# 16-bit dictionary keys; one more and the column's keys are 32-bit.
@pytest.mark.parametrize("n,index_type", [(32768, pa.int16()), (32769, pa.int32())])
def test_large_guide_libraries_get_wider_dictionary_keys(h5ad, n, index_type):
    path = h5ad(indptr=np.arange(n + 1), indices=np.arange(n), data=np.full(n, 6), n_guides=n)
    table = assign(path, "umi")[0]
    table.validate(full=True)
    guide_id = table.column("guide_id")
    assert guide_id.type == pa.dictionary(index_type, pa.utf8())
    assert table.schema.field("guide_id").type.index_type == index_type
    assert len(guide_id.dictionary) == n
    assert guide_id.indices.to_pylist() == list(range(n))
    assert guide_id.to_pylist()[-2:] == [f"g{n - 2}", f"g{n - 1}"]
    assert table.schema.remove(1).equals(SCHEMA.remove(1))
    df = tovrin.assign(path, "umi").to_pandas()
    assert df["guide_id"].iloc[-1] == f"g{n - 1}"
