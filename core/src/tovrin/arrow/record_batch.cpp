/*
 * Builds a RecordBatch only after checking the columns against the schema, returning the first
 * mismatch as an error in Arrow's wording; the row count is taken from the first column.
 */
#include "tovrin/arrow/record_batch.hpp"

#include <string>

namespace tovrin::arrow {

Result<RecordBatch> RecordBatch::make(Schema schema, std::vector<ArrayPtr> columns) {
    if (columns.size() != schema.size()) {
        return fail("Invalid: Number of columns did not match schema: " + std::to_string(columns.size()) + " vs " +
                    std::to_string(schema.size()));
    }
    // A missing first column gives 0 rows here; the loop then reports it as missing at index 0.
    const std::int64_t rows = columns.empty() || !columns[0] ? 0 : columns[0]->length;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& col = columns[i];
        const auto& field = schema[i];
        if (!col) return fail("Invalid: column " + std::to_string(i) + " (" + field.name + ") is missing");
        // Dictionary types match only with the same key and value types, so Int8 keys against an
        // Int16 field fail.
        if (!(col->type == field.type)) {
            return fail("Invalid: Column " + std::to_string(i) + " type not match schema: " + col->type.to_string() +
                        " vs " + field.type.to_string());
        }
        if (col->length != rows) {
            return fail("Invalid: Number of rows in column " + std::to_string(i) + " did not match batch: " +
                        std::to_string(col->length) + " vs " + std::to_string(rows));
        }
        if (!field.nullable && col->null_count > 0) {
            return fail("Invalid: Column " + std::to_string(i) + " (" + field.name + ") is non-nullable but has " +
                        std::to_string(col->null_count) + " nulls");
        }
    }
    return RecordBatch{std::move(schema), std::move(columns), rows};
}

}  // namespace tovrin::arrow
