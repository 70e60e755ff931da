// Derivative recursions: getgl_, gethgl_, covrec_, against getl_.
//
// Properties checked for every input:
//   - no array is read or written outside its extent; spare and d2tpm are
//     zero-byte blocks;
//   - no input array changes;
//   - the three recursions return getl_'s scale factors and phi bit for bit
//     (NaN where getl_ has NaN);
//   - gethgl_ returns getgl_'s psi, d1dens, work and dwork; covrec_ leaves
//     every array it shares with gethgl_ as gethgl_ does;
//   - info == -hess wherever both are non-NaN (== lets the zeros' signs
//     differ), NaN exactly where hess is NaN; with N < 1 every entry is NaN;
//   - d1dens and d2dens end as deriv1f_ and deriv2f_ give them for time T;
//   - with T = 1 the scratch arrays work, dwork and d2work stay untouched,
//     with T >= 2 dwork ends equal to psi and d2work to omega;
//   - every vector width of both recursions gives the exports' arrays
//     (NaN where NaN).
// The second-order recursion costs T N^2 P^2 per call, so T is cut back for
// the largest shapes to keep each input to a few milliseconds; N and K still
// reach their bounds.
#include <cmath>
#include <cstdint>
#include <vector>

#include "derivatives/derivatives.h"
#include "fuzz_input.h"
#include "tavrel.h"

using tavrel::index_t;
using tavrel::fuzz::Buffer;
using tavrel::fuzz::Input;
using tavrel::fuzz::poison;
using tavrel::fuzz::untouched;

