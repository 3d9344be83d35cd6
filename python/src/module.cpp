// The extension module tovrin._native: module initialisation and the entry points.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "args.hpp"
#include "arrays.hpp"
#include "handoff.hpp"
#include "pool.hpp"
#include "py.hpp"
#include "records.hpp"
#include "registry.hpp"
#include "score_result.hpp"
#include "tovrin/io/read.hpp"
#include "tovrin/models/catalogue.hpp"
#include "tovrin/output/decision.hpp"

namespace tovrin::py {
namespace {

constexpr const char* kProgressKey = "tovrin._native.progress";

// The progress callback set for the calling thread, a new reference, or null.
PyObject* progress_callback() {
    PyObject* dict = PyThreadState_GetDict();
    PyObject* callback = dict ? PyDict_GetItemString(dict, kProgressKey) : nullptr;
    Py_XINCREF(callback);
    return callback;
}

// The progress a call reports: (done, total) work items.
using Progress = std::pair<std::uint64_t, std::uint64_t>;

// The work items the pool's control counts (guides fitted, batches fitted).
Progress work_items(const RunControl& control) { return {control.done.load(), control.total.load()}; }

// Calls callback(done, total); false, with its exception pending, when it raised.
bool report_progress(PyObject* callback, Progress progress) {
    Ref result(PyObject_CallFunction(callback, "KK", static_cast<unsigned long long>(progress.first),
                                     static_cast<unsigned long long>(progress.second)));
    return static_cast<bool>(result);
}

// Runs `fn` without the interpreter lock, so that other Python threads run meanwhile; whatever it
// throws is re-thrown once the lock is held again.
template <class F>
auto without_gil(F&& fn) -> decltype(fn()) {
    std::optional<decltype(fn())> out;
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        out.emplace(fn());
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// Reads the file, raising OSError("read_h5ad(<path>): <chain>") on failure. The read runs on a thread
// of its own while the caller, without the interpreter lock, looks for Ctrl-C ten times a second. On
// Ctrl-C the read is told to stop (it checks between blocks of a dataset) and the caller waits for it
// to end before raising KeyboardInterrupt, so that no read is left inside the library while the
// interpreter goes on or shuts down. Only a file damaged so that the library itself never finishes
// keeps its read: after a grace period the caller gets KeyboardInterrupt back all the same, and the
// reading thread is left to the library (further reads wait for it, interruptibly).
std::optional<LoadedInput> read_input(const PathArg& path, const io::ReadOptions& options = {}) {
    if (!path.utf8) {
        raise(PyExc_OSError, "read_h5ad(" + path.display + "): " +
                                 Error("the path cannot be encoded as UTF-8").context("cannot open H5AD: " + path.display)
                                     .render());
        return std::nullopt;
    }
    // Everything the reading thread touches lives here, kept alive by whichever side ends last.
    struct Read {
        std::string path;
        io::ReadOptions options;
        RunControl control;
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        std::optional<Result<LoadedInput>> result;
        std::exception_ptr failure;
    };
    auto read = std::make_shared<Read>();
    read->path = *path.utf8;
    read->options = options;
    std::thread([read] {
        std::optional<Result<LoadedInput>> result;
        std::exception_ptr failure;
        try {
            ControlScope scope(&read->control);
            result.emplace(io::read_guide_counts(read->path, read->options));
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(read->m);
        read->result = std::move(result);
        read->failure = failure;
        read->finished = true;
        read->cv.notify_one();
    }).detach();
    auto wait_for = [&](std::chrono::milliseconds ms) {
        bool done = false;
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock<std::mutex> lock(read->m);
            done = read->cv.wait_for(lock, ms, [&] { return read->finished; });
        }
        Py_END_ALLOW_THREADS
        return done;
    };
    while (!wait_for(std::chrono::milliseconds(100))) {
        if (PyErr_CheckSignals() < 0) {
            read->control.stop.store(true);
            // A block of a dataset takes well under this; the library looping on a damaged file never ends.
            wait_for(std::chrono::milliseconds(3000));
            return std::nullopt;
        }
    }
    std::lock_guard<std::mutex> lock(read->m);
    if (read->failure) std::rethrow_exception(read->failure);
    Result<LoadedInput>& input = *read->result;
    if (!input) {
        raise(PyExc_OSError, "read_h5ad(" + path.display + "): " + input.error().render());
        return std::nullopt;
    }
    return std::move(*input);
}

// Runs `job(pool)` as the one job of a fresh pool of n_jobs threads, the pool handed to it to run its
// parallel work on; the pool is shut down afterwards.
// The job runs on a thread of its own while the calling thread, without the interpreter lock, waits
// and about ten times a second looks for signals (Ctrl-C raises KeyboardInterrupt within a fraction of
// a second: the work is told to stop and its partial results are thrown away) and reports progress to
// the callback set for this thread (`_set_progress`): what `progress_of` reads from the pool's control,
// by default its work items. Empty, with the Python exception set, when the pool cannot be built or the
// work was interrupted.
template <class Job, class ProgressOf = Progress (*)(const RunControl&)>
auto run_on_pool(std::optional<std::size_t> n_jobs, Job&& job, ProgressOf progress_of = work_items)
    -> std::optional<decltype(job(std::declval<Pool&>()))> {
    using R = decltype(job(std::declval<Pool&>()));
    auto pool_or = make_pool(n_jobs);
    if (auto* f = std::get_if<Failure>(&pool_or)) {
        f->raise();
        return std::nullopt;
    }
    Pool& pool = *std::get<std::unique_ptr<Pool>>(pool_or);
    RunControl& control = pool.control();
    Ref progress(progress_callback());

    std::optional<R> outcome;
    std::exception_ptr failure;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread runner([&] {
        try {
            outcome.emplace(pool.run([&] { return job(pool); }));
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(m);
            finished = true;
        }
        cv.notify_one();
    });
    bool interrupted = false;
    for (;;) {
        bool done = false;
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock<std::mutex> lock(m);
            done = cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; });
        }
        Py_END_ALLOW_THREADS
        if (done) break;
        if (interrupted) continue;
        if (PyErr_CheckSignals() < 0 || (progress && !report_progress(progress.get(), progress_of(control)))) {
            // The pending exception (KeyboardInterrupt, or the callback's) is what the call raises.
            interrupted = true;
            control.stop.store(true);
        }
    }
    Py_BEGIN_ALLOW_THREADS
    runner.join();
    Py_END_ALLOW_THREADS
    pool.shutdown();
    if (interrupted) return std::nullopt;
    if (failure) std::rethrow_exception(failure);
    if (progress && !report_progress(progress.get(), progress_of(control))) return std::nullopt;
    return outcome;
}

