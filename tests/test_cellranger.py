"""Cell Ranger's feature-barcode matrix, read by the engine: the guide features kept and read as the
same counts written as H5AD are, the options that choose them, the targets, and every malformed file
refused with a message that names what is wrong."""

import os
import re
import subprocess
import sys

import h5py
import numpy as np
import pyarrow as pa
import pytest

import tovrin
from tovrin import _native
from tovrin.models import AVAILABLE
from tovrin.simulate import simulate_screen

from conftest import GUIDE_TYPE, guide_screen_10x, write_feature_matrix

GENE = "Gene Expression"
ANTIBODY = "Antibody Capture"


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    """A small simulated screen as H5AD and the same guide counts in a feature-barcode matrix, with
    gene features among the guides."""
    folder = tmp_path_factory.mktemp("screen")
    h5ad = folder / "screen.h5ad"
    simulate_screen(h5ad, cells=120, guides=8, moi=1.2, batches=1, seed=3)
    with h5py.File(h5ad, "r") as f:
        indptr, indices, data = (f[f"X/{k}"][...] for k in ("indptr", "indices", "data"))
        guides = [g.decode() for g in f["var/_index"][...]]
        barcodes = [b.decode() for b in f["obs/_index"][...]]
    h5 = guide_screen_10x(folder / "filtered_feature_bc_matrix.h5", indptr, indices, data, len(guides), guides,
                          barcodes, n_genes=30)
    return str(h5ad), h5


@pytest.mark.filterwarnings("ignore:.*did not converge")
@pytest.mark.parametrize("model", AVAILABLE)
def test_same_results_as_h5ad(screen, model):
    h5ad, h5 = screen
    expected = tovrin.assign(h5ad, model, n_jobs=1)
    got = tovrin.assign(h5, model, n_jobs=1)
    assert got.table.equals(expected.table)
    assert got.guide_ids == expected.guide_ids and got.cell_barcodes == expected.cell_barcodes
    assert (got.counts != expected.counts).nnz == 0


def test_scores_as_h5ad(screen):
    h5ad, h5 = screen
    assert tovrin.score(h5, "poisson").decide(0.7).table.equals(tovrin.score(h5ad, "poisson").decide(0.7).table)


def test_many_blocks_and_compression(tmp_path):
    """More entries than one block of the reader (a million) holds, most of them genes: the guides'
    entries are found in every block, also through gzip chunks, and read as H5AD gives them."""
    rng = np.random.default_rng(1)
    n_cells, n_guides = 1500, 6
    guide_counts = rng.poisson(0.6, size=(n_cells, n_guides)) * rng.integers(1, 30, size=(n_cells, n_guides))
    indptr = np.concatenate([[0], np.cumsum((guide_counts > 0).sum(axis=1))])
    indices = np.nonzero(guide_counts)[1]
    data = guide_counts[guide_counts > 0]
    guides, barcodes = [f"sg{j}" for j in range(n_guides)], [f"AC{i:06d}" for i in range(n_cells)]
    h5ad = tmp_path / "guides.h5ad"
    from conftest import write_h5ad

    write_h5ad(h5ad, indptr=indptr, indices=indices, data=data, n_guides=n_guides, guides=guides, barcodes=barcodes)
    expected = tovrin.assign(str(h5ad), "umi").table
    for compression in (None, "gzip"):
        h5 = guide_screen_10x(tmp_path / f"m-{compression}.h5", indptr, indices, data, n_guides, guides, barcodes,
                              n_genes=1600, compression=compression)
        with h5py.File(h5, "r") as f:
            assert len(f["matrix/indices"]) > 2_000_000
        assert tovrin.assign(h5, "umi").table.equals(expected)


COUNTS = [[3, 0, 1, 0],   # gene
          [5, 0, 0, 7],   # guide sgA
          [0, 2, 0, 0],   # antibody
          [0, 9, 1, 0],   # guide sgB
          [1, 1, 1, 1]]   # guide NT
TYPES = [GENE, GUIDE_TYPE, ANTIBODY, GUIDE_TYPE, GUIDE_TYPE]
IDS = ["ENSG1", "sgA-1", "CD4", "sgB-1", "NT-1"]
NAMES = ["GENE1", "A", "CD4_TotalSeq", "B", "non-targeting"]


