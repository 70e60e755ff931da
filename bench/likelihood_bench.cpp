// The likelihood and expectation-pass routines over a grid of shapes, each
// paired with its plain reference.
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
    Inputs in;
    int n, t_len;
    // The routines take scalars by address, so tol, n and t_len live here, where the pointers stay
    // valid for as long as the callables hold the buffers.
    double tol = 1e-300;
    std::vector<double> phi, work, scale, alpha, beta, post, xi;
    // The arrays ending in 2 are the library's outputs and scratch; those above belong to the
    // reference.
    std::vector<double> phi2, work2, scale2, alpha2, beta2, post2, xi2;
    // K = 0, since these routines use only the densities, the transition matrix and the initial
    // distribution.
    Buffers(int n_, int t_) : in(make_inputs(n_, t_, 0)), n(n_), t_len(t_) {
        const auto N = static_cast<std::size_t>(n), T = static_cast<std::size_t>(t_len);
        for (auto* v : {&phi, &phi2}) v->assign(N, 0.0);
        for (auto* v : {&work, &work2}) v->assign(N * N, 0.0);
        for (auto* v : {&scale, &scale2}) v->assign(T, 0.0);
        for (auto* v : {&alpha, &alpha2, &beta, &beta2, &post, &post2}) v->assign(N * T, 0.0);
        // There is one N x N block per transition, hence T - 1 of them: N = 64 and T = 250 need
        // 4096 * 249 = 1019904 doubles. T must be at least 1, because T - 1 is unsigned and would
        // wrap at 0.
        for (auto* v : {&xi, &xi2}) v->assign(N * N * (T - 1), 0.0);
        // alpha and beta of a real pass feed gfun and xfun.
        ref::afun(in.dens.data(), in.delta.data(), in.tpm.data(), &tol, &t_len, &n, work.data(),
                  scale.data(), alpha.data());
        // work is scratch, so the backward pass may reuse what the forward pass left in it. Only
        // alpha and beta are wanted from these two calls.
        ref::bfun(in.dens.data(), in.delta.data(), in.tpm.data(), &tol, &t_len, &n, work.data(),
                  beta.data());
        // These copies only give the library's output arrays the same starting contents; gfun_ and
        // xfun_ below read alpha and beta themselves.
        alpha2 = alpha;
        beta2 = beta;
    }
};

std::string shape(int n, int t_len) {
    return "/N:" + std::to_string(n) + "/T:" + std::to_string(t_len);
}

