// Many threads at once: every routine on arrays of its own thread, with
// draws from the shared generator going on beside them. The numerical
// routines share nothing, so each thread must reproduce, bit for bit, what
// the same calls gave on one thread; the generator is shared, so its numbers
// must come out as one unbroken sequence, none lost and none repeated.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "sampling/rng.h"
#include "support/model.h"
#include "tavrel.h"

namespace {

constexpr int kThreads = 8;

using Vec = std::vector<double>;

// One thread's model and every array the routines need, all its own.
struct Workload {
    std::int32_t n, t_len, k, p;
    Vec dens, mu, y, xdes, tpm, delta, ddelta, d2delta, dtpm;
    std::vector<std::int32_t> miss, path;
    double tol;

    Workload(std::int32_t n_, std::int32_t t_, std::int32_t k_, std::uint32_t seed)
        : n(n_), t_len(t_), k(k_), p(n_ * (n_ - 1) + k_) {
        const auto m = tavrel::test::random_model(n, t_len, seed);
        dens = m.dens;
        tpm = m.tpm;
        delta = m.delta;
        std::mt19937 rng(seed + 1000);
        std::uniform_real_distribution<double> u(0.5, 4.0), x(-1.0, 1.0);
        const auto N = static_cast<std::size_t>(n), T = static_cast<std::size_t>(t_len),
                   K = static_cast<std::size_t>(k), P = static_cast<std::size_t>(p);
        mu.resize(N * T);
        for (auto& v : mu) v = u(rng);
        y.resize(T);
        for (auto& v : y) v = std::floor(u(rng) * 2.0);
        miss.assign(T, 0);
        for (std::size_t s = 3; s < T; s += 7) miss[s] = 1;
        xdes.resize(K * N * T);
        for (auto& v : xdes) v = x(rng);
        ddelta.assign(N * P, 0.0);
        d2delta.assign(N * P * P, 0.0);
        dtpm.assign(N * N * P, 0.0);
        path.resize(T);
        for (auto& v : path) v = 1 + static_cast<std::int32_t>(rng() % N);
        tol = 1e-4;
    }

    // Every output and scratch array of every routine, in call order,
    // concatenated.
    Vec run() const {
        const auto N = static_cast<std::size_t>(n), T = static_cast<std::size_t>(t_len),
                   P = static_cast<std::size_t>(p);
        Vec out;
        auto keep = [&](const Vec& v) { out.insert(out.end(), v.begin(), v.end()); };
        const int32_t pooled0 = 0, pooled1 = 1;
        const char spare = 0;

        Vec phi(N), work(N), scale(T);
        getl_(dens.data(), &spare, tpm.data(), delta.data(), &n, &t_len, phi.data(), work.data(),
              scale.data());
        keep(phi), keep(work), keep(scale);

        Vec w2(N * N), alpha(N * T), beta(N * T), post(N * T), xi(N * N * (T - 1));
        afun_(dens.data(), delta.data(), tpm.data(), &tol, &t_len, &n, w2.data(), scale.data(),
              alpha.data());
        bfun_(dens.data(), delta.data(), tpm.data(), &tol, &t_len, &n, w2.data(), beta.data());
        gfun_(alpha.data(), beta.data(), &tol, &t_len, &n, w2.data(), post.data());
        xfun_(alpha.data(), beta.data(), dens.data(), tpm.data(), &tol, &t_len, &n, w2.data(),
              xi.data());
        keep(w2), keep(scale), keep(alpha), keep(beta), keep(post), keep(xi);
        recurse_(dens.data(), delta.data(), tpm.data(), &tol, &n, &t_len, w2.data(), scale.data(),
                 alpha.data(), beta.data(), post.data(), xi.data());
        keep(w2), keep(scale), keep(alpha), keep(beta), keep(post), keep(xi);

        Vec est(N * N), counts(N);
        esttpm_(path.data(), &t_len, &n, est.data(), &pooled0, counts.data());
        keep(est);
        esttpm_(path.data(), &t_len, &n, est.data(), &pooled1, counts.data());
        keep(est), keep(counts);

        Vec d1(N * P), d2(N * P * P), pattern(N * N * P, 0.0);
        deriv1f_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), &spare, &n, &p, &k,
                 d1.data());
        deriv2f_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), &n, &p, &k, d1.data(),
                 d2.data());
        derivp_(&spare, &n, pattern.data());
        keep(d1), keep(d2), keep(pattern);

        Vec psi(N * P), dwork(N * P), omega(N * P * P), d2work(N * P * P), hess(P * P);
        getgl_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), &spare, tpm.data(),
               delta.data(), ddelta.data(), &n, &t_len, &k, &p, pattern.data(), d1.data(),
               phi.data(), work.data(), psi.data(), dwork.data(), scale.data());
        keep(d1), keep(phi), keep(work), keep(psi), keep(dwork), keep(scale);
        gethgl_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), &spare, tpm.data(),
                delta.data(), ddelta.data(), d2delta.data(), &n, &t_len, &k, &p, pattern.data(),
                &spare, d1.data(), d2.data(), phi.data(), work.data(), psi.data(), omega.data(),
                dwork.data(), d2work.data(), scale.data(), hess.data());
        keep(d2), keep(psi), keep(omega), keep(d2work), keep(scale), keep(hess);
        covrec_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), tpm.data(),
                delta.data(), ddelta.data(), d2delta.data(), &n, &t_len, &k, &p, pattern.data(),
                &spare, d1.data(), d2.data(), phi.data(), work.data(), psi.data(), omega.data(),
                dwork.data(), d2work.data(), scale.data(), hess.data());
        keep(omega), keep(scale), keep(hess);
        return out;
    }
};