def small(tmp_path, name="m.h5", **kw):
    return write_feature_matrix(tmp_path / name, kw.pop("counts", COUNTS), kw.pop("types", TYPES),
                                ids=kw.pop("ids", IDS), names=kw.pop("names", NAMES), **kw)


def test_guides_kept_in_file_order(tmp_path):
    a = tovrin.assign(small(tmp_path), "umi", umi_threshold=1)
    assert a.guide_ids == ["sgA-1", "sgB-1", "NT-1"]
    assert a.counts.toarray().tolist() == [[5, 0, 1], [0, 9, 1], [0, 1, 1], [7, 0, 1]]
    assert a.cell_barcodes == [f"AAACCTG{i:04d}-1" for i in range(4)]


@pytest.mark.parametrize("options, guides", [
    (dict(var_names="name"), ["A", "B", "non-targeting"]),
    (dict(var_names="id"), ["sgA-1", "sgB-1", "NT-1"]),
    (dict(feature_type=ANTIBODY), ["CD4"]),
    (dict(feature_type=ANTIBODY, var_names="name"), ["CD4_TotalSeq"]),
])
def test_feature_options(tmp_path, options, guides):
    assert tovrin.assign(small(tmp_path), "umi", **options).guide_ids == guides
    assert tovrin.score(small(tmp_path), "poisson", **options).guide_ids == guides


def test_no_feature_of_the_type_lists_the_types(tmp_path):
    plain = small(tmp_path, "plain.h5", counts=COUNTS[:1] + COUNTS[2:3], types=[GENE, ANTIBODY], ids=["G", "CD4"], names=["G", "C"])
    for path, options, wanted in [(plain, {}, GUIDE_TYPE), (small(tmp_path), {"feature_type": "CRISPR"}, "CRISPR")]:
        with pytest.raises(OSError) as info:
            tovrin.assign(path, "umi", **options)
        found = "'Gene Expression' (1), 'Antibody Capture' (1)" if path == plain else \
            "'Gene Expression' (1), 'CRISPR Guide Capture' (3), 'Antibody Capture' (1)"
        assert str(info.value) == (f"read_h5ad({path}): no feature of type '{wanted}' in matrix/features/feature_type; "
                                   f"the file has {found}")


@pytest.mark.parametrize("column, targets, expected", [
    ("target_gene_name", ["", "GATA1", "", "TAL1", "Non-Targeting"], {"sgA-1": "GATA1", "sgB-1": "TAL1",
                                                                        "NT-1": "Non-Targeting"}),
    ("target_gene_id", ["", "ENSG9", "", "", ""], {"sgA-1": "ENSG9", "sgB-1": None, "NT-1": None}),
    (None, None, {"sgA-1": None, "sgB-1": None, "NT-1": None}),
])
def test_targets_from_the_feature_reference(tmp_path, column, targets, expected):
    path = small(tmp_path, targets=targets, target_column=column)
    a = tovrin.assign(path, "umi", umi_threshold=1)
    called = a.table.filter(pa.compute.invert(a.table.column("is_unassigned"))).to_pydict()
    assert called["guide_id"] and {g: t for g, t in zip(called["guide_id"], called["target_gene"])} == \
        {g: expected[g] for g in called["guide_id"]}
    scored = tovrin.score(path, "poisson").decide(0.0).table.to_pydict()
    assert all(t == expected[g] for g, t in zip(scored["guide_id"], scored["target_gene"]) if g is not None)


def test_unsorted_features_within_a_cell(tmp_path):
    """Feature indices out of order within a cell are put in order; a feature twice in a cell is refused."""
    def reverse_cells(f):
        indptr, indices, data = f["matrix/indptr"][...], f["matrix/indices"][...], f["matrix/data"][...]
        for c in range(len(indptr) - 1):
            s = slice(indptr[c], indptr[c + 1])
            indices[s], data[s] = indices[s][::-1], data[s][::-1]
        f["matrix/indices"][...], f["matrix/data"][...] = indices, data

    expected = tovrin.assign(small(tmp_path), "umi", umi_threshold=1).table
    assert tovrin.assign(small(tmp_path, "r.h5", edit=reverse_cells), "umi", umi_threshold=1).table.equals(expected)


def replace(name, values, **kw):
    def edit(f):
        del f[name]
        f.create_dataset(name, data=values, **kw)
    return edit


