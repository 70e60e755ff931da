// State paths: repeatability, the time-1 draw from unnormalised row sums,
// failed draws and what they leave, the empty series, and agreement of the
// drawn pairs with the pairwise posteriors they were drawn from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/guarded.h"
#include "support/model.h"
#include "sampling/rng.h"
#include "tavrel.h"

namespace tavrel {
namespace {

using test::Guarded;

std::int32_t next(std::int32_t control) { return rng_next(&control); }

// Pairwise posteriors of an expectation pass over a random model.
std::vector<double> posterior_xi(int n, int t_len, std::uint32_t seed) {
    const test::Model m = test::random_model(n, t_len, seed);
    const std::size_t N = static_cast<std::size_t>(n), T = static_cast<std::size_t>(t_len);
    std::vector<double> work(N * N), scale(T), alpha(N * T), beta(N * T), post(N * T),
        xi(N * N * (T - 1));
    const double tol = 1e-300;
    recurse_(m.dens.data(), m.delta.data(), m.tpm.data(), &tol, &n, &t_len, work.data(),
             scale.data(), alpha.data(), beta.data(), post.data(), xi.data());
    return xi;
}

struct Drawn {
    std::vector<std::int32_t> path;
    std::int32_t status;
    std::int32_t seed_after;
};

Drawn draw(std::int32_t t_len, std::int32_t n, std::int32_t seed, const std::vector<double>& xi) {
    Guarded<std::int32_t> path(static_cast<std::size_t>(t_len));
    Guarded<double> work(static_cast<std::size_t>(n));
    std::int32_t status = 0;
    states_(&t_len, &n, &seed, path.data(), xi.data(), work.data(), &status);
    EXPECT_TRUE(path.guards_intact());
    EXPECT_TRUE(work.guards_intact());
    return {path.values(), status, seed};
}

TEST(States, SameSeedSamePathAndOneNumberPerTimePoint) {
    constexpr std::int32_t kN = 3, kT = 12;
    const std::vector<double> xi = posterior_xi(kN, kT, 7);
    for (const std::int32_t seed : {1, 987654, -42}) {
        const Drawn a = draw(kT, kN, seed, xi);
        const std::int32_t after_a = next(0);
        next(5);  // move the generator elsewhere in between
        const Drawn b = draw(kT, kN, seed, xi);
        EXPECT_EQ(a.path, b.path) << "seed " << seed;
        EXPECT_EQ(a.status, -1);
        EXPECT_EQ(a.seed_after, 0);
        for (const std::int32_t s : a.path) EXPECT_TRUE(s >= 1 && s <= kN);

        // A complete path took exactly T numbers: replaying T draws from the
        // same control word lands on the same next number.
        next(seed);
        for (int t = 1; t < kT; ++t) next(0);
        EXPECT_EQ(next(0), after_a) << "seed " << seed;
    }
    // Different control words give different paths here.
    EXPECT_NE(draw(kT, kN, 1, xi).path, draw(kT, kN, 987654, xi).path);
}

TEST(States, FirstStateComesFromUnnormalisedRowSumsOfSlabOne) {
    // Control word 1 gives u = 0.093293. Row sums 0.046875, 0.046875, 3: the
    // cumulative sums 0.046875 < u <= 0.09375 pick state 2. Normalising them
    // (total 3.09375) would have picked state 3.
    constexpr std::int32_t kN = 3;
    const std::vector<double> slab{0.015625, 0.03125, 1.0,   // column 1
                                   0.03125, 0.0, 1.0,        // column 2
                                   0.0, 0.015625, 1.0};      // column 3
    Guarded<std::int32_t> path(1);
    Guarded<double> work(kN);
    const std::int32_t t_len = 1, n = kN;
    std::int32_t seed = 1, status = 0;
    states_(&t_len, &n, &seed, path.data(), slab.data(), work.data(), &status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(path[0], 2);
    EXPECT_EQ(seed, 0);
    EXPECT_EQ(work.values(), (std::vector<double>{0.046875, 0.046875, 3.0}));
    EXPECT_TRUE(path.guards_intact());
    EXPECT_TRUE(work.guards_intact());
    EXPECT_EQ(next(0), 28925691) << "T = 1 takes one number";
}

// xi for N = 2 whose path is forced to 1, 1, 2, 2, ... (every row used holds
// a single non-zero), except that the row of the state at time fail - 1 in
// slab fail - 1 is all zero. fail >= 3, since slab 1 also feeds time 1.
std::vector<double> forced_xi(std::int32_t t_len, std::int32_t fail) {
    std::vector<double> xi(4 * static_cast<std::size_t>(t_len - 1), 0.0);
    auto at = [&](int j, int k, int s) -> double& {
        return xi[static_cast<std::size_t>((j - 1) + 2 * (k - 1) + 4 * (s - 1))];
    };
    auto state = [](int t) { return t <= 2 ? 1 : 2; };
    at(1, 1, 1) = 1.0;  // row sums (1, 0) for time 1, row 1 = (1, 0) for time 2
    for (int t = 3; t <= t_len; ++t)
        if (t != fail) at(state(t - 1), state(t), t - 1) = 1.0;
    return xi;
}

TEST(States, ZeroRowStopsAtItsTimePointAndKeepsTheRest) {
    constexpr std::int32_t kT = 6, n = 2;
    for (const std::int32_t fail : {3, 4, kT}) {
        const std::vector<double> xi = forced_xi(kT, fail);
        Guarded<std::int32_t> path(kT);
        Guarded<double> work(n);
        const std::int32_t t_len = kT;
        std::int32_t seed = 77, status = 0;
        states_(&t_len, &n, &seed, path.data(), xi.data(), work.data(), &status);
        EXPECT_EQ(status, fail);
        EXPECT_EQ(seed, 0);
        for (std::int32_t t = 1; t < fail; ++t)
            EXPECT_EQ(path[static_cast<std::size_t>(t - 1)], t <= 2 ? 1 : 2) << "t = " << t;
        EXPECT_TRUE(path.untouched(static_cast<std::size_t>(fail - 1), kT)) << "fail " << fail;
        EXPECT_TRUE(path.guards_intact());
        // The failed draw saw 0/0 in every category.
        EXPECT_TRUE(std::isnan(work[0]) && std::isnan(work[1]));
        // Draws 1..fail took one number each.
        const std::int32_t after = next(0);
        next(77);
        for (std::int32_t t = 1; t < fail; ++t) next(0);
        EXPECT_EQ(next(0), after) << "fail " << fail;
    }
}

TEST(States, FailedFirstDrawWritesNoPath) {
    // Control word 1, u = 0.093293 above the slab's total of 0.05.
    const std::vector<double> slab{0.01, 0.02, 0.0, 0.02};
    Guarded<std::int32_t> path(3);
    Guarded<double> work(2);
    const std::int32_t t_len = 3, n = 2;
    std::int32_t seed = 1, status = 0;
    states_(&t_len, &n, &seed, path.data(), slab.data(), work.data(), &status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(path.untouched());
    EXPECT_EQ(seed, 0);

    // No states at all: the draw still takes a number, work is not touched.
    Guarded<double> none(0);
    const std::int32_t zero = 0;
    seed = 1;
    states_(&t_len, &zero, &seed, path.data(), slab.data(), none.data(), &status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(path.untouched());
    EXPECT_TRUE(none.untouched());
    EXPECT_EQ(next(0), 28925691);
}

TEST(States, EmptySeriesDrawsNothing) {
    const std::vector<double> slab{0.25, 0.25, 0.25, 0.25};
    for (const std::int32_t t_len : {0, -5}) {
        next(1);  // generator at the first number of the fixed sequence
        Guarded<std::int32_t> path(0);
        Guarded<double> work(2);
        const std::int32_t n = 2;
        std::int32_t seed = 1234, status = 0;
        states_(&t_len, &n, &seed, path.data(), slab.data(), work.data(), &status);
        EXPECT_EQ(status, -1) << "T = " << t_len;
        EXPECT_TRUE(path.untouched());
        EXPECT_TRUE(work.untouched());
        EXPECT_EQ(seed, 1234) << "no draw, so the control word is left alone";
        EXPECT_EQ(next(0), 28925691) << "no generator number taken";
    }
}

// Approximate upper quantile of the chi-square distribution
// (Wilson-Hilferty), good to a few per cent for df >= 5.
double chi_square_quantile(double df, double z) {
    const double a = 2.0 / (9.0 * df);
    const double c = 1.0 - a + z * std::sqrt(a);
    return df * c * c * c;
}

TEST(States, PairFrequenciesMatchThePairwisePosteriors) {
    constexpr int kN = 3, kT = 6, kPaths = 20000;
    const std::vector<double> xi = posterior_xi(kN, kT, 11);
    const std::size_t slab = kN * kN, steps = kT - 1;
    std::vector<double> counts(slab * steps, 0.0);

    std::vector<std::int32_t> path(kT);
    std::vector<double> work(kN);
    const std::int32_t t_len = kT, n = kN;
    std::int32_t seed = 20240601, status = 0;  // first call fixes the stream; later ones continue
    for (int r = 0; r < kPaths; ++r) {
        states_(&t_len, &n, &seed, path.data(), xi.data(), work.data(), &status);
        ASSERT_EQ(status, -1);
        for (std::size_t s = 0; s < steps; ++s) {
            const auto j = static_cast<std::size_t>(path[s] - 1);
            const auto k = static_cast<std::size_t>(path[s + 1] - 1);
            counts[j + kN * k + slab * s] += 1.0;
        }
    }

    // Each slab is one multinomial sample of kPaths pairs; cells expecting
    // fewer than 5 are pooled into one so the chi-square approximation holds.
    // z = 3.09: each slab fails by chance with probability 0.001.
    for (std::size_t s = 0; s < steps; ++s) {
        double stat = 0.0, small_obs = 0.0, small_exp = 0.0;
        int cells = 0;
        for (std::size_t c = 0; c < slab; ++c) {
            const double expected = kPaths * xi[c + slab * s];
            const double observed = counts[c + slab * s];
            if (expected < 5.0) {
                small_obs += observed;
                small_exp += expected;
                continue;
            }
            stat += (observed - expected) * (observed - expected) / expected;
            ++cells;
        }
        if (small_exp > 0.0) {
            stat += (small_obs - small_exp) * (small_obs - small_exp) / small_exp;
            ++cells;
        }
        ASSERT_GE(cells, 6) << "slab " << s + 1 << " too sparse to test";
        const double limit = chi_square_quantile(cells - 1, 3.09);
        EXPECT_LT(stat, limit) << "slab " << s + 1 << ": chi-square " << stat << " on "
                               << cells - 1 << " df";
    }
}

}  // namespace
}  // namespace tavrel
