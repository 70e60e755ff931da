// Likelihood and expectation pass: getl_, afun_, bfun_, gfun_, xfun_,
// recurse_ on one decoded model.
//
// Properties checked for every input:
//   - no array is read or written outside its extent (exact allocations),
//     and the never-read arguments (spare of getl_, delta of bfun_) are
//     zero-byte blocks;
//   - no input array changes;
//   - afun_ with tol = -inf never guards, so its scale factors, last alpha
//     column and last work vector are getl_'s (NaN where getl_ has NaN);
//   - afun_ with any tol: every scale factor is -1 or not below tol, and
//     the N < 1 markers;
//   - bfun_: column T of beta is ones, and beta does not depend on delta;
//   - recurse_ is afun_, bfun_, gfun_, xfun_ run in order on one work array;
//   - every vector width of every kernel gives the exports' bits (NaN
//     where NaN).
// T runs from -1 so that the empty series is exercised on zero-byte arrays.
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_input.h"
#include "likelihood/likelihood.h"
#include "tavrel.h"

using tavrel::index_t;
using tavrel::fuzz::Buffer;
using tavrel::fuzz::Input;
using tavrel::fuzz::poison;
using tavrel::fuzz::same_value;
using tavrel::fuzz::untouched;

namespace {

struct Expectation {
    Buffer<double> work, scale, alpha, beta, post, xi;
    Expectation(index_t n, index_t t)
        : work(n * n), scale(t), alpha(n * t), beta(n * t), post(n * t),
          xi(n * n * (t > 1 ? t - 1 : 0)) {
        work.fill(poison());
        scale.fill(poison());
        alpha.fill(poison());
        beta.fill(poison());
        post.fill(poison());
        xi.fill(poison());
    }
    bool holds(const Expectation& o) const {
        return work.holds(o.work) && scale.holds(o.scale) && alpha.holds(o.alpha) &&
               beta.holds(o.beta) && post.holds(o.post) && xi.holds(o.xi);
    }
    bool matches(const Expectation& o) const {
        return work.matches(o.work) && scale.matches(o.scale) && alpha.matches(o.alpha) &&
               beta.matches(o.beta) && post.matches(o.post) && xi.matches(o.xi);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // Up to 130 states (past the largest threshold, 128), with a short
    // series when there are many.
    const std::int32_t N = in.states(-2, 8, 130, 32);
    const std::int32_t T = N > 8 ? in.dim(-1, 4) : in.dim(-1, 64);
    const double tol = in.tol();
    const index_t n = tavrel::extent(N), t = tavrel::extent(T);

    Buffer<double> dens(n * t), tpm(n * n), delta(n);
    dens.generate([&] { return in.real(); });
    tpm.generate([&] { return in.real(); });
    delta.generate([&] { return in.real(); });
    const auto dens0 = dens.snapshot(), tpm0 = tpm.snapshot(), delta0 = delta.snapshot();
    auto inputs_intact = [&] {
        return dens.holds(dens0) && tpm.holds(tpm0) && delta.holds(delta0);
    };
    Buffer<double> nothing(0);  // for never-read arguments

    // Plain forward recursion.
    Buffer<double> phi(n), work(n), scale(t);
    phi.fill(poison());
    work.fill(poison());
    scale.fill(poison());
    getl_(dens.data(), nothing.data(), tpm.data(), delta.data(), &N, &T, phi.data(),
          work.data(), scale.data());
    FUZZ_REQUIRE(inputs_intact());
    if (t == 0) FUZZ_REQUIRE(untouched(phi) && untouched(work));
    if (t == 1) FUZZ_REQUIRE(untouched(work));
    if (n == 0)
        for (std::size_t i = 0; i < scale.size(); ++i) FUZZ_REQUIRE(scale[i] == 0.0);

    // The guarded forward pass with a guard that cannot fire.
    {
        const double never = -std::numeric_limits<double>::infinity();
        Buffer<double> w(n), s(t), alpha(n * t);
        w.fill(poison());
        s.fill(poison());
        alpha.fill(poison());
        afun_(dens.data(), delta.data(), tpm.data(), &never, &T, &N, w.data(), s.data(),
              alpha.data());
        FUZZ_REQUIRE(inputs_intact());
        FUZZ_REQUIRE(s.matches(scale));
        if (t >= 1 && n >= 1)
            for (index_t i = 0; i < n; ++i)
                FUZZ_REQUIRE(same_value(alpha[static_cast<std::size_t>(i + n * (t - 1))],
                                        phi[static_cast<std::size_t>(i)]));
        if (t >= 2) FUZZ_REQUIRE(w.matches(work));
    }

    // The expectation pass with the decoded tol, stage by stage and in one
    // call; the stages share one N x N work array as recurse_ does.
    Expectation staged(n, t), joined(n, t);
    afun_(dens.data(), delta.data(), tpm.data(), &tol, &T, &N, staged.work.data(),
          staged.scale.data(), staged.alpha.data());
    FUZZ_REQUIRE(inputs_intact());
    for (std::size_t i = 0; i < staged.scale.size(); ++i) {
        const double s = staged.scale[i];
        if (n == 0)
            FUZZ_REQUIRE(tavrel::fuzz::same_bits(s, tol > 0.0 ? -1.0 : 0.0));
        else
            FUZZ_REQUIRE(s == -1.0 || !(tol > s));
    }

    // beta may not depend on delta: run it once with a zero-byte delta.
    Buffer<double> beta_nodelta(n * t), work_nodelta(n * n);
    beta_nodelta.fill(poison());
    work_nodelta.fill(poison());
    bfun_(dens.data(), nothing.data(), tpm.data(), &tol, &T, &N, work_nodelta.data(),
          beta_nodelta.data());
    FUZZ_REQUIRE(inputs_intact());
    if (t >= 1)
        for (index_t i = 0; i < n; ++i)
            FUZZ_REQUIRE(beta_nodelta[static_cast<std::size_t>(i + n * (t - 1))] == 1.0);
    if (t <= 1) FUZZ_REQUIRE(untouched(work_nodelta));

    bfun_(dens.data(), delta.data(), tpm.data(), &tol, &T, &N, staged.work.data(),
          staged.beta.data());
    FUZZ_REQUIRE(inputs_intact());
    FUZZ_REQUIRE(staged.beta.holds(beta_nodelta));

    const auto alpha0 = staged.alpha.snapshot(), beta0 = staged.beta.snapshot();
    gfun_(staged.alpha.data(), staged.beta.data(), &tol, &T, &N, staged.work.data(),
          staged.post.data());
    xfun_(staged.alpha.data(), staged.beta.data(), dens.data(), tpm.data(), &tol, &T, &N,
          staged.work.data(), staged.xi.data());
    FUZZ_REQUIRE(inputs_intact());
    FUZZ_REQUIRE(staged.alpha.holds(alpha0) && staged.beta.holds(beta0));

    recurse_(dens.data(), delta.data(), tpm.data(), &tol, &N, &T, joined.work.data(),
             joined.scale.data(), joined.alpha.data(), joined.beta.data(), joined.post.data(),
             joined.xi.data());
    FUZZ_REQUIRE(inputs_intact());
    FUZZ_REQUIRE(joined.holds(staged));

    // Each path, forced for the whole call tree, gives the bits the exports
    // gave (the exports run the widest one this CPU has). NaN matches NaN
    // here: the paths pair the operands of a product differently, so two
    // NaN operands can hand on different signs.
    if (t >= 1) {
        const tavrel::simd::Widths widths = tavrel::simd::supported();
        for (int wi = 0; wi < widths.count; ++wi) {
            const tavrel::simd::Width width = widths.w[wi];
            Buffer<double> p(n), w(n);
            Expectation e(n, t);
            p.fill(poison());
            w.fill(poison());
            Buffer<double> s(t);
            s.fill(poison());
            tavrel::scaled_forward(width, n, t, dens.data(), tpm.data(), delta.data(), p.data(),
                                   w.data(), s.data());
            FUZZ_REQUIRE(p.matches(phi) && w.matches(work) && s.matches(scale));
            tavrel::guarded_forward(width, n, t, dens.data(), delta.data(), tpm.data(), tol,
                                    e.work.data(), e.scale.data(), e.alpha.data());
            tavrel::guarded_backward(width, n, t, dens.data(), tpm.data(), tol, e.work.data(),
                                     e.beta.data());
            tavrel::state_posteriors(width, n, t, e.alpha.data(), e.beta.data(), tol,
                                     e.work.data(), e.post.data());
            tavrel::pair_posteriors(width, n, t, e.alpha.data(), e.beta.data(), dens.data(),
                                    tpm.data(), tol, e.work.data(), e.xi.data());
            FUZZ_REQUIRE(e.matches(staged));
            FUZZ_REQUIRE(inputs_intact());
        }
    }

    // gfun_ and xfun_ on arbitrary alpha and beta, not only on the pass's own.
    if (in.flag()) {
        Buffer<double> a(n * t), b(n * t), w(n * n), post(n * t),
            xi(n * n * (t > 1 ? t - 1 : 0));
        a.generate([&] { return in.real(); });
        b.generate([&] { return in.real(); });
        const auto a0 = a.snapshot(), b0 = b.snapshot();
        w.fill(poison());
        post.fill(poison());
        xi.fill(poison());
        gfun_(a.data(), b.data(), &tol, &T, &N, w.data(), post.data());
        xfun_(a.data(), b.data(), dens.data(), tpm.data(), &tol, &T, &N, w.data(), xi.data());
        FUZZ_REQUIRE(a.holds(a0) && b.holds(b0) && inputs_intact());
        if (n == 0 || t == 0) FUZZ_REQUIRE(untouched(w));
    }
    return 0;
}