// Runs an assignment job on the pool and hands its result, with the input's arrays, to Python.
template <class Job>
PyObject* assign_on_pool(std::optional<std::size_t> n_jobs, LoadedInput& input, Job&& job) {
    auto outcome = run_on_pool(n_jobs, std::forward<Job>(job));
    if (!outcome) return nullptr;
    if (auto* f = std::get_if<Failure>(&*outcome)) return f->raise();
    return assignment_tuple(std::get<ModelRun>(std::move(*outcome)), std::move(input));
}

// Runs a scoring job on the pool and wraps the score; the input is dropped first, since the score
// keeps its own references to the barcodes and guide ids.
PyObject* score_on_pool(std::optional<std::size_t> n_jobs, const std::string& model, std::optional<LoadedInput>& input) {
    auto outcome = run_on_pool(n_jobs, [&](Pool& pool) { return score_model(model, *input, pool); });
    input.reset();
    if (!outcome) return nullptr;
    if (auto* f = std::get_if<Failure>(&*outcome)) return f->raise();
    return wrap_score(std::move(std::get<ScoreMatrix>(*outcome)));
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
            !to_optional_f32(quantile_obj, "quantile", quantile) || !to_n_jobs(n_jobs_obj, "n_jobs", n_jobs)) {
            return nullptr;
        }

        std::optional<LoadedInput> input = read_input(path);
        if (!input) return nullptr;
        return assign_on_pool(n_jobs, *input, [&](Pool& pool) { return run_model(model, *input, RunContext{pool}, min_confidence, quantile); });
    });
}

