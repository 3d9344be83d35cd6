// A record batch: a schema and equally long columns, validated the way Arrow validates batches.
#pragma once

#include <vector>

#include "tovrin/arrow/array.hpp"
#include "tovrin/arrow/type.hpp"
#include "tovrin/error.hpp"

namespace tovrin::arrow {

struct RecordBatch {
    Schema schema;
    std::vector<ArrayPtr> columns;
    std::int64_t num_rows = 0;

    // Checks: as many columns as fields, each column of its field's type, all columns as long as the
    // first, no nulls in a non-nullable column.
    static Result<RecordBatch> make(Schema schema, std::vector<ArrayPtr> columns);
};

}  // namespace tovrin::arrow