def external(f):
    del f["matrix/data"]
    f["matrix/data"] = h5py.ExternalLink("/nonexistent.h5", "/x")


# (id, writer options, the chain after "read_h5ad(<path>): ", a regex anchored at both ends)
MALFORMED = [
    ("barcodes short", dict(edit=replace("matrix/barcodes", np.array([b"A", b"C"]))),
     re.escape("matrix/barcodes has 2 entries but matrix/shape declares 4 cells")),
    ("feature types short", dict(edit=replace("matrix/features/feature_type", np.array([b"Gene Expression"]))),
     re.escape("matrix/features/feature_type has 1 entries but matrix/shape declares 5 features")),
    ("targets short", dict(targets=["a"] * 5, edit=replace("matrix/features/target_gene_name", np.array([b"x"]))),
     re.escape("matrix/features/target_gene_name has 1 entries but matrix/shape declares 5 features")),
    ("indptr short", dict(edit=replace("matrix/indptr", np.array([0, 2, 4], dtype=np.int64))),
     re.escape("matrix/indptr length 3 != cells+1 (4+1)")),
    ("data short", dict(edit=replace("matrix/data", np.array([1, 2], dtype=np.int32))),
     r"matrix/data has 2 entries but matrix/indices has \d+"),
    ("shape of three", dict(edit=replace("matrix/shape", np.array([5, 4, 1], dtype=np.int32))),
     re.escape("matrix/shape must hold two numbers (features, cells), found 3")),
    ("shape too small for the entries", dict(edit=replace("matrix/shape", np.array([5, 1], dtype=np.int32))),
     re.escape("matrix/barcodes has 4 entries but matrix/shape declares 1 cells")),
    ("declared beyond the file", dict(edit=replace("matrix/indices", None, shape=(2**40,), dtype=np.int64,
                                                   chunks=(4096,), compression="gzip")),
     r"reading matrix/indices: declares 1099511627776 elements of 8 bytes but the file stores \d+ bytes of them "
     r"\(compressed\)"),
    ("barcode not UTF-8", dict(barcodes=[b"AAAC-1", b"\xff\xfe-1", b"AAAT-1", b"AAAG-1"]),
     re.escape("reading matrix/barcodes: matrix/barcodes[1] is not valid UTF-8")),
    ("feature id not UTF-8", dict(ids=["ENSG1", b"sg\xc3-1", "CD4", "sgB-1", "NT-1"]),
     re.escape("reading matrix/features/id: matrix/features/id[1] is not valid UTF-8")),
    ("feature index out of range", dict(edit=lambda f: f["matrix/indices"].__setitem__(0, 5)),
     re.escape("matrix/indices[0] = 5: feature index out of range for 5 features")),
    ("negative feature index", dict(edit=lambda f: f["matrix/indices"].__setitem__(1, -1)),
     re.escape("matrix/indices[1] = -1: feature index out of range for 5 features")),
    ("float indices", dict(edit=lambda f: replace("matrix/indices", f["matrix/indices"][...] + 0.5)(f)),
     re.escape("matrix/indices must be an integer dataset, found float")),
    ("decreasing indptr", dict(edit=replace("matrix/indptr", np.array([0, 5, 3, 8, 11], dtype=np.int64))),
     re.escape("matrix/indptr[2] = 3: cell offsets must start at 0, never decrease and end at the 11 entries")),
    ("negative guide count", dict(counts=[[3, 0, 1, 0], [-5, 0, 0, 7]] + COUNTS[2:]),
     re.escape("matrix/data[1] = -5: guide counts must be whole numbers \u2265 0")),
    ("fractional guide count", dict(data_dtype=np.float32, edit=lambda f: f["matrix/data"].__setitem__(1, 5.5)),
     re.escape("matrix/data[1] = 5.5: guide counts must be whole numbers \u2265 0")),
    ("guide ids repeat", dict(ids=["ENSG1", "sgA", "CD4", "sgA", "NT"]),
     re.escape("matrix/features/id[3] = 'sgA' repeats matrix/features/id[1]: guide ids must be unique")),
    ("no feature types", dict(omit=("matrix/features/feature_type",)),
     r"missing matrix/features/feature_type: .+"),
    ("data in another file", dict(edit=external),
     re.escape("matrix/data is a link to another file; tovrin reads only what is inside the file it is given")),
]


