// Inputs for the benchmarks and the differential tests: a Poisson hidden
// Markov model with log-linear means, densities kept well inside the normal
// range so that no subnormal slows either side.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tavrel::fixture {

struct Inputs {
    int n = 0, t_len = 0, k = 0, p = 0;
    std::vector<double> dens, mu, y, xdes, tpm, delta, ddelta, d2delta, dtpm;
    std::vector<std::int32_t> miss;
};

// `second_order` false leaves d2delta empty: N P^2 doubles that only the
// curvature routines read.
inline Inputs make_inputs(int n, int t_len, int k, std::uint32_t seed = 7,
                          bool second_order = true) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.05, 1.0);
    Inputs m;
    m.n = n;
    m.t_len = t_len;
    m.k = k;
    m.p = n * (n - 1) + k;
    const auto N = static_cast<std::size_t>(n), T = static_cast<std::size_t>(t_len),
               K = static_cast<std::size_t>(k), P = static_cast<std::size_t>(m.p);
    m.tpm.resize(N * N);
    for (std::size_t i = 0; i < N; ++i) {
        double s = 0;
        for (std::size_t j = 0; j < N; ++j) s += m.tpm[i + N * j] = u(rng);
        for (std::size_t j = 0; j < N; ++j) m.tpm[i + N * j] /= s;
    }
    m.delta.assign(N, 1.0 / static_cast<double>(n));
    m.xdes.resize(K * N * T);
    for (auto& x : m.xdes) x = u(rng) - 0.5;
    std::vector<double> beta(K);
    for (auto& b : beta) b = u(rng) - 0.5;
    m.mu.resize(N * T);
    m.dens.resize(N * T);
    m.y.resize(T);
    m.miss.assign(T, 0);
    for (std::size_t t = 0; t < T; ++t) {
        m.y[t] = std::floor(8.0 * u(rng));
        for (std::size_t i = 0; i < N; ++i) {
            double eta = std::log(1.0 + 2.0 * static_cast<double>(i));
            for (std::size_t c = 0; c < K; ++c) eta += m.xdes[c + K * i + K * N * t] * beta[c];
            const double mu = std::exp(eta);
            m.mu[i + N * t] = mu;
            m.dens[i + N * t] = std::exp(m.y[t] * std::log(mu) - mu - std::lgamma(m.y[t] + 1.0));
        }
    }
    m.ddelta.assign(N * P, 0.0);
    if (second_order) m.d2delta.assign(N * P * P, 0.0);
    m.dtpm.assign(N * N * P, 0.0);
    for (std::size_t i = 0; i < N && n > 1; ++i) {
        const std::size_t p0 = i * (N - 1);
        for (std::size_t j = 0; j + 1 < N; ++j) {
            m.dtpm[i + N * j + N * N * (p0 + j)] = 1.0;
            m.dtpm[i + N * (N - 1) + N * N * (p0 + j)] = -1.0;
        }
    }
    return m;
}

}  // namespace tavrel::fixture
