// Fixed bit patterns: the inputs of one small Poisson hidden Markov model
// with covariates and the outputs the routines gave for them, as hex floats,
// in the fixture the R package's tests read too. Every routine, through its
// export and on every path this CPU runs, must reproduce them bit for bit,
// on every architecture. Each array's bits are printed with a checksum, so
// two machines' logs can be laid side by side.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "derivatives/derivatives.h"
#include "frame/simd.h"
#include "likelihood/likelihood.h"
#include "sampling/sampling.h"
#include "tavrel.h"

namespace tavrel::test {
namespace {

using Values = std::vector<double>;

// Arrays are keyed by the name that starts their line and kept flat in file order. The extents are
// not stored, so whoever uses an array has to know its shape.
struct Fixture {
    std::map<std::string, Values> real;
    std::map<std::string, std::vector<std::int32_t>> whole;
};

// Line format: name, the extents joined by 'x', then the values (%a, or
// integers for the two integer arrays).
Fixture read_fixture() {
    // A file that cannot be opened yields no lines and so an empty Fixture, not an error here. The
    // failure appears later, as an out_of_range exception from at() or as the "no name" message
    // from Golden.
    Fixture f;
    std::ifstream in(TAVREL_GOLDEN_FIXTURE);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, dims, v;
        // dims is read only to step over it; without that, the extents would be taken for the
        // first value.
        fields >> name >> dims;
        const bool integers = name == "miss" || name == "states.seed1";
        while (fields >> v) {
            if (integers) {
                f.whole[name].push_back(static_cast<std::int32_t>(std::stol(v)));
            } else {
                // strtod is used because it accepts the hex form written by %a, which stream
                // extraction into a double does not handle reliably. The form is exact: 0x1.8p+1
                // is 3 with no decimal rounding.
                f.real[name].push_back(std::strtod(v.c_str(), nullptr));
            }
        }
    }
    return f;
}

// The file is parsed on first use and kept for the rest of the run, so the references that the
// tests hold into it stay valid.
const Fixture& fixture() {
    static const Fixture f = read_fixture();
    return f;
}

// Comparing bits is stricter than == for zeros, where 0.0 and -0.0 differ, and makes a NaN equal
// to itself when its payload matches. memcpy reads the representation without breaking the
// aliasing rules.
std::uint64_t bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// FNV-1a over the bit patterns.
std::uint64_t checksum(const Values& v) {
    std::uint64_t h = 1469598103934665603u;
    for (double x : v) {
        const std::uint64_t u = bits(x);
        // Bytes are taken by shifting, lowest first, and not from memory, so machines of either
        // byte order print the same checksum for the same values. The multiplication wraps modulo
        // 2^64, which is defined for unsigned integers.
        for (int b = 0; b < 8; ++b) {
            h ^= (u >> (8 * b)) & 0xffu;
            h *= 1099511628211u;
        }
    }
    return h;
}

// Identical bits, element by element; on success the array is printed once.
::testing::AssertionResult Golden(const std::string& name, const Values& got) {
    const auto it = fixture().real.find(name);
    if (it == fixture().real.end()) return ::testing::AssertionFailure() << "no " << name;
    const Values& want = it->second;
    // Checked before the loop, which indexes both arrays by the length of got.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << name << ": " << got.size() << " values, fixture "
                                             << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (bits(got[i]) != bits(want[i])) {
            // Only the first mismatch is reported. %a shows every bit of the significand, so
            // values that would look alike in short decimal form can be told apart.
            char buf[128];
            std::snprintf(buf, sizeof buf, "%s[%zu]: %a, fixture %a", name.c_str(), i, got[i],
                          want[i]);
            return ::testing::AssertionFailure() << buf;
        }
    }
    return ::testing::AssertionSuccess();
}

// Prints one line per array for comparing logs. The tests call it after the exports and not in the
// loops over the widths, so an array is not repeated for each path. v must not be empty, because
// front() and back() are read.
void show(const std::string& name, const Values& v) {
    std::printf("golden %-14s %3zu values  fnv %016llx  first %a  last %a\n", name.c_str(),
                v.size(), static_cast<unsigned long long>(checksum(v)), v.front(), v.back());
}

const char* name_of(simd::Width w) { return w == simd::Width::four ? "four" : "two"; }

// The dimensions are fixed here and must agree with the fixture. They are held twice: as 32-bit
// integers whose addresses go to the exports, and as size_t for sizing buffers. Here N (N - 1) + K
// = 6 + 2 = 8 = P. The constructor throws if an input array is missing, which fails the test using
// it.
struct Model {
    std::int32_t n = 3, t_len = 7, k = 2, p = 8;
    std::size_t N = 3, T = 7, P = 8;
    Values dens, mu, y, xdes, tpm, delta;
    std::vector<std::int32_t> miss;
    Model() {
        const Fixture& f = fixture();
        dens = f.real.at("dens");
        mu = f.real.at("mu");
        y = f.real.at("y");
        xdes = f.real.at("xdes");
        tpm = f.real.at("tpm");
        delta = f.real.at("delta");
        miss = f.whole.at("miss");
    }
};

