// A Poisson hidden Markov model with covariates, built from theta the way a
// host would: the free transition probabilities row by row (the last column
// takes the remainder of each row), then K regression coefficients shared by
// all states with log mu(i, t) = sum_k xdes(k, i, t) beta(k). The Poisson
// probabilities are evaluated here, independently of the library.
//
// delta is either fixed or a softmax of a linear function of theta, so that
// ddelta and d2delta are non-zero; their closed forms are the host's business
// and are checked only through the finite differences of the tests.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tavrel::test {

struct PoissonHmm {
    int n = 0, k = 0, t_len = 0;
    int extra = 0;  // parameters beyond N(N-1) + K, reaching only delta
    bool delta_depends = false;
    std::vector<double> xdes;        // K x N x T
    std::vector<double> y;           // T
    std::vector<std::int32_t> miss;  // T
    std::vector<double> fixed_delta; // N
    std::vector<double> delta_coef;  // N x P, used when delta_depends
    std::vector<double> theta;       // P, the point of evaluation

    int c() const { return n * (n - 1); }
    int p() const { return c() + k + extra; }
};

struct Evaluated {
    std::vector<double> tpm, delta, ddelta, d2delta, mu, dens;
};

inline std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// tpm(i, j) = theta((i-1)(N-1) + j) for j < N, tpm(i, N) = the remainder.
inline std::vector<double> tpm_from_theta(int n, const std::vector<double>& theta) {
    const std::size_t N = sz(n);
    std::vector<double> tpm(N * N);
    for (std::size_t i = 0; i < N; ++i) {
        double rest = 1.0;
        for (std::size_t j = 0; j + 1 < N; ++j) {
            const double v = theta[i * (N - 1) + j];
            tpm[i + N * j] = v;
            rest -= v;
        }
        tpm[i + N * (N - 1)] = rest;
    }
    return tpm;
}

inline Evaluated evaluate(const PoissonHmm& m, const std::vector<double>& theta) {
    const std::size_t N = sz(m.n), K = sz(m.k), T = sz(m.t_len), P = sz(m.p()), C = sz(m.c());
    Evaluated e;
    e.tpm = tpm_from_theta(m.n, theta);
    e.ddelta.assign(N * P, 0.0);
    e.d2delta.assign(N * P * P, 0.0);
    if (!m.delta_depends) {
        e.delta = m.fixed_delta;
    } else {
        std::vector<double> g(N, 0.0);
        double total = 0.0;
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t p = 0; p < P; ++p) g[i] += m.delta_coef[i + N * p] * theta[p];
            total += std::exp(g[i]);
        }
        e.delta.resize(N);
        for (std::size_t i = 0; i < N; ++i) e.delta[i] = std::exp(g[i]) / total;
        std::vector<double> mean(P, 0.0);  // sum_j delta(j) a(j, p)
        for (std::size_t p = 0; p < P; ++p)
            for (std::size_t j = 0; j < N; ++j) mean[p] += e.delta[j] * m.delta_coef[j + N * p];
        for (std::size_t p = 0; p < P; ++p)
            for (std::size_t i = 0; i < N; ++i)
                e.ddelta[i + N * p] = e.delta[i] * (m.delta_coef[i + N * p] - mean[p]);
        for (std::size_t q = 0; q < P; ++q)
            for (std::size_t p = 0; p < P; ++p) {
                double carried = 0.0;  // d mean(p) / d theta(q)
                for (std::size_t j = 0; j < N; ++j)
                    carried += e.ddelta[j + N * q] * m.delta_coef[j + N * p];
                for (std::size_t i = 0; i < N; ++i)
                    e.d2delta[i + N * p + N * P * q] =
                        e.ddelta[i + N * q] * (m.delta_coef[i + N * p] - mean[p]) -
                        e.delta[i] * carried;
            }
    }
    e.mu.assign(N * T, 0.0);
    e.dens.assign(N * T, 0.0);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t i = 0; i < N; ++i) {
            double eta = 0.0;
            for (std::size_t k = 0; k < K; ++k) eta += m.xdes[k + K * i + K * N * t] * theta[C + k];
            const double mu = std::exp(eta);
            if (m.miss[t] > 0) {
                // A missing observation: the density is a constant and the
                // mean is poison, which the derivatives must not read.
                e.mu[i + N * t] = std::nan("");
                e.dens[i + N * t] = 1.0;
            } else {
                e.mu[i + N * t] = mu;
                e.dens[i + N * t] = std::exp(m.y[t] * std::log(mu) - mu - std::lgamma(m.y[t] + 1.0));
            }
        }
    return e;
}

