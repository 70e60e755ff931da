// The derivative recursions on a real Poisson HMM with covariates: their
// gradient and Hessian against finite differences of the log-likelihood from
// getl_, and the arrays they share against each other, bit for bit.
//
// Finite differences: Richardson-extrapolated central differences,
//   D(h) = (f(x + h) - f(x - h)) / 2h,   R = (4 D(h/2) - D(h)) / 3,
// with h = 1e-3. The truncation error of R is O(h^4) ~ 1e-12 times a fifth
// derivative of modest size here; the rounding error is about
// eps |f| / h ~ 2e-16 * 150 / 1e-3 ~ 3e-11 for the log-likelihood of 50
// counts. Both stay well below 1e-8 relative to max(|value|, 1), so a
// tolerance of 1e-6 has a wide margin, while a missing or mis-signed term
// of one time point moves an entry by orders of magnitude more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace tavrel::test {
namespace {

constexpr double kStep = 1e-3;
constexpr double kTolerance = 1e-6;

struct Case {
    const char* name;
    int n, k, t_len;
    bool delta_depends;
    std::vector<int> missing;  // zero-based time points
    std::uint32_t seed;
    int extra = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"two_states_fixed_delta", 2, 2, 50, false, {6, 19, 20}, 11},
    {"two_states_moving_delta", 2, 3, 50, true, {0, 33}, 12},
    {"three_states_fixed_delta", 3, 2, 50, false, {10, 11, 49}, 13},
    {"three_states_moving_delta", 3, 3, 50, true, {0, 29, 49}, 14},
    {"one_state", 1, 2, 40, false, {5}, 15},
    {"single_time_point", 3, 2, 1, true, {}, 16},
    {"two_time_points", 2, 3, 2, true, {1}, 17},
    {"parameters_beyond_the_model", 2, 2, 30, true, {4}, 18, 2},
};

double log_likelihood(const PoissonHmm& m, const std::vector<double>& theta) {
    Call c(dims_of(m));
    load(c, m, theta);
    c.getl();
    double ll = 0.0;
    for (std::size_t t = 0; t < c.scale.size(); ++t) ll += std::log(c.scale[t]);
    return ll;
}

// sum_i psi(i, p) / scale(T) from getgl_.
std::vector<double> gradient(const PoissonHmm& m, const std::vector<double>& theta) {
    Call c(dims_of(m));
    load(c, m, theta);
    c.getgl();
    const std::size_t N = ext(m.n), P = ext(m.p());
    std::vector<double> g(P, 0.0);
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t i = 0; i < N; ++i) g[p] += c.psi[i + N * p];
        g[p] /= c.scale[c.scale.size() - 1];
    }
    return g;
}

// Richardson-extrapolated central difference of f (a vector function) along
// coordinate q of theta.
template <class F>
std::vector<double> difference(F f, const std::vector<double>& theta, std::size_t q) {
    const auto central = [&](double h) {
        std::vector<double> up = theta, down = theta;
        up[q] += h;
        down[q] -= h;
        const std::vector<double> a = f(up), b = f(down);
        std::vector<double> d(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) d[i] = (a[i] - b[i]) / (2.0 * h);
        return d;
    };
    const std::vector<double> coarse = central(kStep), fine = central(kStep / 2.0);
    std::vector<double> r(coarse.size());
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = (4.0 * fine[i] - coarse[i]) / 3.0;
    return r;
}

double relative_error(double analytic, double numeric) {
    return std::abs(analytic - numeric) / std::max(std::abs(analytic), 1.0);
}

class Recursions : public ::testing::TestWithParam<Case> {
protected:
    PoissonHmm model() const {
        const Case& c = GetParam();
        return make_poisson_hmm(c.n, c.k, c.t_len, c.delta_depends, c.missing, c.seed, c.extra);
    }
};

TEST_P(Recursions, GradientMatchesDifferencesOfTheLikelihood) {
    const PoissonHmm m = model();
    const std::vector<double> g = gradient(m, m.theta);
    double worst = 0.0;
    for (std::size_t q = 0; q < g.size(); ++q) {
        const double numeric = difference(
            [&](const std::vector<double>& th) { return std::vector<double>{log_likelihood(m, th)}; },
            m.theta, q)[0];
        const double err = relative_error(g[q], numeric);
        worst = std::max(worst, err);
        EXPECT_LT(err, kTolerance) << "theta(" << q + 1 << "): " << g[q] << " vs " << numeric;
    }
    RecordProperty("worst_relative_error", (std::ostringstream() << worst).str());
}

// hess(p, q) against the difference over theta(q) of gradient p; info is
// checked the same way so that its sign is tied to the oracle too.
TEST_P(Recursions, HessianAndInformationMatchDifferencesOfTheGradient) {
    const PoissonHmm m = model();
    const std::size_t P = ext(m.p());
    Call h(dims_of(m)), c(dims_of(m));
    load(h, m, m.theta);
    load(c, m, m.theta);
    h.gethgl();
    c.covrec();
    double worst = 0.0;
    for (std::size_t q = 0; q < P; ++q) {
        const std::vector<double> column =
            difference([&](const std::vector<double>& th) { return gradient(m, th); }, m.theta, q);
        for (std::size_t p = 0; p < P; ++p) {
            const double err = relative_error(h.matrix[p + P * q], column[p]);
            worst = std::max(worst, err);
            EXPECT_LT(err, kTolerance)
                << "hess(" << p + 1 << ", " << q + 1 << "): " << h.matrix[p + P * q] << " vs "
                << column[p];
            EXPECT_LT(relative_error(c.matrix[p + P * q], -column[p]), kTolerance)
                << "info(" << p + 1 << ", " << q + 1 << ")";
        }
    }
    RecordProperty("worst_relative_error", (std::ostringstream() << worst).str());
}

