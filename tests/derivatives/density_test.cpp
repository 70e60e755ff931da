// Density derivatives and the transition pattern.
//
// deriv1f_/deriv2f_ are checked against the textbook forms
//   d dens / d beta(a)            = x_a (y - mu) dens
//   d2 dens / d beta(a) d beta(b) = x_a x_b dens ((y - mu)^2 - mu)
// and against differences of the Poisson probability itself. The library
// evaluates other groupings (y/mu - 1 instead of y - mu), so the closed forms
// agree only to rounding; the bound used scales with the sizes of the terms
// that cancel, (y + mu) for the first and (y + mu)^2 + mu for the second.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "harness.h"

namespace tavrel::test {
namespace {

constexpr double kEps = 2.220446049250313e-16;

struct Point {
    int n, k, extra;  // extra columns beyond N(N-1) + K
    double y;
    std::int32_t miss;  // observed: 0 or negative
    std::uint32_t seed;
};

void PrintTo(const Point& p, std::ostream* os) {
    *os << "n " << p.n << " k " << p.k << " extra " << p.extra << " y " << p.y << " miss " << p.miss;
}

const Point kPoints[] = {
    {2, 2, 0, 3.0, 0, 1}, {3, 3, 0, 0.0, -1, 2}, {1, 3, 0, 7.0, 0, 3},
    {2, 1, 2, 12.0, -4, 4}, {3, 2, 0, 1.0, 0, 5},
};

// One time point: covariates, log-linear means and Poisson probabilities.
struct TimePoint {
    int n, k, p;
    double y;
    std::int32_t miss;
    std::vector<double> xdes, offset, beta;

