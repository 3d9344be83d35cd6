/*
 * Wraps a native ScoreMatrix in a Python heap type with read-only properties and no constructor.
 * wrap_score builds each instance, and score_of reads it back. The matrix lives behind a
 * heap-allocated shared_ptr, so Python callers and native callers can share ownership. Arrays go
 * out through the Arrow C data interface without copying. init_score_result_type must run before
 * wrap_score or score_of, because both depend on g_type.
 */
#include "score_result.hpp"

#include <string>

#include "handoff.hpp"
#include "tovrin/arrow/c_data.hpp"
#include "tovrin/json.hpp"

namespace tovrin::py {
namespace {

// Set by init_score_result_type; while it is null, score_of returns empty.
PyTypeObject* g_type = nullptr;

// The object stores only a raw pointer to a separately allocated shared_ptr, which wrap_score sets
// and dealloc deletes, keeping the Python object layout plain C.
struct PyScoreResult {
    PyObject_HEAD
    // Shared so that _decide can keep the score alive while it works without the interpreter lock.
    std::shared_ptr<const ScoreMatrix>* score;
};

// Assumes self is a PyScoreResult with a set score; it is reached only through this type's
// getters.
const ScoreMatrix& score_in(PyObject* self) { return **reinterpret_cast<PyScoreResult*>(self)->score; }

// Instances come only from wrap_score, so Python code cannot build one with an unset score.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
    return raise(PyExc_TypeError, "No constructor defined for PyScoreResult");
}

// Deleting the holder drops one reference; the matrix itself is freed only once every shared_ptr
// copy made by score_of is gone too.
void dealloc(PyObject* self) {
    delete reinterpret_cast<PyScoreResult*>(self)->score;
    free_heap_instance(self);
}

// One array through the PyCapsule interface, with its own field name; its buffers stay shared.
Exporter exporter_of(arrow::ArrayPtr array, std::string name) {
    // The lambda captures the ArrayPtr by value, so the array's buffers stay referenced for as
    // long as the exporter lives.
    return [array = std::move(array), name = std::move(name)](ArrowSchema* s, ArrowArray* a) {
        arrow::export_array(array, name, false, s, a);
    };
}

// Builds the dict in the order data, indices, indptr; on any failure it returns nullptr, and Ref
// releases the partly filled dict.
PyObject* get_values_csr(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const ScoreMatrix& s = score_in(self);
        Ref pyarrow(PyImport_ImportModule("pyarrow"));
        if (!pyarrow) return nullptr;
        Ref out(PyDict_New());
        if (!out) return nullptr;
        const std::pair<const char*, const arrow::ArrayPtr*> arrays[] = {
            {"data", &s.values}, {"indices", &s.indices}, {"indptr", &s.indptr}};
        for (const auto& [name, array] : arrays) {
            Ref exportable(arrow_exportable(exporter_of(*array, name)));
            if (!exportable) return nullptr;
            Ref value(PyObject_CallMethod(pyarrow.get(), "array", "O", exportable.get()));
            if (!value || PyDict_SetItemString(out.get(), name, value.get()) < 0) return nullptr;
        }
        return out.release();
    });
}

// The capsule tuple's two items are passed as the schema and array to
// arro3.core.Array.from_arrow_pycapsule; PyTuple_GetItem borrows them, and the capsules Ref keeps
// them alive until the call returns.
PyObject* arro3_array(const arrow::ArrayPtr& array, const char* name) {
    Ref arro3(PyImport_ImportModule("arro3.core"));
    if (!arro3) return nullptr;
    Ref cls(PyObject_GetAttrString(arro3.get(), "Array"));
    if (!cls) return nullptr;
    Ref capsules(arrow_capsules(exporter_of(array, name)));
    if (!capsules) return nullptr;
    return PyObject_CallMethod(cls.get(), "from_arrow_pycapsule", "OO", PyTuple_GetItem(capsules.get(), 0),
                               PyTuple_GetItem(capsules.get(), 1));
}

PyObject* get_cell_barcodes(PyObject* self, void*) {
    return guarded([&] { return arro3_array(score_in(self).cell_barcodes, "cell_barcodes"); });
}

PyObject* get_guide_ids(PyObject* self, void*) {
    return guarded([&] { return arro3_array(score_in(self).guide_ids, "guide_ids"); });
}

PyObject* get_shape(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const ScoreMatrix& s = score_in(self);
        return Py_BuildValue("(KK)", static_cast<unsigned long long>(s.n_cells()),
                             static_cast<unsigned long long>(s.n_guides()));
    });
}

// model_name maps the stored model to its text, which is copied into a new Python string.
PyObject* get_model(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const std::string_view name = model_name(score_in(self).model);
        return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    });
}

// Serialises model_params to JSON text and parses it with Python's json.loads, giving plain dicts
// and lists; a serialisation error becomes ValueError.
PyObject* get_model_params(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        auto text = json::serialize(score_in(self).model_params);
        if (!text) return raise(PyExc_ValueError, "model_params: " + text.error().render());
        Ref json_module(PyImport_ImportModule("json"));
        if (!json_module) return nullptr;
        Ref str(PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
        if (!str) return nullptr;
        return PyObject_CallMethod(json_module.get(), "loads", "O", str.get());
    });
}

PyGetSetDef getset[] = {
    {"values_csr", get_values_csr, nullptr,
     "The three CSR arrays as a dict of pyarrow Arrays (zero-copy via PyCapsule).\n"
     "Keys, in order: data Float32 (nnz), indices UInt32 (nnz), indptr UInt32 (n_cells + 1).",
     nullptr},
    {"cell_barcodes", get_cell_barcodes, nullptr, nullptr, nullptr},
    {"guide_ids", get_guide_ids, nullptr, nullptr, nullptr},
    {"shape", get_shape, nullptr, "(n_cells, n_guides)", nullptr},
    {"model", get_model, nullptr, nullptr, nullptr},
    {"model_params", get_model_params, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>("A score matrix owned by native code. The Arrow arrays it hands out share their "
                                  "buffers with it by reference counting, without copying.")},
    {0, nullptr},
};

PyType_Spec spec = {"tovrin._native.PyScoreResult", sizeof(PyScoreResult), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

PyTypeObject* init_score_result_type() {
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return g_type;
}

// The holder is built before allocation, so if alloc_heap_instance fails the unique_ptr frees it;
// ownership moves to the object only after allocation succeeds.
PyObject* wrap_score(ScoreMatrix&& scores) {
    auto owned = std::make_unique<std::shared_ptr<const ScoreMatrix>>(
        std::make_shared<const ScoreMatrix>(std::move(scores)));
    PyObject* obj = alloc_heap_instance(g_type);
    if (!obj) return nullptr;
    reinterpret_cast<PyScoreResult*>(obj)->score = owned.release();
    return obj;
}

// Returns a copy of the shared_ptr, adding a reference so the matrix outlives the Python object
// for as long as the caller keeps it.
std::shared_ptr<const ScoreMatrix> score_of(PyObject* obj) {
    if (g_type == nullptr || !PyObject_TypeCheck(obj, g_type)) return nullptr;
    return *reinterpret_cast<PyScoreResult*>(obj)->score;
}

}  // namespace tovrin::py
