// The extension module tovrin._native: module initialisation and the entry points.
#include <exception>
#include <optional>
#include <string>

#include "args.hpp"
#include "handoff.hpp"
#include "pool.hpp"
#include "py.hpp"
#include "registry.hpp"
#include "score_result.hpp"
#include "tovrin/io/read.hpp"
#include "tovrin/models/em_count_mixture.hpp"

namespace tovrin::py {
namespace {

PyObject* g_internal_error = nullptr;

// Narrows 64-bit offsets or indices for the uint32 hand-off.
std::vector<std::uint32_t> narrow(const std::vector<std::uint64_t>& v) {
    return std::vector<std::uint32_t>(v.begin(), v.end());
}

PyObject* str_list(const arrow::ArrayData& strings) {
    Ref list(PyList_New(strings.length));
    if (!list) return nullptr;
    for (std::int64_t i = 0; i < strings.length; ++i) {
        const std::string_view s = arrow::utf8_value(strings, i);
        PyObject* item = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
        if (!item) {
            // Stored bytes that are not UTF-8 are kept, as surrogate escapes, rather than refused.
            PyErr_Clear();
            item = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
            if (!item) return nullptr;
        }
        PyList_SetItem(list.get(), i, item);
    }
    return list.release();
}

// Reads the file, raising OSError("read_h5ad(<path>): <chain>") on failure.
std::optional<LoadedInput> read_input(const PathArg& path) {
    Result<LoadedInput> input = path.utf8 ? io::read_h5ad(*path.utf8)
                                          : Result<LoadedInput>(std::unexpected(
                                                Error("the path cannot be encoded as UTF-8")
                                                    .context("cannot open H5AD: " + path.display)));
    if (!input) {
        raise(PyExc_OSError, "read_h5ad(" + path.display + "): " + input.error().render());
        return std::nullopt;
    }
    return std::move(*input);
}

// Runs `job` as the one job of a fresh pool of n_jobs threads, the caller waiting; the pool is shut
// down afterwards. Empty, with the Python exception set, when the pool cannot be built.
template <class Job>
auto run_on_pool(std::optional<std::size_t> n_jobs, Job&& job) -> std::optional<decltype(job())> {
    auto pool_or = make_pool(n_jobs);
    if (auto* f = std::get_if<Failure>(&pool_or)) {
        f->raise();
        return std::nullopt;
    }
    Pool& pool = *std::get<std::unique_ptr<Pool>>(pool_or);
    auto outcome = pool.run(std::forward<Job>(job));
    pool.shutdown();
    return outcome;
}

// 32-bit offsets and indices cannot describe more entries than this; refused instead of wrapped.
bool fits_u32(std::uint64_t n, const char* what) {
    if (n <= 0xFFFFFFFFull) return true;
    raise(PyExc_ValueError, std::string(what) + " holds " + std::to_string(n) +
                                " entries, more than 32-bit offsets can address");
    return false;
}

PyObject* assign_from_h5ad_inmem(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"h5ad_path", "model", "min_confidence", "quantile", "n_jobs", nullptr};
        PyObject *path_obj = nullptr, *model_obj = nullptr, *min_conf_obj = nullptr, *quantile_obj = nullptr,
                 *n_jobs_obj = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOO:_assign_from_h5ad_inmem", const_cast<char**>(kwlist),
                                         &path_obj, &model_obj, &min_conf_obj, &quantile_obj, &n_jobs_obj)) {
            return nullptr;
        }
        PathArg path;
        std::string model;
        std::optional<float> min_confidence, quantile;
        std::optional<std::size_t> n_jobs;
        if (!to_path(path_obj, "h5ad_path", path) || !to_str(model_obj, "model", model) ||
            !to_optional_f32(min_conf_obj, "min_confidence", min_confidence) ||
            !to_optional_f32(quantile_obj, "quantile", quantile) || !to_optional_size(n_jobs_obj, "n_jobs", n_jobs)) {
            return nullptr;
        }

        std::optional<LoadedInput> input = read_input(path);
        if (!input) return nullptr;
        auto outcome = run_on_pool(n_jobs, [&] { return run_model(model, *input, min_confidence, quantile); });
        if (!outcome) return nullptr;
        if (auto* f = std::get_if<Failure>(&*outcome)) return f->raise();
        ModelRun& run = std::get<ModelRun>(*outcome);

        CountMatrix& counts = input->counts;
        if (!fits_u32(counts.nnz(), "the count matrix") || !fits_u32(run.result.assigned.indices.size(), "the assigned-pairs matrix")) {
            return nullptr;
        }
        std::vector<std::uint32_t> assigned_indptr = narrow(run.result.assigned.indptr);
        std::vector<std::uint32_t> assigned_indices = narrow(run.result.assigned.indices);
        run.result.assigned = {};
        // The input is dropped after this call, so its counts and indices move to numpy instead of
        // being copied; only the offsets are narrowed into a new buffer. What is left of the matrix
        // goes before the Python strings are made, which keeps the peak memory down.
        std::vector<std::uint32_t> count_data = std::move(counts).take_data();
        std::vector<std::uint32_t> count_indices = std::move(counts).take_indices();
        std::vector<std::uint32_t> count_indptr = narrow(counts.indptr());
        { CountMatrix released = std::move(counts); }
        Ref barcodes(str_list(*input->covariates.cell_barcodes));
        if (!barcodes) return nullptr;
        Ref guides(str_list(*input->guide_ids));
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
        input.reset();

        Ref name(PyUnicode_FromStringAndSize(run.model_name.data(), static_cast<Py_ssize_t>(run.model_name.size())));
        Ref params(PyUnicode_FromStringAndSize(run.params_json.data(), static_cast<Py_ssize_t>(run.params_json.size())));
        if (!name || !params) return nullptr;
        return PyTuple_Pack(10, batch.get(), a1.get(), a2.get(), a3.get(), a4.get(), a5.get(), barcodes.get(),
                            guides.get(), name.get(), params.get());
    });
}