// The sizes expected are 21 densities, 42 covariate values and 7 missing flags. These are
// assertions because the routines get bare pointers and would read past the end of a short array.
TEST(Golden, FixtureIsComplete) {
    const Model m;
    ASSERT_EQ(m.dens.size(), m.N * m.T);
    ASSERT_EQ(m.xdes.size(), 2 * m.N * m.T);
    ASSERT_EQ(m.miss.size(), m.T);
    std::printf("golden arch %s, widest path %s\n",
#if defined(__x86_64__)
                "x86-64",
#elif defined(__aarch64__)
                "aarch64",
#elif defined(__riscv) && __riscv_xlen == 64
                "riscv64",
#else
                "other",
#endif
                name_of(simd::widest()));
}

TEST(Golden, ForwardAndExpectationPass) {
    const Model m;
    const std::size_t N = m.N, T = m.T;
    {
        // getl_ is given a work array of N values, while the expectation pass below gets N x N.
        Values phi(N), work(N), scale(T);
        getl_(m.dens.data(), nullptr, m.tpm.data(), m.delta.data(), &m.n, &m.t_len, phi.data(),
              work.data(), scale.data());
        EXPECT_TRUE(Golden("getl.scale", scale));
        EXPECT_TRUE(Golden("getl.phi", phi));
        show("getl.scale", scale);
        show("getl.phi", phi);
    }
    {
        const double tol = 0.0;
        Values work(N * N), scale(T), alpha(N * T), beta(N * T), post(N * T), xi(N * N * (T - 1));
        recurse_(m.dens.data(), m.delta.data(), m.tpm.data(), &tol, &m.n, &m.t_len, work.data(),
                 scale.data(), alpha.data(), beta.data(), post.data(), xi.data());
        for (const auto& [name, v] : {std::pair<const char*, const Values*>{"recurse.scale", &scale},
                                      {"recurse.alpha", &alpha}, {"recurse.beta", &beta},
                                      {"recurse.post", &post}, {"recurse.xi", &xi}}) {
            EXPECT_TRUE(Golden(name, *v));
            show(name, *v);
        }
    }
    {
        // The threshold is stored with the outputs because they hold only for that value; the full
        // pass above runs with zero instead.
        const double tol = fixture().real.at("afun.tol").at(0);
        Values work(N), scale(T), alpha(N * T);
        // afun_ takes T before N, the reverse of recurse_ and getl_. Both are pointers to the same
        // integer type, so a swap would compile and run with the wrong shape.
        afun_(m.dens.data(), m.delta.data(), m.tpm.data(), &tol, &m.t_len, &m.n, work.data(),
              scale.data(), alpha.data());
        EXPECT_TRUE(Golden("afun.scale", scale));
        EXPECT_TRUE(Golden("afun.alpha", alpha));
        show("afun.scale", scale);
        show("afun.alpha", alpha);
    }
    // Each path alone, the whole call tree forced to it.
    const simd::Widths widths = simd::supported();
    for (int i = 0; i < widths.count; ++i) {
        const simd::Width w = widths.w[i];
        SCOPED_TRACE(std::string("path ") + name_of(w));
        // One set of buffers serves all stages of a path, with work at the larger N x N size.
        // Later calls overwrite earlier results, so each check has to come before the next call
        // that writes its array.
        Values phi(N), work(N * N), scale(T), alpha(N * T), beta(N * T), post(N * T),
            xi(N * N * (T - 1));
        scaled_forward(w, m.n, m.t_len, m.dens.data(), m.tpm.data(), m.delta.data(), phi.data(),
                       work.data(), scale.data());
        EXPECT_TRUE(Golden("getl.scale", scale));
        EXPECT_TRUE(Golden("getl.phi", phi));
        // This replaces the scale that scaled_forward left, so the getl checks are done first. The
        // forward and backward passes must both come before the posterior stages, which read alpha
        // and beta.
        guarded_forward(w, m.n, m.t_len, m.dens.data(), m.delta.data(), m.tpm.data(), 0.0,
                        work.data(), scale.data(), alpha.data());
        guarded_backward(w, m.n, m.t_len, m.dens.data(), m.tpm.data(), 0.0, work.data(),
                         beta.data());
        state_posteriors(w, m.n, m.t_len, alpha.data(), beta.data(), 0.0, work.data(), post.data());
        pair_posteriors(w, m.n, m.t_len, alpha.data(), beta.data(), m.dens.data(), m.tpm.data(), 0.0,
                        work.data(), xi.data());
        EXPECT_TRUE(Golden("recurse.scale", scale));
        EXPECT_TRUE(Golden("recurse.alpha", alpha));
        EXPECT_TRUE(Golden("recurse.beta", beta));
        EXPECT_TRUE(Golden("recurse.post", post));
        EXPECT_TRUE(Golden("recurse.xi", xi));
        const double tol = fixture().real.at("afun.tol").at(0);
        // Repeats the forward stage with the fixture's threshold. It overwrites scale and alpha,
        // so it can run only after the posteriors have used them and the recurse checks are done.
        guarded_forward(w, m.n, m.t_len, m.dens.data(), m.delta.data(), m.tpm.data(), tol,
                        work.data(), scale.data(), alpha.data());
        EXPECT_TRUE(Golden("afun.scale", scale));
        EXPECT_TRUE(Golden("afun.alpha", alpha));
    }
}