namespace {

struct FirstOrder {
    Buffer<double> d1dens, phi, work, psi, dwork, scale;
    FirstOrder(index_t n, index_t t, index_t p)
        : d1dens(n * p), phi(n), work(n), psi(n * p), dwork(n * p), scale(t) {
        d1dens.fill(poison());
        phi.fill(poison());
        work.fill(poison());
        psi.fill(poison());
        dwork.fill(poison());
        scale.fill(poison());
    }
};

struct SecondOrder : FirstOrder {
    Buffer<double> d2dens, omega, d2work, matrix;
    SecondOrder(index_t n, index_t t, index_t p)
        : FirstOrder(n, t, p), d2dens(n * p * p), omega(n * p * p), d2work(n * p * p),
          matrix(p * p) {
        d2dens.fill(poison());
        omega.fill(poison());
        d2work.fill(poison());
        matrix.fill(poison());
    }
    bool matches(const SecondOrder& o) const {
        return d1dens.matches(o.d1dens) && phi.matches(o.phi) && work.matches(o.work) &&
               psi.matches(o.psi) && dwork.matches(o.dwork) && scale.matches(o.scale) &&
               d2dens.matches(o.d2dens) && omega.matches(o.omega) &&
               d2work.matches(o.d2work) && matrix.matches(o.matrix);
    }
    bool shares(const SecondOrder& o) const {
        return d1dens.holds(o.d1dens) && phi.holds(o.phi) && work.holds(o.work) &&
               psi.holds(o.psi) && dwork.holds(o.dwork) && scale.holds(o.scale) &&
               d2dens.holds(o.d2dens) && omega.holds(o.omega) && d2work.holds(o.d2work);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // Up to 17 states, past the lane limit of the recursions (16). The
    // second-order work grows as N^6 a step, which bounds the range and,
    // for many states, the series.
    const std::int32_t N = in.states(-2, 8, 17, 256);
    const std::int32_t K = N > 8 ? in.dim(0, 1) : in.dim(0, 4);
    std::int32_t T = N > 8 ? in.dim(1, 2) : in.dim(1, 64);
    const index_t n = tavrel::extent(N), k = K;
    const std::int32_t P = static_cast<std::int32_t>(tavrel::transition_params(n) + k);
    const index_t p = P;
    const index_t per_step = (n > 0 ? n : 1) * (n > 0 ? n : 1) * (p > 0 ? p : 1) * (p > 0 ? p : 1);
    constexpr index_t kBudget = 40000;
    if (per_step * T > kBudget) T = static_cast<std::int32_t>(kBudget / per_step > 0 ? kBudget / per_step : 1);
    const index_t t = T;

    Buffer<double> dens(n * t), mu(n * t), y(t), xdes(k * n * t), tpm(n * n), delta(n),
        ddelta(n * p), d2delta(n * p * p), dtpm(n * n * p);
    Buffer<std::int32_t> miss(t);
    dens.generate([&] { return in.real(); });
    mu.generate([&] { return in.real(); });
    y.generate([&] { return in.flag() ? in.real() : static_cast<double>(in.dim(0, 20)); });
    miss.generate([&] { return in.miss(); });
    xdes.generate([&] { return in.real(); });
    tpm.generate([&] { return in.real(); });
    delta.generate([&] { return in.real(); });
    ddelta.generate([&] { return in.flag() ? 0.0 : in.real(); });
    d2delta.generate([&] { return in.flag() ? 0.0 : in.real(); });
    Buffer<double> nothing(0);  // spare and d2tpm
    if (in.flag()) {
        dtpm.fill(0.0);
        derivp_(nothing.data(), &N, dtpm.data());
    } else {
        dtpm.generate([&] { return in.real(); });
    }
    const auto dens0 = dens.snapshot(), mu0 = mu.snapshot(), y0 = y.snapshot(),
               xdes0 = xdes.snapshot(), tpm0 = tpm.snapshot(), delta0 = delta.snapshot(),
               ddelta0 = ddelta.snapshot(), d2delta0 = d2delta.snapshot(),
               dtpm0 = dtpm.snapshot();
    const auto miss0 = miss.snapshot();
    auto inputs_intact = [&] {
        return dens.holds(dens0) && mu.holds(mu0) && y.holds(y0) && xdes.holds(xdes0) &&
               tpm.holds(tpm0) && delta.holds(delta0) && ddelta.holds(ddelta0) &&
               d2delta.holds(d2delta0) && dtpm.holds(dtpm0) && miss.holds(miss0);
    };

    Buffer<double> phi(n), work(n), scale(t);
    getl_(dens.data(), nothing.data(), tpm.data(), delta.data(), &N, &T, phi.data(), work.data(),
          scale.data());

    FirstOrder g(n, t, p);
    getgl_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), nothing.data(), tpm.data(),
           delta.data(), ddelta.data(), &N, &T, &K, &P, dtpm.data(), g.d1dens.data(),
           g.phi.data(), g.work.data(), g.psi.data(), g.dwork.data(), g.scale.data());
    FUZZ_REQUIRE(inputs_intact());
    FUZZ_REQUIRE(g.scale.matches(scale) && g.phi.matches(phi));

