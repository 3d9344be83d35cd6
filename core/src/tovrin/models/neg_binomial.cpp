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

EmStep<NegBinomialModel::FitParams> NegBinomialModel::em_cycle(const FitParams& params,
                                                               std::span<const CountObservation> obs,
                                                               std::span<double> resp, const Levels& lv) const {
    const std::size_t n = obs.size();
    const std::size_t n_groups = lv.groups.size();
    const std::vector<double>& covariate = lv.groups.covariate;
    const std::vector<std::uint16_t>& batch = lv.groups.batch;
    const std::vector<std::uint32_t>& group_of = lv.groups.group_of;
    const std::vector<double>& value = lv.count;
    Levels::Scratch& s = lv.scratch;
    for (auto* v : {&s.per_level, &s.per_level_2}) v->resize(value.size());
    for (auto* v : {&s.mu0, &s.mu1, &s.a0, &s.a1, &s.b0, &s.b1, &s.inv0, &s.inv1, &s.sq0, &s.sq1}) v->resize(n_groups);
    std::vector<double>&per_level = s.per_level, &per_level_2 = s.per_level_2;
    std::vector<double>&mu0 = s.mu0, &mu1 = s.mu1, &a0 = s.a0, &a1 = s.a1, &b0 = s.b0, &b1 = s.b1;
    std::vector<double>&inv0 = s.inv0, &inv1 = s.inv1, &sq0 = s.sq0, &sq1 = s.sq1;

    // E-step under the parameters received: ℓ(x; μ) = x·ln(μ/(θ + μ)) + θ·ln(θ/(θ + μ)) + c, with c
    // the μ-free terms lnΓ(θ + x) − lnΓ(θ) − lnΓ(x + 1).
    double theta = std::exp(params.log_theta);
    const double lg_theta = special::log_gamma(theta);
    for (std::size_t l = 0; l < value.size(); ++l) per_level[l] = special::log_gamma(theta + value[l]);
    const double shift = params.beta0 + params.delta;
    for (std::size_t g = 0; g < n_groups; ++g) {
        const double be = params.batch_effects[batch[g]];
        const double m0 = std::exp(covariate[g] + (be + params.beta0));
        const double m1 = std::exp(covariate[g] + (be + shift));
        a0[g] = std::log(m0 / (theta + m0));
        a1[g] = std::log(m1 / (theta + m1));
        b0[g] = theta * std::log(theta / (theta + m0));
        b1[g] = theta * std::log(theta / (theta + m1));
    }
    const count_mixture::EStepSums e =
        count_mixture::e_step(params.pi, obs, resp, [&](std::size_t i, const CountObservation& o) {
            const std::uint32_t g = group_of[i];
            const double c = per_level[lv.count_of[i]] - lg_theta - o.log_norm;
            return std::pair{o.count * a0[g] + (b0[g] + c), o.count * a1[g] + (b1[g] + c)};
        });

    // M-step: exactly inner_max_iters rounds of a mean step (the Poisson Newton step with negative
    // binomial scores and weights) and a Newton step on φ = ln θ. The dispersion step leaves η and d as
    // they are, so the means it computes are the next mean step's.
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
        theta = std::exp(phi);
        if (it == 0) {
            for (std::size_t g = 0; g < n_groups; ++g) {
                const double eta = m.eta[batch[g]];
                mu0[g] = std::exp(covariate[g] + eta);
                mu1[g] = std::exp(covariate[g] + (m.d + eta));
            }
        }
        // One division for each component's θ/(θ + μ), shared by its score and weight.
        for (std::size_t g = 0; g < n_groups; ++g) {
            const double q0 = theta / (theta + mu0[g]), q1 = theta / (theta + mu1[g]);
            a0[g] = q0;
            a1[g] = q1;
            b0[g] = q0 * mu0[g];
            b1[g] = q1 * mu1[g];
        }
        (void)m.step(obs, resp, [&](std::size_t i, const CountObservation& o, double, double) {
            const std::uint32_t g = group_of[i];
            return count_mixture::MeanTerms{a0[g] * (o.count - mu0[g]), a1[g] * (o.count - mu1[g]), b0[g], b1[g]};
        });

        const double psi_theta = special::digamma(theta);
        const double psi1_theta = nb_trigamma(theta);
        for (std::size_t l = 0; l < value.size(); ++l) {
            per_level[l] = special::digamma(theta + value[l]) - psi_theta;
            per_level_2[l] = nb_trigamma(theta + value[l]) - psi1_theta;
        }
        // The guide-present mean is the background's times e^d; only where e^d itself overflows is
        // each mean taken from its own exponential.
        const double e_d = std::exp(m.d);
        const bool scaled = e_d < std::numeric_limits<double>::infinity();
        const double inv_theta = 1.0 / theta;
        for (std::size_t g = 0; g < n_groups; ++g) {
            const double eta = m.eta[batch[g]];
            mu0[g] = std::exp(covariate[g] + eta);
            mu1[g] = scaled ? mu0[g] * e_d : std::exp(covariate[g] + (m.d + eta));
            inv0[g] = 1.0 / (theta + mu0[g]);
            inv1[g] = 1.0 / (theta + mu1[g]);
            sq0[g] = inv0[g] * inv0[g];
            sq1[g] = inv1[g] * inv1[g];
            a0[g] = std::log(theta * inv0[g]);
            a1[g] = std::log(theta * inv1[g]);
            b0[g] = mu0[g] * inv0[g] * inv_theta;
            b1[g] = mu1[g] * inv1[g] * inv_theta;
        }
        double g_phi = 0.0, h_phi = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t g = group_of[i];
            const double r = resp[i];
            const double x = obs[i].count;
            const double dpsi = per_level[lv.count_of[i]];
            const double dpsi1 = per_level_2[lv.count_of[i]];
            // ℓ's first and second derivatives in θ, for each component.
            const double s0 = a0[g] + dpsi + 1.0 - (theta + x) * inv0[g];
            const double s1 = a1[g] + dpsi + 1.0 - (theta + x) * inv1[g];
            const double d0 = (x - mu0[g]) * sq0[g] + (b0[g] + dpsi1);
            const double d1 = (x - mu1[g]) * sq1[g] + (b1[g] + dpsi1);
            g_phi += theta * (1.0 - r) * s0 + theta * r * s1;
            h_phi += (1.0 - r) * (theta * s0 + theta * theta * d0) + r * (theta * s1 + theta * theta * d1);
        }
        if (std::fabs(h_phi) > kCurvatureFloor) {
            phi = special::clamp(phi + special::clamp(-g_phi / h_phi, -1.0, 1.0), phi_lo, phi_hi);
        }
        if (it > 0 && before.same(m.eta, m.d, phi)) break;
    }

    FitParams next;
    m.finish(next, e.n_fg, n);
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
