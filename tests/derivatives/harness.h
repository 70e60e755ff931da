// Exact-extent, sentinel-guarded argument sets for the derivative
// recursions, and thin callers of the exported routines. The spare and d2tpm
// positions point at a page that may not be touched at all.
#pragma once

#include <cstdint>
#include <vector>

#include "poisson_hmm.h"
#include "support/guarded.h"
#include "tavrel.h"

namespace tavrel::test {

// Supplies the buffers, input loading and call wrappers that the derivative tests share. A Call
// allocates each array from its Dims, load fills the inputs from a Poisson model, and a wrapper
// then hands the pointers to one exported routine, leaving results in the same object for the test
// to inspect. Sizes go through ext, which maps negative dimensions to 0, so a test can pass n = -1
// to a routine and still construct valid, empty arrays.
inline std::size_t ext(int v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

struct Dims {
    int n, t, k, p;
};

// Extents are fixed at construction, and later changes to dims alter only what the routines are
// told. dims may therefore be lowered afterwards but not raised above the allocated sizes. The
// NoAccess member cannot be copied, so neither can a Call; pass it by reference.
struct Call {
    explicit Call(Dims d)
        : dims(d),
          dens(ext(d.n) * ext(d.t)), mu(ext(d.n) * ext(d.t)), y(ext(d.t)), miss(ext(d.t)),
          xdes(ext(d.k) * ext(d.n) * ext(d.t)), tpm(ext(d.n) * ext(d.n)), delta(ext(d.n)),
          ddelta(ext(d.n) * ext(d.p)), d2delta(ext(d.n) * ext(d.p) * ext(d.p)),
          dtpm(ext(d.n) * ext(d.n) * ext(d.p)), d1dens(ext(d.n) * ext(d.p)),
          d2dens(ext(d.n) * ext(d.p) * ext(d.p)), phi(ext(d.n)), work(ext(d.n)),
          psi(ext(d.n) * ext(d.p)), omega(ext(d.n) * ext(d.p) * ext(d.p)),
          dwork(ext(d.n) * ext(d.p)), d2work(ext(d.n) * ext(d.p) * ext(d.p)), scale(ext(d.t)),
          matrix(ext(d.p) * ext(d.p)) {}

    Dims dims;
    Guarded<double> dens, mu, y;
    Guarded<std::int32_t> miss;
    Guarded<double> xdes, tpm, delta, ddelta, d2delta, dtpm;
    // Outputs. Apart from scale, none has a time dimension, so after a call they can hold values
    // for one time point at most.
    Guarded<double> d1dens, d2dens, phi, work, psi, omega, dwork, d2work, scale, matrix;
    NoAccess forbidden;

    // Needs only dens, tpm and delta as inputs.
    void getl() {
        getl_(dens.data(), forbidden.as<void>(), tpm.data(), delta.data(), &dims.n, &dims.t,
              phi.data(), work.data(), scale.data());
    }
    void getgl() {
        getgl_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), forbidden.as<void>(),
               tpm.data(), delta.data(), ddelta.data(), &dims.n, &dims.t, &dims.k, &dims.p,
               dtpm.data(), d1dens.data(), phi.data(), work.data(), psi.data(), dwork.data(),
               scale.data());
    }
    // The faulting page is passed twice, once after xdes and once after dtpm, so a read or write
    // through either position stops the test at once.
    void gethgl() {
        gethgl_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), forbidden.as<void>(),
                tpm.data(), delta.data(), ddelta.data(), d2delta.data(), &dims.n, &dims.t,
                &dims.k, &dims.p, dtpm.data(), forbidden.as<void>(), d1dens.data(),
                d2dens.data(), phi.data(), work.data(), psi.data(), omega.data(), dwork.data(),
                d2work.data(), scale.data(), matrix.data());
    }
    // Same argument order as gethgl_ except that there is no position after xdes; the one after
    // dtpm remains.
    void covrec() {
        covrec_(dens.data(), mu.data(), y.data(), miss.data(), xdes.data(), tpm.data(),
                delta.data(), ddelta.data(), d2delta.data(), &dims.n, &dims.t, &dims.k,
                &dims.p, dtpm.data(), forbidden.as<void>(), d1dens.data(), d2dens.data(),
                phi.data(), work.data(), psi.data(), omega.data(), dwork.data(), d2work.data(),
                scale.data(), matrix.data());
    }

    // Every array, inputs and outputs alike, still has its guard zones.
    bool guards_intact() const {
        for (const Guarded<double>* g : {&dens, &mu, &y, &xdes, &tpm, &delta, &ddelta, &d2delta,
                                         &dtpm, &d1dens, &d2dens, &phi, &work, &psi, &omega,
                                         &dwork, &d2work, &scale, &matrix})
            if (!g->guards_intact()) return false;
        // miss has a different element type, so its pointer cannot join the list above.
        return miss.guards_intact();
    }
};

// The loop runs over the size of g, so v must be at least that long; surplus elements of v are
// ignored.
template <class T>
void fill(Guarded<T>& g, const std::vector<T>& v) {
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = v[i];
}

// Inputs of the Poisson model at theta; dtpm from derivp_ on a zeroed array.
inline void load(Call& c, const PoissonHmm& m, const std::vector<double>& theta) {
    const Evaluated e = evaluate(m, theta);
    fill(c.dens, e.dens);
    fill(c.mu, e.mu);
    fill(c.y, m.y);
    fill(c.miss, m.miss);
    fill(c.xdes, m.xdes);
    fill(c.tpm, e.tpm);
    fill(c.delta, e.delta);
    fill(c.ddelta, e.ddelta);
    fill(c.d2delta, e.d2delta);
    // derivp_ writes only the non-zero entries of the pattern, so the rest must be cleared first
    // or they would keep the sentinel. With N = 2 and P = 4 it sets 2*C = 4 of the 16 elements,
    // and with one state it sets none.
    for (std::size_t i = 0; i < c.dtpm.size(); ++i) c.dtpm[i] = 0.0;
    derivp_(c.forbidden.as<void>(), &c.dims.n, c.dtpm.data());
}

// Puts the time length second, as Dims expects: n = 3, k = 1, T = 4 and one extra parameter become
// {3, 4, 1, 8}.
inline Dims dims_of(const PoissonHmm& m) { return {m.n, m.t_len, m.k, m.p()}; }

}  // namespace tavrel::test