PyObject* score(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"h5ad_path", "model", "n_jobs", nullptr};
        PyObject *path_obj = nullptr, *model_obj = nullptr, *n_jobs_obj = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:_score", const_cast<char**>(kwlist), &path_obj, &model_obj,
                                         &n_jobs_obj)) {
            return nullptr;
        }
        PathArg path;
        std::string model;
        std::optional<std::size_t> n_jobs;
        if (!to_path(path_obj, "h5ad_path", path) || !to_str(model_obj, "model", model) ||
            !to_optional_size(n_jobs_obj, "n_jobs", n_jobs)) {
            return nullptr;
        }

        std::optional<LoadedInput> input = read_input(path);
        if (!input) return nullptr;
        auto outcome = run_on_pool(n_jobs, [&] { return score_model(model, *input); });
        input.reset();  // the score keeps its own references to the barcodes and guide ids
        if (!outcome) return nullptr;
        if (auto* f = std::get_if<Failure>(&*outcome)) return f->raise();
        return wrap_score(std::move(std::get<ScoreMatrix>(*outcome)));
    });
}

PyObject* decide(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"scores", "min_confidence", nullptr};
        PyObject *scores_obj = nullptr, *min_conf_obj = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_decide", const_cast<char**>(kwlist), &scores_obj,
                                         &min_conf_obj)) {
            return nullptr;
        }
        std::shared_ptr<const ScoreMatrix> scores = score_of(scores_obj);
        if (!scores) {
            Ref type_name(PyType_GetName(Py_TYPE(scores_obj)));
            const char* tn = type_name ? PyUnicode_AsUTF8AndSize(type_name.get(), nullptr) : nullptr;
            if (!tn) PyErr_Clear();
            return raise(PyExc_TypeError, std::string("argument 'scores': '") + (tn ? tn : "?") +
                                              "' object cannot be converted to 'PyScoreResult'");
        }
        float min_confidence = 0;
        if (!to_f32(min_conf_obj, "min_confidence", min_confidence)) return nullptr;

        // The decision touches no Python object; other threads may run meanwhile. Nothing may leave
        // this block by an exception, or the lock would not be taken back.
        std::optional<Result<AssignmentResult>> decided;
        std::exception_ptr failure;
        Py_BEGIN_ALLOW_THREADS
        try {
            decided.emplace(decide_threshold(*scores, min_confidence));
        } catch (...) {
            failure = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (failure) std::rethrow_exception(failure);
        if (!*decided) return raise(PyExc_ValueError, "decide: " + decided->error().render());
        return to_pyarrow_record_batch((*decided)->record_batch);
    });
}

PyMethodDef methods[] = {
    {"_assign_from_h5ad_inmem",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(assign_from_h5ad_inmem)), METH_VARARGS | METH_KEYWORDS,
     "_assign_from_h5ad_inmem(h5ad_path, model, *, min_confidence=None, quantile=None, n_jobs=None)\n--\n\n"},
    {"_score", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(score)), METH_VARARGS | METH_KEYWORDS,
     "_score(h5ad_path, model, *, n_jobs=None)\n--\n\n"
     "Score a guide-count h5ad with a two-stage model. Returns a `PyScoreResult`.\n"
     "Raises `ValueError` for single-stage models (umi, ratio, max)."},
    {"_decide", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decide)), METH_VARARGS | METH_KEYWORDS,
     "_decide(scores, min_confidence)\n--\n\n"
     "Apply a confidence threshold to a `PyScoreResult`. Returns an Arrow RecordBatch."},
    {nullptr, nullptr, 0, nullptr},
};

// The functions are added after __version__, so the module lists its items in their documented order.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_native", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyObject* internal_error_type() { return g_internal_error; }

}  // namespace tovrin::py

extern "C" PyMODINIT_FUNC PyInit__native() {
    using namespace tovrin::py;
    Ref module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    if (PyModule_AddStringConstant(module.get(), "__version__", "v0.2.0") < 0) return nullptr;
    if (PyModule_AddFunctions(module.get(), methods) < 0) return nullptr;
    PyTypeObject* score_result = init_score_result_type();
    if (!score_result || PyModule_AddType(module.get(), score_result) < 0) return nullptr;
    if (!init_handoff_types()) return nullptr;
    // Derived from BaseException, not Exception: a broken invariant is not an input error and
    // should not be swallowed by `except Exception`.
    g_internal_error = PyErr_NewExceptionWithDoc(
        "tovrin._native.InternalError",
        "Raised when native code stops on a violated internal invariant (a bug in tovrin, not bad input).",
        PyExc_BaseException, nullptr);
    if (!g_internal_error) return nullptr;
    Py_INCREF(g_internal_error);
    if (PyModule_AddObject(module.get(), "InternalError", g_internal_error) < 0) {
        Py_DECREF(g_internal_error);
        return nullptr;
    }
    return module.release();
}
