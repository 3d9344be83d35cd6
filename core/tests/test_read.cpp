// The reader's results that only the core sees (batch labels, per-cell totals), the checks of stored
// counts, structure arrays and names, and the refusals at open, on files written here with the HDF5
// C API.
// The other error chains are covered end to end by the Python tests.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tovrin/arrow/array.hpp"
#include "tovrin/io/read.hpp"

namespace {

// Owns one HDF5 file, created or truncated under the test temp directory. The destructor closes
// the file if it is still open and then deletes it, so a test leaves no file behind even when an
// assertion returns early.
class TempFile {
public:
    explicit TempFile(const std::string& name) : path_(testing::TempDir() + name) {
        file_ = H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    }
    ~TempFile() {
        close();
        std::remove(path_.c_str());
    }
    // Tests call this before reading, so the file is complete on disk and the test holds no
    // identifier that would spoil the open-object counts. Setting -1 makes a second call,
    // including the destructor's, do nothing.
    void close() {
        if (file_ >= 0) H5Fclose(file_);
        file_ = -1;
    }
    hid_t id() const { return file_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    hid_t file_ = -1;
};

// Returns a variable-length UTF-8 string type, the form used for names throughout these files; the
// caller closes it.
hid_t vlen_str() {
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, H5T_VARIABLE);
    H5Tset_cset(t, H5T_CSET_UTF8);
    return t;
}

void write_strings(hid_t loc, const char* name, const std::vector<std::string>& values) {
    // The pointers point into `values`, which lives until the write has finished.
    std::vector<const char*> ptrs;
    for (const auto& v : values) ptrs.push_back(v.c_str());
    hsize_t n = values.size();
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t type = vlen_str();
    hid_t d = H5Dcreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data());
    H5Dclose(d);
    H5Tclose(type);
    H5Sclose(space);
}

