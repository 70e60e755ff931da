// Writes the fixture of the package's bit-identity test: the inputs of one
// small Poisson hidden Markov model with covariates and what the library's
// routines return for them, every real as a hex float (%a), so that the R
// path (.C through the package) can be compared with a direct C++ call to the
// last bit.
//
//   flags=$(sed -n 's|^// TAVREL_FLAGS:||p' src/frame/flags.h)
//   g++ -std=c++20 -O3 $flags -Iinclude -Isrc r/tools/golden.cpp src/*/*.cpp
//   ./a.out > r/tests/testthat/golden/fixture.txt
//
// tools/r-check.sh builds this program the same way (the exact-arithmetic
// flags from the one list in src/frame/flags.h) from the current sources,
// again whenever they, the flags or the compiler change, and hands its
// output to the R tests as a second reference, so a change in either path
// shows as a bit difference.
//
// Line format: name, the extents joined by 'x', then the values.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tavrel.h"

namespace {

void put(const char* name, const std::vector<double>& v, std::initializer_list<int> dims) {
    std::printf("%s ", name);
    bool first = true;
    for (int d : dims) {
        std::printf(first ? "%d" : "x%d", d);
        first = false;
    }
    for (double x : v) std::printf(" %a", x);
    std::printf("\n");
}

void put_int(const char* name, const std::vector<int32_t>& v) {
    std::printf("%s %zu", name, v.size());
    for (int32_t x : v) std::printf(" %d", static_cast<int>(x));
    std::printf("\n");
}

}  // namespace

