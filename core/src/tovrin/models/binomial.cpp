#include "tovrin/models/binomial.hpp"

#include <algorithm>
#include <vector>

#include "tovrin/output/decision.hpp"

namespace tovrin {
namespace {

using count_mixture::kPiHi;
using count_mixture::kPiLo;
using special::clamp;

inline double logit(double p) { return std::log(p / (1.0 - p)); }

// A share clamped into (0, 1) before its logit.
inline double clamped_logit(double p) { return logit(clamp(p, kPiLo, kPiHi)); }

// ℓ(x; n, p) = lnΓ(n + 1) − lnΓ(x + 1) − lnΓ(n − x + 1) + x·ln p + (n − x)·ln(1 − p), the first three
// terms precomputed.
inline double log_prob(double x, double n, double p, double log_norm) {
    return log_norm + x * std::log(p) + (n - x) * std::log(1.0 - p);
}

}  // namespace

BinomialModel::FitParams BinomialModel::init(std::span<const CountObservation> obs, std::size_t n_batches,
                                             double weight, count_mixture::Start start) const {
    const bool rescue = start == count_mixture::Start::Rescue;
    std::vector<double> share(obs.size());
    for (std::size_t i = 0; i < obs.size(); ++i) share[i] = obs[i].count / obs[i].covariate;

    // Each batch's background rate: ordinary, its counts over its trials; rescue, the lower decile of
    // its shares. A batch without observations starts from the rate 0.01.
    std::vector<double> rate(n_batches, 0.01);
    if (rescue) {
        std::vector<std::vector<double>> by_batch(n_batches);
        for (std::size_t i = 0; i < obs.size(); ++i) {
            if (obs[i].batch < n_batches) by_batch[obs[i].batch].push_back(share[i]);
        }
        for (std::size_t k = 0; k < n_batches; ++k) {
            if (!by_batch[k].empty()) rate[k] = count_mixture::decile(by_batch[k], 0.1);
        }
    } else {
        std::vector<double> successes(n_batches, 0.0), trials(n_batches, 0.0);
        for (const auto& o : obs) {
            if (o.batch >= n_batches) continue;
            successes[o.batch] += o.count;
            trials[o.batch] += o.covariate;
        }
        for (std::size_t k = 0; k < n_batches; ++k) {
            if (trials[k] > 0.0) rate[k] = successes[k] / trials[k];
        }
    }

    FitParams p;
    p.batch_effects.assign(n_batches, 0.0);
    p.beta0 = n_batches == 0 ? 0.0 : clamp(clamped_logit(rate[0]), -5.0, 5.0);
    for (std::size_t k = 1; k < n_batches; ++k) p.batch_effects[k] = clamp(clamped_logit(rate[k]) - p.beta0, -5.0, 5.0);

    // The shift: ordinary, from the mean share to the largest; rescue, from the lower to the upper
    // decile of the shares.
    double high = 0.0, low = 0.0;
    if (rescue && !share.empty()) {
        std::vector<double> sorted = share;
        high = count_mixture::decile(sorted, 0.9);
        low = count_mixture::decile(sorted, 0.1);
    } else {
        double f_sum = 0.0;
        for (double f : share) {
            high = std::max(high, f);
            f_sum += f;
        }
        low = f_sum / static_cast<double>(obs.size());
    }
    p.delta = std::max(clamped_logit(high) - clamped_logit(low), 0.5);
    p.pi = weight;
    return p;
}

EmStep<BinomialModel::FitParams> BinomialModel::em_cycle(const FitParams& params, std::span<const CountObservation> obs,
                                                         std::span<double> resp) const {
    // A component's success probability depends on the batch alone, so it and its logarithms are
    // taken once per batch; per observation only arithmetic is left, the same as before bit for bit.
    const std::size_t n_batches = params.batch_effects.size();
    std::vector<double> per_batch(4 * n_batches);
    const std::span<double> log_p0(per_batch.data(), n_batches), log_q0(per_batch.data() + n_batches, n_batches),
        log_p1(per_batch.data() + 2 * n_batches, n_batches), log_q1(per_batch.data() + 3 * n_batches, n_batches);
    const double shift = params.beta0 + params.delta;
    for (std::size_t k = 0; k < n_batches; ++k) {
        const double be = params.batch_effects[k];
        const double p0 = logistic(be + params.beta0);
        const double p1 = logistic(be + shift);
        log_p0[k] = std::log(p0);
        log_q0[k] = std::log(1.0 - p0);
        log_p1[k] = std::log(p1);
        log_q1[k] = std::log(1.0 - p1);
    }
    // ℓ(x; n, p) = lnΓ(n + 1) − lnΓ(x + 1) − lnΓ(n − x + 1) + x·ln p + (n − x)·ln(1 − p), the first
    // three terms precomputed.
    const count_mixture::EStepSums e = count_mixture::e_step(params.pi, obs, resp, [&](std::size_t, const CountObservation& o) {
        const std::uint16_t k = o.batch;
        const double x = o.count, n = o.covariate;
        return std::pair{o.log_norm + x * log_p0[k] + (n - x) * log_q0[k], o.log_norm + x * log_p1[k] + (n - x) * log_q1[k]};
    });

    // Newton steps until every step is below the stop limit (as MeanNewton::iterate), each step's
    // probabilities taken once per batch.
    const std::span<double> p0(per_batch.data(), n_batches), q0(per_batch.data() + n_batches, n_batches),
        p1(per_batch.data() + 2 * n_batches, n_batches), q1(per_batch.data() + 3 * n_batches, n_batches);
    count_mixture::MeanNewton m(params);
    for (std::uint32_t it = 0; it < inner_max_iters; ++it) {
        for (std::size_t k = 0; k < n_batches; ++k) {
            p0[k] = logistic(m.eta[k]);
            p1[k] = logistic(m.eta[k] + m.d);
            q0[k] = 1.0 - p0[k];
            q1[k] = 1.0 - p1[k];
        }
        const double largest = m.step(obs, resp, [&](std::size_t, const CountObservation& o, double, double) {
            const std::uint16_t k = o.batch;
            const double n = o.covariate;
            return count_mixture::MeanTerms{o.count - n * p0[k], o.count - n * p1[k], n * p0[k] * q0[k],
                                            n * p1[k] * q1[k]};
        });
        if (largest < count_mixture::kNewtonStop) break;
    }
    FitParams next;
    m.finish(next, e.n_fg, obs.size());
    return {std::move(next), e.log_likelihood};
}

float BinomialModel::posterior(double count, const FitParams& params, std::uint16_t batch, double trials) const {
    // A cell without trials took no part in the fit; its stored entries are scored 0.
    if (!(trials > 0.0)) return 0.0f;
    const double be = params.batch_effects[batch];
    const double p0 = logistic(be + params.beta0);
    const double p1 = logistic(be + (params.beta0 + params.delta));
    const double lg = log_norm(count, trials);
    const double s0 = std::log(1.0 - params.pi) + log_prob(count, trials, p0, lg);
    const double s1 = std::log(params.pi) + log_prob(count, trials, p1, lg);
    return static_cast<float>(std::exp(s1 - special::log_sum_exp(s0, s1)));
}

Result<ScoreMatrix> BinomialModel::score(const LoadedInput& input, Pool& pool) const { return score_em_count_mixture(*this, input, pool); }

Result<AssignmentResult> BinomialModel::assign(const LoadedInput& input, const RunContext& run) const { return score_then_decide(*this, input, run); }

}  // namespace tovrin
