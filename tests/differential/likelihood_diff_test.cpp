// Each likelihood routine against its plain reference, bit for bit, on every
// path (the export, and each vector width forced for the whole call tree),
// over state counts that leave every remainder of the vector widths and of
// the blocks of time points, either side of every threshold, and over inputs
// with zeros and non-finite values.
#include <gtest/gtest.h>

#include "differential.h"
#include "likelihood/forward.h"
#include "likelihood/likelihood.h"
#include "support/model.h"
#include "support/reference/reference.h"
#include "tavrel.h"

namespace tavrel::test {
namespace {

namespace ref = tavrel::reference;

struct Case {
    int n, t_len;
    Variant variant;
    double tol;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (int n = 1; n <= 17; ++n)
        for (int t : {1, 2, 3, 4, 5, 6, 9})
            for (Variant v : {Variant::plain, Variant::zeros, Variant::special})
                out.push_back({n, t, v, 0.0});
    // The guard: sums of normalised vectors times densities below one fall
    // under 0.3 often enough to mix guarded and normal time points.
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 30})
        for (int t : {2, 7, 12}) out.push_back({n, t, Variant::plain, 0.3});
    // Either side of every state count where a kernel changes strategy,
    // with special values, and with the guard.
    for (int n : likelihood_states()) {
        out.push_back({n, 6, Variant::special, 0.0});
        out.push_back({n, 7, Variant::plain, 0.3});
    }
    return out;
}

struct Inputs {
    Model m;
    explicit Inputs(const Case& c, std::uint32_t seed) : m(random_model(c.n, c.t_len, seed)) {
        std::mt19937 rng(seed + 1);
        sprinkle(m.dens, rng, c.variant);
        sprinkle(m.tpm, rng, c.variant);
        sprinkle(m.delta, rng, c.variant);
        if (c.variant == Variant::zeros && c.t_len > 2) {
            // A time point where every density vanishes.
            for (int i = 0; i < c.n; ++i) m.dens[static_cast<std::size_t>(i + c.n)] = 0.0;
        }
    }
};

// Outputs and scratch of one whole expectation pass (and of getl_).
struct Outputs {
    Guarded<double> phi, work, scale, alpha, beta, post, xi;
    explicit Outputs(const Case& c)
        : phi(sz(c.n)), work(sz(c.n) * sz(c.n)), scale(sz(c.t_len)),
          alpha(sz(c.n) * sz(c.t_len)), beta(sz(c.n) * sz(c.t_len)),
          post(sz(c.n) * sz(c.t_len)), xi(sz(c.n) * sz(c.n) * sz(c.t_len - 1)) {}
    static std::size_t sz(int v) { return static_cast<std::size_t>(v); }
};

std::string label(const Case& c, Path p) {
    return std::string("N=") + std::to_string(c.n) + " T=" + std::to_string(c.t_len) + " " +
           name_of(c.variant) + " tol=" + std::to_string(c.tol) + " " + name_of(p);
}

// getl_ writes phi, work and scale; the expectation pass writes the rest.
TEST(LikelihoodDifferential, ScaledForwardMatchesReference) {
    std::uint32_t seed = 100;
    for (const Case& c : cases()) {
        const Inputs in(c, ++seed);
        Outputs r(c);
        ref::getl(in.m.dens.data(), nullptr, in.m.tpm.data(), in.m.delta.data(), &c.n, &c.t_len,
                  r.phi.data(), r.work.data(), r.scale.data());
        for (Path p : paths()) {
            SCOPED_TRACE(label(c, p));
            Outputs l(c);
            if (p == Path::exported) {
                getl_(in.m.dens.data(), nullptr, in.m.tpm.data(), in.m.delta.data(), &c.n,
                      &c.t_len, l.phi.data(), l.work.data(), l.scale.data());
            } else {
                scaled_forward(width_of(p), c.n, c.t_len, in.m.dens.data(), in.m.tpm.data(),
                               in.m.delta.data(), l.phi.data(), l.work.data(), l.scale.data());
            }
            EXPECT_TRUE(Identical(l.phi, r.phi));
            EXPECT_TRUE(Identical(l.work, r.work));
            EXPECT_TRUE(Identical(l.scale, r.scale));
        }
    }
}

