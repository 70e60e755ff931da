// Degenerate shapes: what is written, what is left alone, and that nothing
// beyond the stated extents is touched.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.h"

namespace tavrel::test {
namespace {

// Runs the single-stage routines on shapes at the limits of what they accept: no states, no time
// points, one time point, one state. run_all fills a Pass in dependency order: getl_ first, then
// afun_ and bfun_, whose alpha and beta feed gfun_ and xfun_. The scale array is shared, so what a
// Pass returns there is afun_'s result, not getl_'s. Tests that need null arguments or altered
// inputs call the routines directly or go through the fixture's runs.
struct Pass {
    Guarded<double> dens, tpm, delta, phi, work, scale, alpha, beta, post, xi, afun_work, bfun_work,
        gfun_work, xfun_work;
};

// Every routine of the family on one shape, each with its own guarded outputs.
Pass run_all(const Model& m, double tol) {
    // Zero and negative counts both become extent 0 here, while the routines still receive the raw
    // values through m.n and m.t_len.
    const std::size_t N = sz(m.n), T = sz(m.t_len);
    // Braced initialisers run in the order the fields are declared, so the two lists must stay in
    // step. The pair array has one N by N slab per transition, and the T > 1 test keeps T - 1 from
    // wrapping round when T is 0.
    Pass p{Guarded<double>(std::span<const double>(m.dens)),
           Guarded<double>(std::span<const double>(m.tpm)),
           Guarded<double>(std::span<const double>(m.delta)),
           Guarded<double>(N), Guarded<double>(N), Guarded<double>(T), Guarded<double>(N * T),
           Guarded<double>(N * T), Guarded<double>(N * T),
           Guarded<double>(T > 1 ? N * N * (T - 1) : 0), Guarded<double>(N), Guarded<double>(N),
           Guarded<double>(N), Guarded<double>(N * N)};
    getl_(p.dens.data(), nullptr, p.tpm.data(), p.delta.data(), &m.n, &m.t_len, p.phi.data(),
          p.work.data(), p.scale.data());
    // The time count comes before the state count from here on, the reverse of getl_; both are
    // int32_t pointers, so the compiler would not notice a swap.
    afun_(p.dens.data(), p.delta.data(), p.tpm.data(), &tol, &m.t_len, &m.n, p.afun_work.data(),
          p.scale.data(), p.alpha.data());
    bfun_(p.dens.data(), p.delta.data(), p.tpm.data(), &tol, &m.t_len, &m.n, p.bfun_work.data(),
          p.beta.data());
    gfun_(p.alpha.data(), p.beta.data(), &tol, &m.t_len, &m.n, p.gfun_work.data(), p.post.data());
    xfun_(p.alpha.data(), p.beta.data(), p.dens.data(), p.tpm.data(), &tol, &m.t_len, &m.n,
          p.xfun_work.data(), p.xi.data());
    for (const auto* g : {&p.dens, &p.tpm, &p.delta, &p.phi, &p.work, &p.scale, &p.alpha, &p.beta,
                          &p.post, &p.xi, &p.afun_work, &p.bfun_work, &p.gfun_work, &p.xfun_work})
        EXPECT_TRUE(g->guards_intact());
    EXPECT_TRUE(p.dens.holds(m.dens) && p.tpm.holds(m.tpm) && p.delta.holds(m.delta));
    return p;
}

TEST(EdgeShapes, NoStatesWritesOnlyScaleFactors) {
    for (int n : {0, -1, -7}) {
        for (double tol : {0.0, 1e-3}) {
            Model m;
            m.n = n;
            m.t_len = 3;
            const Pass p = run_all(m, tol);
            // afun_ ran last on scale: the guard applied to the empty sum.
            for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(p.scale[t], tol > 0 ? -1.0 : 0.0);
            for (const auto* g : {&p.phi, &p.work, &p.afun_work, &p.bfun_work, &p.gfun_work,
                                  &p.xfun_work})
                EXPECT_TRUE(g->untouched());
        }
    }
    // getl_ alone: zeros.
    const int32_t n = 0, t_len = 2;
    // Starting from 7 proves that the zeros are written rather than left over.
    double scale[2] = {7, 7};
    getl_(nullptr, nullptr, nullptr, nullptr, &n, &t_len, nullptr, nullptr, scale);
    EXPECT_EQ(scale[0], 0.0);
    EXPECT_EQ(scale[1], 0.0);
}

TEST(EdgeShapes, EmptySeriesTouchesNothing) {
    for (int t_len : {0, -1}) {
        // The state count is positive, so only the check on the series length can keep the
        // routines away from the null arrays.
        const int32_t n = 3;
        const double tol = 0.5;
        // Null arrays: any access would crash.
        getl_(nullptr, nullptr, nullptr, nullptr, &n, &t_len, nullptr, nullptr, nullptr);
        afun_(nullptr, nullptr, nullptr, &tol, &t_len, &n, nullptr, nullptr, nullptr);
        bfun_(nullptr, nullptr, nullptr, &tol, &t_len, &n, nullptr, nullptr);
        gfun_(nullptr, nullptr, &tol, &t_len, &n, nullptr, nullptr);
        xfun_(nullptr, nullptr, nullptr, nullptr, &tol, &t_len, &n, nullptr, nullptr);
        recurse_(nullptr, nullptr, nullptr, &tol, &n, &t_len, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr);
    }
    SUCCEED();
}

TEST(EdgeShapes, SingleTimePoint) {
    const Model m = random_model(3, 1, 21);
    const Pass p = run_all(m, 0.0);
    double s = 0;
    // Added from i = 0 upwards because the checks on scale, phi and alpha are exact, and another
    // order of addition could round differently.
    for (std::size_t i = 0; i < 3; ++i) s += m.delta[i] * m.dens[i];
    EXPECT_EQ(p.scale[0], s);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.phi[i], m.delta[i] * m.dens[i] / s);
        EXPECT_EQ(p.alpha[i], p.phi[i]);
        EXPECT_EQ(p.beta[i], 1.0);
        // A tolerance is used because phi sums to 1 only up to rounding, so normalising it again
        // may move the last bits.
        EXPECT_NEAR(p.post[i], p.phi[i], 1e-15);
    }
    EXPECT_TRUE(p.work.untouched());       // getl_ needs no scratch at T = 1
    EXPECT_TRUE(p.bfun_work.untouched());  // nor does bfun_
    EXPECT_TRUE(p.xfun_work.untouched());  // xfun_ writes nothing at T = 1
    EXPECT_FALSE(p.afun_work.untouched());
}