TEST_P(Recursions, GradientRecursionSharesTheForwardPassOfGetl) {
    const PoissonHmm m = model();
    Call l(dims_of(m)), g(dims_of(m));
    load(l, m, m.theta);
    load(g, m, m.theta);
    l.getl();
    g.getgl();
    EXPECT_TRUE(BitsEqual(g.scale.values(), l.scale.values()));
    EXPECT_TRUE(BitsEqual(g.phi.values(), l.phi.values()));
    EXPECT_TRUE(BitsEqual(g.work.values(), l.work.values()));
}

TEST_P(Recursions, HessianRecursionSharesTheGradientRecursion) {
    const PoissonHmm m = model();
    Call g(dims_of(m)), h(dims_of(m));
    load(g, m, m.theta);
    load(h, m, m.theta);
    g.getgl();
    h.gethgl();
    for (auto [a, b] : {std::pair{&h.scale, &g.scale}, {&h.phi, &g.phi}, {&h.psi, &g.psi},
                        {&h.d1dens, &g.d1dens}, {&h.work, &g.work}, {&h.dwork, &g.dwork}})
        EXPECT_TRUE(BitsEqual(a->values(), b->values()));
}

TEST_P(Recursions, InformationRecursionIsTheHessianRecursionNegated) {
    const PoissonHmm m = model();
    Call h(dims_of(m)), c(dims_of(m));
    load(h, m, m.theta);
    load(c, m, m.theta);
    h.gethgl();
    c.covrec();
    for (auto [a, b] : {std::pair{&c.scale, &h.scale}, {&c.phi, &h.phi}, {&c.psi, &h.psi},
                        {&c.omega, &h.omega}, {&c.d1dens, &h.d1dens}, {&c.d2dens, &h.d2dens},
                        {&c.work, &h.work}, {&c.dwork, &h.dwork}, {&c.d2work, &h.d2work}})
        EXPECT_TRUE(BitsEqual(a->values(), b->values()));
    // == treats +0 and -0 alike, which is the relation that holds: the
    // sign of an exact zero follows the operands of each difference.
    for (std::size_t i = 0; i < c.matrix.size(); ++i) {
        EXPECT_EQ(c.matrix[i], -h.matrix[i]) << "entry " << i;
        EXPECT_FALSE(std::isnan(c.matrix[i]));
    }
}

TEST_P(Recursions, ScratchHoldsTheLastStepOnReturn) {
    const PoissonHmm m = model();
    Call h(dims_of(m));
    load(h, m, m.theta);
    h.gethgl();
    if (m.t_len < 2) {
        EXPECT_TRUE(h.work.untouched());
        EXPECT_TRUE(h.dwork.untouched());
        EXPECT_TRUE(h.d2work.untouched());
        return;
    }
    EXPECT_TRUE(BitsEqual(h.dwork.values(), h.psi.values()));
    EXPECT_TRUE(BitsEqual(h.d2work.values(), h.omega.values()));
    const double s = h.scale[h.scale.size() - 1];
    for (std::size_t i = 0; i < h.phi.size(); ++i) EXPECT_EQ(h.work[i] / s, h.phi[i]);
}

INSTANTIATE_TEST_SUITE_P(PoissonHmm, Recursions, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// At a single time point with a fixed delta nothing depends on a transition
// parameter, so every transition entry is an exact zero. The information is
// its own difference, (Sp Sq)/s - So, not a negated Hessian: the Hessian's
// zeros are all +0 (So starts at +0 and cannot become -0), while the
// information's take the sign of (Sp Sq)/s, -0 where Sp Sq = -0. So info is
// -hess under ==, but not bit for bit.
TEST(Curvature, ExactZerosFollowTheirOwnDifference) {
    const PoissonHmm m = make_poisson_hmm(3, 2, 1, false, {}, 21);
    Call h(dims_of(m)), c(dims_of(m));
    load(h, m, m.theta);
    load(c, m, m.theta);
    h.gethgl();
    c.covrec();
    const std::size_t P = ext(m.p()), C = ext(m.c());
    std::size_t negative_zeros = 0;
    for (std::size_t q = 0; q < P; ++q)
        for (std::size_t p = 0; p < P; ++p) {
            const double hv = h.matrix[p + P * q], cv = c.matrix[p + P * q];
            if (p < C || q < C) {
                EXPECT_TRUE(same_bits(hv, 0.0)) << p << "," << q << ": " << hv;
                EXPECT_EQ(cv, 0.0);
                double sp = 0.0, sq = 0.0;
                for (std::size_t i = 0; i < 3; ++i) {
                    sp += c.psi[i + 3 * p];
                    sq += c.psi[i + 3 * q];
                }
                EXPECT_EQ(std::signbit(cv), std::signbit(sp * sq)) << p << "," << q;
                if (std::signbit(cv)) ++negative_zeros;
            } else {
                EXPECT_NE(hv, 0.0);
                EXPECT_TRUE(same_bits(cv, -hv));
            }
        }
    EXPECT_GT(negative_zeros, 0u) << "the fixture should show a -0 in info";
}

}  // namespace
}  // namespace tavrel::test
