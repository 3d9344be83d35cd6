/*
 * Builds the assignment table's schema in column order. Only guide_id takes its dictionary key
 * type from the caller. target_gene always uses Int16 keys and assignment_model always uses Int8
 * keys, whatever the table holds.
 */
#include "tovrin/schema.hpp"

namespace tovrin {

arrow::Schema assignment_schema(arrow::TypeId guide_id_keys) {
    using arrow::DataType;
    using arrow::TypeId;
    return {
        {"cell_barcode", DataType::of(TypeId::Utf8), false},
        {"guide_id", DataType::dictionary(guide_id_keys, TypeId::Utf8), true},
        {"target_gene", DataType::dictionary(TypeId::Int16, TypeId::Utf8), true},
        {"umi_count", DataType::of(TypeId::UInt32), true},
        {"assignment_confidence", DataType::of(TypeId::Float32), true},
        {"assignment_model", DataType::dictionary(TypeId::Int8, TypeId::Utf8), false},
        {"is_unassigned", DataType::of(TypeId::Boolean), false},
        {"is_multi_infected", DataType::of(TypeId::Boolean), false},
        {"n_guides_detected", DataType::of(TypeId::UInt8), false},
    };
}

}  // namespace tovrin
