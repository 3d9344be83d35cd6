/*
 * Hands native results to Python. Count and assignment arrays leave as numpy uint32 arrays whose
 * memory is a heap vector owned by an _OwnedBuffer object, so moved vectors reach numpy without
 * another copy. Arrow record batches leave through an _ArrowExport object implementing
 * __arrow_c_array__, which pyarrow.record_batch consumes. init_handoff_types must run before
 * numpy_u32 or arrow_exportable, which allocate from the two type globals. The tuple builders
 * check that sizes fit 32 bits, narrow the 64-bit arrays, free native memory once it has moved,
 * and return null with an exception set on failure.
 */
#include "handoff.hpp"

#include <memory>
#include <string>

namespace tovrin::py {
namespace {

// Created by init_handoff_types from the specs below; null until then.
PyTypeObject* g_owned_buffer_type = nullptr;
PyTypeObject* g_exportable_type = nullptr;

// --- a buffer-protocol owner of one uint32 vector -------------------------------------------------

struct OwnedBuffer {
    // values points to a heap vector owned by this object; numpy_u32 sets it right after
    // allocation, and dealloc deletes it.
    PyObject_HEAD
    std::vector<std::uint32_t>* values;
};

void owned_buffer_dealloc(PyObject* self) {
    delete reinterpret_cast<OwnedBuffer*>(self)->values;
    free_heap_instance(self);
}

int owned_buffer_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    static std::uint32_t empty = 0;
    auto* values = reinterpret_cast<OwnedBuffer*>(self)->values;
    // An empty vector may have a null data pointer, so a static dummy stands in while the length
    // stays 0.
    void* data = values->empty() ? static_cast<void*>(&empty) : static_cast<void*>(values->data());
    // readonly 0 makes the view writable, and PyBuffer_FillInfo keeps a new reference to self in
    // the view, so the vector lives as long as any numpy array over it.
    return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(values->size() * sizeof(std::uint32_t)), 0,
                             flags);
}

PyType_Slot owned_buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owned_buffer_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(owned_buffer_getbuffer)},
    {Py_tp_doc, const_cast<char*>("Owns a natively allocated uint32 buffer shared with a numpy array.")},
    {0, nullptr},
};

// No GC flag is set, since the object holds no Python references.
PyType_Spec owned_buffer_spec = {"tovrin._native._OwnedBuffer", sizeof(OwnedBuffer), 0, Py_TPFLAGS_DEFAULT,
                                 owned_buffer_slots};

// --- an Arrow PyCapsule exporter -----------------------------------------------------------------

struct Exportable {
    // exporter is allocated by arrow_exportable and deleted along with the object.
    PyObject_HEAD
    Exporter* exporter;
};

void exportable_dealloc(PyObject* self) {
    delete reinterpret_cast<Exportable*>(self)->exporter;
    free_heap_instance(self);
}

PyObject* exportable_c_array(PyObject* self, PyObject* args, PyObject* kwargs) {
    // requested_schema may be given positionally or by keyword, as the Arrow PyCapsule interface
    // calls it.
    static const char* kwlist[] = {"requested_schema", nullptr};
    PyObject* requested = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_array__", const_cast<char**>(kwlist), &requested)) {
        return nullptr;
    }
    // The data has exactly one representation; a requested schema is left to the consumer to cast.
    return guarded([&] { return arrow_capsules(*reinterpret_cast<Exportable*>(self)->exporter); });
}

