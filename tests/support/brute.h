// Brute-force oracles for tiny models: every quantity is a sum over all N^T
// state paths of prod delta(s1) dens(s1,1) tpm(s1,s2) dens(s2,2) ..., computed
// in long double with no recursion at all.
#pragma once

#include <cstddef>
#include <vector>

namespace tavrel::test {

struct BruteForce {
    std::vector<long double> prefix;  // L_t, likelihood of observations 1..t
    std::vector<long double> post;    // N x T, P(s_t = i | y)
    std::vector<long double> xi;      // N x N x (T-1), P(s_{t-1}=j, s_t=k | y)
    std::vector<long double> filter;  // N x T, P(s_t = i | y_1..t)
};

// dens N x T, tpm N x N (row = from), delta N; all column-major.
inline BruteForce brute_force(int n, int t_len, const std::vector<double>& dens,
                              const std::vector<double>& tpm, const std::vector<double>& delta) {
    const std::size_t N = static_cast<std::size_t>(n), T = static_cast<std::size_t>(t_len);
    BruteForce r;
    r.prefix.assign(T, 0.0L);
    r.post.assign(N * T, 0.0L);
    r.xi.assign(T > 1 ? N * N * (T - 1) : 0, 0.0L);
    r.filter.assign(N * T, 0.0L);
    std::vector<std::size_t> path(T, 0);
    // Enumerate prefixes of every length: a prefix of length t contributes to
    // L_t and to the filtered probability of its last state.
    for (std::size_t len = 1; len <= T; ++len) {
        std::vector<std::size_t> s(len, 0);
        for (;;) {
            long double w = static_cast<long double>(delta[s[0]]) * dens[s[0]];
            for (std::size_t t = 1; t < len; ++t)
                w *= static_cast<long double>(tpm[s[t - 1] + N * s[t]]) * dens[s[t] + N * t];
            r.prefix[len - 1] += w;
            r.filter[s[len - 1] + N * (len - 1)] += w;
            if (len == T) {
                for (std::size_t t = 0; t < T; ++t) r.post[s[t] + N * t] += w;
                for (std::size_t t = 1; t < T; ++t) r.xi[s[t - 1] + N * s[t] + N * N * (t - 1)] += w;
            }
            std::size_t k = 0;
            while (k < len && ++s[k] == N) s[k++] = 0;
            if (k == len) break;
        }
    }
    const long double total = r.prefix[T - 1];
    for (auto& v : r.post) v /= total;
    for (auto& v : r.xi) v /= total;
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t i = 0; i < N; ++i) r.filter[i + N * t] /= r.prefix[t];
    return r;
}

}  // namespace tavrel::test
