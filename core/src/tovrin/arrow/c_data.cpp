#include "tovrin/arrow/c_data.hpp"

#include <memory>
#include <vector>

namespace tovrin::arrow {
namespace {

struct SchemaPrivate {
    std::string format;
    std::string name;
    std::vector<ArrowSchema*> children;
    ArrowSchema* dictionary = nullptr;
};

// Releases the children and the dictionary a struct owns through its private data, then the private
// data itself, and marks the struct released. Shared by schemas and arrays.
template <class Struct, class Private>
void release_owned(Struct* s) {
    if (s == nullptr || s->release == nullptr) return;
    auto* p = static_cast<Private*>(s->private_data);
    for (Struct* child : p->children) {
        if (child->release) child->release(child);
        delete child;
    }
    if (p->dictionary) {
        if (p->dictionary->release) p->dictionary->release(p->dictionary);
        delete p->dictionary;
    }
    delete p;
    s->release = nullptr;
}

void release_schema(ArrowSchema* s) { release_owned<ArrowSchema, SchemaPrivate>(s); }

struct ArrayPrivate {
    ArrayPtr keep;  // holds every buffer referenced below
    std::vector<const void*> buffers;
    std::vector<ArrowArray*> children;
    ArrowArray* dictionary = nullptr;
};

void release_array(ArrowArray* a) { release_owned<ArrowArray, ArrayPrivate>(a); }

// Every struct is made valid and releasable before anything else is allocated for it, and each child
// is registered with its parent before it is filled: whatever fails midway, releasing the outermost
// struct frees everything made so far (the nanoarrow discipline).
template <class Struct, class Private>
Private* start(Struct* s, void (*release)(Struct*)) {
    *s = Struct{};
    auto* p = new Private();
    s->private_data = p;
    s->release = release;
    return p;
}

// A new, zeroed child struct already owned by `children` (released with its parent).
template <class Struct>
Struct* new_child(std::vector<Struct*>& children) {
    children.reserve(children.size() + 1);  // so that the push below cannot throw
    auto* c = new Struct{};
    children.push_back(c);
    return c;
}

void fill_schema(const DataType& type, const std::string& name, bool nullable, ArrowSchema* s) {
    SchemaPrivate* p = start<ArrowSchema, SchemaPrivate>(s, release_schema);
    p->name = name;
    s->name = p->name.c_str();
    s->flags = nullable ? ARROW_FLAG_NULLABLE : 0;
    if (type.id == TypeId::Dictionary) {
        p->format = format_of(type.index);
        p->dictionary = new ArrowSchema{};
        s->dictionary = p->dictionary;
        fill_schema(DataType::of(type.value), "", true, p->dictionary);
    } else {
        p->format = format_of(type.id);
    }
    s->format = p->format.c_str();
}

void fill_array(const ArrayPtr& data, ArrowArray* a) {
    ArrayPrivate* p = start<ArrowArray, ArrayPrivate>(a, release_array);
    p->keep = data;
    const ArrayData& d = *data;
    a->length = d.length;
    a->null_count = d.null_count;
    const void* validity = d.null_count > 0 && !d.validity.is_null() ? d.validity.data() : nullptr;
    switch (d.type.id) {
        case TypeId::Utf8:
            p->buffers = {validity, d.values.data(), d.bytes.data()};
            break;
        case TypeId::Struct:
            p->buffers = {validity};
            for (const auto& child : d.children) {
                fill_array(child, new_child(p->children));
                a->n_children = static_cast<std::int64_t>(p->children.size());
                a->children = p->children.data();
            }
            break;
        case TypeId::Dictionary:
            p->buffers = {validity, d.values.data()};
            p->dictionary = new ArrowArray{};
            a->dictionary = p->dictionary;
            fill_array(d.dictionary, p->dictionary);
            break;
        default:
            p->buffers = {validity, d.values.data()};
            break;
    }
    a->n_buffers = static_cast<std::int64_t>(p->buffers.size());
    a->buffers = p->buffers.data();
}

}  // namespace

void export_array(const ArrayPtr& array, const std::string& name, bool nullable, ArrowSchema* schema,
                  ArrowArray* out) {
    fill_schema(array->type, name, nullable, schema);
    fill_array(array, out);
}

void export_record_batch(const RecordBatch& batch, ArrowSchema* schema, ArrowArray* out) {
    SchemaPrivate* sp = start<ArrowSchema, SchemaPrivate>(schema, release_schema);
    sp->format = "+s";
    schema->format = sp->format.c_str();
    schema->name = sp->name.c_str();
    for (const auto& f : batch.schema) {
        fill_schema(f.type, f.name, f.nullable, new_child(sp->children));
        schema->n_children = static_cast<std::int64_t>(sp->children.size());
        schema->children = sp->children.data();
    }

    auto s = std::make_shared<ArrayData>();
    s->type = DataType::of(TypeId::Struct);
    s->length = batch.num_rows;
    s->children = batch.columns;
    fill_array(s, out);
}

OwnedSchema::~OwnedSchema() {
    if (s.release) s.release(&s);
}

OwnedArray::~OwnedArray() {
    if (a.release) a.release(&a);
}

}  // namespace tovrin::arrow