TEST(EdgeShapes, OneStateFollowsTheDensities) {
    Model m = random_model(1, 5, 3);
    m.tpm = {1.0};
    m.delta = {1.0};
    const Pass p = run_all(m, 0.0);
    // With tpm and delta equal to 1 each product is the density itself. A density of 0.3 gives
    // scale 0.3 and alpha 0.3 / 0.3, which is exactly 1, so no tolerance is needed.
    for (std::size_t t = 0; t < 5; ++t) {
        EXPECT_EQ(p.scale[t], m.dens[t]);
        EXPECT_EQ(p.alpha[t], 1.0);
        EXPECT_EQ(p.beta[t], 1.0);
        EXPECT_EQ(p.post[t], 1.0);
    }
    for (std::size_t s = 0; s < 4; ++s) EXPECT_EQ(p.xi[s], 1.0);
    EXPECT_EQ(p.phi[0], 1.0);
}

TEST(EdgeShapes, BackwardPassNeverReadsDelta) {
    const Model m = random_model(3, 5, 9);
    const double tol = 0.0;
    double beta_a[15], beta_b[15], work[3];
    bfun_(m.dens.data(), m.delta.data(), m.tpm.data(), &tol, &m.t_len, &m.n, work, beta_a);
    bfun_(m.dens.data(), nullptr, m.tpm.data(), &tol, &m.t_len, &m.n, work, beta_b);
    EXPECT_TRUE(BitsEqual(beta_a, beta_b));
}

TEST(EdgeShapes, ScaleFactorsFollowUnnormalisedInputs) {
    // Rows of tpm and delta are used as passed: doubling delta doubles scale(1)
    // and leaves the rest alone; doubling tpm doubles every later factor.
    Model m = random_model(3, 6, 13);
    Inputs base_in(m);
    const GetlRun base(m, base_in);
    Model twice = m;
    // A factor of 2 changes only the exponent of a double, so the exact comparisons below hold; a
    // factor such as 3 could round. Normalising at time 1 cancels the doubled delta, which is why
    // it does not reach later factors.
    for (auto& d : twice.delta) d *= 2;
    for (auto& v : twice.tpm) v *= 2;
    Inputs twice_in(twice);
    const GetlRun scaled(twice, twice_in);
    EXPECT_EQ(scaled.scale[0], 2 * base.scale[0]);
    for (std::size_t t = 1; t < 6; ++t) EXPECT_EQ(scaled.scale[t], 2 * base.scale[t]);
    EXPECT_TRUE(BitsEqual(scaled.phi.values(), base.phi.values()));
}

}  // namespace
}  // namespace tavrel::test