// Each stage on its own, fed the reference's alpha and beta, then the whole
// pass through recurse_.
TEST(LikelihoodDifferential, ExpectationPassMatchesReference) {
    std::uint32_t seed = 900;
    for (const Case& c : cases()) {
        const Inputs in(c, ++seed);
        const double* dens = in.m.dens.data();
        const double* tpm = in.m.tpm.data();
        const double* delta = in.m.delta.data();
        Outputs r(c);
        ref::recurse(dens, delta, tpm, &c.tol, &c.n, &c.t_len, r.work.data(), r.scale.data(),
                     r.alpha.data(), r.beta.data(), r.post.data(), r.xi.data());
        for (Path p : paths()) {
            SCOPED_TRACE(label(c, p));
            const simd::Width width = width_of(p);
            const bool exported = p == Path::exported;
            Outputs l(c);
            if (exported) {
                recurse_(dens, delta, tpm, &c.tol, &c.n, &c.t_len, l.work.data(),
                         l.scale.data(), l.alpha.data(), l.beta.data(), l.post.data(),
                         l.xi.data());
            } else {
                guarded_forward(width, c.n, c.t_len, dens, delta, tpm, c.tol, l.work.data(),
                                l.scale.data(), l.alpha.data());
                guarded_backward(width, c.n, c.t_len, dens, tpm, c.tol, l.work.data(),
                                 l.beta.data());
                state_posteriors(width, c.n, c.t_len, l.alpha.data(), l.beta.data(), c.tol,
                                 l.work.data(), l.post.data());
                pair_posteriors(width, c.n, c.t_len, l.alpha.data(), l.beta.data(), dens, tpm,
                                c.tol, l.work.data(), l.xi.data());
            }
            for (auto [lib, want] : {std::pair{&l.work, &r.work}, {&l.scale, &r.scale},
                                     {&l.alpha, &r.alpha}, {&l.beta, &r.beta},
                                     {&l.post, &r.post}, {&l.xi, &r.xi}})
                EXPECT_TRUE(Identical(*lib, *want));

            // The stages one at a time, so that the scratch each leaves in
            // work is compared too.
            Outputs a(c), b(c);
            ref::afun(dens, delta, tpm, &c.tol, &c.t_len, &c.n, a.work.data(), a.scale.data(),
                      a.alpha.data());
            if (exported) {
                afun_(dens, delta, tpm, &c.tol, &c.t_len, &c.n, b.work.data(), b.scale.data(),
                      b.alpha.data());
            } else {
                guarded_forward(width, c.n, c.t_len, dens, delta, tpm, c.tol, b.work.data(),
                                b.scale.data(), b.alpha.data());
            }
            EXPECT_TRUE(Identical(b.work, a.work)) << "afun work";
            EXPECT_TRUE(Identical(b.alpha, a.alpha));
            EXPECT_TRUE(Identical(b.scale, a.scale));
            Outputs a2(c), b2(c);
            ref::bfun(dens, delta, tpm, &c.tol, &c.t_len, &c.n, a2.work.data(), a2.beta.data());
            if (exported) {
                bfun_(dens, delta, tpm, &c.tol, &c.t_len, &c.n, b2.work.data(), b2.beta.data());
            } else {
                guarded_backward(width, c.n, c.t_len, dens, tpm, c.tol, b2.work.data(),
                                 b2.beta.data());
            }
            EXPECT_TRUE(Identical(b2.work, a2.work)) << "bfun work";
            EXPECT_TRUE(Identical(b2.beta, a2.beta));
            Outputs a3(c), b3(c);
            ref::gfun(r.alpha.data(), r.beta.data(), &c.tol, &c.t_len, &c.n, a3.work.data(),
                      a3.post.data());
            if (exported) {
                gfun_(r.alpha.data(), r.beta.data(), &c.tol, &c.t_len, &c.n, b3.work.data(),
                      b3.post.data());
            } else {
                state_posteriors(width, c.n, c.t_len, r.alpha.data(), r.beta.data(), c.tol,
                                 b3.work.data(), b3.post.data());
            }
            EXPECT_TRUE(Identical(b3.work, a3.work)) << "gfun work";
            EXPECT_TRUE(Identical(b3.post, a3.post));
        }
    }
}

// The forward step the derivative recursions share, on its own: every
// column count around the lane widths, with special values in both inputs.
TEST(LikelihoodDifferential, SharedForwardStepMatchesPlainLoops) {
    std::mt19937 rng(5);
    for (int n = 1; n <= 19; ++n) {
        SCOPED_TRACE("N=" + std::to_string(n));
        Model m = random_model(n, 1, static_cast<std::uint32_t>(n));
        std::vector<double> prev = m.delta;
        sprinkle(m.tpm, rng, Variant::special);
        sprinkle(prev, rng, Variant::zeros);
        const auto N = static_cast<std::size_t>(n);
        Guarded<double> want(N);
        for (std::size_t j = 0; j < N; ++j) {
            double a = 0.0;
            for (std::size_t i = 0; i < N; ++i) a = a + prev[i] * m.tpm[i + N * j];
            want[j] = a;
        }
        Guarded<double> q_want(N);
        for (std::size_t j = 0; j < N; ++j) q_want[j] = want[j] / want[0];
        const simd::Widths widths = simd::supported();
        for (int w = 0; w < widths.count; ++w) {
            Guarded<double> got(N), q(N);
            simd::on_path(widths.w[w], [&]<class V>(simd::Lanes<V>) TAVREL_INLINE_LAMBDA {
                forward::propagate<V>(n, m.tpm.data(), prev.data(), got.data());
                forward::normalise<V>(n, got.data(), got[0], q.data());
            });
            EXPECT_TRUE(Identical(got, want)) << "width " << static_cast<int>(widths.w[w]);
            EXPECT_TRUE(Identical(q, q_want)) << "width " << static_cast<int>(widths.w[w]);
        }
    }
}

}  // namespace
}  // namespace tavrel::test
