#include "tovrin/models/neg_binomial.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "tovrin/output/decision.hpp"

namespace tovrin {
namespace {

using count_mixture::kCurvatureFloor;

// The part of ℓ(x; μ) that depends on μ: x·ln(μ/(θ + μ)) + θ·ln(θ/(θ + μ)) + c, with c the
// μ-free terms lnΓ(θ + x) − lnΓ(θ) − lnΓ(x + 1).
inline double log_prob(double x, double mu, double theta, double c) {
    return x * std::log(mu / (theta + mu)) + (theta * std::log(theta / (theta + mu)) + c);
}

}  // namespace

double nb_trigamma(double z) {
    // Only positive arguments occur (θ + x with θ > 0); anything far below keeps the recurrence from
    // running away.
    if (!(z > -1e6)) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    while (z < 6.0) {
        sum += 1.0 / (z * z);
        z += 1.0;
    }
    const double w = z;
    const double y = 1.0 / (w * w);
    return sum + (1.0 / w + y / 2.0 + (1.0 / w) * y * (1.0 / 6.0 - y * (y / -42.0 + 1.0 / 30.0)));
}

NegBinomialModel::FitParams NegBinomialModel::init(std::span<const CountObservation> obs, std::size_t n_batches,
                                                   double weight, count_mixture::Start start) const {
    FitParams p;
    static_cast<CountMixtureParams&>(p) = count_mixture::log_link_init(obs, n_batches, weight, start);
    p.log_theta = std::log(static_cast<double>(theta_init));
    return p;
}

NegBinomialModel::Levels NegBinomialModel::prepare(std::span<const CountObservation> obs) const {
    const std::size_t n = obs.size();
    Levels lv;
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);

    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return obs[a].count < obs[b].count; });
    lv.count_of.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const CountObservation& o = obs[order[k]];
        if (k == 0 || o.count != lv.count.back()) lv.count.push_back(o.count);
        lv.count_of[order[k]] = static_cast<std::uint32_t>(lv.count.size() - 1);
    }
    lv.groups.build(obs, order);
    return lv;
}

namespace {

using Levels = NegBinomialModel::Levels;

// The E-step under `params`: ℓ(x; μ) = x·ln(μ/(θ + μ)) + θ·ln(θ/(θ + μ)) + c, with c the μ-free terms
// lnΓ(θ + x) − lnΓ(θ) − lnΓ(x + 1), its pieces evaluated once per distinct count and per (batch,
// covariate) pair.
count_mixture::EStepSums e_step(const NegBinomialModel::FitParams& params, std::span<const CountObservation> obs,
                                std::span<double> resp, const Levels& lv) {
    Levels::Scratch& s = lv.scratch;
    const count_mixture::CovariateGroups& groups = lv.groups;
    const double theta = std::exp(params.log_theta);
    const double lg_theta = special::log_gamma(theta);
    for (std::size_t l = 0; l < lv.count.size(); ++l) s.per_level[l] = special::log_gamma(theta + lv.count[l]);
    const double shift = params.beta0 + params.delta;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const double be = params.batch_effects[groups.batch[g]];
        const double m0 = std::exp(groups.covariate[g] + (be + params.beta0));
        const double m1 = std::exp(groups.covariate[g] + (be + shift));
        s.a0[g] = std::log(m0 / (theta + m0));
        s.a1[g] = std::log(m1 / (theta + m1));
        s.b0[g] = theta * std::log(theta / (theta + m0));
        s.b1[g] = theta * std::log(theta / (theta + m1));
    }
    return count_mixture::e_step(params.pi, obs, resp, [&](std::size_t i, const CountObservation& o) {
        const std::uint32_t g = groups.group_of[i];
        const double c = s.per_level[lv.count_of[i]] - lg_theta - o.log_norm;
        return std::pair{o.count * s.a0[g] + (s.b0[g] + c), o.count * s.a1[g] + (s.b1[g] + c)};
    });
}