    SecondOrder h(n, t, p);
    gethgl_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), nothing.data(),
            tpm.data(), delta.data(), ddelta.data(), d2delta.data(), &N, &T, &K, &P, dtpm.data(),
            nothing.data(), h.d1dens.data(), h.d2dens.data(), h.phi.data(), h.work.data(),
            h.psi.data(), h.omega.data(), h.dwork.data(), h.d2work.data(), h.scale.data(),
            h.matrix.data());
    FUZZ_REQUIRE(inputs_intact());
    FUZZ_REQUIRE(h.scale.matches(scale) && h.phi.matches(phi));
    FUZZ_REQUIRE(h.psi.holds(g.psi) && h.d1dens.holds(g.d1dens) && h.work.holds(g.work) &&
                 h.dwork.holds(g.dwork));

    SecondOrder c(n, t, p);
    covrec_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), tpm.data(),
            delta.data(), ddelta.data(), d2delta.data(), &N, &T, &K, &P, dtpm.data(),
            nothing.data(), c.d1dens.data(), c.d2dens.data(), c.phi.data(), c.work.data(),
            c.psi.data(), c.omega.data(), c.dwork.data(), c.d2work.data(), c.scale.data(),
            c.matrix.data());
    FUZZ_REQUIRE(inputs_intact());
    FUZZ_REQUIRE(c.scale.matches(scale));
    FUZZ_REQUIRE(c.shares(h));
    for (std::size_t e = 0; e < c.matrix.size(); ++e) {
        const double info = c.matrix[e], hess = h.matrix[e];
        FUZZ_REQUIRE(!tavrel::fuzz::same_bits(info, poison()));
        FUZZ_REQUIRE(std::isnan(info) == std::isnan(hess));
        if (!std::isnan(info) && !std::isnan(hess)) FUZZ_REQUIRE(info == -hess);
        if (n == 0) FUZZ_REQUIRE(std::isnan(info) && std::isnan(hess));
    }

    // Each path, forced for the whole recursion, gives what the exports gave
    // (they run the widest one this CPU has), NaN matching NaN.
    const tavrel::simd::Widths widths = tavrel::simd::supported();
    const tavrel::DerivativeModel model{
        .dens = dens.data(),
        .mu = mu.data(),
        .y = y.data(),
        .miss = miss.data(),
        .xdes = xdes.data(),
        .tpm = tpm.data(),
        .delta = delta.data(),
        .ddelta = ddelta.data(),
        .d2delta = d2delta.data(),
        .dtpm = dtpm.data(),
        .n = n,
        .t_len = t,
        .k = k,
        .p = p};
    for (int wi = 0; wi < widths.count; ++wi) {
        const tavrel::simd::Width width = widths.w[wi];
        FirstOrder g2(n, t, p);
        tavrel::gradient_recursion(width, model, nothing.data(),
                                   {g2.d1dens.data(), g2.phi.data(), g2.work.data(),
                                    g2.psi.data(), g2.dwork.data(), g2.scale.data()});
        FUZZ_REQUIRE(g2.d1dens.matches(g.d1dens) && g2.phi.matches(g.phi) &&
                     g2.work.matches(g.work) && g2.psi.matches(g.psi) &&
                     g2.dwork.matches(g.dwork) && g2.scale.matches(g.scale));
        SecondOrder h2(n, t, p);
        tavrel::curvature_recursion(width, model, nothing.data(),
                                    {h2.d1dens.data(), h2.phi.data(), h2.work.data(),
                                     h2.psi.data(), h2.dwork.data(), h2.scale.data()},
                                    {h2.d2dens.data(), h2.omega.data(), h2.d2work.data()},
                                    tavrel::Curvature::hessian, h2.matrix.data());
        FUZZ_REQUIRE(h2.matches(h));
        FUZZ_REQUIRE(inputs_intact());
    }

    // d1dens and d2dens end as the density derivatives of time T, whatever
    // the earlier time points left in them.
    {
        Buffer<double> d1(n * p), d2(n * p * p);
        d1.fill(poison());
        d2.fill(poison());
        const index_t last = t - 1;
        deriv1f_(dens.data() + n * last, mu.data() + n * last, y.data() + last,
                 miss.data() + last, xdes.data() + k * n * last, nothing.data(), &N, &P, &K,
                 d1.data());
        deriv2f_(dens.data() + n * last, mu.data() + n * last, y.data() + last,
                 miss.data() + last, xdes.data() + k * n * last, &N, &P, &K, d1.data(),
                 d2.data());
        FUZZ_REQUIRE(g.d1dens.matches(d1) && h.d1dens.matches(d1) && h.d2dens.matches(d2));
    }

    // The last step's new arrays were formed in the scratch arrays, which
    // therefore end equal to the results.
    if (t >= 2 && n >= 1 && p >= 1)
        FUZZ_REQUIRE(g.dwork.holds(g.psi) && h.dwork.holds(h.psi) && h.d2work.holds(h.omega));
    if (t == 1)
        FUZZ_REQUIRE(untouched(g.work) && untouched(g.dwork) && untouched(h.work) &&
                     untouched(h.dwork) && untouched(h.d2work));
    return 0;
}
