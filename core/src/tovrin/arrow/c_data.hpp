// Export through the Arrow C Data Interface. The exported structs keep the arrays' buffers alive
// through private_data; release() frees children first and then marks the struct released.
//
// Written here rather than taken from nanoarrow (0.9.0 was tried against the export's tests).
// nanoarrow hands engine memory over without copying just as well (ArrowBufferDeallocator) and is
// plain C, but it is not safe when an allocation fails: ArrowArrayInitFromType writes through an
// unchecked ArrowMalloc result, and ArrowArrayAllocateChildren leaks the children it made before a
// failed one. This export promises that a failed allocation leaves releasable structs and leaks
// nothing (ArrowExport.AFailedAllocationMidwayLeaksNothing makes every allocation fail in turn);
// nanoarrow allocates with malloc, out of that test's reach, and would keep the promise only as a
// patched copy. Its builders would not replace ours either: it has no hashed dictionary builder
// with widening keys, and the engine reads ArrayData directly.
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
// If an allocation fails midway (std::bad_alloc), each struct that was begun is already releasable:
// the caller owns it and must call its release (OwnedSchema / OwnedArray do), which frees everything
// made so far. A struct not yet begun has release == NULL.
void export_array(const ArrayPtr& array, const std::string& name, bool nullable, ArrowSchema* schema,
                  ArrowArray* out);

// A record batch is exported as a non-null struct array whose children are the named columns.
void export_record_batch(const RecordBatch& batch, ArrowSchema* schema, ArrowArray* out);

// Owners that release an exported struct unless it was moved on (release set to NULL by a consumer).
// Start them zeroed (release NULL), hand `&s` / `&a` to an export, then move the struct out with
// take() when ownership passes elsewhere.
struct OwnedSchema {
    ArrowSchema s{};
    OwnedSchema() = default;
    OwnedSchema(const OwnedSchema&) = delete;
    OwnedSchema& operator=(const OwnedSchema&) = delete;
    ~OwnedSchema();
    // The struct, moved out: this owner keeps a released (NULL) one.
    ArrowSchema take() {
        ArrowSchema out = s;
        s.release = nullptr;
        return out;
    }
};

struct OwnedArray {
    ArrowArray a{};
    OwnedArray() = default;
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;
    ~OwnedArray();
    ArrowArray take() {
        ArrowArray out = a;
        a.release = nullptr;
        return out;
    }
};

}  // namespace tovrin::arrow
