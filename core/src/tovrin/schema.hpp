// The schema of the assignment table: nine columns, one row per cell.
#pragma once

#include "tovrin/arrow/type.hpp"

namespace tovrin {

// Built anew on each call. `guide_id_keys` is the key type of the guide_id dictionary: Int16, or
// Int32 for a table that names more distinct guides than 16-bit keys can index.
arrow::Schema assignment_schema(arrow::TypeId guide_id_keys = arrow::TypeId::Int16);

}  // namespace tovrin
