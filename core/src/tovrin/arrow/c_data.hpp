// Export through the Arrow C Data Interface. The exported structs keep the arrays' buffers alive
// through private_data; release() frees children first and then marks the struct released.
#pragma once

#include <cstdint>
#include <string>

#include "tovrin/arrow/array.hpp"
#include "tovrin/arrow/record_batch.hpp"

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

extern "C" {
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};
}

#endif  // ARROW_C_DATA_INTERFACE

namespace tovrin::arrow {

// Fills *schema and *array (caller-owned, uninitialised) for one array with the given field name.
void export_array(const ArrayPtr& array, const std::string& name, bool nullable, ArrowSchema* schema,
                  ArrowArray* out);

// A record batch is exported as a non-null struct array whose children are the named columns.
void export_record_batch(const RecordBatch& batch, ArrowSchema* schema, ArrowArray* out);

}  // namespace tovrin::arrow