int main() {
    const int32_t n = 3, t_len = 7, k = 2, p = n * (n - 1) + k;
    const auto N = static_cast<size_t>(n), T = static_cast<size_t>(t_len),
               K = static_cast<size_t>(k), P = static_cast<size_t>(p);

    std::vector<double> y = {0, 3, 7, 2, 12, 5, 1};
    std::vector<int32_t> miss = {0, 0, 0, 1, 0, 0, 0};
    std::vector<double> tpm = {0.8, 0.1, 0.15, 0.15, 0.7, 0.25, 0.05, 0.2, 0.6};
    std::vector<double> delta = {0.5, 0.3, 0.2};
    const double beta[2] = {0.4, -0.25};

    // xdes(k, i, t): an intercept-like covariate that differs by state and a
    // time-varying one.
    std::vector<double> xdes(K * N * T), mu(N * T), dens(N * T);
    for (size_t t = 0; t < T; ++t) {
        for (size_t i = 0; i < N; ++i) {
            const double x1 = 1.0 + static_cast<double>(i);
            const double x2 = std::sin(static_cast<double>(t + 1) + static_cast<double>(i));
            xdes[0 + K * (i + N * t)] = x1;
            xdes[1 + K * (i + N * t)] = x2;
            const double m = std::exp(beta[0] * x1 + beta[1] * x2);
            mu[i + N * t] = m;
            dens[i + N * t] = std::exp(-m + y[t] * std::log(m) - std::lgamma(y[t] + 1.0));
        }
    }
    put("dens", dens, {n, t_len});
    put("mu", mu, {n, t_len});
    put("y", y, {t_len});
    put_int("miss", miss);
    put("xdes", xdes, {k, n, t_len});
    put("tpm", tpm, {n, n});
    put("delta", delta, {n});

    {
        std::vector<double> phi(N), work(N), scale(T);
        getl_(dens.data(), nullptr, tpm.data(), delta.data(), &n, &t_len, phi.data(),
              work.data(), scale.data());
        put("getl.scale", scale, {t_len});
        put("getl.phi", phi, {n});
    }
    std::vector<double> xi(N * N * (T - 1));
    {
        const double tol = 0.0;
        std::vector<double> work(N * N), scale(T), alpha(N * T), bet(N * T), post(N * T);
        recurse_(dens.data(), delta.data(), tpm.data(), &tol, &n, &t_len, work.data(),
                 scale.data(), alpha.data(), bet.data(), post.data(), xi.data());
        put("recurse.scale", scale, {t_len});
        put("recurse.alpha", alpha, {n, t_len});
        put("recurse.beta", bet, {n, t_len});
        put("recurse.post", post, {n, t_len});
        put("recurse.xi", xi, {n, n, t_len - 1});
    }
    {
        // A threshold that guards the small sums of the forward pass.
        const double tol = 0.05;
        std::vector<double> work(N), scale(T), alpha(N * T);
        afun_(dens.data(), delta.data(), tpm.data(), &tol, &t_len, &n, work.data(),
              scale.data(), alpha.data());
        put("afun.tol", {tol}, {1});
        put("afun.scale", scale, {t_len});
        put("afun.alpha", alpha, {n, t_len});
    }
    {
        std::vector<double> dtpm(N * N * P, 0.0);
        derivp_(nullptr, &n, dtpm.data());
        // delta depends on theta through nothing: zero derivatives.
        std::vector<double> ddelta(N * P, 0.0), d2delta(N * P * P, 0.0);
        std::vector<double> d1(N * P), d2(N * P * P), phi(N), work(N), psi(N * P),
            omega(N * P * P), dwork(N * P), d2work(N * P * P), scale(T), hess(P * P);
        gethgl_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), nullptr,
                tpm.data(), delta.data(), ddelta.data(), d2delta.data(), &n, &t_len, &k, &p,
                dtpm.data(), nullptr, d1.data(), d2.data(), phi.data(), work.data(),
                psi.data(), omega.data(), dwork.data(), d2work.data(), scale.data(),
                hess.data());
        put("gethgl.scale", scale, {t_len});
        put("gethgl.psi", psi, {n, p});
        put("gethgl.hess", hess, {p, p});

        std::vector<double> info(P * P);
        covrec_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), tpm.data(),
                delta.data(), ddelta.data(), d2delta.data(), &n, &t_len, &k, &p,
                dtpm.data(), nullptr, d1.data(), d2.data(), phi.data(), work.data(),
                psi.data(), omega.data(), dwork.data(), d2work.data(), scale.data(),
                info.data());
        put("covrec.info", info, {p, p});

        std::vector<double> gpsi(N * P), gscale(T);
        getgl_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), nullptr,
               tpm.data(), delta.data(), ddelta.data(), &n, &t_len, &k, &p, dtpm.data(),
               d1.data(), phi.data(), work.data(), gpsi.data(), dwork.data(), gscale.data());
        put("getgl.psi", gpsi, {n, p});

        // Density derivatives of time point 3.
        const size_t t = 2;
        deriv1f_(dens.data() + N * t, mu.data() + N * t, y.data() + t, miss.data() + t,
                 xdes.data() + K * N * t, nullptr, &n, &p, &k, d1.data());
        deriv2f_(dens.data() + N * t, mu.data() + N * t, y.data() + t, miss.data() + t,
                 xdes.data() + K * N * t, &n, &p, &k, d1.data(), d2.data());
        put("deriv1f.t3", d1, {n, p});
        put("deriv2f.t3", d2, {n, p, p});
    }
    {
        int32_t seed = 1, status = 0;
        std::vector<int32_t> path(T, 0);
        std::vector<double> work(N);
        states_(&t_len, &n, &seed, path.data(), xi.data(), work.data(), &status);
        put_int("states.seed1", path);

        std::vector<double> counts(N), est(N * N);
        const int32_t rowwise = 0, pooled = 1;
        esttpm_(path.data(), &t_len, &n, est.data(), &rowwise, counts.data());
        put("esttpm.rowwise", est, {n, n});
        esttpm_(path.data(), &t_len, &n, est.data(), &pooled, counts.data());
        put("esttpm.pooled", est, {n, n});
    }
    return 0;
}