// A dict of setting names to numbers; TypeError naming `settings` for anything else.
bool to_settings(PyObject* obj, std::vector<SettingValue>& out) {
    if (!PyDict_Check(obj)) {
        raise(PyExc_TypeError, "argument 'settings': expected a dict, got " + type_name(obj));
        return false;
    }
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        SettingValue v;
        if (!to_str(key, "settings", v.name)) return false;
        if (PyBool_Check(value)) {
            raise(PyExc_TypeError, "argument 'settings': the value of " + v.name + " must be a number, got bool");
            return false;
        }
        // Integers (numpy's too) are whole numbers; anything else must convert to a float as the
        // specified entry's min_confidence does, and is refused in its words.
        Ref index(PyIndex_Check(value) ? PyNumber_Index(value) : nullptr);
        if (PyErr_Occurred()) return false;
        v.whole = static_cast<bool>(index);
        v.number = PyFloat_AsDouble(index ? index.get() : value);  // exact for every whole number a setting can hold
        if (v.number == -1.0 && PyErr_Occurred()) {
            if (!index) {
                // The text the library gives ("must be real number, not str"), named by the setting.
                float unused = 0.0f;
                return to_f32(value, v.name.c_str(), unused);
            }
            PyErr_Clear();  // an integer beyond a double: only its sign matters for the range check
            v.number = PyObject_RichCompareBool(index.get(), Py_False, Py_LT) == 1 ? -1.0 : 1e300;
        }
        out.push_back(std::move(v));
    }
    return true;
}

// An optional str item of a reader's options dict.
bool optional_str_item(PyObject* dict, const char* key, std::optional<std::string>& out) {
    PyObject* value = PyDict_GetItemString(dict, key);
    if (!value || value == Py_None) return true;
    std::string text;
    if (!to_str(value, key, text)) return false;
    out = std::move(text);
    return true;
}

// The source of a run: a path to read; a dict with the path and the reader's options (path,
// feature_type, var_names: what to take from a feature-barcode matrix); or the count matrix as arrays
// in a dict with the keys of input_from_arrays (indptr, indices, data, barcodes, guide_ids,
// batch_codes, batch_categories).
std::optional<LoadedInput> input_of(PyObject* source) {
    if (PyDict_Check(source) && PyDict_GetItemString(source, "path")) {
        PathArg path;
        io::ReadOptions options;
        if (!to_path(PyDict_GetItemString(source, "path"), "source", path) ||
            !optional_str_item(source, "feature_type", options.feature_type) ||
            !optional_str_item(source, "var_names", options.var_names)) {
            return std::nullopt;
        }
        return read_input(path, options);
    }
    if (PyDict_Check(source)) {
        const char* keys[] = {"indptr", "indices", "data", "barcodes", "guide_ids", "batch_codes", "batch_categories"};
        PyObject* v[7];
        for (int k = 0; k < 7; ++k) {
            v[k] = PyDict_GetItemString(source, keys[k]);
            if (!v[k]) {
                raise(PyExc_TypeError, std::string("argument 'source': the arrays lack '") + keys[k] + "'");
                return std::nullopt;
            }
        }
        return input_from_arrays(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    }
    PathArg path;
    if (!to_path(source, "source", path)) return std::nullopt;
    return read_input(path);
}

// The guides' targets as the file names them (a list of str, "" for none), or None.
PyObject* targets_of(const LoadedInput& input) {
    if (!input.guide_targets) Py_RETURN_NONE;
    return string_list(*input.guide_targets);
}

// Sets the items of `tuple` as the named entries of `dict`; false with the exception set on failure.
bool set_items(PyObject* dict, PyObject* tuple, std::initializer_list<const char*> names) {
    if (!tuple) return false;
    Py_ssize_t k = 0;
    for (const char* name : names) {
        if (PyDict_SetItemString(dict, name, PyTuple_GetItem(tuple, k++)) < 0) return false;
    }
    return true;
}

// What a model run says, as named fields: its table, assigned pairs, name, parameters document and
// fit records (guides, batches).
PyObject* run_fields(ModelRun&& run) {
    Ref out(PyDict_New());
    Ref guides(out ? guide_records(run.result.fits.guides) : nullptr);
    Ref batches(guides ? batch_records(run.result.fits.batches) : nullptr);
    if (!batches || PyDict_SetItemString(out.get(), "guides", guides.get()) < 0 ||
        PyDict_SetItemString(out.get(), "batches", batches.get()) < 0) {
        return nullptr;
    }
    Ref parts(run_tuple(std::move(run)));
    if (!set_items(out.get(), parts.get(), {"table", "assigned_indptr", "assigned_indices", "model", "params"})) {
        return nullptr;
    }
    return out.release();
}

// What the input says, as named fields: the counts, the names, the reader's notes, the guides' targets
// as the file names them, and each cell's batch (for the plots that draw a fit as each cell's own batch saw it, the fits' batch effects being
// indexed by these codes: the bytes of native uint16 codes, and the names). Consumes the input, whose
// counts move to numpy.
PyObject* input_fields(LoadedInput&& input_in) {
    LoadedInput input = std::move(input_in);
    Ref out(PyDict_New());
    Ref notes(out ? string_list(input.notes) : nullptr);
    Ref targets(notes ? targets_of(input) : nullptr);
    if (!targets || PyDict_SetItemString(out.get(), "notes", notes.get()) < 0 ||
        PyDict_SetItemString(out.get(), "targets", targets.get()) < 0) {
        return nullptr;
    }
    const BatchLabels& labels = input.covariates.batch;
    Ref batch_codes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(labels.codes.data()),
                                              static_cast<Py_ssize_t>(labels.codes.size() * sizeof(std::uint16_t))));
    Ref batch_categories(batch_codes ? string_list(labels.categories) : nullptr);
    if (!batch_categories || PyDict_SetItemString(out.get(), "batch_codes", batch_codes.get()) < 0 ||
        PyDict_SetItemString(out.get(), "batch_categories", batch_categories.get()) < 0) {
        return nullptr;
    }
    // The counts go before the Python strings are made, which keeps the peak memory down.
    Ref counts(counts_arrays(std::move(input.counts)));
    if (!set_items(out.get(), counts.get(), {"counts_data", "counts_indices", "counts_indptr"})) return nullptr;
    Ref names(name_lists(input));
    if (!set_items(out.get(), names.get(), {"cell_barcodes", "guide_ids"})) return nullptr;
    return out.release();
}