PyMethodDef exportable_methods[] = {
    {"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(exportable_c_array)),
     METH_VARARGS | METH_KEYWORDS, "__arrow_c_array__(self, requested_schema=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot exportable_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(exportable_dealloc)},
    {Py_tp_methods, exportable_methods},
    {Py_tp_doc, const_cast<char*>("Exposes native Arrow data through the Arrow PyCapsule interface.")},
    {0, nullptr},
};

PyType_Spec exportable_spec = {"tovrin._native._ArrowExport", sizeof(Exportable), 0, Py_TPFLAGS_DEFAULT,
                               exportable_slots};

void release_schema_capsule(PyObject* capsule) {
    // A failed lookup is cleared, since a capsule destructor must not leave an error set.
    auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
    if (s == nullptr) {
        PyErr_Clear();
        return;
    }
    // A consumer that moved the schema out has set release to null, so only an unconsumed schema
    // is released; then the struct is freed.
    if (s->release) s->release(s);
    delete s;
}

void release_array_capsule(PyObject* capsule) {
    auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
    if (a == nullptr) {
        PyErr_Clear();
        return;
    }
    // Same rule for the array: released if still owned, then freed.
    if (a->release) a->release(a);
    delete a;
}

// Narrows 64-bit offsets or indices for the uint32 hand-off.
std::vector<std::uint32_t> narrow(const std::vector<std::uint64_t>& v) {
    // Each value is cast to 32 bits; every caller here first checks the entry count with fits_u32.
    return std::vector<std::uint32_t>(v.begin(), v.end());
}

PyObject* str_list(const arrow::ArrayData& strings) {
    // Ref frees the partly filled list on any early return.
    Ref list(PyList_New(strings.length));
    if (!list) return nullptr;
    for (std::int64_t i = 0; i < strings.length; ++i) {
        const std::string_view s = arrow::utf8_value(strings, i);
        PyObject* item = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
        if (!item) {
            // Stored bytes that are not UTF-8 are kept, as surrogate escapes, rather than refused.
            PyErr_Clear();
            // surrogateescape maps each invalid byte to a lone surrogate, so the same bytes come
            // back when the str is encoded that way.
            item = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
            if (!item) return nullptr;
        }
        // PyList_SetItem takes over the new reference to item.
        PyList_SetItem(list.get(), i, item);
    }
    return list.release();
}

// 32-bit offsets and indices cannot describe more entries than this; refused instead of wrapped.
bool fits_u32(std::uint64_t n, const char* what) {
    // 0xFFFFFFFF itself passes; 4294967296 entries raise ValueError.
    if (n <= 0xFFFFFFFFull) return true;
    raise(PyExc_ValueError, std::string(what) + " holds " + std::to_string(n) +
                                " entries, more than 32-bit offsets can address");
    return false;
}

}  // namespace

bool init_handoff_types() {
    // If the first type cannot be created, the second is not tried and false returns with the
    // exception set.
    g_owned_buffer_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&owned_buffer_spec));
    if (!g_owned_buffer_type) return false;
    g_exportable_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&exportable_spec));
    return g_exportable_type != nullptr;
}

PyObject* import_numpy() {
    // On success the new module reference is returned; on failure the import error's text goes
    // into the module's internal-error type.
    PyObject* np = PyImport_ImportModule("numpy");
    if (np) return np;
    std::string why = take_pending_exception_text();
    if (why.empty()) why = "numpy could not be imported";
    return raise(internal_error_type(), "Failed to access NumPy array API capsule: " + why);
}

PyObject* numpy_u32(PyObject* np, std::vector<std::uint32_t>&& values) {
    Ref owner(alloc_heap_instance(g_owned_buffer_type));
    if (!owner) return nullptr;
    // The vector moves to the heap, and from here owner's dealloc frees it, even when a later step
    // fails and owner's Ref drops.
    reinterpret_cast<OwnedBuffer*>(owner.get())->values = new std::vector<std::uint32_t>(std::move(values));
    Ref frombuffer(PyObject_GetAttrString(np, "frombuffer"));
    if (!frombuffer) return nullptr;
    Ref dtype(PyObject_GetAttrString(np, "uint32"));
    if (!dtype) return nullptr;
    Ref args(PyTuple_Pack(1, owner.get()));
    Ref kwargs(PyDict_New());
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "dtype", dtype.get()) < 0) return nullptr;
    // numpy.frombuffer views owner's memory and keeps owner alive through its buffer, so dropping
    // the local reference to owner is fine.
    return PyObject_Call(frombuffer.get(), args.get(), kwargs.get());
}

PyObject* arrow_exportable(Exporter exporter) {
    Ref obj(alloc_heap_instance(g_exportable_type));
    if (!obj) return nullptr;
    // The exporter moves to the heap and is freed by exportable_dealloc.
    reinterpret_cast<Exportable*>(obj.get())->exporter = new Exporter(std::move(exporter));
    return obj.release();
}

