#include "tovrin/models/poisson.hpp"

#include <algorithm>

namespace tovrin {
namespace {

using special::clamp;

// ℓ(x; μ) = x·ln μ − μ − lnΓ(x + 1), the last term precomputed.
inline double log_prob(double x, double mu, double log_norm) { return x * std::log(mu) - mu - log_norm; }

// The element at position ⌊len/2⌋ of the values sorted ascending; reorders `v`.
double upper_median(std::span<double> v) {
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

constexpr double kCurvatureFloor = 1e-14;
constexpr double kMaxStep = 3.0;
constexpr double kNewtonStop = 1e-8;
constexpr double kPiLo = 1e-6;
constexpr double kPiHi = 0.999999;

}  // namespace

PoissonModel::FitParams PoissonModel::init(std::span<const CountObservation> obs, std::size_t n_batches,
                                           double weight) const {
    const std::size_t n = obs.size();
    double c_max = 0.0;
    double s = 0.0;
    for (const auto& o : obs) {
        c_max = std::max(c_max, o.count);
        s += std::exp(o.covariate);
    }

    // Counts grouped by batch (a counting sort), each group's upper median floored at 1.
    std::vector<std::size_t> start(n_batches + 1, 0);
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
    std::vector<double> median(n_batches, 1.0);
    for (std::size_t k = 0; k < n_batches; ++k) {
        if (start[k + 1] > start[k]) {
            median[k] = std::max(upper_median(std::span<double>(grouped).subspan(start[k], start[k + 1] - start[k])), 1.0);
        }
    }

    FitParams p;
    p.batch_effects.assign(n_batches, 0.0);
    p.beta0 = clamp(std::log(median[0] / std::max(s / static_cast<double>(n), 1e-6)), -10.0, 10.0);
    for (std::size_t k = 1; k < n_batches; ++k) p.batch_effects[k] = clamp(std::log(median[k] / median[0]), -5.0, 5.0);

    std::vector<double> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = obs[i].count;
    const double overall = n == 0 ? 0.0 : upper_median(all);
    p.delta = std::max(std::log(c_max / std::max(overall, 1.0)), 0.1);
    p.pi = weight;
    return p;
}

EmStep<PoissonModel::FitParams> PoissonModel::em_cycle(const FitParams& params, std::span<const CountObservation> obs,
                                                       std::span<double> resp) const {
    const std::size_t n = obs.size();
    const std::size_t n_batches = params.batch_effects.size();

    // E-step under the parameters received.
    const double log_bg = std::log(1.0 - params.pi);
    const double log_fg = std::log(params.pi);
    const double shift = params.beta0 + params.delta;
    double ll = 0.0;
    double n_fg = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const CountObservation& o = obs[i];
        const double be = params.batch_effects[o.batch];
        const double mu0 = std::exp(o.covariate + (be + params.beta0));
        const double mu1 = std::exp(o.covariate + (be + shift));
        const double s0 = log_bg + log_prob(o.count, mu0, o.log_norm);
        const double s1 = log_fg + log_prob(o.count, mu1, o.log_norm);
        const double lse = special::log_sum_exp(s0, s1);
        resp[i] = std::exp(s1 - lse);
        ll += lse;
        n_fg += resp[i];
    }

    // M-step: Newton iterations on the per-batch intercepts and the shift, the intercepts eliminated
    // from the shift's step through their own curvature.
    std::vector<double> eta(n_batches);
    for (std::size_t k = 0; k < n_batches; ++k) eta[k] = params.beta0 + params.batch_effects[k];
    double d = params.delta;
    std::vector<double> g_k(n_batches), h_k(n_batches), c_k(n_batches);
    for (std::uint32_t it = 0; it < inner_max_iters; ++it) {
        std::fill(g_k.begin(), g_k.end(), 0.0);
        std::fill(h_k.begin(), h_k.end(), 0.0);
        std::fill(c_k.begin(), c_k.end(), 0.0);
        double g_d = 0.0, h_d = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const CountObservation& o = obs[i];
            const double r = resp[i];
            const double e = eta[o.batch];
            const double mu0 = std::exp(o.covariate + e);
            const double mu1 = std::exp(o.covariate + (d + e));
            g_k[o.batch] += (1.0 - r) * (o.count - mu0) + r * (o.count - mu1);
            h_k[o.batch] += (1.0 - r) * mu0 + r * mu1;
            c_k[o.batch] += r * mu1;
            g_d += r * (o.count - mu1);
            h_d += r * mu1;
        }
        for (std::size_t k = 0; k < n_batches; ++k) {
            if (h_k[k] > kCurvatureFloor) {
                g_d -= c_k[k] * g_k[k] / h_k[k];
                h_d -= c_k[k] * c_k[k] / h_k[k];
            }
        }
        const double t_d = std::fabs(h_d) > kCurvatureFloor ? clamp(g_d / h_d, -kMaxStep, kMaxStep) : 0.0;
        // "Every step below the limit" rather than "the largest below it": a NaN step never stops.
        bool small = std::fabs(t_d) < kNewtonStop;
        for (std::size_t k = 0; k < n_batches; ++k) {
            const double t_k = h_k[k] > kCurvatureFloor ? clamp((g_k[k] - t_d * c_k[k]) / h_k[k], -kMaxStep, kMaxStep)
                                                        : 0.0;
            eta[k] += t_k;
            small = small && std::fabs(t_k) < kNewtonStop;
        }
        d += t_d;
        if (small) break;
    }

    FitParams next;
    next.beta0 = eta[0];
    next.batch_effects.assign(n_batches, 0.0);
    for (std::size_t k = 1; k < n_batches; ++k) next.batch_effects[k] = eta[k] - eta[0];
    next.pi = clamp(n_fg / static_cast<double>(n), kPiLo, kPiHi);
    if (d < 0.0) {
        // The components swapped roles: keep the guide-present one as the higher mean.
        next.pi = 1.0 - next.pi;
        next.beta0 = next.beta0 + d;
        next.delta = -d;
    } else {
        next.delta = d;
    }
    return {std::move(next), ll};
}

float PoissonModel::posterior(double count, const FitParams& params, std::uint16_t batch, double covariate) const {
    const double be = params.batch_effects[batch];
    const double mu0 = std::exp(covariate + (be + params.beta0));
    const double mu1 = std::exp(covariate + (be + (params.beta0 + params.delta)));
    const double lg = log_norm(count, covariate);
    const double s0 = std::log(1.0 - params.pi) + log_prob(count, mu0, lg);
    const double s1 = std::log(params.pi) + log_prob(count, mu1, lg);
    return static_cast<float>(std::exp(s1 - special::log_sum_exp(s0, s1)));
}

json::Object PoissonModel::params_json() const {
    json::Object o;
    o.set_float("min_confidence", min_confidence);
    o.set_uint("max_em_iters", max_em_iters);
    o.set_uint("inner_max_iters", inner_max_iters);
    o.set_float("tol", tol);
    o.set_uint("min_nonzero", min_nonzero);
    o.set_uint("min_max_count", min_max_count);
    o.set_uint("n_restarts", n_restarts);
    return o;
}

Result<ScoreMatrix> PoissonModel::score(const LoadedInput& input) const {
    return score_em_count_mixture(*this, ModelId::Poisson, params_json(), input);
}

Result<AssignmentResult> PoissonModel::assign(const LoadedInput& input) const {
    auto scores = score(input);
    if (!scores) return fail(std::move(scores.error()));
    return decide_threshold(*scores, min_confidence);
}

}  // namespace tovrin