// The result of an assignment as named fields: the hand-off's ten elements under their names, and
// what the run says of itself (the fit records, the reader's notes).
PyObject* assignment_result(ModelRun&& run, LoadedInput&& input) {
    Ref out(run_fields(std::move(run)));
    Ref shared(out ? input_fields(std::move(input)) : nullptr);
    if (!shared || PyDict_Update(out.get(), shared.get()) < 0) return nullptr;
    return out.release();
}

// _run(source, model, settings, *, score=False, n_jobs=None, min_umi=0): the package's one entry.
// `source` is a path or a dict of arrays, `settings` any of the model's declared settings by name
// (checked before anything is read), `min_umi` the count floor of the calls (an assignment's only: a
// score is decided later, with its own floor). Returns a dict: for an assignment the table, the assigned pairs, the counts, the
// names, the model and its parameters document, the fit records (guides, batches) and the reader's
// notes; for a score (score=True) the PyScoreResult under "scores" with the guides, the notes and the
// input's counts (data, indices, indptr) under "counts".
PyObject* run(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"source", "model", "settings", "score", "n_jobs", "min_umi", nullptr};
        PyObject *source = nullptr, *model_obj = nullptr, *settings_obj = nullptr, *score_obj = Py_False,
                 *n_jobs_obj = nullptr, *min_umi_obj = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOO:_run", const_cast<char**>(kwlist), &source,
                                         &model_obj, &settings_obj, &score_obj, &n_jobs_obj, &min_umi_obj)) {
            return nullptr;
        }
        std::string model;
        std::vector<SettingValue> settings;
        std::optional<std::size_t> n_jobs;
        std::uint32_t min_umi = 0;
        if (!to_str(model_obj, "model", model) || !to_settings(settings_obj, settings) ||
            !to_n_jobs(n_jobs_obj, "n_jobs", n_jobs) || (min_umi_obj && !to_u32(min_umi_obj, "min_umi", min_umi))) {
            return nullptr;
        }
        const int scoring = PyObject_IsTrue(score_obj);
        if (scoring < 0) return nullptr;
        if (scoring && min_umi != 0) {
            return raise(PyExc_ValueError, "min_umi applies when a score is decided, not to the score itself");
        }
        // Checked before the input is read: a misspelt model or setting should not cost a read.
        if (auto failure = scoring ? check_score_settings(model, settings) : check_settings(model, settings)) {
            return failure->raise();
        }
        std::optional<LoadedInput> input = input_of(source);
        if (!input) return nullptr;
        if (scoring) {
            std::vector<std::string> notes = std::move(input->notes);
            Ref targets(targets_of(*input));
            if (!targets) return nullptr;
            const std::vector<std::uint16_t>& codes = input->covariates.batch.codes;
            Ref batch_codes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(codes.data()),
                                                      static_cast<Py_ssize_t>(codes.size() * sizeof(std::uint16_t))));
            if (!batch_codes) return nullptr;
            Ref batch_categories(string_list(input->covariates.batch.categories));
            if (!batch_categories) return nullptr;
            auto outcome = run_on_pool(n_jobs, [&](Pool& pool) { return score_model(model, *input, pool, settings); });
            if (!outcome) return nullptr;
            if (auto* f = std::get_if<Failure>(&*outcome)) return f->raise();
            Ref counts(counts_arrays(std::move(input->counts)));
            input.reset();  // the score keeps its own references to the names
            if (!counts) return nullptr;
            ScoreMatrix& scores = std::get<ScoreMatrix>(*outcome);
            Ref guides(guide_records(scores.fits.guides));
            Ref notes_list(guides ? string_list(notes) : nullptr);
            if (!notes_list) return nullptr;
            Ref wrapped(wrap_score(std::move(scores)));
            if (!wrapped) return nullptr;
            return Py_BuildValue("{sOsOsOsOsOsOsO}", "scores", wrapped.get(), "guides", guides.get(), "notes",
                                 notes_list.get(), "counts", counts.get(), "batch_codes", batch_codes.get(),
                                 "batch_categories", batch_categories.get(), "targets", targets.get());
        }
        auto outcome = run_on_pool(n_jobs, [&](Pool& pool) {
            return run_model(model, *input, RunContext{pool, min_umi}, std::nullopt, std::nullopt, settings);
        });
        if (!outcome) return nullptr;
        if (auto* f = std::get_if<Failure>(&*outcome)) return f->raise();
        return assignment_result(std::get<ModelRun>(std::move(*outcome)), std::move(*input));
    });
}