PyObject* arrow_capsules(const Exporter& exporter) {
    // The capsules' structs are allocated before the export, so that nothing can fail between the
    // export and the hand-over; until then the owners release whatever the export made.
    auto schema = std::make_unique<ArrowSchema>();
    auto array = std::make_unique<ArrowArray>();
    {
        arrow::OwnedSchema s;
        arrow::OwnedArray a;
        exporter(&s.s, &a.a);
        *schema = s.take();
        *array = a.take();
    }
    // Each capsule owns its struct from here on, released or not.
    Ref schema_capsule(PyCapsule_New(schema.get(), "arrow_schema", release_schema_capsule));
    if (!schema_capsule) {
        // Until a capsule exists, the structs are owned here: both are released by hand, then
        // freed by the unique_ptrs.
        schema->release(schema.get());
        array->release(array.get());
        return nullptr;
    }
    // The schema capsule owns its struct from now on; if the array capsule fails below, dropping
    // schema_capsule releases the schema.
    schema.release();
    Ref array_capsule(PyCapsule_New(array.get(), "arrow_array", release_array_capsule));
    if (!array_capsule) {
        array->release(array.get());
        return nullptr;
    }
    array.release();
    // The pair (schema capsule, array capsule) is what __arrow_c_array__ returns; if packing
    // fails, both Refs free their capsules.
    return PyTuple_Pack(2, schema_capsule.get(), array_capsule.get());
}

PyObject* to_pyarrow_record_batch(const arrow::RecordBatch& batch) {
    Ref pyarrow(PyImport_ImportModule("pyarrow"));
    if (!pyarrow) return nullptr;
    // The lambda captures the batch by value, so the exporter does not refer back to the caller's
    // batch object.
    Ref exportable(arrow_exportable([batch](ArrowSchema* s, ArrowArray* a) { arrow::export_record_batch(batch, s, a); }));
    if (!exportable) return nullptr;
    // pyarrow.record_batch reads the object through its __arrow_c_array__ method.
    return PyObject_CallMethod(pyarrow.get(), "record_batch", "O", exportable.get());
}

PyObject* assignment_tuple(ModelRun&& run, LoadedInput&& input_in) {
    LoadedInput input = std::move(input_in);
    CountMatrix& counts = input.counts;
    // Both sizes are checked before any array is narrowed or moved, so a refusal returns before
    // any numpy work.
    if (!fits_u32(counts.nnz(), "the count matrix") ||
        !fits_u32(run.result.assigned.indices.size(), "the assigned-pairs matrix")) {
        return nullptr;
    }
    std::vector<std::uint32_t> assigned_indptr = narrow(run.result.assigned.indptr);
    std::vector<std::uint32_t> assigned_indices = narrow(run.result.assigned.indices);
    // The 64-bit pair arrays are freed as soon as their narrowed copies exist.
    run.result.assigned = {};
    // The input is dropped after this call, so its counts and indices move to numpy instead of
    // being copied; only the offsets are narrowed into a new buffer. What is left of the matrix
    // goes before the Python strings are made, which keeps the peak memory down.
    std::vector<std::uint32_t> count_data = std::move(counts).take_data();
    std::vector<std::uint32_t> count_indices = std::move(counts).take_indices();
    std::vector<std::uint32_t> count_indptr = narrow(counts.indptr());
    { CountMatrix released = std::move(counts); }
    Ref barcodes(str_list(*input.covariates.cell_barcodes));
    if (!barcodes) return nullptr;
    Ref guides(str_list(*input.guide_ids));
    if (!guides) return nullptr;
    Ref batch(to_pyarrow_record_batch(run.result.record_batch));
    if (!batch) return nullptr;

    Ref np(import_numpy());
    if (!np) return nullptr;
    Ref a1(numpy_u32(np.get(), std::move(assigned_indptr)));
    if (!a1) return nullptr;
    Ref a2(numpy_u32(np.get(), std::move(assigned_indices)));
    if (!a2) return nullptr;
    Ref a3(numpy_u32(np.get(), std::move(count_data)));
    if (!a3) return nullptr;
    Ref a4(numpy_u32(np.get(), std::move(count_indices)));
    if (!a4) return nullptr;
    Ref a5(numpy_u32(np.get(), std::move(count_indptr)));
    if (!a5) return nullptr;
    { LoadedInput dropped = std::move(input); }

    Ref name(PyUnicode_FromStringAndSize(run.model_name.data(), static_cast<Py_ssize_t>(run.model_name.size())));
    Ref params(PyUnicode_FromStringAndSize(run.params_json.data(), static_cast<Py_ssize_t>(run.params_json.size())));
    if (!name || !params) return nullptr;
    // The tuple order is record batch, assigned offsets, assigned indices, count data, count
    // indices, count offsets, barcodes, guide ids, model name, parameter JSON.
    return PyTuple_Pack(10, batch.get(), a1.get(), a2.get(), a3.get(), a4.get(), a5.get(), barcodes.get(),
                        guides.get(), name.get(), params.get());
}

