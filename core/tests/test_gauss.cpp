/*
 * Compares GaussModel and PoissonGaussModel against reference numbers, both for a single m_step on
 * given responsibilities and for a full zero-block fit of one guide. It then checks the status
 * each fit returns when a gate rejects the guide. column builds the input: non-zero counts become
 * points with their per-point constants, zeros are skipped, and zero cells are supplied only as a
 * count. The Gauss m_step test feeds log10(count + 1) values, while the Poisson-Gauss one feeds
 * raw counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mixture_fixtures.hpp"
#include "tovrin/models/gauss.hpp"
#include "tovrin/models/poisson_gauss.hpp"

using namespace tovrin;
using mixture_fixtures::expect_rel;

namespace {

template <class M>
ZeroBlockColumn column(const std::vector<std::uint32_t>& counts, std::uint64_t n_zero) {
    ZeroBlockColumn col;
    for (std::uint32_t x : counts) {
        col.max_count = std::max(col.max_count, x);
        // Zero counts add no point, so for the counts {30, 0} the column has one point and still
        // 20 zero cells.
        if (x == 0) continue;
        col.points.push_back(M::point(x));
        col.constants.push_back(M::point_constant(x));
    }
    col.n_zero = n_zero;
    return col;
}

// A guide with ten non-zero cells (background 1-2, carriers 25-40) and twenty cells without a count.
const std::vector<std::uint32_t> kGuide = {1, 1, 2, 1, 30, 25, 40, 2, 1, 35};

}  // namespace

// Reference numbers from tests/gauss_reference.py and tests/poisson_gauss_reference.py
// (`python tests/<model>_reference.py` prints them), plain re-statements of the models.
TEST(GaussModel, MatchesTheIndependentReference) {
    std::vector<double> x;
    for (double c : {1, 3, 2, 40, 25, 1}) x.push_back(std::log10(c + 1.0));
    const std::vector<double> r = {0.1, 0.3, 0.05, 0.9, 0.8, 0.0};
    const auto p = GaussModel::m_step(x, r, 4, 0.2);
    expect_rel(p.pi, 0.29500000000000004, 1e-15);
    expect_rel(p.mu_low, 0.2682180472256673, 1e-14);
    expect_rel(p.mu_high, 0.9552749861441309, 1e-14);
    expect_rel(p.sigma, 0.46640899550281284, 1e-14);

    const auto fit = fit_zero_block_guide(GaussModel{}, column<GaussModel>(kGuide, 20));
    ASSERT_TRUE(fit.fitted());
    EXPECT_EQ(fit.count_threshold, 6u);
    // pi is about 4/30: four carrier counts, 25 to 40, among ten non-zero cells and twenty zero
    // cells.
    expect_rel(fit.em.params.pi, 0.13333333334021583, 1e-9);
    expect_rel(fit.em.params.mu_low, 0.08301394200053375, 1e-9);
    expect_rel(fit.em.params.mu_high, 1.5188553497692552, 1e-9);
    expect_rel(fit.em.params.sigma, 0.14836482770171827, 1e-9);
    // Posteriors fall steeply below the threshold: about 0.034 at count 5 and about 3.6e-7 at
    // count 3.
    expect_rel(GaussModel::count_posterior(fit.em.params, 5), 0.033635682452890385, 1e-7);
    expect_rel(GaussModel::count_posterior(fit.em.params, 3), 3.574350833692134e-07, 1e-6);
}

TEST(PoissonGaussModel, MatchesTheIndependentReference) {
    const std::vector<double> x = {1, 3, 2, 40, 25, 1};
    const std::vector<double> r = {0.1, 0.3, 0.05, 0.9, 0.8, 0.0};
    const auto p = PoissonGaussModel::m_step(x, r, 4, 0.2);
    expect_rel(p.pi, 0.29500000000000004, 1e-15);
    expect_rel(p.lambda, 2.1134751773049643, 1e-14);
    expect_rel(p.mu, 19.35593220338983, 1e-14);
    expect_rel(p.sigma, 16.852060892792508, 1e-14);

    const auto fit = fit_zero_block_guide(PoissonGaussModel{}, column<PoissonGaussModel>(kGuide, 20));
    ASSERT_TRUE(fit.fitted());
    // On the same guide, the Poisson-Gauss fit sets its threshold one count higher than Gauss
    // does.
    EXPECT_EQ(fit.count_threshold, 7u);
    expect_rel(fit.em.params.pi, 0.133333341839064, 1e-8);
    expect_rel(fit.em.params.lambda, 0.30769229308609614, 1e-8);
    expect_rel(fit.em.params.mu, 32.49999804129726, 1e-8);
    expect_rel(fit.em.params.sigma, 5.590175146072562, 1e-8);
    expect_rel(PoissonGaussModel::count_posterior(fit.em.params, 5), 0.003599810545648595, 1e-6);
}

TEST(GaussModel, GatesAndCountThresholds) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> counts;
        float min_confidence;
        FitStatus status;
    };
    const Case cases[] = {
        {"one non-zero cell", {30, 0}, 0.5f, FitStatus::TooFewNonzero},
        {"largest count 1", {1, 1, 1, 1}, 0.5f, FitStatus::MaxCountTooSmall},
        {"no count reaches a posterior above 1", kGuide, 1.0f, FitStatus::NoCountThreshold},
        {"a working guide", kGuide, 0.5f, FitStatus::Fitted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both models must return the same status for each case.
        EXPECT_EQ(fit_zero_block_guide(GaussModel{.min_confidence = c.min_confidence}, column<GaussModel>(c.counts, 20))
                      .status,
                  c.status);
        EXPECT_EQ(fit_zero_block_guide(PoissonGaussModel{.min_confidence = c.min_confidence},
                                       column<PoissonGaussModel>(c.counts, 20))
                      .status,
                  c.status);
    }
    // Gates at 0 let a guide without points through; there is nothing to start from.
    EXPECT_EQ(fit_zero_block_guide(GaussModel{.min_nonzero = 0, .min_max_count = 0}, column<GaussModel>({}, 5)).status,
              FitStatus::NoObservations);
    // A lower min_confidence never raises the count threshold.
    const auto loose = fit_zero_block_guide(PoissonGaussModel{.min_confidence = 1e-6f}, column<PoissonGaussModel>(kGuide, 20));
    // Compared with the default fit's threshold of 7, a confidence of 1e-6 must give a smaller
    // one.
    EXPECT_LT(loose.count_threshold, 7u);
}