// A model with persistent states, covariates that separate them, counts
// simulated from the model itself, and the given time points missing.
inline PoissonHmm make_poisson_hmm(int n, int k, int t_len, bool delta_depends,
                                   const std::vector<int>& missing, std::uint32_t seed,
                                   int extra = 0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    PoissonHmm m;
    m.n = n;
    m.k = k;
    m.t_len = t_len;
    m.delta_depends = delta_depends;
    m.extra = extra;
    const std::size_t N = sz(n), K = sz(k), T = sz(t_len), P = sz(m.p()), C = sz(m.c());
    m.theta.assign(P, 0.0);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j + 1 < N; ++j)
            m.theta[i * (N - 1) + j] =
                (i == j ? 0.6 : 0.3 / static_cast<double>(N - 1)) + 0.05 * u(rng);
    for (std::size_t kk = 0; kk < K; ++kk) m.theta[C + kk] = 0.5 * u(rng) + (kk == 0 ? 1.0 : 0.0);
    for (std::size_t e = C + K; e < P; ++e) m.theta[e] = 0.3 * u(rng);
    m.xdes.resize(K * N * T);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t kk = 0; kk < K; ++kk)
                m.xdes[kk + K * i + K * N * t] =
                    kk == 0 ? 0.4 + 0.8 * static_cast<double>(i) : 0.7 * u(rng);
    m.fixed_delta.assign(N, 0.0);
    double total = 0.0;
    for (auto& d : m.fixed_delta) total += d = 1.0 + 0.5 * u(rng);
    for (auto& d : m.fixed_delta) d /= total;
    m.delta_coef.resize(N * P);
    for (auto& a : m.delta_coef) a = 0.8 * u(rng);
    // Simulate the states and counts.
    m.miss.assign(T, 0);
    m.y.assign(T, 0.0);
    const std::vector<double> tpm = tpm_from_theta(n, m.theta);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::size_t state = 0;
    for (std::size_t t = 0; t < T; ++t) {
        if (t > 0) {
            double r = unit(rng), acc = 0.0;
            std::size_t next = N - 1;
            for (std::size_t j = 0; j < N; ++j) {
                acc += tpm[state + N * j];
                if (r < acc) { next = j; break; }
            }
            state = next;
        }
        double eta = 0.0;
        for (std::size_t kk = 0; kk < K; ++kk) eta += m.xdes[kk + K * state + K * N * t] * m.theta[C + kk];
        std::poisson_distribution<int> pois(std::exp(eta));
        m.y[t] = pois(rng);
        // Observed points alternate between the flags 0 and -1, both "present".
        m.miss[t] = (t % 3 == 2) ? -1 : 0;
    }
    for (int t : missing) m.miss[sz(t)] = (t % 2) ? 1 : 7;
    return m;
}

// One page that may be neither read nor written: an argument position that
// must never be dereferenced points here.
class NoAccess {
public:
    NoAccess() {
        size_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        page_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~NoAccess() { munmap(page_, size_); }
    NoAccess(const NoAccess&) = delete;
    NoAccess& operator=(const NoAccess&) = delete;
    template <class T>
    T* as() const { return static_cast<T*>(page_); }

private:
    std::size_t size_ = 0;
    void* page_ = nullptr;
};

}  // namespace tavrel::test
