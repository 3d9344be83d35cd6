// The reader's results that only the core sees (batch labels, per-cell totals), on files written
// here with the HDF5 C API. The error chains are covered end to end by the Python tests.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tovrin/io/read.hpp"

namespace {

class TempFile {
public:
    explicit TempFile(const std::string& name) : path_(testing::TempDir() + name) {
        file_ = H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    }
    ~TempFile() {
        close();
        std::remove(path_.c_str());
    }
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

hid_t vlen_str() {
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, H5T_VARIABLE);
    H5Tset_cset(t, H5T_CSET_UTF8);
    return t;
}

void write_strings(hid_t loc, const char* name, const std::vector<std::string>& values) {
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

template <class T>
void write_numbers(hid_t loc, const char* name, hid_t type, const std::vector<T>& values) {
    hsize_t n = values.size();
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t d = H5Dcreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Dclose(d);
    H5Sclose(space);
}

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
    write_numbers<std::int32_t>(x, "indptr", H5T_NATIVE_INT32, {0, 2, 2, 3});
    write_numbers<std::int32_t>(x, "indices", H5T_NATIVE_INT32, {0, 1, 1});
    write_numbers<std::int64_t>(x, "data", H5T_NATIVE_INT64, {3, 2, 4});
    H5Gclose(x);
}

hid_t obs_group(hid_t f) { return H5Gopen2(f, "obs", H5P_DEFAULT); }

}  // namespace

TEST(ReadH5ad, CountsTotalsAndASingleBatchWithoutObsBatch) {
    TempFile file("plain.h5ad");
    write_base(file.id());
    file.close();
    auto input = tovrin::io::read_h5ad(file.path()).value();
    EXPECT_EQ(input.n_cells(), 3u);
    EXPECT_EQ(input.n_guides(), 2u);
    const float* totals = input.covariates.total_umi_values();
    EXPECT_EQ(std::vector<float>(totals, totals + 3), (std::vector<float>{5, 0, 4}));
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
    EXPECT_EQ(input.covariates.batch.codes, (std::vector<std::uint16_t>{0, 1, 0}));
    EXPECT_EQ(input.covariates.batch.categories, (std::vector<std::string>{"y", "x"}));
}

TEST(ReadH5ad, CategoricalBatchKeepsCodesAndCategories) {
    TempFile file("categorical.h5ad");
    write_base(file.id());
    hid_t obs = obs_group(file.id());
    hid_t batch = H5Gcreate2(obs, "batch", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    write_numbers<std::int8_t>(batch, "codes", H5T_NATIVE_INT8, {0, 1, 0});
    write_strings(batch, "categories", {"a", "b", "unused"});
    H5Gclose(batch);
    H5Gclose(obs);
    file.close();
    auto input = tovrin::io::read_h5ad(file.path()).value();
    EXPECT_EQ(input.covariates.batch.codes, (std::vector<std::uint16_t>{0, 1, 0}));
    EXPECT_EQ(input.covariates.batch.categories, (std::vector<std::string>{"a", "b", "unused"}));
    EXPECT_EQ(input.covariates.batch.cells_by_batch(), (std::vector<std::vector<std::uint64_t>>{{0, 2}, {1}, {}}));
}

TEST(ReadH5ad, NumericBatchColumnMeansOneBatch) {
    TempFile file("numeric.h5ad");
    write_base(file.id());
    hid_t obs = obs_group(file.id());
    write_numbers<std::int64_t>(obs, "batch", H5T_NATIVE_INT64, {4, 5, 6});
    H5Gclose(obs);
    file.close();
    auto input = tovrin::io::read_h5ad(file.path()).value();
    EXPECT_EQ(input.covariates.batch.categories, (std::vector<std::string>{"0"}));
    EXPECT_EQ(input.covariates.batch.codes, (std::vector<std::uint16_t>{0, 0, 0}));
}

TEST(ReadH5ad, NulInPathIsRefusedAtOpen) {
    auto r = tovrin::io::read_h5ad(std::string("a\0b", 3));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("cannot open H5AD: ", 0), 0u);
}

// Every path, success or failure, closes what it opened: no file, group, dataset, attribute or
// datatype identifier is left open in the library.
TEST(ReadH5ad, NothingIsLeftOpenOnAnyPath) {
    using Edit = void (*)(hid_t);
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
    };
    int i = 0;
    for (Edit edit : edits) {
        TempFile file("leak" + std::to_string(i++) + ".h5ad");
        write_base(file.id());
        edit(file.id());
        file.close();
        ASSERT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
        (void)tovrin::io::read_h5ad(file.path());
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0) << "case " << i - 1;
    }
}