void register_all() {
    // T shrinks as N grows so that calls stay comparable in cost. A forward step takes about N^2
    // multiply-adds, and from N = 3 upwards N^2 T stays between 800000 (N = 4) and 1280000 (N =
    // 8).
    const std::vector<std::pair<int, int>> forward_shapes = {
        {1, 100000}, {2, 100000}, {3, 100000}, {4, 50000}, {5, 50000}, {7, 20000},
        {8, 20000},  {10, 10000}, {13, 5000},  {16, 4000}, {30, 1000}, {48, 500}, {64, 250}};
    for (auto [n, t] : forward_shapes) {
        // Each factory builds its own Buffers, so the passes run by the constructor fall outside
        // the timed calls, and no benchmark sees arrays changed by another.
        add("getl" + shape(n, t), t, [n = n, t = t] {
            auto b = std::make_shared<Buffers>(n, t);
            return Calls{[b] {
                             ref::getl(b->in.dens.data(), nullptr, b->in.tpm.data(),
                                       b->in.delta.data(), &b->n, &b->t_len, b->phi.data(),
                                       b->work.data(), b->scale.data());
                         },
                         [b] {
                             // getl takes n before t_len, whereas afun, bfun, gfun and xfun take
                             // t_len first. Both are int pointers, so a swap would compile without
                             // complaint.
                             getl_(b->in.dens.data(), nullptr, b->in.tpm.data(),
                                   b->in.delta.data(), &b->n, &b->t_len, b->phi2.data(),
                                   b->work2.data(), b->scale2.data());
                         }};
        });
        add("afun" + shape(n, t), t, [n = n, t = t] {
            auto b = std::make_shared<Buffers>(n, t);
            return Calls{[b] {
                             ref::afun(b->in.dens.data(), b->in.delta.data(), b->in.tpm.data(),
                                       &b->tol, &b->t_len, &b->n, b->work.data(),
                                       b->scale.data(), b->alpha.data());
                         },
                         [b] {
                             afun_(b->in.dens.data(), b->in.delta.data(), b->in.tpm.data(),
                                   &b->tol, &b->t_len, &b->n, b->work2.data(), b->scale2.data(),
                                   b->alpha2.data());
                         }};
        });
        // Unlike afun, bfun has no scale argument, so it can be timed alone, without a forward
        // pass before it.
        add("bfun" + shape(n, t), t, [n = n, t = t] {
            auto b = std::make_shared<Buffers>(n, t);
            return Calls{[b] {
                             ref::bfun(b->in.dens.data(), b->in.delta.data(), b->in.tpm.data(),
                                       &b->tol, &b->t_len, &b->n, b->work.data(),
                                       b->beta.data());
                         },
                         [b] {
                             bfun_(b->in.dens.data(), b->in.delta.data(), b->in.tpm.data(),
                                   &b->tol, &b->t_len, &b->n, b->work2.data(), b->beta2.data());
                         }};
        });
        // Both sides read the same alpha and beta, produced by the reference in the constructor.
        // The inputs are therefore identical even if afun_ or bfun_ rounds differently; only work
        // and post are separate.
        add("gfun" + shape(n, t), t, [n = n, t = t] {
            auto b = std::make_shared<Buffers>(n, t);
            return Calls{[b] {
                             ref::gfun(b->alpha.data(), b->beta.data(), &b->tol, &b->t_len,
                                       &b->n, b->work.data(), b->post.data());
                         },
                         [b] {
                             gfun_(b->alpha.data(), b->beta.data(), &b->tol, &b->t_len, &b->n,
                                   b->work2.data(), b->post2.data());
                         }};
        });
        // As for gfun, alpha and beta are shared inputs here; only the scratch and the xi arrays
        // differ between the sides.
        add("xfun" + shape(n, t), t, [n = n, t = t] {
            auto b = std::make_shared<Buffers>(n, t);
            return Calls{[b] {
                             ref::xfun(b->alpha.data(), b->beta.data(), b->in.dens.data(),
                                       b->in.tpm.data(), &b->tol, &b->t_len, &b->n,
                                       b->work.data(), b->xi.data());
                         },
                         [b] {
                             xfun_(b->alpha.data(), b->beta.data(), b->in.dens.data(),
                                   b->in.tpm.data(), &b->tol, &b->t_len, &b->n, b->work2.data(),
                                   b->xi2.data());
                         }};
        });
        // Here alpha and beta are outputs, so each side writes its own pair along with its own
        // scale, post and xi. The order is n before t_len again, as in getl.
        add("recurse" + shape(n, t), t, [n = n, t = t] {
            auto b = std::make_shared<Buffers>(n, t);
            return Calls{[b] {
                             ref::recurse(b->in.dens.data(), b->in.delta.data(),
                                          b->in.tpm.data(), &b->tol, &b->n, &b->t_len,
                                          b->work.data(), b->scale.data(), b->alpha.data(),
                                          b->beta.data(), b->post.data(), b->xi.data());
                         },
                         [b] {
                             recurse_(b->in.dens.data(), b->in.delta.data(), b->in.tpm.data(),
                                      &b->tol, &b->n, &b->t_len, b->work2.data(),
                                      b->scale2.data(), b->alpha2.data(), b->beta2.data(),
                                      b->post2.data(), b->xi2.data());
                         }};
        });
    }
}

// Registration happens as a side effect of initialising this constant. The comma expression exists
// because register_all returns void and could not initialise an int by itself.
const int registered = (register_all(), 0);

}  // namespace
}  // namespace tavrel::bench