// One model of a multi-model run, with the settings it was given.
struct ModelRequest {
    std::string model;
    std::vector<SettingValue> settings;
};

// A list of (model, settings) pairs; TypeError naming `runs` for anything else.
bool to_requests(PyObject* obj, std::vector<ModelRequest>& out) {
    if (!PyList_Check(obj)) {
        raise(PyExc_TypeError, "argument 'runs': expected a list of (model, settings) pairs, got " + type_name(obj));
        return false;
    }
    const Py_ssize_t n = PyList_Size(obj);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* pair = PyList_GetItem(obj, k);
        if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
            raise(PyExc_TypeError, "argument 'runs': item " + std::to_string(k) +
                                       " is not a (model, settings) pair, got " + type_name(pair));
            return false;
        }
        ModelRequest request;
        if (!to_str(PyTuple_GetItem(pair, 0), "model", request.model) ||
            !to_settings(PyTuple_GetItem(pair, 1), request.settings)) {
            return false;
        }
        out.push_back(std::move(request));
    }
    return true;
}

// What one model of a multi-model run gave, and how long it took.
struct TimedRun {
    std::variant<ModelRun, Failure> run;
    double seconds;
};

// Runs every requested model in turn on the one input, inside the calling pool; stops at the first
// failure (the models after it are not run). `finished` counts the models done, for the progress.
std::vector<TimedRun> run_each(const std::vector<ModelRequest>& requests, const LoadedInput& input, Pool& pool,
                               std::atomic<std::uint64_t>& finished) {
    std::vector<TimedRun> out;
    out.reserve(requests.size());
    for (const ModelRequest& request : requests) {
        cancellation_point();
        const auto start = std::chrono::steady_clock::now();
        auto run = run_model(request.model, input, RunContext{pool}, std::nullopt, std::nullopt, request.settings);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const bool failed = std::holds_alternative<Failure>(run);
        out.push_back({std::move(run), took.count()});
        finished.fetch_add(1);
        if (failed) break;
    }
    return out;
}