// The derivative arrays, with dtpm from derivp_ and a delta that does not
// depend on the parameters.
struct Derivatives {
    Values dtpm, ddelta, d2delta, d1, d2, phi, work, psi, omega, dwork, d2work, scale, matrix;
    // The first three arrays are inputs and start at zero; for ddelta and d2delta that is their
    // final value, as delta is constant in the parameters. The others are results and scratch.
    explicit Derivatives(const Model& m)
        : dtpm(m.N * m.N * m.P, 0.0), ddelta(m.N * m.P, 0.0), d2delta(m.N * m.P * m.P, 0.0),
          d1(m.N * m.P), d2(m.N * m.P * m.P), phi(m.N), work(m.N), psi(m.N * m.P),
          omega(m.N * m.P * m.P), dwork(m.N * m.P), d2work(m.N * m.P * m.P), scale(m.T),
          matrix(m.P * m.P) {
        // derivp_ sets only its own entries and leaves the rest as they were, so dtpm has to be
        // zeroed beforehand.
        derivp_(nullptr, &m.n, dtpm.data());
    }
    // The returned struct holds pointers into this object and into m and owns nothing, so both
    // must outlive it.
    DerivativeModel model(const Model& m) const {
        return {m.dens.data(),  m.mu.data(),    m.y.data(),     m.miss.data(),
                m.xdes.data(),  m.tpm.data(),   m.delta.data(), ddelta.data(),
                d2delta.data(), dtpm.data(),    index_t{m.n},   index_t{m.t_len},
                index_t{m.k},   index_t{m.p}};
    }
};