bool same_bits(const Vec& a, const Vec& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Categories of a draw from (1/8, 1/8, 1/4, 1/2): dyadic, so every running
// sum, row sum and normalisation below is exact and xrf_ and states_ draw
// from exactly the same distribution.
constexpr std::int32_t kCategories = 4;
constexpr double kProb[kCategories] = {0.125, 0.125, 0.25, 0.5};

std::int32_t category(std::int32_t r) {
    const double u = static_cast<double>(r % 10000000) / 10000000.0;
    double sum = 0.0;
    for (std::int32_t c = 0; c < kCategories; ++c) {
        sum += kProb[c];
        if (sum >= u) return c + 1;
    }
    return -1;
}

// xi with every slab xi(i, j) = prob(i) prob(j): the row sums of slab 1 are
// prob, and every normalised row is prob again.
Vec product_xi(std::int32_t t_len) {
    Vec xi;
    for (std::int32_t s = 0; s < std::max(t_len - 1, 1); ++s)
        for (std::int32_t j = 0; j < kCategories; ++j)
            for (std::int32_t i = 0; i < kCategories; ++i) xi.push_back(kProb[i] * kProb[j]);
    return xi;
}

TEST(Concurrency, EveryRoutineOnItsOwnArraysMatchesOneThread) {
    std::vector<Workload> loads;
    std::vector<Vec> expected;
    for (int i = 0; i < kThreads; ++i) {
        loads.emplace_back(2 + i % 3, 25 + i, 1 + i % 2, 100u + static_cast<std::uint32_t>(i));
        expected.push_back(loads.back().run());
    }

    constexpr int kRounds = 100;
    std::atomic<int> mismatches{0}, bad_draws{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> pool;
    // Draws go on beside the kernels; their numbers are checked by the test
    // below, here only that each draw is a valid category.
    for (int d = 0; d < 2; ++d) {
        pool.emplace_back([&, d] {
            const Vec xi = product_xi(12);
            std::vector<std::int32_t> path(12);
            Vec work(kCategories);
            const std::int32_t n = kCategories, t_len = 12;
            while (!done.load()) {
                std::int32_t seed = 0, choice = 0, status = 0;
                if (d == 0) {
                    xrf_(kProb, &n, &seed, &choice);
                    if (choice < 1 || choice > n) ++bad_draws;
                } else {
                    states_(&t_len, &n, &seed, path.data(), xi.data(), work.data(), &status);
                    if (status != -1) ++bad_draws;
                }
            }
        });
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) {
        workers.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r)
                if (!same_bits(loads[static_cast<std::size_t>(i)].run(),
                               expected[static_cast<std::size_t>(i)]))
                    ++mismatches;
        });
    }
    for (auto& w : workers) w.join();
    done = true;
    for (auto& d : pool) d.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(bad_draws.load(), 0);
}

