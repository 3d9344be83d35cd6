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
    const double shift = params.beta0 + params.delta;
    const count_mixture::EStepSums e = count_mixture::e_step(params.pi, obs, resp, [&](std::size_t, const CountObservation& o) {
        const double be = params.batch_effects[o.batch];
        const double p0 = logistic(be + params.beta0);
        const double p1 = logistic(be + shift);
        return std::pair{log_prob(o.count, o.covariate, p0, o.log_norm), log_prob(o.count, o.covariate, p1, o.log_norm)};
    });

    count_mixture::MeanNewton m(params);
    m.iterate(obs, resp, inner_max_iters, [](std::size_t, const CountObservation& o, double eta, double d) {
        const double n = o.covariate;
        const double p0 = logistic(eta);
        const double p1 = logistic(eta + d);
        return count_mixture::MeanTerms{o.count - n * p0, o.count - n * p1, n * p0 * (1.0 - p0), n * p1 * (1.0 - p1)};
    });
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