    std::vector<double> mu(const std::vector<double>& b) const {
        std::vector<double> m(ext(n));
        for (std::size_t i = 0; i < m.size(); ++i) {
            double eta = offset[i];
            for (std::size_t a = 0; a < ext(k); ++a) eta += xdes[a + ext(k) * i] * b[a];
            m[i] = std::exp(eta);
        }
        return m;
    }
    std::vector<double> dens(const std::vector<double>& b) const {
        std::vector<double> m = mu(b), d(m.size());
        for (std::size_t i = 0; i < d.size(); ++i)
            d[i] = std::exp(y * std::log(m[i]) - m[i] - std::lgamma(y + 1.0));
        return d;
    }
    // deriv1f_ at coefficients b, on exact-extent arrays.
    std::vector<double> first(const std::vector<double>& b) {
        Guarded<double> d(dens(b)), m(mu(b)), x(xdes), yy{y}, out(ext(n) * ext(p));
        Guarded<std::int32_t> ms{miss};
        NoAccess spare;
        deriv1f_(d.data(), m.data(), yy.data(), ms.data(), x.data(), spare.as<void>(), &n, &p, &k,
                 out.data());
        EXPECT_TRUE(out.guards_intact());
        return out.values();
    }
    std::vector<double> second(const std::vector<double>& b) {
        const std::vector<double> d1v = first(b);
        Guarded<double> d(dens(b)), m(mu(b)), x(xdes), yy{y}, d1(d1v),
            out(ext(n) * ext(p) * ext(p));
        Guarded<std::int32_t> ms{miss};
        deriv2f_(d.data(), m.data(), yy.data(), ms.data(), x.data(), &n, &p, &k, d1.data(),
                 out.data());
        EXPECT_TRUE(out.guards_intact());
        EXPECT_TRUE(d1.holds(d1v));
        return out.values();
    }
};

TimePoint make_point(const Point& pt) {
    std::mt19937 rng(pt.seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    TimePoint tp{pt.n, pt.k, pt.n * (pt.n - 1) + pt.k + pt.extra, pt.y, pt.miss, {}, {}, {}};
    for (int i = 0; i < pt.k * pt.n; ++i) tp.xdes.push_back(u(rng));
    for (int i = 0; i < pt.n; ++i) tp.offset.push_back(1.0 + 0.5 * u(rng));
    for (int a = 0; a < pt.k; ++a) tp.beta.push_back(0.5 * u(rng));
    return tp;
}

class Densities : public ::testing::TestWithParam<Point> {};

TEST_P(Densities, FirstDerivativesMatchClosedFormAndDifferences) {
    TimePoint tp = make_point(GetParam());
    const std::size_t N = ext(tp.n), K = ext(tp.k), P = ext(tp.p), C = N * (N - 1);
    const std::vector<double> d1 = tp.first(tp.beta), mu = tp.mu(tp.beta), dens = tp.dens(tp.beta);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t p = 0; p < P; ++p) {
            const double got = d1[i + N * p];
            if (p < C || p >= C + K) {
                EXPECT_TRUE(same_bits(got, 0.0)) << "column " << p + 1 << " must be +0";
                continue;
            }
            const double x = tp.xdes[(p - C) + K * i];
            const double closed = x * (tp.y - mu[i]) * dens[i];
            EXPECT_NEAR(got, closed, 8 * kEps * std::abs(x) * (tp.y + mu[i]) * dens[i]);
            const double h = 1e-4;
            std::vector<double> up = tp.beta, down = tp.beta;
            up[p - C] += h;
            down[p - C] -= h;
            const double numeric = (tp.dens(up)[i] - tp.dens(down)[i]) / (2 * h);
            EXPECT_NEAR(got, numeric, 1e-6 * std::max(std::abs(got), dens[i]));
        }
}

TEST_P(Densities, SecondDerivativesMatchClosedFormAndDifferences) {
    TimePoint tp = make_point(GetParam());
    const std::size_t N = ext(tp.n), K = ext(tp.k), P = ext(tp.p), C = N * (N - 1);
    const std::vector<double> d2 = tp.second(tp.beta), mu = tp.mu(tp.beta),
                              dens = tp.dens(tp.beta);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t q = 0; q < P; ++q)
            for (std::size_t p = 0; p < P; ++p) {
                const double got = d2[i + N * p + N * P * q];
                if (p < C || q < C || p >= C + K || q >= C + K) {
                    EXPECT_TRUE(same_bits(got, 0.0));
                    continue;
                }
                const double xa = tp.xdes[(p - C) + K * i], xb = tp.xdes[(q - C) + K * i];
                const double r = tp.y - mu[i];
                const double closed = xa * xb * dens[i] * (r * r - mu[i]);
                const double size = (tp.y + mu[i]) * (tp.y + mu[i]) + mu[i];
                EXPECT_NEAR(got, closed, 32 * kEps * std::abs(xa * xb) * dens[i] * size);
                // Difference of the first derivative in coefficient b.
                const double h = 1e-4;
                std::vector<double> up = tp.beta, down = tp.beta;
                up[q - C] += h;
                down[q - C] -= h;
                const double numeric =
                    (tp.first(up)[i + N * p] - tp.first(down)[i + N * p]) / (2 * h);
                EXPECT_NEAR(got, numeric, 1e-6 * std::max(std::abs(got), dens[i] * size));
            }
}

INSTANTIATE_TEST_SUITE_P(Poisson, Densities, ::testing::ValuesIn(kPoints));

// A missing time point: every entry of the full extent is +0, and dens, mu,
// y and xdes are not read (they point at a page that faults on access).
TEST(DensityDerivatives, MissingObservationZeroesEverythingAndReadsNothing) {
    for (std::int32_t flag : {1, 9}) {
        int n = 3, k = 2, p = 8;
        NoAccess forbidden;
        Guarded<std::int32_t> miss{flag};
        Guarded<double> d1(ext(n) * ext(p)), d2(ext(n) * ext(p) * ext(p));
        const double* no = forbidden.as<double>();
        deriv1f_(no, no, no, miss.data(), no, no, &n, &p, &k, d1.data());
        deriv2f_(no, no, no, miss.data(), no, &n, &p, &k, d1.data(), d2.data());
        EXPECT_TRUE(d1.guards_intact());
        EXPECT_TRUE(d2.guards_intact());
        for (double v : d1.values()) EXPECT_TRUE(same_bits(v, 0.0));
        for (double v : d2.values()) EXPECT_TRUE(same_bits(v, 0.0));
    }
}

// No states: nothing is written, not even zeros, and no input is read.
TEST(DensityDerivatives, NoStatesWritesNothing) {
    for (int n : {0, -2}) {
        int p = 3, k = 3;
        NoAccess forbidden;
        const double* no = forbidden.as<double>();
        Guarded<double> d1(6), d2(18);
        deriv1f_(no, no, no, forbidden.as<std::int32_t>(), no, no, &n, &p, &k, d1.data());
        deriv2f_(no, no, no, forbidden.as<std::int32_t>(), no, &n, &p, &k, d1.data(), d2.data());
        EXPECT_TRUE(d1.untouched());
        EXPECT_TRUE(d2.untouched());
    }
}

// Without covariates the whole extent is zero.
TEST(DensityDerivatives, NoCovariatesGivesZeros) {
    TimePoint tp = make_point({3, 0, 0, 4.0, 0, 7});
    for (double v : tp.second(tp.beta)) EXPECT_TRUE(same_bits(v, 0.0));
    for (double v : tp.first(tp.beta)) EXPECT_TRUE(same_bits(v, 0.0));
}

// A P too small for all K coefficients would put the last regression columns
// past the caller's array; those are dropped and the columns that fit are
// the ones a full-size call gives.
TEST(DensityDerivatives, ShortParameterVectorStaysInsideTheArray) {
    TimePoint full = make_point({2, 3, 0, 5.0, 0, 8});
    TimePoint shortened = full;
    shortened.p = full.p - 2;
    const std::vector<double> a = full.first(full.beta), b = shortened.first(full.beta);
    EXPECT_TRUE(BitsEqual(std::span(a).first(b.size()), b));
    const std::vector<double> a2 = full.second(full.beta), b2 = shortened.second(full.beta);
    const std::size_t N = 2, Pf = ext(full.p), Ps = ext(shortened.p);
    for (std::size_t q = 0; q < Ps; ++q)
        for (std::size_t p = 0; p < Ps; ++p)
            for (std::size_t i = 0; i < N; ++i)
                EXPECT_TRUE(same_bits(b2[i + N * p + N * Ps * q], a2[i + N * p + N * Pf * q]));
}

// derivp_ against the parameterisation itself: with dyadic transition
// probabilities and a dyadic step the central difference of tpm(theta) is
// exact, so it yields the +1/-1/0 pattern with no rounding.
TEST(TransitionPattern, MatchesDifferencesOfTheParameterisation) {
    for (int n : {2, 3, 4}) {
        const std::size_t N = ext(n), C = N * (N - 1), P = C + 2;
        const double prefill = 7.25;
        Guarded<double> dtpm(N * N * P);
        for (std::size_t i = 0; i < dtpm.size(); ++i) dtpm[i] = prefill;
        NoAccess spare;
        derivp_(spare.as<void>(), &n, dtpm.data());
        const std::vector<double> once = dtpm.values();
        derivp_(spare.as<void>(), &n, dtpm.data());
        EXPECT_TRUE(dtpm.holds(once)) << "a second call changes nothing";
        EXPECT_TRUE(dtpm.guards_intact());

        const std::vector<double> theta(C, 0.125);
        std::size_t written = 0;
        for (std::size_t p = 0; p < P; ++p) {
            std::vector<double> up = theta, down = theta;
            if (p < C) {
                up[p] += 0.0625;
                down[p] -= 0.0625;
            }
            const std::vector<double> a = tpm_from_theta(n, up), b = tpm_from_theta(n, down);
            for (std::size_t e = 0; e < N * N; ++e) {
                const double slope = (a[e] - b[e]) / 0.125;
                const double got = dtpm[e + N * N * p];
                if (slope != 0.0) {
                    ++written;
                    EXPECT_EQ(got, slope) << "n " << n << " entry " << e << " slab " << p;
                } else {
                    EXPECT_EQ(got, prefill) << "n " << n << " entry " << e << " slab " << p;
                }
            }
        }
        EXPECT_EQ(written, 2 * C);
    }
}

TEST(TransitionPattern, FewerThanTwoStatesWritesNothing) {
    for (int n : {1, 0, -3}) {
        Guarded<double> d(4);
        derivp_(nullptr, &n, d.data());
        EXPECT_TRUE(d.untouched()) << n;
    }
}

}  // namespace
}  // namespace tavrel::test
