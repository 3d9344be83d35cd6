// The schema of the assignment table: nine columns, one row per cell.
#pragma once

#include "tovrin/arrow/type.hpp"

namespace tovrin {

// Built anew on each call.
arrow::Schema assignment_schema();

}  // namespace tovrin