// The means of every pair under the mean step's η and d, each from its own exponential (the first
// round's; later rounds take them from the dispersion step before).
void first_means(const count_mixture::MeanNewton& m, const Levels& lv) {
    Levels::Scratch& s = lv.scratch;
    const count_mixture::CovariateGroups& groups = lv.groups;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const double eta = m.eta[groups.batch[g]];
        s.mu0[g] = std::exp(groups.covariate[g] + eta);
        s.mu1[g] = std::exp(groups.covariate[g] + (m.d + eta));
    }
}

// One mean step: the Poisson Newton step with negative binomial scores and weights, at dispersion θ.
void mean_step(count_mixture::MeanNewton& m, double theta, std::span<const CountObservation> obs,
               std::span<const double> resp, const Levels& lv) {
    Levels::Scratch& s = lv.scratch;
    // One division for each component's θ/(θ + μ), shared by its score and weight.
    for (std::size_t g = 0; g < lv.groups.size(); ++g) {
        const double q0 = theta / (theta + s.mu0[g]), q1 = theta / (theta + s.mu1[g]);
        s.a0[g] = q0;
        s.a1[g] = q1;
        s.b0[g] = q0 * s.mu0[g];
        s.b1[g] = q1 * s.mu1[g];
    }
    (void)m.step(obs, resp, [&](std::size_t i, const CountObservation& o, double, double) {
        const std::uint32_t g = lv.groups.group_of[i];
        return count_mixture::MeanTerms{s.a0[g] * (o.count - s.mu0[g]), s.a1[g] * (o.count - s.mu1[g]), s.b0[g],
                                        s.b1[g]};
    });
}

// One Newton step on φ = ln θ (θ = e^φ) at the mean step's η and d, clamped to [phi_lo, phi_hi];
// returns the new φ. The means it computes are left for the next mean step, which the dispersion
// step does not move.
double dispersion_step(const count_mixture::MeanNewton& m, double theta, double phi, double phi_lo, double phi_hi,
                       std::span<const CountObservation> obs, std::span<const double> resp, const Levels& lv) {
    Levels::Scratch& s = lv.scratch;
    const count_mixture::CovariateGroups& groups = lv.groups;
    const double psi_theta = special::digamma(theta);
    const double psi1_theta = nb_trigamma(theta);
    for (std::size_t l = 0; l < lv.count.size(); ++l) {
        s.per_level[l] = special::digamma(theta + lv.count[l]) - psi_theta;
        s.per_level_2[l] = nb_trigamma(theta + lv.count[l]) - psi1_theta;
    }
    // The guide-present mean is the background's times e^d; only where e^d itself overflows is
    // each mean taken from its own exponential.
    const double e_d = std::exp(m.d);
    const bool scaled = e_d < std::numeric_limits<double>::infinity();
    const double inv_theta = 1.0 / theta;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const double eta = m.eta[groups.batch[g]];
        s.mu0[g] = std::exp(groups.covariate[g] + eta);
        s.mu1[g] = scaled ? s.mu0[g] * e_d : std::exp(groups.covariate[g] + (m.d + eta));
        s.inv0[g] = 1.0 / (theta + s.mu0[g]);
        s.inv1[g] = 1.0 / (theta + s.mu1[g]);
        s.sq0[g] = s.inv0[g] * s.inv0[g];
        s.sq1[g] = s.inv1[g] * s.inv1[g];
        s.a0[g] = std::log(theta * s.inv0[g]);
        s.a1[g] = std::log(theta * s.inv1[g]);
        s.b0[g] = s.mu0[g] * s.inv0[g] * inv_theta;
        s.b1[g] = s.mu1[g] * s.inv1[g] * inv_theta;
    }
    double g_phi = 0.0, h_phi = 0.0;
    for (std::size_t i = 0; i < obs.size(); ++i) {
        const std::uint32_t g = groups.group_of[i];
        const double r = resp[i];
        const double x = obs[i].count;
        const double dpsi = s.per_level[lv.count_of[i]];
        const double dpsi1 = s.per_level_2[lv.count_of[i]];
        // ℓ's first and second derivatives in θ, for each component.
        const double s0 = s.a0[g] + dpsi + 1.0 - (theta + x) * s.inv0[g];
        const double s1 = s.a1[g] + dpsi + 1.0 - (theta + x) * s.inv1[g];
        const double d0 = (x - s.mu0[g]) * s.sq0[g] + (s.b0[g] + dpsi1);
        const double d1 = (x - s.mu1[g]) * s.sq1[g] + (s.b1[g] + dpsi1);
        g_phi += theta * (1.0 - r) * s0 + theta * r * s1;
        h_phi += (1.0 - r) * (theta * s0 + theta * theta * d0) + r * (theta * s1 + theta * theta * d1);
    }
    if (std::fabs(h_phi) > kCurvatureFloor) {
        phi = special::clamp(phi + special::clamp(-g_phi / h_phi, -1.0, 1.0), phi_lo, phi_hi);
    }
    return phi;
}

}  // namespace

