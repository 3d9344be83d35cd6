// The fit records and reader notes that results carry, as Python lists of dicts and str.
#pragma once

#include <string>
#include <vector>

#include "py.hpp"
#include "tovrin/fit_record.hpp"

namespace tovrin::py {

// A list with one dict per guide: guide, status, params (a dict), log_likelihood, iterations, start,
// converged, rescued, degenerate, at_bound (a list of str), count_threshold. Null with the exception
// set on failure.
PyObject* guide_records(const std::vector<GuideRecord>& records);

// A list with one dict per batch: batch, name, status, points, params, log_likelihood, iterations,
// start, converged, hit_cap, share_cut (None when there is none), cells_dropped.
PyObject* batch_records(const std::vector<BatchRecord>& records);

// A list of str.
PyObject* string_list(const std::vector<std::string>& texts);

}  // namespace tovrin::py
