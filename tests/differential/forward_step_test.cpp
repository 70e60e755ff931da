// The forward step of the derivative recursions against getl_'s. They do
// not run one piece of code (likelihood/forward.h says which pieces they
// share); they must give the same scale factors and final forward vector,
// bit for bit, for every state count where either side changes strategy,
// with ordinary and special values, through the exports and on every path.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "derivatives/derivatives.h"
#include "differential.h"
#include "likelihood/likelihood.h"
#include "support/model.h"
#include "tavrel.h"

namespace tavrel::test {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// The largest model given to the curvature routines here: a step costs
// N^2 P^2 and each second-order array holds N P^2 doubles (2.9e6 at 20).
constexpr int kCurvatureStatesMax = 20;

// A model with one covariate (K = 1 up to kCurvatureStatesMax, none above)
// and the transition pattern of derivp_.
struct Inputs {
    int n, t, k, p;
    Model m;
    std::vector<double> mu, y, xdes, ddelta, d2delta, dtpm;
    std::vector<std::int32_t> miss;
    Inputs(int n_, int t_, int k_, Variant v, std::uint32_t seed)
        : n(n_), t(t_), k(k_), p(n_ * (n_ - 1) + k_), m(random_model(n_, t_, seed)) {
        std::mt19937 rng(seed + 1);
        sprinkle(m.dens, rng, v);
        sprinkle(m.tpm, rng, v);
        const std::size_t N = sz(n), T = sz(t), P = sz(p);
        mu.assign(N * T, 1.5);
        y.assign(T, 2.0);
        miss.assign(T, 0);
        xdes.assign(sz(k) * N * T, 0.25);
        ddelta.assign(N * P, 0.0);
        dtpm.assign(N * N * P, 0.0);
        derivp_(nullptr, &n, dtpm.data());
        if (with_curvature()) d2delta.assign(N * P * P, 0.0);
    }
    bool with_curvature() const { return n <= kCurvatureStatesMax; }
};

struct Forward {
    std::vector<double> phi, scale;
};

Forward likelihood(const Inputs& in) {
    Forward f{std::vector<double>(sz(in.n)), std::vector<double>(sz(in.t))};
    std::vector<double> work(sz(in.n));
    getl_(in.m.dens.data(), nullptr, in.m.tpm.data(), in.m.delta.data(), &in.n, &in.t,
          f.phi.data(), work.data(), f.scale.data());
    return f;
}

// The gradient recursion (getgl_, or its typed entry on one path).
Forward gradient(const Inputs& in, Path path) {
    const std::size_t N = sz(in.n), P = sz(in.p);
    Forward f{std::vector<double>(N), std::vector<double>(sz(in.t))};
    std::vector<double> d1(N * P), work(N), psi(N * P), dwork(N * P);
    if (path == Path::exported) {
        getgl_(in.m.dens.data(), in.mu.data(), in.y.data(), in.miss.data(), in.xdes.data(),
               nullptr, in.m.tpm.data(), in.m.delta.data(), in.ddelta.data(), &in.n, &in.t,
               &in.k, &in.p, in.dtpm.data(), d1.data(), f.phi.data(), work.data(), psi.data(),
               dwork.data(), f.scale.data());
    } else {
        const DerivativeModel dm{
            .dens = in.m.dens.data(),
            .mu = in.mu.data(),
            .y = in.y.data(),
            .miss = in.miss.data(),
            .xdes = in.xdes.data(),
            .tpm = in.m.tpm.data(),
            .delta = in.m.delta.data(),
            .ddelta = in.ddelta.data(),
            .d2delta = nullptr,
            .dtpm = in.dtpm.data(),
            .n = in.n,
            .t_len = in.t,
            .k = in.k,
            .p = in.p};
        gradient_recursion(width_of(path), dm, nullptr,
                           {d1.data(), f.phi.data(), work.data(), psi.data(), dwork.data(),
                            f.scale.data()});
    }
    return f;
}

// gethgl_ (hessian) or covrec_ (information), or their typed entry.
Forward curvature(const Inputs& in, Path path, Curvature kind) {
    const std::size_t N = sz(in.n), P = sz(in.p);
    Forward f{std::vector<double>(N), std::vector<double>(sz(in.t))};
    std::vector<double> d1(N * P), d2(N * P * P), work(N), psi(N * P), omega(N * P * P),
        dwork(N * P), d2work(N * P * P), out(P * P);
    const auto& m = in.m;
    if (path != Path::exported) {
        const DerivativeModel dm{
            .dens = m.dens.data(),
            .mu = in.mu.data(),
            .y = in.y.data(),
            .miss = in.miss.data(),
            .xdes = in.xdes.data(),
            .tpm = m.tpm.data(),
            .delta = m.delta.data(),
            .ddelta = in.ddelta.data(),
            .d2delta = in.d2delta.data(),
            .dtpm = in.dtpm.data(),
            .n = in.n,
            .t_len = in.t,
            .k = in.k,
            .p = in.p};
        curvature_recursion(width_of(path), dm, nullptr,
                            {d1.data(), f.phi.data(), work.data(), psi.data(), dwork.data(),
                             f.scale.data()},
                            {d2.data(), omega.data(), d2work.data()}, kind, out.data());
    } else if (kind == Curvature::hessian) {
        gethgl_(m.dens.data(), in.mu.data(), in.y.data(), in.miss.data(), in.xdes.data(),
                nullptr, m.tpm.data(), m.delta.data(), in.ddelta.data(), in.d2delta.data(),
                &in.n, &in.t, &in.k, &in.p, in.dtpm.data(), nullptr, d1.data(), d2.data(),
                f.phi.data(), work.data(), psi.data(), omega.data(), dwork.data(),
                d2work.data(), f.scale.data(), out.data());
    } else {
        covrec_(m.dens.data(), in.mu.data(), in.y.data(), in.miss.data(), in.xdes.data(),
                m.tpm.data(), m.delta.data(), in.ddelta.data(), in.d2delta.data(), &in.n, &in.t,
                &in.k, &in.p, in.dtpm.data(), nullptr, d1.data(), d2.data(), f.phi.data(),
                work.data(), psi.data(), omega.data(), dwork.data(), d2work.data(),
                f.scale.data(), out.data());
    }
    return f;
}

::testing::AssertionResult SameBits(const std::vector<double>& a, const std::vector<double>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::isnan(a[i]) && std::isnan(b[i])) && !same_bits(a[i], b[i]))
            return ::testing::AssertionFailure() << "element " << i << ": " << std::hexfloat
                                                 << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

