#include "tovrin/models/neg_binomial.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "tovrin/models/decision.hpp"

namespace tovrin {
namespace {

using count_mixture::kCurvatureFloor;

// The part of ℓ(x; μ) that depends on μ: x·ln(μ/(θ + μ)) + θ·ln(θ/(θ + μ)) + c, with c the
// μ-free terms lnΓ(θ + x) − lnΓ(θ) − lnΓ(x + 1).
inline double log_prob(double x, double mu, double theta, double c) {
    return x * std::log(mu / (theta + mu)) + (theta * std::log(theta / (theta + mu)) + c);
}

// A guide's distinct counts and, per observation, the position of its count among them: the
// functions of θ + x (log-gamma, digamma, trigamma) are then evaluated once per distinct count, which
// is far fewer than the observations of a guide with many cells.
struct DistinctCounts {
    std::vector<double> value;
    std::vector<std::uint32_t> of;  // per observation
};

DistinctCounts distinct_counts(std::span<const CountObservation> obs) {
    DistinctCounts d;
    d.value.resize(obs.size());
    for (std::size_t i = 0; i < obs.size(); ++i) d.value[i] = obs[i].count;
    std::sort(d.value.begin(), d.value.end());
    d.value.erase(std::unique(d.value.begin(), d.value.end()), d.value.end());
    d.of.resize(obs.size());
    for (std::size_t i = 0; i < obs.size(); ++i) {
        d.of[i] = static_cast<std::uint32_t>(std::lower_bound(d.value.begin(), d.value.end(), obs[i].count) -
                                             d.value.begin());
    }
    return d;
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

EmStep<NegBinomialModel::FitParams> NegBinomialModel::em_cycle(const FitParams& params,
                                                               std::span<const CountObservation> obs,
                                                               std::span<double> resp) const {
    const std::size_t n = obs.size();
    const DistinctCounts distinct = distinct_counts(obs);
    const std::vector<double>& value = distinct.value;
    std::vector<double> per_level(value.size()), per_level_2(value.size());

    // E-step under the parameters received.
    double theta = std::exp(params.log_theta);
    const double lg_theta = special::log_gamma(theta);
    for (std::size_t l = 0; l < value.size(); ++l) per_level[l] = special::log_gamma(theta + value[l]);
    const double shift = params.beta0 + params.delta;
    const count_mixture::EStepSums e =
        count_mixture::e_step(params.pi, obs, resp, [&](std::size_t i, const CountObservation& o) {
        const double be = params.batch_effects[o.batch];
        const double mu0 = std::exp(o.covariate + (be + params.beta0));
        const double mu1 = std::exp(o.covariate + (be + shift));
        const double c = per_level[distinct.of[i]] - lg_theta - o.log_norm;
        return std::pair{log_prob(o.count, mu0, theta, c), log_prob(o.count, mu1, theta, c)};
    });

    // M-step: exactly inner_max_iters rounds of a mean step (the Poisson Newton step with negative
    // binomial scores and weights) and a Newton step on φ = ln θ.
    count_mixture::MeanNewton m(params);
    double phi = params.log_theta;
    const double phi_lo = std::log(static_cast<double>(theta_min));
    const double phi_hi = std::log(static_cast<double>(theta_max));
    // The dispersion step leaves η and d as they are, so the means it computes are the next mean
    // step's: kept per observation instead of computed twice.
    std::vector<double> mu0s(n), mu1s(n);
    bool means_known = false;
    for (std::uint32_t it = 0; it < inner_max_iters; ++it) {
        theta = std::exp(phi);
        (void)m.step(obs, resp, [&](std::size_t i, const CountObservation& o, double eta, double d) {
            const double mu0 = means_known ? mu0s[i] : std::exp(o.covariate + eta);
            const double mu1 = means_known ? mu1s[i] : std::exp(o.covariate + (d + eta));
            return count_mixture::MeanTerms{theta * (o.count - mu0) / (theta + mu0),
                                            theta * (o.count - mu1) / (theta + mu1), theta * mu0 / (theta + mu0),
                                            theta * mu1 / (theta + mu1)};
        });

        const double psi_theta = special::digamma(theta);
        const double psi1_theta = nb_trigamma(theta);
        for (std::size_t l = 0; l < value.size(); ++l) {
            per_level[l] = special::digamma(theta + value[l]) - psi_theta;
            per_level_2[l] = nb_trigamma(theta + value[l]) - psi1_theta;
        }
        double g_phi = 0.0, h_phi = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const CountObservation& o = obs[i];
            const double r = resp[i];
            const double x = o.count;
            const double eta = m.eta[o.batch];
            const double mu0 = std::exp(o.covariate + eta);
            const double mu1 = std::exp(o.covariate + (m.d + eta));
            mu0s[i] = mu0;
            mu1s[i] = mu1;
            const double dpsi = per_level[distinct.of[i]];
            const double dpsi1 = per_level_2[distinct.of[i]];
            // ℓ's first and second derivatives in θ, for each component.
            const double s0 = std::log(theta / (theta + mu0)) + dpsi + 1.0 - (theta + x) / (theta + mu0);
            const double s1 = std::log(theta / (theta + mu1)) + dpsi + 1.0 - (theta + x) / (theta + mu1);
            const double d0 = (x - mu0) / ((theta + mu0) * (theta + mu0)) + (mu0 / (theta * (theta + mu0)) + dpsi1);
            const double d1 = (x - mu1) / ((theta + mu1) * (theta + mu1)) + (mu1 / (theta * (theta + mu1)) + dpsi1);
            g_phi += theta * (1.0 - r) * s0 + theta * r * s1;
            h_phi += (1.0 - r) * (theta * s0 + theta * theta * d0) + r * (theta * s1 + theta * theta * d1);
        }
        means_known = true;
        if (std::fabs(h_phi) > kCurvatureFloor) {
            phi = special::clamp(phi + special::clamp(-g_phi / h_phi, -1.0, 1.0), phi_lo, phi_hi);
        }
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

Result<ScoreMatrix> NegBinomialModel::score(const LoadedInput& input) const {
    return score_em_count_mixture(*this, input);
}

Result<AssignmentResult> NegBinomialModel::assign(const LoadedInput& input) const {
    return score_then_decide(*this, input);
}

}  // namespace tovrin
