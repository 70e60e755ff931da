// Calls the likelihood routines on exact-extent guarded arrays and keeps
// everything they wrote, so a test can check results, untouched outputs,
// guard zones and unchanged inputs in one place.
#pragma once

#include <cstdint>
#include <vector>

#include "support/guarded.h"
#include "support/model.h"
#include "tavrel.h"

namespace tavrel::test {

// Wraps a Model in guarded arrays and runs getl_ or recurse_ on them. Each run type sizes its
// outputs from the model and makes the call in its constructor, so its results are ready once it
// exists. Several runs can share one Inputs, and a single unchanged() afterwards covers them all.
inline std::size_t sz(int v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

struct Inputs {
    Guarded<double> dens, tpm, delta;
    // Separate copies to compare with, since the guarded arrays are the ones handed to the
    // routines.
    std::vector<double> dens0, tpm0, delta0;
    explicit Inputs(const Model& m)
        : dens(std::span<const double>(m.dens)), tpm(std::span<const double>(m.tpm)),
          delta(std::span<const double>(m.delta)), dens0(m.dens), tpm0(m.tpm), delta0(m.delta) {}
    bool unchanged() const {
        return dens.holds(dens0) && tpm.holds(tpm0) && delta.holds(delta0) &&
               dens.guards_intact() && tpm.guards_intact() && delta.guards_intact();
    }
};

struct GetlRun {
    Guarded<double> phi, work, scale;
    // Extents come from m but data from in, so m may describe a shorter prefix of the series that
    // in was built from.
    GetlRun(const Model& m, Inputs& in)
        : phi(sz(m.n)), work(sz(m.n)), scale(sz(m.t_len)) {
        double spare_sentinel = sentinel<double>();
        getl_(in.dens.data(), &spare_sentinel, in.tpm.data(), in.delta.data(), &m.n, &m.t_len,
              phi.data(), work.data(), scale.data());
    }
};

struct RecurseRun {
    Guarded<double> work, scale, alpha, beta, post, xi;
    // Scratch is N * N here, against N for getl_. For n = 3 and t_len = 6, xi holds 9 * 5 = 45
    // values; for t_len of 1 or less it is empty.
    RecurseRun(const Model& m, Inputs& in, double tol)
        : work(sz(m.n) * sz(m.n)), scale(sz(m.t_len)), alpha(sz(m.n) * sz(m.t_len)),
          beta(sz(m.n) * sz(m.t_len)), post(sz(m.n) * sz(m.t_len)),
          xi(sz(m.n) * sz(m.n) * (m.t_len > 1 ? sz(m.t_len - 1) : 0)) {
        recurse_(in.dens.data(), in.delta.data(), in.tpm.data(), &tol, &m.n, &m.t_len,
                 work.data(), scale.data(), alpha.data(), beta.data(), post.data(), xi.data());
    }
    bool guards_intact() const {
        return work.guards_intact() && scale.guards_intact() && alpha.guards_intact() &&
               beta.guards_intact() && post.guards_intact() && xi.guards_intact();
    }
};

}  // namespace tavrel::test