@pytest.mark.parametrize("options, chain", [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_files_are_refused(tmp_path, options, chain):
    path = small(tmp_path, **options)
    with pytest.raises(OSError) as info:
        _native._run(path, "umi", {})
    prefix = f"read_h5ad({path}): "
    assert str(info.value).startswith(prefix)
    assert re.fullmatch(chain, str(info.value)[len(prefix):]), str(info.value)


def test_gene_counts_are_not_checked(tmp_path):
    """Only the guides' counts are read: a gene's count (here fractional) costs nothing and is not refused."""
    path = small(tmp_path, data_dtype=np.float32, edit=lambda f: f["matrix/data"].__setitem__(0, 2.5))
    assert tovrin.assign(path, "umi", umi_threshold=1).counts.toarray()[0].tolist() == [5, 0, 1]


@pytest.mark.parametrize("data, options, message", [
    ("screen.h5ad", dict(feature_type=GUIDE_TYPE), "feature_type= applies only to a Cell Ranger feature-barcode matrix"),
    ("counts.csv", dict(var_names="name"), "var_names= applies only to a Cell Ranger feature-barcode matrix"),
    ("m.h5", dict(var_names="symbol"), "var_names= must be 'id' or 'name', got 'symbol'"),
    ("m.h5", dict(feature_type=""), "feature_type= must name a feature type"),
])
def test_options_checked_before_reading(data, options, message):
    """Nothing is read (the files do not exist): the options are refused first."""
    with pytest.raises(ValueError, match=re.escape(message)):
        tovrin.assign(data, "umi", **options)


def test_engine_refuses_options_for_h5ad(h5ad):
    path = h5ad(dense=[[1, 0], [0, 2]])
    with pytest.raises(OSError, match="feature_type applies to a Cell Ranger feature-barcode matrix"):
        _native._run({"path": path, "feature_type": GUIDE_TYPE}, "umi", {})
    assert tovrin.assign(path, "umi").shape == (2, 2)  # no option: read as H5AD


def cli(*args):
    return subprocess.run([sys.executable, "-m", "tovrin", *args], capture_output=True, text=True,
                          env={**os.environ, "PYTHONWARNINGS": ""})


def test_cli_reads_the_matrix(screen, tmp_path):
    h5ad, h5 = screen
    outs = []
    for path in (h5ad, h5):
        done = cli("assign", path, "--model", "poisson", "--out", "-")
        assert done.returncode == 0, done.stderr
        outs.append(done.stdout)
    assert outs[0] == outs[1] and outs[0].count("\n") == 121
    done = cli("assign", small(tmp_path), "--model", "umi", "--feature-type", ANTIBODY, "--var-names", "name")
    assert done.returncode == 0 and "4 cells x 1 guides" in done.stdout, done.stderr


@pytest.mark.parametrize("args, status, message", [
    (["--feature-type", "CRISPR"], 1, "no feature of type 'CRISPR' in matrix/features/feature_type; the file has"),
    (["--var-names", "symbol"], 2, "argument --var-names: invalid choice: 'symbol'"),
    (["--feature-type", GUIDE_TYPE, "--layer", "counts"], 2,
     "--layer applies to .h5ad and .h5mu files, not to a Cell Ranger matrix"),
])
def test_cli_failures(tmp_path, args, status, message):
    done = cli("assign", small(tmp_path), "--model", "umi", *args)
    assert done.returncode == status and message in done.stderr, done.stderr


def test_cli_feature_type_of_an_h5ad_is_a_usage_error(tmp_path):
    done = cli("assign", str(tmp_path / "missing.h5ad"), "--model", "umi", "--feature-type", ANTIBODY)
    assert done.returncode == 2
    assert "--feature-type applies only to a Cell Ranger feature-barcode matrix" in done.stderr


def test_compare_reads_the_matrix(screen):
    """compare takes the options as assign does; its runs are assign's on the same guides."""
    _, h5 = screen
    comparison = tovrin.compare(h5, ["umi", "poisson"], feature_type=GUIDE_TYPE, var_names="id")
    for model in ("umi", "poisson"):
        assert comparison.assignments[model].table.equals(tovrin.assign(h5, model).table)
