// The recursions against sums over every state path, for every small shape.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "fixture.h"
#include "support/brute.h"

namespace tavrel::test {
namespace {

constexpr double kRel = 1e-12;

void expect_close(double got, long double want, const char* what, std::size_t at) {
    const long double scale = std::fabs(want) > 1e-300L ? std::fabs(want) : 1.0L;
    EXPECT_LE(std::fabs(static_cast<long double>(got) - want) / scale, kRel)
        << what << "[" << at << "] = " << got << ", brute force " << static_cast<double>(want);
}

class BruteForce : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(BruteForce, ScaleFactorsPosteriorsAndPairsMatchPathSums) {
    const auto [n, t_len] = GetParam();
    const Model m = random_model(n, t_len, static_cast<std::uint32_t>(17 * n + t_len));
    const auto want = brute_force(n, t_len, m.dens, m.tpm, m.delta);
    Inputs in(m);

    const GetlRun fwd(m, in);
    for (int t = 0; t < t_len; ++t) {
        const long double ratio = t == 0 ? want.prefix[0] : want.prefix[sz(t)] / want.prefix[sz(t - 1)];
        expect_close(fwd.scale[sz(t)], ratio, "scale", sz(t));
    }
    // phi on return is the filtered distribution of the last state.
    for (int i = 0; i < n; ++i)
        expect_close(fwd.phi[sz(i)], want.filter[sz(i) + sz(n) * sz(t_len - 1)], "phi", sz(i));

    const RecurseRun pass(m, in, 0.0);
    const std::size_t N = sz(n), T = sz(t_len);
    for (std::size_t e = 0; e < N * T; ++e) {
        expect_close(pass.alpha[e], want.filter[e], "alpha", e);
        expect_close(pass.post[e], want.post[e], "post", e);
    }
    for (std::size_t e = 0; e < want.xi.size(); ++e) expect_close(pass.xi[e], want.xi[e], "xi", e);
    // beta(., t) is P(y_{t+1..T} | s_t = i) normalised; that probability is
    // post(i, t) L_T / (filter(i, t) L_t), so beta is proportional to post/filter.
    for (std::size_t t = 0; t + 1 < T; ++t) {
        long double total = 0;
        for (std::size_t i = 0; i < N; ++i) total += want.post[i + N * t] / want.filter[i + N * t];
        for (std::size_t i = 0; i < N; ++i)
            expect_close(pass.beta[i + N * t], want.post[i + N * t] / want.filter[i + N * t] / total,
                         "beta", i + N * t);
    }
    for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(pass.beta[i + N * (T - 1)], 1.0);
    EXPECT_TRUE(in.unchanged());
    EXPECT_TRUE(pass.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(SmallShapes, BruteForce,
                         ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Values(1, 2, 3, 6)));

}  // namespace
}  // namespace tavrel::test
