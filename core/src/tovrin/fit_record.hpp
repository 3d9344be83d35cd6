// The records of how a model's fits ended, carried by its results (the assignment and the score) for
// people to see why a guide or a batch got the cells it got.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrin {

// One per-guide fit (the count mixtures, gauss, poisson_gauss).
struct GuideRecord {
    std::uint64_t guide = 0;
    std::string status;  // "fitted", "too few non-zero cells", ...
    std::vector<std::pair<std::string, double>> params;  // the fitted parameters, by name
    double log_likelihood = 0.0;
    std::uint32_t iterations = 0;
    std::uint32_t start = 0;
    bool converged = false;
    bool rescued = false;
    bool degenerate = false;            // a count mixture that lost a component, after any rescue
    std::vector<std::string> at_bound;  // each parameter at a floor, ceiling or clamp, said for people
    std::uint32_t count_threshold = 0;  // 0 where the model has none
};

// One per-batch fit (the beta mixtures), and what the decision made of it.
struct BatchRecord {
    std::uint64_t batch = 0;
    std::string name;          // the batch's category
    std::string status;        // "fitted" or "no points"
    std::uint64_t points = 0;  // cells with a positive top-guide share
    std::vector<std::pair<std::string, double>> params;
    double log_likelihood = 0.0;
    std::uint32_t iterations = 0;
    std::uint32_t start = 0;
    bool converged = false;
    bool hit_cap = false;  // the winning start ran every cycle allowed without converging
    std::optional<double> share_cut;
    std::uint64_t cells_dropped = 0;
};

// Empty for the models that fit nothing (the threshold rules).
struct FitRecords {
    std::vector<GuideRecord> guides;
    std::vector<BatchRecord> batches;
};

}  // namespace tovrin