TEST(ForwardStep, DerivativeRecursionsGiveTheScaleAndPhiOfGetl) {
    std::vector<int> states{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (int n : likelihood_states())
        if (n <= thresholds::rows_states_max + 1) states.push_back(n);
    for (int n : derivative_states()) states.push_back(n);
    std::sort(states.begin(), states.end());
    states.erase(std::unique(states.begin(), states.end()), states.end());
    std::uint32_t seed = 4000;
    for (int n : states) {
        // Past the size of the curvature routines the gradient's scalar loops
        // (N^2 P a step) and dtpm (N^2 P doubles) dominate the cost: one short
        // series with special values there.
        const bool large = n > kCurvatureStatesMax;
        for (int t : {1, 2, 4}) {
            if (large && t != 2) continue;
            for (Variant v : {Variant::plain, Variant::zeros, Variant::special}) {
                if (large && v != Variant::special) continue;
                const Inputs in(n, t, n <= kCurvatureStatesMax ? 1 : 0, v, ++seed);
                const Forward want = likelihood(in);
                for (Path path : paths()) {
                    SCOPED_TRACE("N=" + std::to_string(n) + " T=" + std::to_string(t) + " " +
                                 name_of(v) + " " + name_of(path));
                    std::vector<std::pair<const char*, Forward>> got;
                    got.emplace_back("getgl_", gradient(in, path));
                    // Above the small counts, one step of each variant.
                    if (in.with_curvature() && (n <= 8 || t == 2)) {
                        got.emplace_back("gethgl_", curvature(in, path, Curvature::hessian));
                        got.emplace_back("covrec_", curvature(in, path, Curvature::information));
                    }
                    for (const auto& [routine, f] : got) {
                        EXPECT_TRUE(SameBits(f.scale, want.scale)) << routine << " scale";
                        EXPECT_TRUE(SameBits(f.phi, want.phi)) << routine << " phi";
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace tavrel::test
