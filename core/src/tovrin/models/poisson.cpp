#include "tovrin/models/poisson.hpp"

#include "tovrin/output/decision.hpp"

namespace tovrin {
namespace {

// ℓ(x; μ) = x·ln μ − μ − lnΓ(x + 1), the last term precomputed.
inline double log_prob(double x, double mu, double log_norm) { return x * std::log(mu) - mu - log_norm; }

}  // namespace

PoissonModel::FitParams PoissonModel::init(std::span<const CountObservation> obs, std::size_t n_batches,
                                           double weight, count_mixture::Start start) const {
    return count_mixture::log_link_init(obs, n_batches, weight, start);
}

EmStep<PoissonModel::FitParams> PoissonModel::em_cycle(const FitParams& params, std::span<const CountObservation> obs,
                                                       std::span<double> resp) const {
    const double shift = params.beta0 + params.delta;
    const count_mixture::EStepSums e = count_mixture::e_step(params.pi, obs, resp, [&](std::size_t, const CountObservation& o) {
        const double be = params.batch_effects[o.batch];
        const double mu0 = std::exp(o.covariate + (be + params.beta0));
        const double mu1 = std::exp(o.covariate + (be + shift));
        return std::pair{log_prob(o.count, mu0, o.log_norm), log_prob(o.count, mu1, o.log_norm)};
    });

    count_mixture::MeanNewton m(params);
    m.iterate(obs, resp, inner_max_iters, [](std::size_t, const CountObservation& o, double eta, double d) {
        const double mu0 = std::exp(o.covariate + eta);
        const double mu1 = std::exp(o.covariate + (d + eta));
        return count_mixture::MeanTerms{o.count - mu0, o.count - mu1, mu0, mu1};
    });
    FitParams next;
    m.finish(next, e.n_fg, obs.size());
    return {std::move(next), e.log_likelihood};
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

Result<ScoreMatrix> PoissonModel::score(const LoadedInput& input, Pool& pool) const { return score_em_count_mixture(*this, input, pool); }

Result<AssignmentResult> PoissonModel::assign(const LoadedInput& input, const RunContext& run) const { return score_then_decide(*this, input, run); }

}  // namespace tovrin
