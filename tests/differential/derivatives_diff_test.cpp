// The derivative recursions on every path (the export, and each vector
// width forced for the whole recursion) against their plain references, bit
// for bit: state counts covering every remainder of the two- and four-lane
// blocks and the scalar path past the lane limit,
// T of both parities (omega and d2work swap roles each step), dtpm with and
// without the derivp_ pattern, and non-finite values that must reach the
// same entries as in the plain loops, where dropping a zero term of dtpm
// would hide a NaN.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/inputs.h"
#include "derivatives/derivatives.h"
#include "differential.h"
#include "support/reference/reference.h"
#include "tavrel.h"

namespace tavrel::test {
namespace {

namespace ref = tavrel::reference;

std::size_t sz(int v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

// dtpm as derivp_ leaves it, the same with a -0 among its zeros (still the
// pattern), with one off-pattern entry in a row the pattern leaves empty,
// and with an off-pattern NaN.
enum class Dtpm { pattern, negative_zero, off_pattern, off_pattern_nan };
// Inputs: ordinary; an infinite ddelta (psi infinite from time 1 on, phi
// finite); a zero density column at time 2 (scale 0, then NaN everywhere);
// negative and -0 densities with y = 0 and missing points; densities at
// time 2 so small that every product C(i) dens(i, 2) rounds to 0 while their
// derivatives do not (scale 0 next to a finite, non-zero psi, whose
// division by that scale must reach the same entries).
enum class Values { plain, infinite_psi, zero_scale, signed_zeros, underflow };

const char* name_of(Dtpm d) {
    switch (d) {
        case Dtpm::pattern: return "pattern";
        case Dtpm::negative_zero: return "negative_zero";
        case Dtpm::off_pattern: return "off_pattern";
        case Dtpm::off_pattern_nan: return "off_pattern_nan";
    }
    return "";
}
const char* name_of(Values v) {
    switch (v) {
        case Values::plain: return "plain";
        case Values::infinite_psi: return "infinite_psi";
        case Values::zero_scale: return "zero_scale";
        case Values::signed_zeros: return "signed_zeros";
        case Values::underflow: return "underflow";
    }
    return "";
}

struct Shape {
    int n, k, t, extra;  // extra: parameters past N(N-1) + K
};

fixture::Inputs inputs(const Shape& s, Dtpm d, Values v, bool second_order) {
    fixture::Inputs in =
        fixture::make_inputs(s.n, s.t, s.k, static_cast<std::uint32_t>(101 * s.n + 7 * s.k + s.t),
                             second_order);
    const std::size_t N = sz(s.n), T = sz(s.t);
    if (s.extra > 0) {
        // Re-lay ddelta, d2delta and dtpm for the wider parameter vector; the
        // extra slabs of dtpm stay zero.
        const std::size_t P0 = sz(in.p), P = P0 + sz(s.extra);
        std::vector<double> dtpm(N * N * P, 0.0);
        std::copy(in.dtpm.begin(), in.dtpm.end(), dtpm.begin());
        in.dtpm = dtpm;
        in.p = static_cast<int>(P);
        in.ddelta.assign(N * P, 0.0);
        if (second_order) in.d2delta.assign(N * P * P, 0.0);
    }
    const std::size_t P = sz(in.p);
    for (std::size_t e = 0; e < in.ddelta.size(); ++e)
        in.ddelta[e] = 0.01 * static_cast<double>(e % 7) - 0.03;
    for (std::size_t e = 0; e < in.d2delta.size(); ++e)
        in.d2delta[e] = 0.001 * static_cast<double>(e % 5) - 0.002;
    const std::size_t NN = N * N;
    if (N >= 2 && P >= 1) {
        // Slab 0 is the parameter of from-state 1, to-state 1: row 0 holds
        // the pattern, row N-1 is empty.
        if (d == Dtpm::negative_zero) in.dtpm[(N - 1) + N * 0 + NN * 0] = -0.0;
        if (d == Dtpm::off_pattern) in.dtpm[(N - 1) + N * 0 + NN * 0] = 0.25;
        if (d == Dtpm::off_pattern_nan)
            in.dtpm[(N - 1) + N * 1 + NN * (P - 1)] = std::numeric_limits<double>::quiet_NaN();
    }
    if (d == Dtpm::off_pattern && N == 1 && P >= 1) in.dtpm[0] = 0.5;
    const double inf = std::numeric_limits<double>::infinity();
    switch (v) {
        case Values::plain: break;
        case Values::infinite_psi:
            if (!in.ddelta.empty()) in.ddelta[in.ddelta.size() / 2] = inf;
            break;
        case Values::zero_scale:
            if (T >= 2)
                for (std::size_t i = 0; i < N; ++i) in.dens[i + N * 1] = 0.0;
            break;
        case Values::signed_zeros:
            for (std::size_t t = 0; t < T; t += 2) in.y[t] = 0.0;
            if (T >= 2) in.miss[1] = 1;
            if (T >= 3) in.miss[2] = -1;
            for (std::size_t e = 0; e < in.dens.size(); e += 3) in.dens[e] = -in.dens[e];
            in.dens[0] = -0.0;
            for (std::size_t e = 1; e < in.xdes.size(); e += 4) in.xdes[e] = -0.0;
            break;
        case Values::underflow:
            // A uniform tpm keeps C(i) at 1/N <= 1/2, so C(i) times the
            // smallest subnormal rounds to 0.
            for (double& x : in.tpm) x = 1.0 / static_cast<double>(N);
            if (T >= 2) {
                in.y[1] = 0.0;
                for (std::size_t i = 0; i < N; ++i) {
                    in.mu[i + N * 1] = 50.0;
                    in.dens[i + N * 1] = std::numeric_limits<double>::denorm_min();
                }
            }
            break;
    }
    return in;
}

struct Arrays {
    Guarded<double> d1, d2, phi, work, psi, omega, dwork, d2work, scale, matrix;
    // Q = P for the curvature routines, 0 for the gradient's (which leaves
    // the second-order arrays alone).
    Arrays(std::size_t N, std::size_t T, std::size_t P, std::size_t Q)
        : d1(N * P), d2(N * Q * Q), phi(N), work(N), psi(N * P), omega(N * Q * Q),
          dwork(N * P), d2work(N * Q * Q), scale(T), matrix(Q * Q) {}
    std::vector<std::pair<const char*, Guarded<double>*>> all() {
        return {{"d1dens", &d1}, {"d2dens", &d2},  {"phi", &phi},       {"work", &work},
                {"psi", &psi},   {"omega", &omega}, {"dwork", &dwork}, {"d2work", &d2work},
                {"scale", &scale}, {"matrix", &matrix}};
    }
};

enum class Routine { getgl, gethgl, covrec };

void reference_call(Routine r, fixture::Inputs& m, Arrays& a) {
    int n = m.n, t = m.t_len, k = m.k, p = m.p;
    if (r == Routine::getgl) {
        ref::getgl(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(), nullptr,
                   m.tpm.data(), m.delta.data(), m.ddelta.data(), &n, &t, &k, &p, m.dtpm.data(),
                   a.d1.data(), a.phi.data(), a.work.data(), a.psi.data(), a.dwork.data(),
                   a.scale.data());
    } else if (r == Routine::gethgl) {
        ref::gethgl(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(),
                    nullptr, m.tpm.data(), m.delta.data(), m.ddelta.data(), m.d2delta.data(), &n,
                    &t, &k, &p, m.dtpm.data(), nullptr, a.d1.data(), a.d2.data(), a.phi.data(),
                    a.work.data(), a.psi.data(), a.omega.data(), a.dwork.data(), a.d2work.data(),
                    a.scale.data(), a.matrix.data());
    } else {
        ref::covrec(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(),
                    m.tpm.data(), m.delta.data(), m.ddelta.data(), m.d2delta.data(), &n, &t, &k,
                    &p, m.dtpm.data(), nullptr, a.d1.data(), a.d2.data(), a.phi.data(),
                    a.work.data(), a.psi.data(), a.omega.data(), a.dwork.data(), a.d2work.data(),
                    a.scale.data(), a.matrix.data());
    }
}

void library_call(Routine r, Path path, fixture::Inputs& m, Arrays& a) {
    int n = m.n, t = m.t_len, k = m.k, p = m.p;
    if (path == Path::exported) {
        if (r == Routine::getgl) {
            getgl_(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(), nullptr,
                   m.tpm.data(), m.delta.data(), m.ddelta.data(), &n, &t, &k, &p, m.dtpm.data(),
                   a.d1.data(), a.phi.data(), a.work.data(), a.psi.data(), a.dwork.data(),
                   a.scale.data());
        } else if (r == Routine::gethgl) {
            gethgl_(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(),
                    nullptr, m.tpm.data(), m.delta.data(), m.ddelta.data(), m.d2delta.data(), &n,
                    &t, &k, &p, m.dtpm.data(), nullptr, a.d1.data(), a.d2.data(), a.phi.data(),
                    a.work.data(), a.psi.data(), a.omega.data(), a.dwork.data(),
                    a.d2work.data(), a.scale.data(), a.matrix.data());
        } else {
            covrec_(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(),
                    m.tpm.data(), m.delta.data(), m.ddelta.data(), m.d2delta.data(), &n, &t, &k,
                    &p, m.dtpm.data(), nullptr, a.d1.data(), a.d2.data(), a.phi.data(),
                    a.work.data(), a.psi.data(), a.omega.data(), a.dwork.data(),
                    a.d2work.data(), a.scale.data(), a.matrix.data());
        }
        return;
    }
    const simd::Width width = width_of(path);
    const DerivativeModel dm{
        .dens = m.dens.data(),
        .mu = m.mu.data(),
        .y = m.y.data(),
        .miss = m.miss.data(),
        .xdes = m.xdes.data(),
        .tpm = m.tpm.data(),
        .delta = m.delta.data(),
        .ddelta = m.ddelta.data(),
        .d2delta = m.d2delta.data(),
        .dtpm = m.dtpm.data(),
        .n = extent(n),
        .t_len = extent(t),
        .k = extent(k),
        .p = extent(p)};
    const FirstOrderArrays f{a.d1.data(), a.phi.data(), a.work.data(), a.psi.data(),
                             a.dwork.data(), a.scale.data()};
    if (r == Routine::getgl) {
        gradient_recursion(width, dm, nullptr, f);
    } else {
        curvature_recursion(width, dm, nullptr, f, {a.d2.data(), a.omega.data(), a.d2work.data()},
                            r == Routine::gethgl ? Curvature::hessian : Curvature::information,
                            a.matrix.data());
    }
}

void compare(Routine r, const Shape& s, Dtpm d, Values v) {
    fixture::Inputs m = inputs(s, d, v, r != Routine::getgl);
    const std::size_t N = sz(m.n), T = sz(m.t_len), P = sz(m.p);
    const std::size_t Q = r == Routine::getgl ? 0 : P;
    Arrays want(N, T, P, Q);
    reference_call(r, m, want);
    for (Path path : paths()) {
        SCOPED_TRACE(name_of(path));
        Arrays got(N, T, P, Q);
        library_call(r, path, m, got);
        auto w = want.all(), g = got.all();
        for (std::size_t e = 0; e < w.size(); ++e)
            EXPECT_TRUE(Identical(*g[e].second, *w[e].second)) << g[e].first;
    }
}

std::string trace(const char* routine, const Shape& s, Dtpm d, Values v) {
    return std::string(routine) + " N=" + std::to_string(s.n) + " K=" + std::to_string(s.k) +
           " T=" + std::to_string(s.t) + " extra=" + std::to_string(s.extra) + " " + name_of(d) +
           " " + name_of(v);
}

const Dtpm kDtpm[] = {Dtpm::pattern, Dtpm::negative_zero, Dtpm::off_pattern,
                      Dtpm::off_pattern_nan};
const Values kValues[] = {Values::plain, Values::infinite_psi, Values::zero_scale,
                          Values::signed_zeros, Values::underflow};

TEST(DerivativesDifferential, GradientRecursionOnEveryPath) {
    std::vector<Shape> shapes;
    for (int n = 1; n <= 9; ++n)
        for (int t : {1, 2, 5}) shapes.push_back({n, n == 3 ? 0 : 2, t, 0});
    // Either side of each threshold; past the lane limit the scalar loops run.
    for (int n : derivative_states()) shapes.push_back({n, 2, 3, 0});
    shapes.push_back({3, 2, 4, 2});
    for (const Shape& s : shapes)
        for (Dtpm d : kDtpm)
            for (Values v : kValues) {
                SCOPED_TRACE(trace("getgl", s, d, v));
                compare(Routine::getgl, s, d, v);
            }
}

TEST(DerivativesDifferential, CurvatureRecursionsOnEveryPath) {
    std::vector<Shape> shapes;
    for (int n = 1; n <= 6; ++n)
        for (int t : {1, 2, 3, 6}) shapes.push_back({n, n % 2 ? 2 : 1, t, 0});
    shapes.push_back({9, 1, 3, 0});
    shapes.push_back({2, 0, 4, 0});
    shapes.push_back({4, 3, 5, 2});
    for (const Shape& s : shapes)
        for (Dtpm d : kDtpm)
            for (Values v : kValues)
                for (Routine r : {Routine::gethgl, Routine::covrec}) {
                    SCOPED_TRACE(trace(r == Routine::gethgl ? "gethgl" : "covrec", s, d, v));
                    compare(r, s, d, v);
                }
    // Larger models, one step each. Past the fused blocks the sums over j of
    // up to four blocks of states run side by side in a tile; in four lanes
    // these give one tile of three blocks (the last of two states), one of
    // four (the last of three) and two tiles of three and two (the last of
    // one state); in two lanes two tiles of three and two, two of four (the
    // last of one state), and three of three. P grows as N^2 and the plain
    // loops as N^2 P^2 a step, so they take three variants: the pattern (the
    // sparse sums), the pattern with an infinite psi (the sparse sums of E
    // switched off) and an off-pattern NaN. At the lane limit a step would
    // cost about 1e9 multiply-adds in each of the four calls.
    std::vector<int> larger{10, 15, 17};
    // Either side of the thresholds between the small counts and the lane
    // limit (the limit itself is past what these shapes can afford).
    for (int n : derivative_states())
        if (n > 6 && n <= 20) larger.push_back(n);
    for (int n : larger) {
        const Shape s{n, 1, 2, 0};
        for (auto [d, v] : {std::pair{Dtpm::pattern, Values::plain},
                            std::pair{Dtpm::pattern, Values::infinite_psi},
                            std::pair{Dtpm::off_pattern_nan, Values::plain}}) {
            SCOPED_TRACE(trace("gethgl", s, d, v));
            compare(Routine::gethgl, s, d, v);
        }
    }
}

}  // namespace
}  // namespace tavrel::test
