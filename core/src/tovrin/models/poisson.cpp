/*
 * Fits each guide's two-component Poisson regression mixture by EM and scores a count by the
 * posterior of the guide-present component. prepare groups a guide's observations by (batch,
 * covariate) pair once. Each em_cycle then reuses those groups and their scratch arrays: an E-step
 * at the incoming parameters, then Newton mean steps until the largest step falls below
 * kNewtonStop or inner_max_iters runs out. score and assign hand the model to the shared
 * count-mixture scoring and decision code.
 */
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

PoissonModel::Groups PoissonModel::prepare(std::span<const CountObservation> obs) const {
    Groups out;
    std::vector<std::uint32_t> order;
    out.groups.build(obs, order);
    return out;
}

EmStep<PoissonModel::FitParams> PoissonModel::em_cycle(const FitParams& params, std::span<const CountObservation> obs,
                                                       std::span<double> resp, const Groups& prepared) const {
    const count_mixture::CovariateGroups& groups = prepared.groups;
    const std::size_t n_groups = groups.size();
    Groups::Scratch& s = prepared.scratch;
    // A guide's group count never changes between its cycles, so after the first cycle these
    // resizes reallocate nothing.
    for (auto* v : {&s.mu0, &s.mu1, &s.log_mu0, &s.log_mu1}) v->resize(n_groups);
    std::vector<double>&mu0 = s.mu0, &mu1 = s.mu1, &log_mu0 = s.log_mu0, &log_mu1 = s.log_mu1;

    // ℓ(x; μ) = x·ln μ − μ − lnΓ(x + 1), the means and their logarithms taken once per (batch,
    // covariate) pair.
    const double shift = params.beta0 + params.delta;
    // Means at the incoming parameters. For example, covariate ln 100 ≈ 4.605, batch effect 0,
    // beta0 −3 and delta 2 give mu0 = e^1.605 ≈ 4.98 and mu1 = e^3.605 ≈ 36.8.
    for (std::size_t g = 0; g < n_groups; ++g) {
        const double be = params.batch_effects[groups.batch[g]];
        mu0[g] = std::exp(groups.covariate[g] + (be + params.beta0));
        mu1[g] = std::exp(groups.covariate[g] + (be + shift));
        log_mu0[g] = std::log(mu0[g]);
        log_mu1[g] = std::log(mu1[g]);
    }
    // The lambda gives each observation's (background, guide-present) log-likelihood pair; the
    // mixing weight pi is passed separately. o.log_norm is the precomputed lnΓ(x + 1).
    const count_mixture::EStepSums e =
        count_mixture::e_step(params.pi, obs, resp, [&](std::size_t i, const CountObservation& o) {
            const std::uint32_t g = groups.group_of[i];
            return std::pair{o.count * log_mu0[g] - mu0[g] - o.log_norm, o.count * log_mu1[g] - mu1[g] - o.log_norm};
        });

    // Newton steps until every step is below the stop limit (as MeanNewton::iterate), each step's
    // means taken once per pair.
    count_mixture::MeanNewton m(params);
    // The E-step is finished, so mu0 and mu1 are free to be overwritten. They are rebuilt from the
    // Newton state's eta and d each round because every step moves them.
    for (std::uint32_t it = 0; it < inner_max_iters; ++it) {
        for (std::size_t g = 0; g < n_groups; ++g) {
            const double eta = m.eta[groups.batch[g]];
            mu0[g] = std::exp(groups.covariate[g] + eta);
            mu1[g] = std::exp(groups.covariate[g] + (m.d + eta));
        }
        // Per component, the score is count − mean and the weight is the mean.
        const double largest = m.step(obs, resp, [&](std::size_t i, const CountObservation& o, double, double) {
            const std::uint32_t g = groups.group_of[i];
            return count_mixture::MeanTerms{o.count - mu0[g], o.count - mu1[g], mu0[g], mu1[g]};
        });
        // Without this early stop, exactly inner_max_iters steps are run.
        if (largest < count_mixture::kNewtonStop) break;
    }
    FitParams next;
    m.finish(next, e.n_fg, obs.size());
    // The log-likelihood returned is that of the incoming parameters, computed before the M-step
    // moved them.
    return {std::move(next), e.log_likelihood};
}

float PoissonModel::posterior(double count, const FitParams& params, std::uint16_t batch, double covariate) const {
    const double be = params.batch_effects[batch];
    const double mu0 = std::exp(covariate + (be + params.beta0));
    const double mu1 = std::exp(covariate + (be + (params.beta0 + params.delta)));
    const double lg = log_norm(count, covariate);
    // pi must lie strictly between 0 and 1, or one of these logarithms is −∞.
    const double s0 = std::log(1.0 - params.pi) + log_prob(count, mu0, lg);
    const double s1 = std::log(params.pi) + log_prob(count, mu1, lg);
    // exp(s1 − log_sum_exp(s0, s1)) is s1's share of the two joint likelihoods. lg enters both
    // terms equally and cancels, so equal s0 and s1 give 0.5.
    return static_cast<float>(std::exp(s1 - special::log_sum_exp(s0, s1)));
}

Result<ScoreMatrix> PoissonModel::score(const LoadedInput& input, Pool& pool) const { return score_em_count_mixture(*this, input, pool); }

Result<AssignmentResult> PoissonModel::assign(const LoadedInput& input, const RunContext& run) const { return score_then_decide(*this, input, run); }

}  // namespace tovrin