TEST(Concurrency, GeneratorLosesAndRepeatsNoState) {
    // Start from a known state, then let threads draw at once through all
    // three doors: rng_next itself, xrf_ and states_.
    const std::int32_t restart = 1, zero = 0;
    const std::int32_t first = tavrel::rng_next(&restart);
    constexpr int kDirect = 3, kCategorical = 3, kPaths = 2;
    constexpr int kDraws = 20000;       // per direct or categorical thread
    constexpr std::int32_t kLen = 20;   // states per path
    constexpr int kPathsEach = 1000;    // paths per path thread

    std::vector<std::vector<std::int32_t>> direct(kDirect), chosen(kCategorical + kPaths);
    std::vector<std::thread> pool;
    for (int d = 0; d < kDirect; ++d)
        pool.emplace_back([&, d] {
            auto& out = direct[static_cast<std::size_t>(d)];
            for (int i = 0; i < kDraws; ++i) out.push_back(tavrel::rng_next(&zero));
        });
    for (int d = 0; d < kCategorical; ++d)
        pool.emplace_back([&, d] {
            auto& out = chosen[static_cast<std::size_t>(d)];
            const std::int32_t n = kCategories;
            for (int i = 0; i < kDraws; ++i) {
                std::int32_t seed = 0, choice = 0;
                xrf_(kProb, &n, &seed, &choice);
                out.push_back(choice);
            }
        });
    for (int d = 0; d < kPaths; ++d)
        pool.emplace_back([&, d] {
            auto& out = chosen[static_cast<std::size_t>(kCategorical + d)];
            const Vec xi = product_xi(kLen);
            std::vector<std::int32_t> path(kLen);
            Vec work(kCategories);
            const std::int32_t n = kCategories, t_len = kLen;
            for (int i = 0; i < kPathsEach; ++i) {
                std::int32_t seed = 0, status = 0;
                states_(&t_len, &n, &seed, path.data(), xi.data(), work.data(), &status);
                if (status != -1) out.push_back(-100 - status);  // fails the comparison
                out.insert(out.end(), path.begin(), path.end());
            }
        });
    for (auto& th : pool) th.join();
    const std::int32_t after = tavrel::rng_next(&zero);

    // The numbers handed out, in the order the generator made them.
    const std::size_t total = std::size_t{kDirect + kCategorical} * kDraws +
                              std::size_t{kPaths} * kPathsEach * kLen;
    std::vector<std::int32_t> sequence;
    std::uint64_t state = static_cast<std::uint64_t>(first);
    for (std::size_t i = 0; i <= total; ++i) {
        state = state * 16807u % 2147483647u;
        sequence.push_back(static_cast<std::int32_t>(state));
    }
    // Nothing lost, nothing extra: the draw after all threads is the next
    // number of the sequence.
    EXPECT_EQ(after, sequence.back());
    sequence.pop_back();

    // The direct draws are distinct members of the sequence; the rest of the
    // sequence went to the categorical draws, whose categories must match as
    // a multiset.
    std::vector<std::int32_t> mine;
    for (const auto& d : direct) mine.insert(mine.end(), d.begin(), d.end());
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end()) << "a number was repeated";
    std::vector<std::int32_t> sorted = sequence;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::int32_t> rest;
    std::set_difference(sorted.begin(), sorted.end(), mine.begin(), mine.end(),
                        std::back_inserter(rest));
    ASSERT_EQ(rest.size() + mine.size(), sequence.size()) << "a direct draw is not in the sequence";

    std::map<std::int32_t, std::size_t> want, got;
    for (const std::int32_t r : rest) ++want[category(r)];
    for (const auto& c : chosen)
        for (const std::int32_t v : c) ++got[v];
    EXPECT_EQ(got, want);
}

}  // namespace