TEST(Golden, Derivatives) {
    const Model m;
    {
        Derivatives d(m);
        gethgl_(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(), nullptr,
                m.tpm.data(), m.delta.data(), d.ddelta.data(), d.d2delta.data(), &m.n, &m.t_len,
                &m.k, &m.p, d.dtpm.data(), nullptr, d.d1.data(), d.d2.data(), d.phi.data(),
                d.work.data(), d.psi.data(), d.omega.data(), d.dwork.data(), d.d2work.data(),
                d.scale.data(), d.matrix.data());
        EXPECT_TRUE(Golden("gethgl.scale", d.scale));
        EXPECT_TRUE(Golden("gethgl.psi", d.psi));
        EXPECT_TRUE(Golden("gethgl.hess", d.matrix));
        show("gethgl.scale", d.scale);
        show("gethgl.psi", d.psi);
        show("gethgl.hess", d.matrix);
        // Reuses the buffers of the call before, including matrix, so the Hessian has to be
        // checked and printed before this line.
        covrec_(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(),
                m.tpm.data(), m.delta.data(), d.ddelta.data(), d.d2delta.data(), &m.n, &m.t_len,
                &m.k, &m.p, d.dtpm.data(), nullptr, d.d1.data(), d.d2.data(), d.phi.data(),
                d.work.data(), d.psi.data(), d.omega.data(), d.dwork.data(), d.d2work.data(),
                d.scale.data(), d.matrix.data());
        EXPECT_TRUE(Golden("covrec.info", d.matrix));
        show("covrec.info", d.matrix);
        // getgl_ writes to its own psi and scale. With d.psi, the check could pass on values that
        // gethgl_ had left there.
        Values psi(m.N * m.P), scale(m.T);
        getgl_(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(), nullptr,
               m.tpm.data(), m.delta.data(), d.ddelta.data(), &m.n, &m.t_len, &m.k, &m.p,
               d.dtpm.data(), d.d1.data(), d.phi.data(), d.work.data(), psi.data(),
               d.dwork.data(), scale.data());
        EXPECT_TRUE(Golden("getgl.psi", psi));
        show("getgl.psi", psi);
        // Counting from zero, 2 is the third time point, hence the t3 in the names. The offsets
        // are N t = 6 for dens and mu, t = 2 for y and miss, and K N t = 12 for xdes.
        const std::size_t t = 2;
        deriv1f_(m.dens.data() + m.N * t, m.mu.data() + m.N * t, m.y.data() + t,
                 m.miss.data() + t, m.xdes.data() + 2 * m.N * t, nullptr, &m.n, &m.p, &m.k,
                 d.d1.data());
        // Handed the d1 that deriv1f_ has just filled, so the two calls stay in this order. Both
        // take N, P, K, whereas the recursions take N, T, K, P.
        deriv2f_(m.dens.data() + m.N * t, m.mu.data() + m.N * t, m.y.data() + t,
                 m.miss.data() + t, m.xdes.data() + 2 * m.N * t, &m.n, &m.p, &m.k, d.d1.data(),
                 d.d2.data());
        EXPECT_TRUE(Golden("deriv1f.t3", d.d1));
        EXPECT_TRUE(Golden("deriv2f.t3", d.d2));
        show("deriv1f.t3", d.d1);
        show("deriv2f.t3", d.d2);
    }
    const simd::Widths widths = simd::supported();
    for (int i = 0; i < widths.count; ++i) {
        const simd::Width w = widths.w[i];
        SCOPED_TRACE(std::string("path ") + name_of(w));
        Derivatives d(m);
        const DerivativeModel dm = d.model(m);
        const FirstOrderArrays f{d.d1.data(),  d.phi.data(),   d.work.data(),
                                 d.psi.data(), d.dwork.data(), d.scale.data()};
        // Both curvature modes write to the same matrix, so each result is checked straight after
        // its call.
        curvature_recursion(w, dm, nullptr, f, {d.d2.data(), d.omega.data(), d.d2work.data()},
                            Curvature::hessian, d.matrix.data());
        EXPECT_TRUE(Golden("gethgl.scale", d.scale));
        EXPECT_TRUE(Golden("gethgl.psi", d.psi));
        EXPECT_TRUE(Golden("gethgl.hess", d.matrix));
        curvature_recursion(w, dm, nullptr, f, {d.d2.data(), d.omega.data(), d.d2work.data()},
                            Curvature::information, d.matrix.data());
        EXPECT_TRUE(Golden("covrec.info", d.matrix));
        // A new set of arrays, so that psi is the gradient recursion's own result and not what the
        // curvature runs left in d.
        Derivatives g(m);
        gradient_recursion(w, g.model(m), nullptr,
                           {g.d1.data(), g.phi.data(), g.work.data(), g.psi.data(),
                            g.dwork.data(), g.scale.data()});
        EXPECT_TRUE(Golden("getgl.psi", g.psi));
    }
}

TEST(Golden, SampledPathAndItsTransitionEstimates) {
    const Model m;
    // The sampler reads the recorded xi, not one computed here, so an error in the expectation
    // pass does not show up as a wrong path.
    const Values& xi = fixture().real.at("recurse.xi");
    std::int32_t seed = 1, status = 0;
    std::vector<std::int32_t> path(m.T, 0);
    Values work(m.N);
    // The seed is passed by address and must be 1 on entry, the value the recorded path belongs
    // to.
    states_(&m.t_len, &m.n, &seed, path.data(), xi.data(), work.data(), &status);
    EXPECT_EQ(path, fixture().whole.at("states.seed1"));
    std::printf("golden states.seed1  ");
    for (std::int32_t s : path) std::printf(" %d", static_cast<int>(s));
    std::printf("\n");

    Values counts(m.N), est(m.N * m.N);
    const std::int32_t rowwise = 0, pooled = 1;
    // The estimates count the path just sampled, so if that differs from the fixture, these checks
    // can fail too. est holds one estimate at a time and is checked before the pooled call
    // replaces it.
    esttpm_(path.data(), &m.t_len, &m.n, est.data(), &rowwise, counts.data());
    EXPECT_TRUE(Golden("esttpm.rowwise", est));
    show("esttpm.rowwise", est);
    esttpm_(path.data(), &m.t_len, &m.n, est.data(), &pooled, counts.data());
    EXPECT_TRUE(Golden("esttpm.pooled", est));
    show("esttpm.pooled", est);
    const simd::Widths widths = simd::supported();
    for (int i = 0; i < widths.count; ++i) {
        SCOPED_TRACE(std::string("path ") + name_of(widths.w[i]));
        count_transitions(widths.w[i], m.n, m.t_len, path.data(), false, est.data(), counts.data());
        EXPECT_TRUE(Golden("esttpm.rowwise", est));
        count_transitions(widths.w[i], m.n, m.t_len, path.data(), true, est.data(), counts.data());
        EXPECT_TRUE(Golden("esttpm.pooled", est));
    }
}

}  // namespace
}  // namespace tavrel::test