PyObject* assigned_arrays(AssignedCsr&& assigned_in) {
    AssignedCsr assigned = std::move(assigned_in);
    // Same narrowing as in assignment_tuple, for the pairs alone; returns (offsets, indices).
    if (!fits_u32(assigned.indices.size(), "the assigned-pairs matrix")) return nullptr;
    std::vector<std::uint32_t> indptr = narrow(assigned.indptr);
    std::vector<std::uint32_t> indices = narrow(assigned.indices);
    assigned = {};
    Ref np(import_numpy());
    if (!np) return nullptr;
    Ref o(numpy_u32(np.get(), std::move(indptr)));
    if (!o) return nullptr;
    Ref i(numpy_u32(np.get(), std::move(indices)));
    if (!i) return nullptr;
    return PyTuple_Pack(2, o.get(), i.get());
}

PyObject* run_tuple(ModelRun&& run) {
    // Here the narrowed vectors are built inline, and the 64-bit pairs are freed once both numpy
    // arrays exist; returns (batch, offsets, indices, model name, params).
    if (!fits_u32(run.result.assigned.indices.size(), "the assigned-pairs matrix")) return nullptr;
    Ref np(import_numpy());
    if (!np) return nullptr;
    Ref indptr(numpy_u32(np.get(), narrow(run.result.assigned.indptr)));
    if (!indptr) return nullptr;
    Ref indices(numpy_u32(np.get(), narrow(run.result.assigned.indices)));
    if (!indices) return nullptr;
    run.result.assigned = {};
    Ref batch(to_pyarrow_record_batch(run.result.record_batch));
    if (!batch) return nullptr;
    Ref name(PyUnicode_FromStringAndSize(run.model_name.data(), static_cast<Py_ssize_t>(run.model_name.size())));
    Ref params(PyUnicode_FromStringAndSize(run.params_json.data(), static_cast<Py_ssize_t>(run.params_json.size())));
    if (!name || !params) return nullptr;
    return PyTuple_Pack(5, batch.get(), indptr.get(), indices.get(), name.get(), params.get());
}

PyObject* name_lists(const LoadedInput& input) {
    // Builds Python lists from the names; the input stays intact for the caller.
    Ref barcodes(str_list(*input.covariates.cell_barcodes));
    if (!barcodes) return nullptr;
    Ref guides(str_list(*input.guide_ids));
    if (!guides) return nullptr;
    return PyTuple_Pack(2, barcodes.get(), guides.get());
}

PyObject* counts_arrays(CountMatrix&& counts_in) {
    CountMatrix counts = std::move(counts_in);
    if (!fits_u32(counts.nnz(), "the count matrix")) return nullptr;
    // The input is dropped by the caller, so its counts and indices move to numpy without a copy.
    std::vector<std::uint32_t> data = std::move(counts).take_data();
    std::vector<std::uint32_t> indices = std::move(counts).take_indices();
    std::vector<std::uint32_t> indptr = narrow(counts.indptr());
    Ref np(import_numpy());
    if (!np) return nullptr;
    Ref d(numpy_u32(np.get(), std::move(data)));
    if (!d) return nullptr;
    Ref i(numpy_u32(np.get(), std::move(indices)));
    if (!i) return nullptr;
    Ref o(numpy_u32(np.get(), std::move(indptr)));
    if (!o) return nullptr;
    // Returns (data, indices, offsets): data comes first, unlike the offsets-first order of the
    // pair tuples.
    return PyTuple_Pack(3, d.get(), i.get(), o.get());
}

}  // namespace tovrin::py