// _run_models(source, runs, *, n_jobs=None): several models on one input, read once. `runs` is a list
// of (model, settings) pairs, each checked as _run checks its model and settings before anything is
// read. The models run one after the other on one pool of n_jobs threads (each result the same as the
// model's own _run); the progress callback counts models. Returns a list with one dict per run, in
// order: _run's fields of an assignment, plus `seconds`, the model's own time. The input's fields
// (counts, names, notes, batches) are the same objects in every dict.
PyObject* run_models(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"source", "runs", "n_jobs", nullptr};
        PyObject *source = nullptr, *runs_obj = nullptr, *n_jobs_obj = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:_run_models", const_cast<char**>(kwlist), &source,
                                         &runs_obj, &n_jobs_obj)) {
            return nullptr;
        }
        std::vector<ModelRequest> requests;
        std::optional<std::size_t> n_jobs;
        if (!to_requests(runs_obj, requests) || !to_n_jobs(n_jobs_obj, "n_jobs", n_jobs)) return nullptr;
        for (const ModelRequest& request : requests) {
            if (auto failure = check_settings(request.model, request.settings)) return failure->raise();
        }
        std::optional<LoadedInput> input = input_of(source);
        if (!input) return nullptr;
        std::atomic<std::uint64_t> finished{0};
        const std::uint64_t total = requests.size();
        auto outcome = run_on_pool(
            n_jobs, [&](Pool& pool) { return run_each(requests, *input, pool, finished); },
            [&](const RunControl&) { return Progress{finished.load(), total}; });
        if (!outcome) return nullptr;
        // A failure names its model, since the caller asked for several.
        for (std::size_t k = 0; k < outcome->size(); ++k) {
            if (auto* f = std::get_if<Failure>(&(*outcome)[k].run)) {
                return raise(f->type, "model " + py::quoted(std::string_view(requests[k].model)) + ": " + f->message);
            }
        }
        Ref shared(input_fields(std::move(*input)));
        Ref out(shared ? PyList_New(0) : nullptr);
        if (!out) return nullptr;
        for (TimedRun& timed : *outcome) {
            Ref fields(run_fields(std::get<ModelRun>(std::move(timed.run))));
            Ref seconds(fields ? PyFloat_FromDouble(timed.seconds) : nullptr);
            if (!seconds || PyDict_Update(fields.get(), shared.get()) < 0 ||
                PyDict_SetItemString(fields.get(), "seconds", seconds.get()) < 0 ||
                PyList_Append(out.get(), fields.get()) < 0) {
                return nullptr;
            }
        }
        return out.release();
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
            !to_n_jobs(n_jobs_obj, "n_jobs", n_jobs)) {
            return nullptr;
        }

        std::optional<LoadedInput> input = read_input(path);
        if (!input) return nullptr;
        return score_on_pool(n_jobs, model, input);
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
            return raise(PyExc_TypeError, "argument 'scores': '" + type_name(scores_obj) +
                                              "' object cannot be converted to 'PyScoreResult'");
        }
        float min_confidence = 0;
        if (!to_f32(min_conf_obj, "min_confidence", min_confidence)) return nullptr;

        // The decision touches no Python object; other threads may run meanwhile.
        Result<AssignmentResult> decided = without_gil([&] { return decide_threshold(*scores, min_confidence); });
        if (!decided) return raise(PyExc_ValueError, "decide: " + decided.error().render());
        return to_pyarrow_record_batch(decided->record_batch);
    });
}

// _decide_pairs(scores, min_confidence, min_umi): the decision as the package's results need it, the
// table with the assigned pairs (indptr, indices), so that no caller restates which pairs pass.
PyObject* decide_pairs(PyObject*, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject *scores_obj = nullptr, *min_conf_obj = nullptr, *min_umi_obj = nullptr;
        if (!PyArg_ParseTuple(args, "OOO:_decide_pairs", &scores_obj, &min_conf_obj, &min_umi_obj)) return nullptr;
        std::shared_ptr<const ScoreMatrix> scores = score_of(scores_obj);
        if (!scores) {
            return raise(PyExc_TypeError, "argument 'scores': '" + type_name(scores_obj) +
                                              "' object cannot be converted to 'PyScoreResult'");
        }
        float min_confidence = 0;
        std::uint32_t min_umi = 0;
        if (!to_f32(min_conf_obj, "min_confidence", min_confidence) || !to_u32(min_umi_obj, "min_umi", min_umi)) {
            return nullptr;
        }
        Result<AssignmentResult> decided =
            without_gil([&] { return decide_threshold(*scores, min_confidence, min_umi); });
        if (!decided) return raise(PyExc_ValueError, "decide: " + decided.error().render());
        Ref table(to_pyarrow_record_batch(decided->record_batch));
        if (!table) return nullptr;
        Ref pairs(assigned_arrays(std::move(decided->assigned)));
        if (!pairs) return nullptr;
        return Py_BuildValue("{sOsOsO}", "table", table.get(), "assigned_indptr", PyTuple_GetItem(pairs.get(), 0),
                             "assigned_indices", PyTuple_GetItem(pairs.get(), 1));
    });
}

