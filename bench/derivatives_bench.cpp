// Density and transition derivatives and the three derivative recursions,
// each paired with its plain reference.
#include <memory>
#include <string>
#include <vector>

#include "support/inputs.h"
#include "paired.h"
#include "support/reference/reference.h"
#include "tavrel.h"

namespace tavrel::bench {

using fixture::Inputs;
using fixture::make_inputs;
namespace {

namespace ref = tavrel::reference;
using Calls = std::pair<std::function<void()>, std::function<void()>>;

// One side's outputs and scratch.
struct Side {
    // The sizes follow N states, T time points and P parameters. For N = 4 and K = 5, P = 4 * 3 +
    // 5 = 17, so each N * P * P array holds 1156 doubles, against 68 for an N * P array. All of
    // them start at zero, and only scale grows with T.
    std::vector<double> d1, d2, phi, work, psi, omega, dwork, d2work, scale, hess, dtpm;
    Side(std::size_t N, std::size_t T, std::size_t P)
        : d1(N * P), d2(N * P * P), phi(N), work(N), psi(N * P), omega(N * P * P),
          dwork(N * P), d2work(N * P * P), scale(T), hess(P * P), dtpm(N * N * P) {}
};

struct Buffers {
    // Members are initialised in declaration order, and the constructor relies on it: p is read
    // from in, r is sized from n, t_len and p, and l is copied from r. Moving a declaration would
    // make a later one read an uninitialised value.
    Inputs in;
    int n, t_len, k, p;
    Side r, l;
    // Copying r gives l the same sizes and zeros in memory of its own, so the two sides share the
    // inputs but no output or scratch array.
    Buffers(int n_, int t_, int k_)
        : in(make_inputs(n_, t_, k_)), n(n_), t_len(t_), k(k_), p(in.p),
          r(static_cast<std::size_t>(n), static_cast<std::size_t>(t_len),
            static_cast<std::size_t>(p)),
          l(r) {}
};

std::string shape(int n, int t_len, int k) {
    return "/N:" + std::to_string(n) + "/T:" + std::to_string(t_len) + "/K:" + std::to_string(k);
}

void register_all() {
    // The init-captures below copy the structured bindings, which C++17 lambdas cannot capture by
    // name. Copies are also needed because each factory runs when its benchmark does, long after
    // this loop has ended.
    for (auto [n, t, k] : std::vector<std::tuple<int, int, int>>{
             {2, 10000, 2}, {3, 10000, 3}, {4, 2000, 5}, {8, 1000, 3}}) {
        // The density derivatives of every time point, as the recursions call them.
        add("deriv1f" + shape(n, t, k), t, [n = n, t = t, k = k] {
            // Both returned callables hold the shared_ptr, so the buffers outlive the factory and
            // are freed with the last callable.
            auto b = std::make_shared<Buffers>(n, t, k);
            // The generic lambda fixes one argument list for both routines, so the two sides can
            // differ only in the function called and the Side it writes to.
            auto run = [b](Side& s, auto f) {
                const auto N = static_cast<std::size_t>(b->n), K = static_cast<std::size_t>(b->k);
                // Per time point, dens and mu advance by N, y and miss by 1, and xdes by K * N.
                // With N = 3 and K = 3, u = 2 reads dens from offset 6 and xdes from offset 18. d1
                // is passed unshifted, so every time point uses the same block.
                for (std::size_t u = 0; u < static_cast<std::size_t>(b->t_len); ++u)
                    f(b->in.dens.data() + N * u, b->in.mu.data() + N * u, b->in.y.data() + u,
                      b->in.miss.data() + u, b->in.xdes.data() + K * N * u, nullptr, &b->n,
                      &b->p, &b->k, s.d1.data());
            };
            return Calls{[b, run] { run(b->r, ref::deriv1f); },
                         [b, run] { run(b->l, deriv1f_); }};
        });
        add("deriv2f" + shape(n, t, k), t, [n = n, t = t, k = k] {
            auto b = std::make_shared<Buffers>(n, t, k);
            // deriv2f is handed d1 as well, so it is filled here, outside the timed calls, from
            // the first time point. The copy to l gives both sides identical values, and the loop
            // passes that same d1 at every u.
            ref::deriv1f(b->in.dens.data(), b->in.mu.data(), b->in.y.data(), b->in.miss.data(),
                         b->in.xdes.data(), nullptr, &b->n, &b->p, &b->k, b->r.d1.data());
            b->l.d1 = b->r.d1;
            auto run = [b](Side& s, auto f) {
                const auto N = static_cast<std::size_t>(b->n), K = static_cast<std::size_t>(b->k);
                for (std::size_t u = 0; u < static_cast<std::size_t>(b->t_len); ++u)
                    f(b->in.dens.data() + N * u, b->in.mu.data() + N * u, b->in.y.data() + u,
                      b->in.miss.data() + u, b->in.xdes.data() + K * N * u, &b->n, &b->p, &b->k,
                      s.d1.data(), s.d2.data());
            };
            return Calls{[b, run] { run(b->r, ref::deriv2f); },
                         [b, run] { run(b->l, deriv2f_); }};
        });
        // One call covers the whole series, so there is no loop over time points here; t as the
        // step count still makes the reported figure a time per time point.
        add("getgl" + shape(n, t, k), t, [n = n, t = t, k = k] {
            auto b = std::make_shared<Buffers>(n, t, k);
            auto run = [b](Side& s, auto f) {
                auto& m = b->in;
                f(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(), nullptr,
                  m.tpm.data(), m.delta.data(), m.ddelta.data(), &b->n, &b->t_len, &b->k, &b->p,
                  m.dtpm.data(), s.d1.data(), s.phi.data(), s.work.data(), s.psi.data(),
                  s.dwork.data(), s.scale.data());
            };
            return Calls{[b, run] { run(b->r, ref::getgl); }, [b, run] { run(b->l, getgl_); }};
        });
        // Skips the second-derivative recursions where N^2 P^2 T is too large. N = 4, T = 2000, K
        // = 5 gives 16 * 289 * 2000 = 9248000 and stays; N = 8, T = 1000, K = 3 gives 64 * 3481 *
        // 1000 = 222784000 and is skipped. The product is computed in int, so new shapes must keep
        // it below 2^31.
        if (n * n * (n * (n - 1) + k) * (n * (n - 1) + k) * t > 20000000) continue;
        add("gethgl" + shape(n, t, k), t, [n = n, t = t, k = k] {
            auto b = std::make_shared<Buffers>(n, t, k);
            auto run = [b](Side& s, auto f) {
                auto& m = b->in;
                f(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(), nullptr,
                  m.tpm.data(), m.delta.data(), m.ddelta.data(), m.d2delta.data(), &b->n,
                  &b->t_len, &b->k, &b->p, m.dtpm.data(), nullptr, s.d1.data(), s.d2.data(),
                  s.phi.data(), s.work.data(), s.psi.data(), s.omega.data(), s.dwork.data(),
                  s.d2work.data(), s.scale.data(), s.hess.data());
            };
            return Calls{[b, run] { run(b->r, ref::gethgl); }, [b, run] { run(b->l, gethgl_); }};
        });
        // The argument list is that of gethgl without the null pointer after xdes; the matrix
        // again goes to hess.
        add("covrec" + shape(n, t, k), t, [n = n, t = t, k = k] {
            auto b = std::make_shared<Buffers>(n, t, k);
            auto run = [b](Side& s, auto f) {
                auto& m = b->in;
                f(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(),
                  m.tpm.data(), m.delta.data(), m.ddelta.data(), m.d2delta.data(), &b->n,
                  &b->t_len, &b->k, &b->p, m.dtpm.data(), nullptr, s.d1.data(), s.d2.data(),
                  s.phi.data(), s.work.data(), s.psi.data(), s.omega.data(), s.dwork.data(),
                  s.d2work.data(), s.scale.data(), s.hess.data());
            };
            return Calls{[b, run] { run(b->r, ref::covrec); }, [b, run] { run(b->l, covrec_); }};
        });
    }
    for (int n : {3, 10, 30}) {
        // One timed iteration makes 100 calls, which spreads the cost of reading the clock.
        // Passing reps as the step count turns ns_step into time per call.
        const int reps = 100;
        add("derivp/N:" + std::to_string(n) + "/calls:" + std::to_string(reps), reps, [n, reps] {
            // No series is needed, so T is 2 and K is 0, leaving P = N(N - 1). For N = 3 dtpm has
            // 3 * 3 * 6 = 54 entries.
            auto b = std::make_shared<Buffers>(n, 2, 0);
            return Calls{[b, reps] {
                             for (int c = 0; c < reps; ++c) ref::derivp(nullptr, &b->n, b->r.dtpm.data());
                         },
                         [b, reps] {
                             for (int c = 0; c < reps; ++c) derivp_(nullptr, &b->n, b->l.dtpm.data());
                         }};
        });
    }
}

// The initialiser runs register_all during static initialisation, which is what puts these
// benchmarks in the registry; the comma operator discards its void result and yields 0. Nothing
// else calls it.
const int registered = (register_all(), 0);

}  // namespace
}  // namespace tavrel::bench
