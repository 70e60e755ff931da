// The sampling and derivative routines against their plain references, bit
// for bit.
#include <gtest/gtest.h>

#include "support/inputs.h"
#include "differential.h"
#include "support/reference/reference.h"
#include "sampling/sampling.h"
#include "tavrel.h"

namespace tavrel::test {
namespace {

namespace ref = tavrel::reference;

// A negative count becomes zero before the conversion to an unsigned type: -1 converted directly
// would wrap to the largest size_t and ask for an impossible allocation, while 0 simply gives an
// empty array.
std::size_t sz(int v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

// Guarded is built from a length alone here, so the values are copied in afterwards. Calling this
// twice with equal vectors gives two separate buffers with the same start, one for each side of a
// comparison.
Guarded<double> copy_of(const std::vector<double>& v) {
    Guarded<double> g(v.size());
    std::copy(v.begin(), v.end(), g.data());
    return g;
}

// esttpm_ (both estimates) and states_ on the pairwise posteriors of a pass,
// with states outside 1..N in the path; the generators of both sides are
// restarted from the same control word.
TEST(RestDifferential, SamplingMatchesReference) {
    // T = 1 has no transition at all and T = 2 exactly one, the two shortest paths the sampler and
    // the estimates have to handle.
    for (int n = 1; n <= 9; ++n) {
        for (int t : {1, 2, 5, 17}) {
            SCOPED_TRACE("N=" + std::to_string(n) + " T=" + std::to_string(t));
            // As T stays below 31, n * 31 + t differs for every pair in these loops, so no two
            // cases share a seed: N = 2, T = 5 gives 67 and N = 9, T = 17 gives 296.
            fixture::Inputs in = fixture::make_inputs(n, t, 0, static_cast<std::uint32_t>(n * 31 + t));
            // beta and post are built as copies of alpha only to get its N x T size; the pass
            // below is handed all of them as outputs. xi normally has T - 1 slabs of N x N, but
            // keeps one at T = 1 so that its pointer refers to real storage.
            std::vector<double> w(sz(n) * sz(n)), scale(sz(t)), alpha(sz(n) * sz(t)),
                beta(alpha), post(alpha), xi(sz(n) * sz(n) * sz(t > 1 ? t - 1 : 1));
            const double tol = 0.0;
            // The reference computes xi once, and both samplers read that same array. A difference
            // found below therefore comes from the sampling or the counting, not from the
            // expectation pass.
            ref::recurse(in.dens.data(), in.delta.data(), in.tpm.data(), &tol, &n, &t, w.data(),
                         scale.data(), alpha.data(), beta.data(), post.data(), xi.data());
            for (std::int32_t seed : {1, 12345, -7}) {
                Guarded<std::int32_t> pr(sz(t)), pl(sz(t));
                Guarded<double> wr(sz(n)), wl(sz(n));
                // Each side gets its own seed variable because the routines take it by address.
                // The values left in sr and sl are compared afterwards, so a sampler that drew the
                // right path but left its seed in another state still fails.
                std::int32_t sr = seed, sl = seed, str = 0, stl = 0;
                ref::states(&t, &n, &sr, pr.data(), xi.data(), wr.data(), &str);
                states_(&t, &n, &sl, pl.data(), xi.data(), wl.data(), &stl);
                EXPECT_EQ(pr.values(), pl.values());
                EXPECT_EQ(str, stl);
                EXPECT_EQ(sr, sl);
                EXPECT_TRUE(Identical(wl, wr));
                // Both estimates count the reference's path, so a mismatch in states_ cannot
                // spread into the esttpm_ checks. From T = 5 on, the second time point is replaced
                // by N + 1, which puts a state outside the range at the end of one transition and
                // the start of the next.
                std::vector<std::int32_t> path = pr.values();
                if (t > 2) path[1] = n + 1;
                for (std::int32_t pooled : {0, 1}) {
                    Guarded<double> tr(sz(n) * sz(n)), tl(sz(n) * sz(n)), kr(sz(n)), kl(sz(n));
                    ref::esttpm(path.data(), &t, &n, tr.data(), &pooled, kr.data());
                    esttpm_(path.data(), &t, &n, tl.data(), &pooled, kl.data());
                    EXPECT_TRUE(Identical(tl, tr));
                    EXPECT_TRUE(Identical(kl, kr));
                }
            }
        }
    }
}

// The transition estimate on every path, either side of the state counts
// where the banked counting and the lane normalisation stop, on paths with
// long runs in one state (which the banks exist for), states outside 1..N
// and, for the larger N, states never left or never entered.
TEST(RestDifferential, TransitionCountsOnEveryPath) {
    // One generator serves all paths and is never reseeded, so each path counts different state
    // sequences, while a run of the whole test repeats exactly. Reordering the loops or adding a
    // draw changes every later sequence.
    std::mt19937 rng(2027);
    for (Path path : paths()) {
        std::vector<int> counts{1, 2, 3, 4, 5, 7, 8, 30, 33, 64, 65};
        // The fixed counts stay in the list whatever the threshold is; the counts around it are
        // derived from the constant, so the test follows when the threshold is retuned.
        for (int n : around({thresholds::esttpm_bank_states_max})) counts.push_back(n);
        for (int n : counts) {
            for (int t : {1, 2, 3, 6, 200}) {
                SCOPED_TRACE(std::string(name_of(path)) + " N=" + std::to_string(n) +
                             " T=" + std::to_string(t));
                std::vector<std::int32_t> states(sz(t));
                // Runs of one state, broken now and then by a jump to any
                // state in 0..N+1 or to the lower half of 1..N.
                const auto draw = [&rng](int below) {
                    // The cast keeps the remainder unsigned, giving 0..below - 1. below has to be
                    // positive; the smallest values passed are 3 and 1, both at N = 1.
                    return static_cast<std::int32_t>(rng() % static_cast<unsigned>(below));
                };
                std::int32_t cur = 1;
                for (auto& st : states) {
                    // Fourteen of the sixteen values keep the current state, so a new state is
                    // drawn about every eight time points, or some 25 times at T = 200. Both tests
                    // look at the same u, so at most one jump happens per time point.
                    const auto u = rng() % 16;
                    if (u == 0) cur = draw(n + 2);
                    // For N = 8 this draws from 1..5, so states 6 to 8 are reached only through
                    // the rarer draw above and may be missing from a path altogether.
                    if (u == 1) cur = draw(n / 2 + 1) + 1;
                    st = cur;
                }
                for (std::int32_t pooled : {0, 1}) {
                    // The buffers are new for each value of pooled, so an estimate that was never
                    // written cannot pass on the result of the round before.
                    Guarded<double> tr(sz(n) * sz(n)), tl(sz(n) * sz(n)), kr(sz(n)), kl(sz(n));
                    ref::esttpm(states.data(), &t, &n, tr.data(), &pooled, kr.data());
                    if (path == Path::exported) {
                        esttpm_(states.data(), &t, &n, tl.data(), &pooled, kl.data());
                    } else {
                        // The export takes the flag as an integer by address, whereas this entry
                        // takes a bool; pooled > 0 maps 0 to false and 1 to true.
                        count_transitions(width_of(path), n, t, states.data(), pooled > 0,
                                          tl.data(), kl.data());
                    }
                    EXPECT_TRUE(Identical(tl, tr));
                    EXPECT_TRUE(Identical(kl, kr));
                }
            }
        }
    }
}

// The three recursions and the building blocks they call, with missing time
// points, zero counts and one non-finite density.
TEST(RestDifferential, DerivativesMatchReference) {
    for (int n = 1; n <= 6; ++n) {
        for (int k = 0; k <= 3; ++k) {
            for (int t : {1, 2, 5}) {
                for (bool special : {false, true}) {
                    SCOPED_TRACE("N=" + std::to_string(n) + " K=" + std::to_string(k) +
                                 " T=" + std::to_string(t) + (special ? " special" : ""));
                    // The seed leaves out the special flag, so the special round starts from the
                    // same inputs as the plain one and differs only in the three values
                    // overwritten below.
                    fixture::Inputs in =
                        fixture::make_inputs(n, t, k, static_cast<std::uint32_t>(n + 7 * k + t));
                    int p = in.p;
                    // A positive and a negative flag are both tried, since a routine testing miss
                    // > 0 and one testing miss != 0 would treat -1 differently. At T = 5 the two
                    // flagged points are adjacent.
                    if (t > 1) in.miss[1] = 1;
                    if (t > 2) in.miss[2] = -1;
                    // The pattern repeats -0.02, -0.01, 0, 0.01, 0.02, so the derivatives of delta
                    // have both signs as well as zeros, and the terms they feed do not drop out.
                    for (std::size_t e = 0; e < in.ddelta.size(); ++e)
                        in.ddelta[e] = 0.01 * static_cast<double>(e % 5) - 0.02;
                    if (special) {
                        // Negative zero compares equal to zero but has other bits, so it shows up
                        // a changed order or sign of operations that an ordinary comparison would
                        // let through.
                        in.dens[0] = -0.0;
                        in.dens.back() = std::numeric_limits<double>::infinity();
                        in.y[0] = 0.0;
                    }
                    const std::size_t N = sz(n), T = sz(t), P = sz(p);
                    // Everything one side writes, scratch included. First-order arrays hold N x P
                    // values and second-order ones N x P x P: with N = 3 and P = 8, psi has 24
                    // values and omega 192.
                    struct Side {
                        Guarded<double> d1, d2, phi, work, psi, omega, dwork, d2work, scale, hess;
                        Side(std::size_t N_, std::size_t T_, std::size_t P_)
                            : d1(N_ * P_), d2(N_ * P_ * P_), phi(N_), work(N_), psi(N_ * P_),
                              omega(N_ * P_ * P_), dwork(N_ * P_), d2work(N_ * P_ * P_),
                              scale(T_), hess(P_ * P_) {}
                        // Both sides list their arrays in this order, so one index picks the same
                        // array in each and also names it in the failure message. The pointers are
                        // valid only while the Side lives.
                        std::vector<Guarded<double>*> all() {
                            return {&d1, &d2, &phi, &work, &psi, &omega, &dwork, &d2work, &scale,
                                    &hess};
                        }
                    };
                    auto& m = in;
                    for (int routine = 0; routine < 3; ++routine) {
                        // New sides for each routine keep one routine's results from standing in
                        // for the next one's. getgl is not given d2, omega, d2work or hess, so in
                        // its round these are compared as constructed.
                        Side r(N, T, P), l(N, T, P);
                        if (routine == 0) {
                            ref::getgl(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(),
                                       m.xdes.data(), nullptr, m.tpm.data(), m.delta.data(),
                                       m.ddelta.data(), &n, &t, &k, &p, m.dtpm.data(),
                                       r.d1.data(), r.phi.data(), r.work.data(), r.psi.data(),
                                       r.dwork.data(), r.scale.data());
                            getgl_(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(),
                                   m.xdes.data(), nullptr, m.tpm.data(), m.delta.data(),
                                   m.ddelta.data(), &n, &t, &k, &p, m.dtpm.data(), l.d1.data(),
                                   l.phi.data(), l.work.data(), l.psi.data(), l.dwork.data(),
                                   l.scale.data());
                        } else if (routine == 1) {
                            ref::gethgl(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(),
                                        m.xdes.data(), nullptr, m.tpm.data(), m.delta.data(),
                                        m.ddelta.data(), m.d2delta.data(), &n, &t, &k, &p,
                                        m.dtpm.data(), nullptr, r.d1.data(), r.d2.data(),
                                        r.phi.data(), r.work.data(), r.psi.data(), r.omega.data(),
                                        r.dwork.data(), r.d2work.data(), r.scale.data(),
                                        r.hess.data());
                            gethgl_(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(),
                                    m.xdes.data(), nullptr, m.tpm.data(), m.delta.data(),
                                    m.ddelta.data(), m.d2delta.data(), &n, &t, &k, &p,
                                    m.dtpm.data(), nullptr, l.d1.data(), l.d2.data(),
                                    l.phi.data(), l.work.data(), l.psi.data(), l.omega.data(),
                                    l.dwork.data(), l.d2work.data(), l.scale.data(),
                                    l.hess.data());
                        } else {
                            ref::covrec(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(),
                                        m.xdes.data(), m.tpm.data(), m.delta.data(),
                                        m.ddelta.data(), m.d2delta.data(), &n, &t, &k, &p,
                                        m.dtpm.data(), nullptr, r.d1.data(), r.d2.data(),
                                        r.phi.data(), r.work.data(), r.psi.data(), r.omega.data(),
                                        r.dwork.data(), r.d2work.data(), r.scale.data(),
                                        r.hess.data());
                            covrec_(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(),
                                    m.xdes.data(), m.tpm.data(), m.delta.data(), m.ddelta.data(),
                                    m.d2delta.data(), &n, &t, &k, &p, m.dtpm.data(), nullptr,
                                    l.d1.data(), l.d2.data(), l.phi.data(), l.work.data(),
                                    l.psi.data(), l.omega.data(), l.dwork.data(),
                                    l.d2work.data(), l.scale.data(), l.hess.data());
                        }
                        auto ra = r.all(), la = l.all();
                        for (std::size_t a = 0; a < ra.size(); ++a)
                            EXPECT_TRUE(Identical(*la[a], *ra[a]))
                                << "routine " << routine << " array " << a;
                    }
                    // derivp_ on a pre-filled array keeps everything else.
                    auto filled = copy_of(std::vector<double>(N * N * P, 0.5));
                    // Both arrays start at 0.5 throughout, so an entry only one side writes shows
                    // up as a difference, which a start from zeros could hide if the value written
                    // were zero.
                    auto want = copy_of(std::vector<double>(N * N * P, 0.5));
                    ref::derivp(nullptr, &n, want.data());
                    derivp_(nullptr, &n, filled.data());
                    EXPECT_TRUE(Identical(filled, want));
                }
            }
        }
    }
}

}  // namespace
}  // namespace tavrel::test
