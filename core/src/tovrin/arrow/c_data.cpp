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

void init_schema(ArrowSchema* s, std::unique_ptr<SchemaPrivate> p, std::int64_t flags) {
    s->format = p->format.c_str();
    s->name = p->name.c_str();
    s->metadata = nullptr;
    s->flags = flags;
    s->n_children = static_cast<std::int64_t>(p->children.size());
    s->children = p->children.empty() ? nullptr : p->children.data();
    s->dictionary = p->dictionary;
    s->release = release_schema;
    s->private_data = p.release();
}

void fill_schema(const DataType& type, const std::string& name, bool nullable, ArrowSchema* s) {
    auto p = std::make_unique<SchemaPrivate>();
    p->name = name;
    if (type.id == TypeId::Dictionary) {
        p->format = format_of(type.index);
        p->dictionary = new ArrowSchema{};
        fill_schema(DataType::of(type.value), "", true, p->dictionary);
    } else {
        p->format = format_of(type.id);
    }
    init_schema(s, std::move(p), nullable ? ARROW_FLAG_NULLABLE : 0);
}

void fill_array(const ArrayPtr& data, ArrowArray* a) {
    auto p = std::make_unique<ArrayPrivate>();
    p->keep = data;
    const ArrayData& d = *data;
    const void* validity = d.null_count > 0 && !d.validity.is_null() ? d.validity.data() : nullptr;
    switch (d.type.id) {
        case TypeId::Utf8:
            p->buffers = {validity, d.values.data(), d.bytes.data()};
            break;
        case TypeId::Struct:
            p->buffers = {validity};
            for (const auto& child : d.children) {
                auto* c = new ArrowArray{};
                p->children.push_back(c);
                fill_array(child, c);
            }
            break;
        case TypeId::Dictionary:
            p->buffers = {validity, d.values.data()};
            p->dictionary = new ArrowArray{};
            fill_array(d.dictionary, p->dictionary);
            break;
        default:
            p->buffers = {validity, d.values.data()};
            break;
    }
    a->length = d.length;
    a->null_count = d.null_count;
    a->offset = 0;
    a->n_buffers = static_cast<std::int64_t>(p->buffers.size());
    a->n_children = static_cast<std::int64_t>(p->children.size());
    a->buffers = p->buffers.data();
    a->children = p->children.empty() ? nullptr : p->children.data();
    a->dictionary = p->dictionary;
    a->release = release_array;
    a->private_data = p.release();
}

}  // namespace

void export_array(const ArrayPtr& array, const std::string& name, bool nullable, ArrowSchema* schema,
                  ArrowArray* out) {
    fill_schema(array->type, name, nullable, schema);
    fill_array(array, out);
}

void export_record_batch(const RecordBatch& batch, ArrowSchema* schema, ArrowArray* out) {
    auto sp = std::make_unique<SchemaPrivate>();
    sp->format = "+s";
    for (const auto& f : batch.schema) {
        auto* c = new ArrowSchema{};
        sp->children.push_back(c);
        fill_schema(f.type, f.name, f.nullable, c);
    }
    init_schema(schema, std::move(sp), 0);

    auto s = std::make_shared<ArrayData>();
    s->type = DataType::of(TypeId::Struct);
    s->length = batch.num_rows;
    s->children = batch.columns;
    fill_array(s, out);
}

}  // namespace tovrin::arrow
