// Cell Ranger's feature-barcode matrix (filtered_feature_bc_matrix.h5 and its kin): the guide features
// of one type read into a LoadedInput, the other features (genes, antibodies) passed over. The file
// stores compressed sparse columns, one per cell, with feature indices; the features kept become the
// guides in the file's order, their entries a cell's row. Checked as the H5AD reader checks: every
// length against the others and against the bytes the file stores, before any values are read; names
// as UTF-8; offsets, feature indices and the guides' counts one by one. The index and count datasets,
// which hold every gene's entries too, are read a block at a time, so memory stays that of the guides'
// entries. Called with the lock held (an Hdf5Guard).
#pragma once

#include <string>

#include "tovrin/data.hpp"
#include "tovrin/error.hpp"
#include "tovrin/io/hdf5.hpp"

namespace tovrin::io {

struct FeatureSelection {
    std::string feature_type;     // the type kept, compared byte for byte
    bool ids_from_name = false;   // guide ids from features/name instead of features/id
};

Result<LoadedInput> read_feature_matrix(hid_t file, const FeatureSelection& selection);

}  // namespace tovrin::io
