/*
 * Builds the starting values of log-link count mixtures and the order statistics and grouping they
 * rely on. upper_median and decile use nth_element and so reorder their span.
 * CovariateGroups::build sorts observation indices by batch, then covariate, and numbers each
 * distinct pair. log_link_init groups counts per batch with a counting sort, takes a robust level
 * per batch, and turns those levels into the intercept, batch offsets and shift.
 */
#include "tovrin/fitting/count_mixture.hpp"

#include <algorithm>

namespace tovrin::count_mixture {

// For an even length this is the upper of the two middle values: for {1, 2, 3, 4}, 4 / 2 = 2
// selects 3.
double upper_median(std::span<double> v) {
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

double decile(std::span<double> v, double q) {
    // For 11 values and q = 0.1, ⌊0.1 × 10⌋ = 1 selects the second smallest.
    const auto at = static_cast<std::ptrdiff_t>(std::floor(q * static_cast<double>(v.size() - 1)));
    std::nth_element(v.begin(), v.begin() + at, v.end());
    return v[static_cast<std::size_t>(at)];
}

void CovariateGroups::build(std::span<const CountObservation> obs, std::vector<std::uint32_t>& order) {
    const std::size_t n = obs.size();
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    // Equal (batch, covariate) pairs become adjacent, so one pass can open a group at each change;
    // covariates match only when exactly equal.
    std::sort(order.begin(), order.end(), [&](auto a, auto b) {
        return obs[a].batch != obs[b].batch ? obs[a].batch < obs[b].batch : obs[a].covariate < obs[b].covariate;
    });
    covariate.clear();
    batch.clear();
    group_of.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const CountObservation& o = obs[order[k]];
        if (k == 0 || o.batch != batch.back() || o.covariate != covariate.back()) {
            covariate.push_back(o.covariate);
            batch.push_back(o.batch);
        }
        // Indexed by the observation's own position, not its sorted one.
        group_of[order[k]] = static_cast<std::uint32_t>(covariate.size() - 1);
    }
}

CountMixtureParams log_link_init(std::span<const CountObservation> obs, std::size_t n_batches, double weight,
                                 Start which) {
    const std::size_t n = obs.size();
    const bool rescue = which == Start::Rescue;
    double c_max = 0.0;
    double s = 0.0;
    for (const auto& o : obs) {
        c_max = std::max(c_max, o.count);
        s += std::exp(o.covariate);
    }

    // Counts grouped by batch (a counting sort), each group's upper median floored at 1.
    std::vector<std::size_t> start(n_batches + 1, 0);
    // Each batch's count goes one slot ahead so the prefix sums below give start[b] as the batch's
    // first index; batches at or beyond n_batches are left out.
    for (const auto& o : obs) {
        if (o.batch < n_batches) ++start[o.batch + 1];
    }
    for (std::size_t k = 0; k < n_batches; ++k) start[k + 1] += start[k];
    std::vector<double> grouped(start[n_batches]);
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (const auto& o : obs) {
            if (o.batch < n_batches) grouped[next[o.batch]++] = o.count;
        }
    }
    // A batch with no observations keeps level 1.
    std::vector<double> median(n_batches, 1.0);
    for (std::size_t k = 0; k < n_batches; ++k) {
        if (start[k + 1] > start[k]) {
            const std::span<double> group = std::span<double>(grouped).subspan(start[k], start[k + 1] - start[k]);
            median[k] = std::max(rescue ? decile(group, 0.1) : upper_median(group), 1.0);
        }
    }

    CountMixtureParams p;
    p.batch_effects.assign(n_batches, 0.0);
    // Example: batch-0 median 4 against a mean exp(covariate) of 2 gives beta0 = ln 2 ≈ 0.69.
    p.beta0 = special::clamp(std::log(median[0] / std::max(s / static_cast<double>(n), 1e-6)), -10.0, 10.0);
    for (std::size_t k = 1; k < n_batches; ++k) {
        p.batch_effects[k] = special::clamp(std::log(median[k] / median[0]), -5.0, 5.0);
    }

    std::vector<double> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = obs[i].count;
    // Example: upper decile 20 and lower decile 2 give delta = ln 10 ≈ 2.30; 0.1 is the floor
    // either way.
    if (rescue && n > 0) {
        const double high = decile(all, 0.9);
        p.delta = std::max(std::log(high / std::max(decile(all, 0.1), 1.0)), 0.1);
    } else {
        const double overall = n == 0 ? 0.0 : upper_median(all);
        p.delta = std::max(std::log(c_max / std::max(overall, 1.0)), 0.1);
    }
    // The weight is the ladder's, unchanged by the data.
    p.pi = weight;
    return p;
}

}  // namespace tovrin::count_mixture