// `chunk` > 0 stores the dataset in chunks of that many elements.
template <class T>
void write_numbers(hid_t loc, const char* name, hid_t type, const std::vector<T>& values, hsize_t chunk = 0) {
    hsize_t n = values.size();
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // Without a chunk size the dataset stays contiguous. Chunking lets a test make the file's
    // chunks fall across the reader's blocks.
    if (chunk > 0) H5Pset_chunk(dcpl, 1, &chunk);
    hid_t d = H5Dcreate2(loc, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Dclose(d);
    H5Pclose(dcpl);
    H5Sclose(space);
}

// Replaces the dataset `group`/`name` of the file with `values` stored as `stored` (written from `mem`).
template <class T>
void replace_numbers(hid_t f, const char* group, const char* name, hid_t stored, hid_t mem,
                     const std::vector<T>& values, hsize_t chunk = 0) {
    // The dataset is unlinked and created again rather than overwritten, because its stored type
    // may change. Writing from `mem` into `stored` has the library convert, so a test can store
    // float32 or int8 counts written from doubles or int64.
    hid_t g = H5Gopen2(f, group, H5P_DEFAULT);
    H5Ldelete(g, name, H5P_DEFAULT);
    hsize_t n = values.size();
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (chunk > 0) H5Pset_chunk(dcpl, 1, &chunk);
    hid_t d = H5Dcreate2(g, name, stored, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    H5Dwrite(d, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Dclose(d);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Gclose(g);
}

// The `_index` attribute names the dataset that holds the group's index, here `_index` itself.
// H5Awrite gets the address of the pointer because a variable-length string buffer is an array of
// char pointers.
void write_index_attr(hid_t group, const char* value) {
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t type = vlen_str();
    hid_t a = H5Acreate2(group, "_index", type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, type, &value);
    H5Aclose(a);
    H5Tclose(type);
    H5Sclose(space);
}

// Three cells x two guides: counts {0: 3, 1: 2}, {}, {1: 4}.
void write_base(hid_t f) {
    hid_t obs = H5Gcreate2(f, "obs", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    write_index_attr(obs, "_index");
    write_strings(obs, "_index", {"c0", "c1", "c2"});
    H5Gclose(obs);
    hid_t var = H5Gcreate2(f, "var", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    write_index_attr(var, "_index");
    write_strings(var, "_index", {"gA", "gB"});
    H5Gclose(var);
    hid_t x = H5Gcreate2(f, "X", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    // indptr {0, 2, 2, 3}: cell 0 owns entries 0 and 1, cell 1 owns none and cell 2 owns entry 2.
    // indices give the guide columns and data gives the counts.
    write_numbers<std::int32_t>(x, "indptr", H5T_NATIVE_INT32, {0, 2, 2, 3});
    write_numbers<std::int32_t>(x, "indices", H5T_NATIVE_INT32, {0, 1, 1});
    write_numbers<std::int64_t>(x, "data", H5T_NATIVE_INT64, {3, 2, 4});
    H5Gclose(x);
}

// The caller closes the returned group.
hid_t obs_group(hid_t f) { return H5Gopen2(f, "obs", H5P_DEFAULT); }

void write_string_attr(hid_t loc, const char* name, const char* value) {
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t type = vlen_str();
    hid_t a = H5Acreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, type, &value);
    H5Aclose(a);
    H5Tclose(type);
    H5Sclose(space);
}

// write_base's counts stored column-major, as AnnData's csc_matrix.
void write_csc_x(hid_t f) {
    // Column pointers {0, 1, 3}: gA holds cell 0 (count 3) and gB holds cells 0 and 2 (counts 2
    // and 4). This is the same matrix write_base stores by rows. Only this form carries an
    // encoding-type attribute.
    H5Ldelete(f, "X", H5P_DEFAULT);
    hid_t x = H5Gcreate2(f, "X", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    write_string_attr(x, "encoding-type", "csc_matrix");
    write_numbers<std::int32_t>(x, "indptr", H5T_NATIVE_INT32, {0, 1, 3});
    write_numbers<std::int32_t>(x, "indices", H5T_NATIVE_INT32, {0, 0, 2});
    write_numbers<std::int64_t>(x, "data", H5T_NATIVE_INT64, {3, 2, 4});
    H5Gclose(x);
}

// write_base's counts as a dense 3 x 2 dataset of doubles.
void write_dense_x(hid_t f) {
    H5Ldelete(f, "X", H5P_DEFAULT);
    const hsize_t dims[2] = {3, 2};
    // Values are row-major: cell 0 is {3, 2}, cell 1 is all zeros and cell 2 is {0, 4}. The zeros
    // must not become stored entries.
    const double values[6] = {3, 2, 0, 0, 0, 4};
    hid_t space = H5Screate_simple(2, dims, nullptr);
    hid_t d = H5Dcreate2(f, "X", H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
    H5Dclose(d);
    H5Sclose(space);
}

}  // namespace

// Column-major and dense storage give the rows of the CSR form, zeros dropped.
TEST(ReadH5ad, ColumnMajorAndDenseXBecomeRows) {
    // Each iteration makes a fresh file under the same name; the previous TempFile's destructor
    // has already deleted its copy.
    for (auto write : {write_csc_x, write_dense_x}) {
        TempFile file("layout.h5ad");
        write_base(file.id());
        write(file.id());
        file.close();
        auto input = tovrin::io::read_h5ad(file.path()).value();
        // Both layouts must give exactly write_base's row arrays, with 64-bit pointers and 32-bit
        // indices and counts.
        EXPECT_EQ(input.counts.indptr(), (std::vector<std::uint64_t>{0, 2, 2, 3}));
        EXPECT_EQ(input.counts.indices(), (std::vector<std::uint32_t>{0, 1, 1}));
        EXPECT_EQ(input.counts.data(), (std::vector<std::uint32_t>{3, 2, 4}));
    }
}

TEST(ReadH5ad, CountsTotalsAndASingleBatchWithoutObsBatch) {
    TempFile file("plain.h5ad");
    write_base(file.id());
    file.close();
    auto input = tovrin::io::read_h5ad(file.path()).value();
    EXPECT_EQ(input.n_cells(), 3u);
    EXPECT_EQ(input.n_guides(), 2u);
    // Totals are the row sums of the counts: 3 + 2, nothing, and 4.
    const float* totals = input.covariates.total_umi_values();
    EXPECT_EQ(std::vector<float>(totals, totals + 3), (std::vector<float>{5, 0, 4}));
    // Without obs/batch every cell lands in one batch whose only category is "0".
    EXPECT_EQ(input.covariates.batch.codes, (std::vector<std::uint16_t>{0, 0, 0}));
    EXPECT_EQ(input.covariates.batch.categories, (std::vector<std::string>{"0"}));
}

TEST(ReadH5ad, StringBatchCodesInOrderOfFirstAppearance) {
    TempFile file("strings.h5ad");
    write_base(file.id());
    hid_t obs = obs_group(file.id());
    write_strings(obs, "batch", {"y", "x", "y"});
    H5Gclose(obs);
    file.close();
    auto input = tovrin::io::read_h5ad(file.path()).value();
    // Categories are numbered as they first appear: "y" at cell 0 gets code 0 and "x" gets 1.
    EXPECT_EQ(input.covariates.batch.codes, (std::vector<std::uint16_t>{0, 1, 0}));
    EXPECT_EQ(input.covariates.batch.categories, (std::vector<std::string>{"y", "x"}));
}

TEST(ReadH5ad, CategoricalBatchKeepsCodesAndCategories) {
    TempFile file("categorical.h5ad");
    write_base(file.id());
    hid_t obs = obs_group(file.id());
    // A categorical column is a group holding integer codes and category names; the int8 codes
    // come back as uint16.
    hid_t batch = H5Gcreate2(obs, "batch", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    write_numbers<std::int8_t>(batch, "codes", H5T_NATIVE_INT8, {0, 1, 0});
    write_strings(batch, "categories", {"a", "b", "unused"});
    H5Gclose(batch);
    H5Gclose(obs);
    file.close();
    auto input = tovrin::io::read_h5ad(file.path()).value();
    EXPECT_EQ(input.covariates.batch.codes, (std::vector<std::uint16_t>{0, 1, 0}));
    EXPECT_EQ(input.covariates.batch.categories, (std::vector<std::string>{"a", "b", "unused"}));
    // The third category, which no code uses, is kept and simply has no cells.
    EXPECT_EQ(input.covariates.batch.cells_by_batch(), (std::vector<std::vector<std::uint64_t>>{{0, 2}, {1}, {}}));
}

TEST(ReadH5ad, NumericBatchColumnMeansOneBatch) {
    TempFile file("numeric.h5ad");
    write_base(file.id());
    hid_t obs = obs_group(file.id());
    // A plain numeric column is not read as batches, so the cells stay in the single batch "0".
    write_numbers<std::int64_t>(obs, "batch", H5T_NATIVE_INT64, {4, 5, 6});
    H5Gclose(obs);
    file.close();
    auto input = tovrin::io::read_h5ad(file.path()).value();
    EXPECT_EQ(input.covariates.batch.categories, (std::vector<std::string>{"0"}));
    EXPECT_EQ(input.covariates.batch.codes, (std::vector<std::uint16_t>{0, 0, 0}));
}

TEST(ReadH5ad, NulInPathIsRefusedAtOpen) {
    // The length-3 string keeps its embedded NUL, which a C path would cut short. It must be
    // refused at open; rfind at position 0 checks only the message prefix.
    auto r = tovrin::io::read_h5ad(std::string("a\0b", 3));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("cannot open H5AD: ", 0), 0u);
}

// Every path, success or failure, closes what it opened: no file, group, dataset, attribute or
// datatype identifier is left open in the library.
TEST(ReadH5ad, NothingIsLeftOpenOnAnyPath) {
    using Edit = void (*)(hid_t);
    // Edits, in order: none, indptr deleted, data deleted, obs index deleted, var index attribute
    // deleted, string counts, batch code 3 with one category, string batches, fractional counts in
    // chunks of 2, float indices, column-major X, dense X, counts behind an external link to an
    // unwritten file, and a coo_matrix encoding.
    const Edit edits[] = {
        [](hid_t) {},
        [](hid_t f) { H5Ldelete(f, "X/indptr", H5P_DEFAULT); },
        [](hid_t f) { H5Ldelete(f, "X/data", H5P_DEFAULT); },
        [](hid_t f) { H5Ldelete(f, "obs/_index", H5P_DEFAULT); },
        [](hid_t f) { H5Adelete_by_name(f, "var", "_index", H5P_DEFAULT); },
        [](hid_t f) {
            H5Ldelete(f, "X/data", H5P_DEFAULT);
            hid_t x = H5Gopen2(f, "X", H5P_DEFAULT);
            write_strings(x, "data", {"1", "2", "3"});
            H5Gclose(x);
        },
        [](hid_t f) {
            hid_t obs = H5Gopen2(f, "obs", H5P_DEFAULT);
            hid_t batch = H5Gcreate2(obs, "batch", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            write_numbers<std::int32_t>(batch, "codes", H5T_NATIVE_INT32, {0, 3, 0});
            write_strings(batch, "categories", {"a"});
            H5Gclose(batch);
            H5Gclose(obs);
        },
        [](hid_t f) {
            hid_t obs = H5Gopen2(f, "obs", H5P_DEFAULT);
            write_strings(obs, "batch", {"a", "b", "a"});
            H5Gclose(obs);
        },
        [](hid_t f) { replace_numbers<double>(f, "X", "data", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {3, 0.5, 4}, 2); },
        [](hid_t f) { replace_numbers<double>(f, "X", "indices", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {0, 1, 1}); },
        [](hid_t f) { write_csc_x(f); },
        [](hid_t f) { write_dense_x(f); },
        [](hid_t f) {
            H5Ldelete(f, "X/data", H5P_DEFAULT);
            H5Lcreate_external("elsewhere.h5", "/data", f, "X/data", H5P_DEFAULT, H5P_DEFAULT);
        },
        [](hid_t f) {
            hid_t x = H5Gopen2(f, "X", H5P_DEFAULT);
            write_string_attr(x, "encoding-type", "coo_matrix");
            H5Gclose(x);
        },
    };
    // `i` is incremented while the file name is built, so the failure message reports i - 1 as the
    // case index.
    int i = 0;
    for (Edit edit : edits) {
        TempFile file("leak" + std::to_string(i++) + ".h5ad");
        write_base(file.id());
        edit(file.id());
        file.close();
        // H5Fget_obj_count with H5F_OBJ_ALL counts every open identifier of every file. Requiring
        // zero before the read means any count left afterwards belongs to the reader.
        ASSERT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
        (void)tovrin::io::read_h5ad(file.path());
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0) << "case " << i - 1;
    }
}

namespace {

// The rendered error of reading a file made by write_base and then `edit`.
template <class Edit>
std::string error_after(const std::string& name, Edit edit) {
    TempFile file(name);
    write_base(file.id());
    edit(file.id());
    file.close();
    auto r = tovrin::io::read_h5ad(file.path());
    // Returning "no error" on success lets the tables below compare accepted and refused files
    // with one string equality.
    return r ? "no error" : r.error().render();
}

// These are the suffixes of a rendered error after the offending `X/data[i] = value` part.
constexpr const char* kNotWhole = ": guide counts must be whole numbers \u2265 0";
constexpr const char* kTooLarge = ": guide counts must fit 32 bits (at most 4294967295)";

}  // namespace

// Every stored count is checked in its own class before it is narrowed to 32 bits; the library's
// conversion would truncate or saturate it silently.
TEST(ReadH5ad, CountsMustBeWholeNonNegativeAnd32Bit) {
    // Each row stores the same three counts in a different HDF5 class or width. They are written
    // from doubles or int64, and the library converts them on write.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct FloatCase {
        hid_t stored;
        std::vector<double> values;
        std::string expected;  // empty: accepted
    };
    const FloatCase floats[] = {
        {H5T_IEEE_F64LE, {3, 2, 4}, ""},
        {H5T_IEEE_F32LE, {3, 2, 4294967040.0}, ""},  // the largest float32 below 2^32
        {H5T_IEEE_F64LE, {3, 2, 4294967295.0}, ""},
        {H5T_IEEE_F32LE, {3, 0.5, 4}, std::string("X/data[1] = 0.5") + kNotWhole},
        {H5T_IEEE_F64LE, {3, 2, -1}, std::string("X/data[2] = -1.0") + kNotWhole},
        {H5T_IEEE_F64LE, {nan, 2, 4}, std::string("X/data[0] = NaN") + kNotWhole},
        {H5T_IEEE_F64LE, {3, inf, 4}, std::string("X/data[1] = inf") + kNotWhole},
        {H5T_IEEE_F64LE, {3, -inf, 4}, std::string("X/data[1] = -inf") + kNotWhole},
        {H5T_IEEE_F64LE, {3, 2, 5e9}, std::string("X/data[2] = 5000000000.0") + kTooLarge},
        {H5T_IEEE_F64LE, {3, 2, 4294967296.0}, std::string("X/data[2] = 4294967296.0") + kTooLarge},
    };
    // Floats are printed with a decimal part ("-1.0", "5000000000.0") or as NaN or inf, and the
    // first bad index is named. 4294967295 is exact in float64 and accepted, while 4294967296 =
    // 2^32 is one past the 32-bit limit.
    for (const auto& c : floats) {
        const std::string got = error_after("float_counts.h5ad", [&](hid_t f) {
            replace_numbers<double>(f, "X", "data", c.stored, H5T_NATIVE_DOUBLE, c.values);
        });
        EXPECT_EQ(got, c.expected.empty() ? "no error" : "reading X matrix: " + c.expected) << c.values[1];
    }
    struct IntCase {
        hid_t stored;
        std::vector<std::int64_t> values;
        std::string expected;
    };
    // -4294967296 is reported as not whole rather than too large, because a negative value fails
    // the first check whatever its size.
    const IntCase ints[] = {
        {H5T_STD_I8LE, {3, 2, 127}, ""},
        {H5T_STD_U16LE, {3, 2, 65535}, ""},
        {H5T_STD_I32LE, {3, 2, 2147483647}, ""},
        {H5T_STD_U32LE, {3, 2, 4294967295}, ""},
        {H5T_STD_I64LE, {3, 2, 4294967295}, ""},
        {H5T_STD_I8LE, {3, -1, 4}, std::string("X/data[1] = -1") + kNotWhole},
        {H5T_STD_I64LE, {3, 2, -4294967296}, std::string("X/data[2] = -4294967296") + kNotWhole},
        {H5T_STD_I64LE, {5000000000, 2, 4}, std::string("X/data[0] = 5000000000") + kTooLarge},
        {H5T_STD_U64LE, {3, 4294967296, 4}, std::string("X/data[1] = 4294967296") + kTooLarge},
    };
    for (const auto& c : ints) {
        const std::string got = error_after("int_counts.h5ad", [&](hid_t f) {
            replace_numbers<std::int64_t>(f, "X", "data", c.stored, H5T_NATIVE_INT64, c.values);
        });
        EXPECT_EQ(got, c.expected.empty() ? "no error" : "reading X matrix: " + c.expected) << c.values[2];
    }
    TempFile file("accepted_counts.h5ad");
    write_base(file.id());
    // A uint64 dataset whose values all fit 32 bits is narrowed without loss, 4294967295 included.
    replace_numbers<std::uint64_t>(file.id(), "X", "data", H5T_STD_U64LE, H5T_NATIVE_UINT64, {3, 4294967295u, 4});
    file.close();
    auto input = tovrin::io::read_h5ad(file.path()).value();
    EXPECT_EQ(input.counts.data(), (std::vector<std::uint32_t>{3, 4294967295u, 4}));
}

// Counts are read a block at a time: the first bad value is found, and the good ones land, at their
// own positions however the blocks and the dataset's chunks fall.
TEST(ReadH5ad, CountsReadInBlocksKeepTheirPositions) {
    // The positions checked below include both sides of 2^20 = 1048576. Chunks of 3000 elements do
    // not divide 1048576 evenly, so chunk edges and that position do not line up.
    const std::size_t n = (std::size_t{1} << 20) + 12345;  // past the first block
    std::vector<double> values(n);
    // i % 1000 keeps every value whole and small, and the expected value at any position is easy
    // to compute.
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i % 1000);
    // One cell holding every guide, its counts in chunks that do not divide a block.
    auto write = [&](TempFile& file) {
        hid_t obs = H5Gcreate2(file.id(), "obs", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        write_index_attr(obs, "_index");
        write_strings(obs, "_index", {"c0"});
        H5Gclose(obs);
        hid_t var = H5Gcreate2(file.id(), "var", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        write_index_attr(var, "_index");
        std::vector<std::string> guides(n);
        for (std::size_t i = 0; i < n; ++i) guides[i] = "g" + std::to_string(i);
        write_strings(var, "_index", guides);
        H5Gclose(var);
        hid_t x = H5Gcreate2(file.id(), "X", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        // There is a single row, so indptr is {0, n} and guide i sits at entry i.
        write_numbers<std::int64_t>(x, "indptr", H5T_NATIVE_INT64, {0, static_cast<std::int64_t>(n)});
        std::vector<std::int32_t> indices(n);
        for (std::size_t i = 0; i < n; ++i) indices[i] = static_cast<std::int32_t>(i);
        write_numbers<std::int32_t>(x, "indices", H5T_NATIVE_INT32, indices);
        write_numbers<double>(x, "data", H5T_NATIVE_DOUBLE, values, 3000);
        H5Gclose(x);
        // The lambda closes the file itself, leaving the TempFile only to delete it.
        file.close();
    };
    TempFile file("blocks.h5ad");
    write(file);
    auto input = tovrin::io::read_h5ad(file.path()).value();
    const auto& data = input.counts.data();
    ASSERT_EQ(data.size(), n);
    for (const std::size_t i : {std::size_t{0}, std::size_t{999}, (std::size_t{1} << 20) - 1, std::size_t{1} << 20, n - 1}) {
        EXPECT_EQ(data[i], static_cast<std::uint32_t>(i % 1000)) << i;
    }

    // The bad value is seven entries from the end, past 2^20. Everything before it must pass, and
    // the index in the error must be its position in the whole dataset.
    const std::size_t bad = n - 7;
    values[bad] = 2.25;
    TempFile damaged("blocks_bad.h5ad");
    write(damaged);
    auto r = tovrin::io::read_h5ad(damaged.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), "reading X matrix: X/data[" + std::to_string(bad) + "] = 2.25" + kNotWhole);
}

TEST(ReadH5ad, FloatStructureArraysAreRefused) {
    // Copies `values` into the returned lambda, which runs later inside error_after.
    const auto as_float = [](const char* group, const char* name, std::vector<double> values) {
        return [=](hid_t f) { replace_numbers<double>(f, group, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, values); };
    };
    // Index and pointer arrays must have an integer class even when every float value in them is
    // whole.
    EXPECT_EQ(error_after("float_indices.h5ad", as_float("X", "indices", {0, 1, 1})),
              "reading X matrix: X/indices must be an integer dataset, found float");
    EXPECT_EQ(error_after("float_indptr.h5ad", as_float("X", "indptr", {0, 2, 2, 3})),
              "reading X matrix: X/indptr must be an integer dataset, found float");
    EXPECT_EQ(error_after("float_codes.h5ad",
                          [](hid_t f) {
                              hid_t obs = H5Gopen2(f, "obs", H5P_DEFAULT);
                              hid_t batch = H5Gcreate2(obs, "batch", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
                              // A fractional batch code is refused by its class as well.
                              write_numbers<double>(batch, "codes", H5T_NATIVE_DOUBLE, {0, 1.5, 0});
                              write_strings(batch, "categories", {"a", "b"});
                              H5Gclose(batch);
                              H5Gclose(obs);
                          }),
              "reading obs/batch: obs/batch/codes must be an integer dataset, found float");
}

// The usual mistakes are named in one line, without the library's internals.
TEST(ReadH5ad, PathsThatAreNotH5adFilesAreNamed) {
    const std::string dir = testing::TempDir();
    const std::string junk = dir + "junk.h5ad", empty = dir + "empty.h5ad";
    {
        // A text file long enough to be probed for a signature and a zero-length file give the two
        // not-HDF5 cases.
        std::FILE* f = std::fopen(junk.c_str(), "wb");
        std::fputs("not an hdf5 file at all, but long enough to be read at several offsets", f);
        std::fclose(f);
        std::fclose(std::fopen(empty.c_str(), "wb"));
    }
    // The causes are, in order: no file, no parent directory, a regular file used as a directory,
    // a directory itself, a file without the HDF5 signature and a zero-length file.
    const std::pair<std::string, std::string> cases[] = {
        {dir + "missing.h5ad", "no such file or directory"},
        {dir + "missing/inside.h5ad", "no such file or directory"},
        {junk + "/inside.h5ad", "a part of the path is not a directory"},
        {dir, "is a directory, not an H5AD file"},
        {junk, "not an HDF5 file (no HDF5 signature)"},
        {empty, "the file is empty, not an HDF5 file"},
    };
    for (const auto& [path, cause] : cases) {
        auto r = tovrin::io::read_h5ad(path);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error().render(), "cannot open H5AD: " + path + ": " + cause);
    }
    std::remove(junk.c_str());
    std::remove(empty.c_str());
}

TEST(ReadH5ad, AnUnreadableFileIsNamed) {
    // Root bypasses file permissions, so the mode-0 file would open and no refusal could be seen.
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    const std::string locked = testing::TempDir() + "locked.h5ad";
    std::fclose(std::fopen(locked.c_str(), "wb"));
    chmod(locked.c_str(), 0);
    auto r = tovrin::io::read_h5ad(locked);
    // The file is removed before the assertions, because a failing ASSERT returns early and would
    // leave it behind.
    std::remove(locked.c_str());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), "cannot open H5AD: " + locked + ": permission denied (the file is not readable)");
}

namespace {

// Replaces `group`/`name` by three elements of `stored`, written from `values` in memory type `mem`.
void replace_typed(hid_t f, const char* group, const char* name, hid_t stored, hid_t mem, const void* values) {
    // Always writes three elements, so `values` must hold three items of type `mem`.
    hid_t g = H5Gopen2(f, group, H5P_DEFAULT);
    H5Ldelete(g, name, H5P_DEFAULT);
    const hsize_t n = 3;
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t d = H5Dcreate2(g, name, stored, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(d, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
    H5Dclose(d);
    H5Sclose(space);
    H5Gclose(g);
}

// A string type of `size` bytes (H5T_VARIABLE for variable-length) in character set `cset`.
hid_t string_type(std::size_t size, H5T_cset_t cset) {
    // The caller closes the returned type. A fixed size must leave room for NUL padding.
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, size);
    H5Tset_cset(t, cset);
    return t;
}

// Its layout matches the compound type built with HOFFSET below, so the memory buffer and the HDF5
// type agree.
struct Record {
    std::int32_t a;
    double b;
};

// Writes three elements of a type that is not a string; the library converts some of these to
// strings (a sequence of integers becomes empty text), so the reader must look at the class.
using Write = void (*)(hid_t f, const char* group, const char* name);

// Each writer is paired with the phrase the reader's error must use for what the dataset holds.
const std::pair<Write, std::string> kNotStrings[] = {
    {[](hid_t f, const char* g, const char* n) {
         std::int32_t values[3][2] = {{1, 2}, {3, 4}, {5, 6}};
         hvl_t seqs[3];
         // The sequence lengths are 1, 2 and 1 (1 + i % 2), and each sequence points at its own
         // row of `values`.
         for (int i = 0; i < 3; ++i) seqs[i] = hvl_t{static_cast<std::size_t>(1 + i % 2), values[i]};
         hid_t t = H5Tvlen_create(H5T_NATIVE_INT32);
         replace_typed(f, g, n, t, t, seqs);
         H5Tclose(t);
     },
     "variable-length sequences of int32"},
    {[](hid_t f, const char* g, const char* n) {
         const std::int64_t values[3] = {1, 2, 3};
         replace_typed(f, g, n, H5T_STD_I64LE, H5T_NATIVE_INT64, values);
     },
     "int64 values"},
    {[](hid_t f, const char* g, const char* n) {
         const std::uint8_t values[3] = {1, 2, 3};
         replace_typed(f, g, n, H5T_STD_U8LE, H5T_NATIVE_UINT8, values);
     },
     "uint8 values"},
    {[](hid_t f, const char* g, const char* n) {
         const double values[3] = {0.5, 1, 2};
         replace_typed(f, g, n, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, values);
     },
     "float64 values"},
    {[](hid_t f, const char* g, const char* n) {
         const Record values[3] = {{1, 0.5}, {2, 1.5}, {3, 2.5}};
         hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(Record));
         H5Tinsert(t, "a", HOFFSET(Record, a), H5T_NATIVE_INT32);
         H5Tinsert(t, "b", HOFFSET(Record, b), H5T_NATIVE_DOUBLE);
         replace_typed(f, g, n, t, t, values);
         H5Tclose(t);
     },
     "compound records"},
    {[](hid_t f, const char* g, const char* n) {
         // How h5py stores booleans.
         const std::int8_t values[3] = {0, 1, 0}, no = 0, yes = 1;
         hid_t t = H5Tenum_create(H5T_NATIVE_INT8);
         H5Tenum_insert(t, "FALSE", &no);
         H5Tenum_insert(t, "TRUE", &yes);
         replace_typed(f, g, n, t, t, values);
         H5Tclose(t);
     },
     "enum values of int8"},
};

}  // namespace

// Every dataset of names (the obs and var indexes, the batch categories) must hold strings; anything
// else is named by what it holds, not read as empty or garbled names.
TEST(ReadH5ad, NamesMustBeStrings) {
    // Builds a valid categorical batch first, so that obs/batch/categories exists to be replaced.
    const auto with_categories = [](hid_t f) {
        hid_t obs = obs_group(f);
        hid_t batch = H5Gcreate2(obs, "batch", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        write_numbers<std::int8_t>(batch, "codes", H5T_NATIVE_INT8, {0, 1, 0});
        write_strings(batch, "categories", {"a", "b", "c"});
        H5Gclose(batch);
        H5Gclose(obs);
    };
    const std::tuple<const char*, const char*, std::string> places[] = {
        {"obs", "_index", "reading obs index: obs/_index"},
        {"var", "_index", "reading var index: var/_index"},
        {"obs/batch", "categories", "reading obs/batch: obs/batch/categories"},
    };
    // Three places times six non-string types make eighteen files, each expecting `<prefix> holds
    // <what>, not strings`.
    for (const auto& [group, name, prefix] : places) {
        for (const auto& [write, held] : kNotStrings) {
            const std::string got = error_after("names.h5ad", [&](hid_t f) {
                with_categories(f);
                write(f, group, name);
            });
            EXPECT_EQ(got, prefix + " holds " + held + ", not strings");
        }
    }
    // The attribute naming an index column, likewise.
    const std::string got = error_after("index_attr.h5ad", [](hid_t f) {
        hid_t obs = obs_group(f);
        // The string attribute written by write_base is replaced by a scalar int64, and the error
        // must name that type.
        H5Adelete(obs, "_index");
        hid_t space = H5Screate(H5S_SCALAR);
        const std::int64_t value = 7;
        hid_t a = H5Acreate2(obs, "_index", H5T_STD_I64LE, space, H5P_DEFAULT, H5P_DEFAULT);
        H5Awrite(a, H5T_NATIVE_INT64, &value);
        H5Aclose(a);
        H5Sclose(space);
        H5Gclose(obs);
    });
    EXPECT_EQ(got, "reading obs index: cannot read /obs/_index attribute: expected a string, found an int64 value");
}

// Strings are read in every form they are stored in: variable-length or fixed-length, ASCII or UTF-8.
TEST(ReadH5ad, EveryStringFormIsRead) {
    // The same three names, one with bytes above ASCII, serve as an array of pointers for the
    // variable-length types and as fixed rows of width 6 for the fixed-length ones.
    const char* vlen[3] = {"c0", "\xc3\xa4-1", ""};
    const char fixed[3][6] = {"c0", "\xc3\xa4-1", ""};  // NUL-padded to the width
    const std::pair<hid_t, const void*> forms[] = {
        {string_type(H5T_VARIABLE, H5T_CSET_UTF8), vlen},
        {string_type(H5T_VARIABLE, H5T_CSET_ASCII), vlen},
        {string_type(6, H5T_CSET_UTF8), fixed},
        {string_type(6, H5T_CSET_ASCII), fixed},
    };
    // Each form replaces obs/_index. The barcodes must come back identical through the Arrow UTF-8
    // array whatever the stored width or declared character set.
    for (const auto& [type, values] : forms) {
        TempFile file("forms.h5ad");
        write_base(file.id());
        replace_typed(file.id(), "obs", "_index", type, type, values);
        file.close();
        auto input = tovrin::io::read_h5ad(file.path()).value();
        const auto& barcodes = *input.covariates.cell_barcodes;
        std::vector<std::string> got;
        for (std::int64_t i = 0; i < barcodes.length; ++i) got.emplace_back(tovrin::arrow::utf8_value(barcodes, i));
        // Streaming H5Tis_variable_str tells a failing variable-length form from a fixed-length
        // one.
        EXPECT_EQ(got, (std::vector<std::string>{"c0", "\xc3\xa4-1", ""})) << H5Tis_variable_str(type);
        // The string types were created for this loop, one per form, and are closed here.
        H5Tclose(type);
    }
}

namespace {

// A feature-barcode matrix as Cell Ranger lays it out: one column of compressed sparse columns per
// cell, feature indices, shape (features, cells). Features: gene "G" (0), guide "sg" (1), gene "H" (2).
// Every cell stores both genes, with fractional counts no guide may have; `guide_cell(c)` says which
// cells store the guide, counted c % 1000.
template <class GuideCell>
void write_feature_matrix(hid_t f, std::int64_t n_cells, GuideCell guide_cell) {
    hid_t m = H5Gcreate2(f, "matrix", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    std::vector<std::string> barcodes(static_cast<std::size_t>(n_cells));
    std::vector<std::int64_t> indptr{0}, indices;
    std::vector<double> data;
    for (std::int64_t c = 0; c < n_cells; ++c) {
        barcodes[static_cast<std::size_t>(c)] = "C" + std::to_string(c);
        indices.push_back(0);
        data.push_back(0.5);
        // Gene entries come before and after the guide entry, so each cell's features stay in the
        // order 0, 1, 2. A cell without the guide stores two entries.
        if (guide_cell(c)) {
            indices.push_back(1);
            data.push_back(static_cast<double>(c % 1000));
        }
        indices.push_back(2);
        data.push_back(1.5);
        indptr.push_back(static_cast<std::int64_t>(indices.size()));
    }
    write_strings(m, "barcodes", barcodes);
    write_numbers<std::int64_t>(m, "indptr", H5T_NATIVE_INT64, indptr);
    write_numbers<std::int64_t>(m, "indices", H5T_NATIVE_INT64, indices);
    write_numbers<double>(m, "data", H5T_NATIVE_DOUBLE, data);
    // The shape is (features, cells), the transpose of the reader's cell-by-guide result.
    write_numbers<std::int32_t>(m, "shape", H5T_NATIVE_INT32, {3, static_cast<std::int32_t>(n_cells)});
    hid_t features = H5Gcreate2(m, "features", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    write_strings(features, "id", {"G", "sg", "H"});
    write_strings(features, "name", {"g", "SG", "h"});
    write_strings(features, "feature_type", {"Gene Expression", "CRISPR Guide Capture", "Gene Expression"});
    H5Gclose(features);
    H5Gclose(m);
}

}  // namespace

// Only the guide's entries are read: its counts come from their own positions in whichever blocks
// hold them (the blocks of genes alone are not read), and the genes' counts are never checked.
TEST(ReadFeatureMatrix, GuideCountsAtTheirPositionsAcrossBlocks) {
    const std::int64_t n = 900'000;  // 2.7 million entries: three blocks, the middle one without the guide
    // The guide appears in the first and last 2000 cells only, so there are 4000 guide entries and
    // the long stretch between holds genes alone.
    const auto guide_cell = [&](std::int64_t c) { return c < 2000 || c >= n - 2000; };
    TempFile file("matrix_blocks.h5");
    write_feature_matrix(file.id(), n, guide_cell);
    file.close();
    auto input = tovrin::io::read_guide_counts(file.path()).value();
    ASSERT_EQ(input.n_cells(), static_cast<std::uint64_t>(n));
    ASSERT_EQ(input.n_guides(), 1u);
    // The guide is reported by its id "sg", not by its name "SG".
    EXPECT_EQ(tovrin::arrow::utf8_value(*input.guide_ids, 0), "sg");
    const auto& indptr = input.counts.indptr();
    const auto& data = input.counts.data();
    ASSERT_EQ(data.size(), 4000u);
    // Probes both edges of each run of guide cells plus the middle. Rows with the guide hold
    // exactly one entry, counted c % 1000; rows without it hold none.
    for (const std::int64_t c : {std::int64_t{0}, std::int64_t{1999}, std::int64_t{2000}, n / 2, n - 2000, n - 1}) {
        const auto row = static_cast<std::size_t>(c);
        if (guide_cell(c)) {
            ASSERT_EQ(indptr[row + 1] - indptr[row], 1u) << c;
            EXPECT_EQ(data[indptr[row]], static_cast<std::uint32_t>(c % 1000)) << c;
        } else {
            EXPECT_EQ(indptr[row + 1], indptr[row]) << c;
        }
    }
}

TEST(ReadFeatureMatrix, NothingIsLeftOpenOnAnyPath) {
    using Edit = void (*)(hid_t);
    // Edits: none, indptr deleted, feature_type deleted, an index 7 with only three features, a
    // shape claiming 9 cells for one, and data behind an external link.
    const Edit edits[] = {
        [](hid_t) {},
        [](hid_t f) { H5Ldelete(f, "matrix/indptr", H5P_DEFAULT); },
        [](hid_t f) { H5Ldelete(f, "matrix/features/feature_type", H5P_DEFAULT); },
        [](hid_t f) { replace_numbers<std::int64_t>(f, "matrix", "indices", H5T_STD_I64LE, H5T_NATIVE_INT64, {0, 7, 2}); },
        [](hid_t f) { replace_numbers<std::int32_t>(f, "matrix", "shape", H5T_STD_I32LE, H5T_NATIVE_INT32, {3, 9}); },
        [](hid_t f) {
            H5Ldelete(f, "matrix/data", H5P_DEFAULT);
            H5Lcreate_external("elsewhere.h5", "/data", f, "matrix/data", H5P_DEFAULT, H5P_DEFAULT);
        },
    };
    int i = 0;
    for (Edit edit : edits) {
        TempFile file("matrix_leak" + std::to_string(i++) + ".h5");
        // One cell holding all three features is enough for every edit to apply.
        write_feature_matrix(file.id(), 1, [](std::int64_t) { return true; });
        edit(file.id());
        file.close();
        ASSERT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
        (void)tovrin::io::read_guide_counts(file.path());
        (void)tovrin::io::read_guide_counts(file.path(), {.feature_type = "Antibody Capture"});
        // Each file was read twice, the second time selecting a feature type that no feature has.
        // Both the matching read and the read with no match must release every identifier.
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0) << "case " << i - 1;
    }
}