PyObject* set_progress(PyObject*, PyObject* callback) {
    return guarded([&]() -> PyObject* {
        if (callback != Py_None && !PyCallable_Check(callback)) {
            return raise(PyExc_TypeError, "argument 'callback': expected a callable or None, got " + type_name(callback));
        }
        PyObject* dict = PyThreadState_GetDict();
        if (!dict) return raise(internal_error_type(), "no thread state dictionary");
        if (callback == Py_None) {
            if (PyDict_GetItemString(dict, kProgressKey) && PyDict_DelItemString(dict, kProgressKey) < 0) return nullptr;
        } else if (PyDict_SetItemString(dict, kProgressKey, callback) < 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* catalogue(PyObject*, PyObject*) {
    return guarded([] { return catalogue_table(); });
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

// Internal helpers of the package, listed after the documented items.
PyMethodDef package_methods[] = {
    {"_run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)), METH_VARARGS | METH_KEYWORDS,
     "_run(source, model, settings, *, score=False, n_jobs=None, min_umi=0)\n--\n\n"
     "Runs a model on a file (a path, or a dict of path and the reader's options feature_type and\n"
     "var_names) or on arrays (a dict: indptr, indices, data, barcodes, guide_ids,\n"
     "batch_codes, batch_categories), with any of its settings by name. Returns a dict of named fields:\n"
     "the assignment (table, assigned_indptr, assigned_indices, counts_data, counts_indices, counts_indptr,\n"
     "cell_barcodes, guide_ids, model, params) or, with score=True, the PyScoreResult (scores); and the\n"
     "fit records (guides, and batches for an assignment), the reader's notes (notes) and the guides'\n"
     "targets as the file names them (targets: a list of str, or None); both also carry each cell's batch\n"
     "(batch_codes, native uint16 bytes) and the batch names (batch_categories).\n"
     "min_umi: no pair whose count lies below it is called (an assignment's only)."},
    {"_decide_pairs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decide_pairs)), METH_VARARGS,
     "_decide_pairs(scores, min_confidence, min_umi)\n--\n\n"
     "Decides a PyScoreResult: a dict with the table and the assigned pairs (assigned_indptr, assigned_indices)."},
    {"_run_models", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_models)), METH_VARARGS | METH_KEYWORDS,
     "_run_models(source, runs, *, n_jobs=None)\n--\n\n"
     "Runs several models on one input, read once: `source` as for _run, `runs` a list of (model,\n"
     "settings) pairs. Returns a list with one dict per run, in order: the fields of _run's assignment\n"
     "and `seconds`, the model's own time. The models run one after the other on one pool; the\n"
     "progress callback counts models."},
    {"_set_progress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_progress)), METH_O,
     "_set_progress(callback)\n--\n\n"
     "Calls callback(done, total) about ten times a second while a native call of this thread runs\n"
     "(work items: guides fitted, batches fitted); None stops it. An exception raised by the callback\n"
     "stops the work and is raised by the call."},
    {"_catalogue", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(catalogue)), METH_NOARGS,
     "_catalogue()\n--\n\n"
     "The model catalogue: one dict per model (name, two_stage, id, summary, settings, uses_batches)."},
    {nullptr, nullptr, 0, nullptr},
};

// The functions are added after __version__, so the module lists its items in their documented order.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_native", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace tovrin::py

extern "C" PyMODINIT_FUNC PyInit__native() {
    using namespace tovrin::py;
    Ref module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    if (PyModule_AddStringConstant(module.get(), "__version__", "v" TOVRIN_VERSION) < 0) return nullptr;
    if (PyModule_AddFunctions(module.get(), methods) < 0) return nullptr;
    PyTypeObject* score_result = init_score_result_type();
    if (!score_result || PyModule_AddType(module.get(), score_result) < 0) return nullptr;
    if (!init_handoff_types()) return nullptr;
    if (!init_internal_error_type()) return nullptr;
    PyObject* internal_error = internal_error_type();
    Py_INCREF(internal_error);
    if (PyModule_AddObject(module.get(), "InternalError", internal_error) < 0) {
        Py_DECREF(internal_error);
        return nullptr;
    }
    if (PyModule_AddFunctions(module.get(), package_methods) < 0) return nullptr;
    // The pool's limit, so that the package refuses too many threads before it reads anything.
    if (PyModule_AddIntConstant(module.get(), "_max_jobs", static_cast<long>(kMaxThreads)) < 0) return nullptr;
    return module.release();
}