EmStep<NegBinomialModel::FitParams> NegBinomialModel::em_cycle(const FitParams& params,
                                                               std::span<const CountObservation> obs,
                                                               std::span<double> resp, const Levels& lv) const {
    Levels::Scratch& s = lv.scratch;
    for (auto* v : {&s.per_level, &s.per_level_2}) v->resize(lv.count.size());
    for (auto* v : {&s.mu0, &s.mu1, &s.a0, &s.a1, &s.b0, &s.b1, &s.inv0, &s.inv1, &s.sq0, &s.sq1}) {
        v->resize(lv.groups.size());
    }
    const count_mixture::EStepSums e = e_step(params, obs, resp, lv);

    // M-step: exactly inner_max_iters rounds of a mean step and a Newton step on φ = ln θ.
    count_mixture::MeanNewton m(params);
    double phi = params.log_theta;
    const double phi_lo = std::log(static_cast<double>(theta_min));
    const double phi_hi = std::log(static_cast<double>(theta_max));
    // From the second round on, a round is a function of (η, d, φ) alone (the first takes its means
    // from their own exponentials, later ones from the previous round's): once a round leaves all three
    // exactly as it found them, every later round would repeat it bit for bit, so the rest are
    // skipped with the same result. A round that still moves anything, however little, is run.
    RoundState& before = s.before;
    for (std::uint32_t it = 0; it < inner_max_iters; ++it) {
        cancellation_point();  // a guide held by most of a million cells spends a while in each round
        before.take(m.eta, m.d, phi);
        const double theta = std::exp(phi);
        if (it == 0) first_means(m, lv);
        mean_step(m, theta, obs, resp, lv);
        phi = dispersion_step(m, theta, phi, phi_lo, phi_hi, obs, resp, lv);
        if (it > 0 && before.same(m.eta, m.d, phi)) break;
    }

    FitParams next;
    m.finish(next, e.n_fg, obs.size());
    next.log_theta = phi;  // the same in either orientation
    return {std::move(next), e.log_likelihood};
}

float NegBinomialModel::posterior(double count, const FitParams& params, std::uint16_t batch, double covariate) const {
    const double theta = std::exp(params.log_theta);
    const double be = params.batch_effects[batch];
    const double mu0 = std::exp(covariate + (be + params.beta0));
    const double mu1 = std::exp(covariate + (be + (params.beta0 + params.delta)));
    const double c = special::log_gamma(theta + count) - special::log_gamma(theta) - log_norm(count, covariate);
    const double s0 = std::log(1.0 - params.pi) + log_prob(count, mu0, theta, c);
    const double s1 = std::log(params.pi) + log_prob(count, mu1, theta, c);
    return static_cast<float>(std::exp(s1 - special::log_sum_exp(s0, s1)));
}

Result<ScoreMatrix> NegBinomialModel::score(const LoadedInput& input, Pool& pool) const {
    return score_em_count_mixture(*this, input, pool);
}

Result<AssignmentResult> NegBinomialModel::assign(const LoadedInput& input, const RunContext& run) const {
    return score_then_decide(*this, input, run);
}

std::vector<std::string> NegBinomialModel::at_bound(const FitParams& p) const {
    auto out = count_mixture::at_bound(p);
    // The dispersion step clamps ln θ to exactly these values.
    if (p.log_theta <= std::log(static_cast<double>(theta_min))) out.push_back(bound_text("theta", "floor", theta_min));
    if (p.log_theta >= std::log(static_cast<double>(theta_max))) out.push_back(bound_text("theta", "ceiling", theta_max));
    return out;
}

}  // namespace tovrin
