/*
 * Converts fit records and lists of text into new Python lists of dicts and str. Each record
 * builder returns a Ref that is empty on failure with the Python exception set. list_of stops at
 * the first empty one, so a failure anywhere gives null, and every partly built object is released
 * by the Ref that holds it.
 */
#include "records.hpp"

namespace tovrin::py {
namespace {

// {name: value} of fitted parameters.
Ref params_dict(const std::vector<std::pair<std::string, double>>& params) {
    Ref out(PyDict_New());
    for (const auto& [name, value] : params) {
        // This stops once PyDict_New has failed. An empty params vector still yields an empty
        // dict.
        if (!out) break;
        Ref v(PyFloat_FromDouble(value));
        // A failed float or insert drops the partial dict by returning an empty Ref.
        if (!v || PyDict_SetItemString(out.get(), name.c_str(), v.get()) < 0) return Ref();
    }
    return out;
}

// Borrowed references are enough here: Py_BuildValue's "O" adds a reference of its own.
PyObject* flag(bool b) { return b ? Py_True : Py_False; }

Ref guide_record(const GuideRecord& d) {
    Ref params = params_dict(d.params);
    // at_bound is built only when params succeeded, so a failure in either leaves at_bound empty.
    Ref at_bound(params ? string_list(d.at_bound) : nullptr);
    if (!at_bound) return Ref();
    // The casts give "K" the unsigned long long it reads. "O" adds its own references, so params
    // and at_bound are still released by their Refs.
    return Ref(Py_BuildValue("{sKsssOsdsIsIsOsOsOsOsI}", "guide", static_cast<unsigned long long>(d.guide), "status",
                             d.status.c_str(), "params", params.get(), "log_likelihood", d.log_likelihood, "iterations",
                             d.iterations, "start", d.start, "converged", flag(d.converged), "rescued",
                             flag(d.rescued), "degenerate", flag(d.degenerate), "at_bound", at_bound.get(),
                             "count_threshold", d.count_threshold));
}

Ref batch_record(const BatchRecord& d) {
    Ref params = params_dict(d.params);
    if (!params) return Ref();
    // A missing cut becomes a new reference to None, so cut always owns what it holds and the dict
    // shows None instead of a number.
    Ref cut(d.share_cut ? PyFloat_FromDouble(*d.share_cut) : Py_NewRef(Py_None));
    if (!cut) return Ref();
    return Ref(Py_BuildValue("{sKsssssKsOsdsIsIsOsOsOsK}", "batch", static_cast<unsigned long long>(d.batch), "name",
                             d.name.c_str(), "status", d.status.c_str(), "points",
                             static_cast<unsigned long long>(d.points), "params", params.get(), "log_likelihood",
                             d.log_likelihood, "iterations", d.iterations, "start", d.start, "converged",
                             flag(d.converged), "hit_cap", flag(d.hit_cap), "share_cut", cut.get(), "cells_dropped",
                             static_cast<unsigned long long>(d.cells_dropped)));
}

template <class T, class Record>
PyObject* list_of(const std::vector<T>& items, Record&& record) {
    Ref list(PyList_New(0));
    for (const T& item : items) {
        // A failed PyList_New returns null here, and with no items it returns null from release
        // below.
        if (!list) return nullptr;
        Ref entry = record(item);
        if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
    }
    // Ownership of the finished list passes to the caller.
    return list.release();
}

}  // namespace

PyObject* guide_records(const std::vector<GuideRecord>& records) { return list_of(records, guide_record); }

PyObject* batch_records(const std::vector<BatchRecord>& records) { return list_of(records, batch_record); }

PyObject* string_list(const std::vector<std::string>& texts) {
    return list_of(texts, [](const std::string& t) {
        return Ref(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
    });
}

}  // namespace tovrin::py
