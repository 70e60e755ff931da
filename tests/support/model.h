// Random model fixtures with a fixed seed: row-stochastic tpm, a delta that
// sums to one, and densities spread over a few orders of magnitude so that
// the recursions have something to normalise.
#pragma once

#include <cstdint>
#include <cmath>
#include <random>
#include <vector>

namespace tavrel::test {

struct Model {
    int n = 0;
    int t_len = 0;
    std::vector<double> dens;   // N x T
    std::vector<double> tpm;    // N x N
    std::vector<double> delta;  // N
};

inline Model random_model(int n, int t_len, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.05, 1.0);
    Model m;
    m.n = n;
    m.t_len = t_len;
    const std::size_t N = static_cast<std::size_t>(n), T = static_cast<std::size_t>(t_len);
    m.tpm.resize(N * N);
    for (std::size_t i = 0; i < N; ++i) {
        double s = 0;
        for (std::size_t j = 0; j < N; ++j) s += m.tpm[i + N * j] = u(rng);
        for (std::size_t j = 0; j < N; ++j) m.tpm[i + N * j] /= s;
    }
    m.delta.resize(N);
    double s = 0;
    for (auto& d : m.delta) s += d = u(rng);
    for (auto& d : m.delta) d /= s;
    m.dens.resize(N * T);
    std::uniform_real_distribution<double> e(-6.0, 0.0);
    for (auto& d : m.dens) d = std::exp(e(rng));
    return m;
}

}  // namespace tavrel::test
