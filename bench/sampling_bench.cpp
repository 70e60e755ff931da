// Transition counts and state-path sampling, each paired with its reference.
// Both generators are restarted with control word 1 in every call, so each
// side draws the same path every iteration.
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

struct Buffers {
    // pooled is stored here because esttpm takes it by address; the factory sets it after
    // construction.
    int n, t_len, pooled = 0;
    // xi is a read-only input shared by both sides, while every array that gets written has a
    // second copy for the library.
    std::vector<double> xi, tpm, tpm2, work, work2;
    std::vector<std::int32_t> path, path2;
    Buffers(int n_, int t_) : n(n_), t_len(t_) {
        const auto N = static_cast<std::size_t>(n), T = static_cast<std::size_t>(t_len);
        // The inputs and the arrays of the expectation pass are local: only xi is kept, so the
        // rest is freed before any timing starts.
        Inputs in = make_inputs(n, t_len, 0);
        std::vector<double> scale(T), alpha(N * T), beta(N * T), post(N * T), w(N * N);
        xi.assign(N * N * (T - 1), 0.0);
        double tol = 1e-300;
        ref::recurse(in.dens.data(), in.delta.data(), in.tpm.data(), &tol, &n, &t_len, w.data(),
                     scale.data(), alpha.data(), beta.data(), post.data(), xi.data());
        tpm.assign(N * N, 0.0);
        tpm2 = tpm;
        work.assign(N, 0.0);
        work2 = work;
        path.assign(T, 1);
        path2 = path;
        std::int32_t seed = 1, status = 0;
        // Draws a path from xi with the reference, so that esttpm counts transitions of a sampled
        // path and not of the constant one assigned above.
        ref::states(&t_len, &n, &seed, path.data(), xi.data(), work.data(), &status);
        // This must follow the draw: it gives both esttpm calls the same path and so the same
        // transitions to count.
        path2 = path;
    }
};

std::string shape(int n, int t_len) {
    return "/N:" + std::to_string(n) + "/T:" + std::to_string(t_len);
}

void register_all() {
    for (auto [n, t] : std::vector<std::pair<int, int>>{{2, 100000}, {3, 100000}, {10, 10000},
                                                        {30, 1000}}) {
        // Each setting is a benchmark of its own, with the value in its name, as in
        // esttpm/N:2/T:100000/pooled:1.
        for (int pooled : {0, 1}) {
            add("esttpm" + shape(n, t) + "/pooled:" + std::to_string(pooled), t,
                [n = n, t = t, pooled] {
                    auto b = std::make_shared<Buffers>(n, t);
                    b->pooled = pooled;
                    return Calls{[b] {
                                     ref::esttpm(b->path.data(), &b->t_len, &b->n,
                                                 b->tpm.data(), &b->pooled, b->work.data());
                                 },
                                 [b] {
                                     esttpm_(b->path2.data(), &b->t_len, &b->n, b->tpm2.data(),
                                             &b->pooled, b->work2.data());
                                 }};
                });
        }
        add("states" + shape(n, t), t, [n = n, t = t] {
            auto b = std::make_shared<Buffers>(n, t);
            return Calls{[b] {
                             // seed and status are locals, so nothing a call writes to them
                             // carries over into the next iteration.
                             std::int32_t seed = 1, status = 0;
                             ref::states(&b->t_len, &b->n, &seed, b->path.data(), b->xi.data(),
                                         b->work.data(), &status);
                         },
                         [b] {
                             std::int32_t seed = 1, status = 0;
                             states_(&b->t_len, &b->n, &seed, b->path2.data(), b->xi.data(),
                                     b->work2.data(), &status);
                         }};
        });
    }
    for (int n : {3, 10, 30}) {
        const int draws = 10000;
        // draws is the step count, so ns_step is the time of a single draw.
        add("xrf/N:" + std::to_string(n) + "/draws:" + std::to_string(draws), draws, [n, draws] {
            // Every state has equal probability, for example 0.1 each for N = 10. The vector and
            // the int are shared pointers because the callables use their addresses after this
            // factory returns.
            auto prob = std::make_shared<std::vector<double>>(static_cast<std::size_t>(n),
                                                              1.0 / static_cast<double>(n));
            auto nn = std::make_shared<int>(n);
            return Calls{[prob, nn, draws] {
                             std::int32_t seed = 1, choice = 0;
                             // One seed variable serves all draws of a call; setting it inside the
                             // loop would restart the generator at each draw.
                             for (int d = 0; d < draws; ++d)
                                 ref::xrf(prob->data(), nn.get(), &seed, &choice);
                             // choice is not used otherwise, so this keeps the compiler from
                             // treating the draws as dead code. The library side does the same to
                             // keep the pair comparable.
                             benchmark::DoNotOptimize(choice);
                         },
                         [prob, nn, draws] {
                             std::int32_t seed = 1, choice = 0;
                             for (int d = 0; d < draws; ++d)
                                 xrf_(prob->data(), nn.get(), &seed, &choice);
                             benchmark::DoNotOptimize(choice);
                         }};
        });
    }
}

// Initialising this constant is what registers the benchmarks of this file; the value 0 itself is
// not used.
const int registered = (register_all(), 0);

}  // namespace
}  // namespace tavrel::bench
