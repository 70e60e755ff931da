// The underflow guard of the expectation pass, and the bit-identity of the
// guarded forward pass with the plain one while no guard fires.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.h"

namespace tavrel::test {
namespace {

// Pins down when the guard fires and what it leaves behind. A time point whose sum is below tol
// gets scale -1 and a uniform alpha column; otherwise the sum is stored and divides the products.
// The tests move tol from minus infinity, where nothing fires, to plus infinity, where every time
// point does, and compare guarded runs with getl_ as the plain reference.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(GuardedForward, EqualsPlainForwardBitForBitWhileNoGuardFires) {
    for (int n = 1; n <= 6; ++n) {
        const int t_len = 9;
        const Model m = random_model(n, t_len, static_cast<std::uint32_t>(100 + n));
        Inputs in(m);
        // No sum is less than minus infinity, so the guard cannot fire whatever the data.
        const double tol = -kInf;
        Guarded<double> work(sz(n)), scale(sz(t_len)), alpha(sz(n) * sz(t_len));
        afun_(in.dens.data(), in.delta.data(), in.tpm.data(), &tol, &m.t_len, &m.n, work.data(),
              scale.data(), alpha.data());
        const GetlRun full(m, in);
        EXPECT_TRUE(BitsEqual(scale.values(), full.scale.values())) << "N = " << n;
        // Column t of alpha is getl_'s phi after t time points.
        for (int t = 1; t <= t_len; ++t) {
            // Only the length is cut. The run still reads the full arrays in the shared inputs,
            // whose first t columns are the shorter series.
            Model prefix = m;
            prefix.t_len = t;
            const GetlRun part(prefix, in);
            EXPECT_TRUE(BitsEqual(std::span(alpha.data() + sz(n) * sz(t - 1), sz(n)), part.phi.values()))
                << "N = " << n << ", t = " << t;
        }
        EXPECT_TRUE(BitsEqual(work.values(), full.work.values()));
        EXPECT_TRUE(in.unchanged());
    }
}

TEST(Guard, SumEqualToTolTakesTheNormalBranch) {
    // Time 1 sums to exactly 1/2 (dyadic inputs).
    Model m;
    m.n = 2;
    m.t_len = 2;
    m.dens = {0.75, 0.25, 0.5, 0.5};
    m.tpm = {0.5, 0.25, 0.5, 0.75};
    m.delta = {0.5, 0.5};
    Inputs in(m);
    // The sum is 0.5 * 0.75 + 0.5 * 0.25 = 0.5. It is not below tol, so alpha[0] is 0.375 / 0.5 =
    // 0.75.
    const RecurseRun at_tol(m, in, 0.5);
    EXPECT_EQ(at_tol.scale[0], 0.5);
    EXPECT_EQ(at_tol.alpha[0], 0.75);
    // The next double above 0.5 is enough to make the same sum count as too small, and alpha[0]
    // becomes 1/N = 0.5.
    const RecurseRun above(m, in, std::nextafter(0.5, 1.0));
    EXPECT_EQ(above.scale[0], -1.0);
    EXPECT_EQ(above.alpha[0], 0.5);
}

TEST(Guard, InfiniteTolGivesUniformEverything) {
    for (int n : {1, 2, 3, 5}) {
        const Model m = random_model(n, 4, 7);
        Inputs in(m);
        const RecurseRun r(m, in, kInf);
        const std::size_t N = sz(n), T = 4;
        // The pair value is formed with one division by n * n, because squaring a rounded 1/n
        // could differ in the last bit and the checks are exact.
        const double u = 1.0 / static_cast<double>(n), v = 1.0 / static_cast<double>(n * n);
        for (std::size_t t = 0; t < T; ++t) {
            EXPECT_EQ(r.scale[t], -1.0);
            for (std::size_t i = 0; i < N; ++i) {
                EXPECT_EQ(r.alpha[i + N * t], u);
                // The last beta column is the starting value 1, not a normalised sum, so the guard
                // does not alter it.
                EXPECT_EQ(r.beta[i + N * t], t + 1 == T ? 1.0 : u);
                EXPECT_EQ(r.post[i + N * t], u);
            }
        }
        for (std::size_t e = 0; e < r.xi.size(); ++e) EXPECT_EQ(r.xi[e], v);
        // Guarded branches never touch work: it keeps the products of the last stage.
        EXPECT_TRUE(r.guards_intact());
        EXPECT_TRUE(in.unchanged());
    }
}

TEST(Guard, OneGuardedTimePointRestartsTheRecursionFromUniform) {
    const int n = 3, t_len = 6;
    Model m = random_model(n, t_len, 11);
    for (int i = 0; i < n; ++i) m.dens[sz(i) + 3 * 2] = 1e-300;  // time 3 vanishes
    Inputs in(m);
    // Lies far above the sum at time 3, which is around 1e-300, and far below ordinary sums, so
    // just that one time point is guarded.
    const double tol = 1e-200;
    const RecurseRun r(m, in, tol);
    // A plain run over the first two time points gives the reference for everything before the
    // guard fires.
    const GetlRun plain(Model{m.n, 2, m.dens, m.tpm, m.delta}, in);
    EXPECT_TRUE(BitsEqual(std::span(&r.scale[0], 2), plain.scale.values()));
    EXPECT_TRUE(BitsEqual(std::span(&r.alpha[3], 3), plain.phi.values()));
    EXPECT_EQ(r.scale[2], -1.0);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r.alpha[i + 6], 1.0 / 3);
    EXPECT_GT(r.scale[3], 0.0);
    // Time 4 is formed from the uniform column: a(j) = (1/N) sum_i tpm(i, j).
    double s = 0, work[3];
    for (std::size_t j = 0; j < 3; ++j) {
        work[j] = (m.tpm[3 * j] + m.tpm[3 * j + 1] + m.tpm[3 * j + 2]) / 3 * m.dens[j + 9];
        s += work[j];
    }
    // Compared with a tolerance because the reference divides by 3 after adding, while the
    // recursion starts from stored values of 1/3.
    EXPECT_NEAR(r.scale[3], s, 1e-14 * s);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(r.alpha[j + 9], work[j] / s, 1e-14);
}

TEST(Guard, ZeroDensityColumnWithoutGuardGivesZeroThenNaN) {
    const int n = 2, t_len = 4;
    Model m = random_model(n, t_len, 5);
    m.dens[2] = m.dens[3] = 0.0;  // time 2
    Inputs in(m);
    const GetlRun plain(m, in);
    // With tol at 0 a zero sum is not below it, so the guard stays off and 0 / 0 fills the column
    // with NaN. Later sums are NaN too, and since NaN compares false with tol, they are stored as
    // they are instead of becoming -1.
    const RecurseRun guarded(m, in, 0.0);
    for (const double* scale : {plain.scale.data(), guarded.scale.data()}) {
        EXPECT_GT(scale[0], 0.0);
        EXPECT_EQ(scale[1], 0.0);
        EXPECT_TRUE(std::isnan(scale[2]));
        EXPECT_TRUE(std::isnan(scale[3]));
    }
    EXPECT_TRUE(std::isnan(plain.phi[0]) && std::isnan(plain.phi[1]));
    EXPECT_TRUE(std::isnan(guarded.alpha[2]) && std::isnan(guarded.alpha[3]));
}

}  // namespace
}  // namespace tavrel::test
