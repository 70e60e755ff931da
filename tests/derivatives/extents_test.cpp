// Exact extents of the derivative recursions: every array is allocated to
// the size its dimensions give, with sentinel-filled guard zones, and the
// spare and d2tpm positions point at a page that faults on any access.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "harness.h"

namespace tavrel::test {
namespace {

// Runs the three derivative recursions through a Call from the harness and checks which output
// elements were written and which were left alone. The usual path is to build a model, size a Call
// from its dimensions, load the inputs, dispatch through run and then compare the arrays with
// their sentinels. The remaining tests take the degenerate sizes (no states, no parameters, no
// time points), where the rules on what may be written differ from one size to the next. A Call is
// built afresh for each combination, because the checks rely on outputs that start out as pure
// sentinel.
enum class Routine { getgl, gethgl, covrec };
const Routine kRoutines[] = {Routine::getgl, Routine::gethgl, Routine::covrec};

// The wrappers pass on whatever c holds, so the inputs must be filled before this is called.
void run(Call& c, Routine r) {
    switch (r) {
        case Routine::getgl: c.getgl(); break;
        case Routine::gethgl: c.gethgl(); break;
        case Routine::covrec: c.covrec(); break;
    }
}

// Compares bit patterns, so the test also works for a sentinel or a result that is NaN. One
// leftover sentinel makes it false, which catches a partial write. An empty array gives true, so
// the result means something only where the extent is positive.
bool fully_written(const Guarded<double>& g) {
    for (std::size_t i = 0; i < g.size(); ++i)
        if (same_bits(g[i], sentinel<double>())) return false;
    return true;
}

// The order here is n, k, t_len, while Dims has n, t, k, p; go through dims_of rather than copying
// the fields across. P follows from the shape: {3, 1, 4, 1} has 3*2 + 1 + 1 = 8 parameters.
struct Shape {
    int n, k, t_len, extra;  // extra: parameters beyond N(N-1) + K
};

// Shapes around the boundaries: one state, one time point, no covariates,
// more parameters than the model has.
const Shape kShapes[] = {
    {2, 2, 5, 0}, {3, 1, 4, 1}, {1, 2, 3, 0}, {2, 2, 1, 0}, {3, 0, 2, 0}, {1, 1, 1, 2},
};

TEST(RecursionExtents, WritesExactlyTheStatedArrays) {
    for (const Shape& s : kShapes)
        for (Routine r : kRoutines) {
            // The routine is printed as its enumerator value: 0 is getgl, 1 is gethgl and 2 is
            // covrec.
            SCOPED_TRACE(::testing::Message() << "n " << s.n << " k " << s.k << " T " << s.t_len
                                              << " extra " << s.extra << " routine "
                                              << static_cast<int>(r));
            // The last time point is flagged missing, which makes its mu NaN in the loaded inputs.
            // With T = 1 that is the whole series. delta depends on theta here, so ddelta and
            // d2delta carry real values instead of zeros.
            const PoissonHmm m = make_poisson_hmm(s.n, s.k, s.t_len, true, {s.t_len - 1}, 31, s.extra);
            const Dims d = dims_of(m);
            Call c(d);
            load(c, m, m.theta);
            std::vector<std::vector<double>> inputs;
            // Copies of the inputs are taken before the call. The list must keep the same order as
            // the one after the call, since the two are matched by position alone.
            for (const Guarded<double>* g : {&c.dens, &c.mu, &c.y, &c.xdes, &c.tpm, &c.delta,
                                             &c.ddelta, &c.d2delta, &c.dtpm})
                inputs.push_back(g->values());
            const std::vector<std::int32_t> miss = c.miss.values();

            run(c, r);

            EXPECT_TRUE(c.guards_intact());
            std::size_t at = 0;
            for (const Guarded<double>* g : {&c.dens, &c.mu, &c.y, &c.xdes, &c.tpm, &c.delta,
                                             &c.ddelta, &c.d2delta, &c.dtpm})
                EXPECT_TRUE(g->holds(inputs[at++])) << "input " << at << " changed";
            EXPECT_TRUE(c.miss.holds(miss));

            // getgl stops at first derivatives, and its wrapper does not pass omega, d2dens,
            // d2work or matrix at all, so those must keep their sentinels.
            const bool second = r != Routine::getgl;
            EXPECT_TRUE(fully_written(c.scale));
            EXPECT_TRUE(fully_written(c.phi));
            EXPECT_TRUE(fully_written(c.psi));
            EXPECT_TRUE(fully_written(c.d1dens));
            // The work arrays are used only from the second time point on. Two checks are needed
            // per array: at T = 1 "not fully written" would still accept a partial write, and
            // "untouched" rules that out.
            EXPECT_EQ(fully_written(c.work), s.t_len >= 2);
            EXPECT_EQ(fully_written(c.dwork), s.t_len >= 2);
            EXPECT_TRUE(c.work.untouched() == (s.t_len < 2));
            EXPECT_TRUE(c.dwork.untouched() == (s.t_len < 2));
            if (second) {
                EXPECT_TRUE(fully_written(c.omega));
                EXPECT_TRUE(fully_written(c.d2dens));
                EXPECT_TRUE(fully_written(c.matrix));
                EXPECT_TRUE(c.d2work.untouched() == (s.t_len < 2));
                EXPECT_EQ(fully_written(c.d2work), s.t_len >= 2);
            } else {
                EXPECT_TRUE(c.omega.untouched());
                EXPECT_TRUE(c.d2dens.untouched());
                EXPECT_TRUE(c.d2work.untouched());
                EXPECT_TRUE(c.matrix.untouched());
            }
            // The densities do not depend on the parameters after the
            // regression block.
            const std::size_t N = ext(d.n), P = ext(d.p);
            // Columns from C + K on belong to the extra parameters. For {3, 1, 4, 1} that is
            // column 7 alone, counted from 0, and without extras the loop is empty. The bit
            // comparison insists on +0 and would reject -0.
            for (std::size_t p = ext(m.c() + m.k); p < P; ++p)
                for (std::size_t i = 0; i < N; ++i)
                    EXPECT_TRUE(same_bits(c.d1dens[i + N * p], 0.0));
        }
}

// No states: every scale factor is 0, the matrices are all NaN, and nothing
// else is written or read (every input points at a faulting page).
TEST(RecursionExtents, NoStatesWritesOnlyScaleAndMatrix) {
    for (int n : {0, -1})
        for (Routine r : kRoutines) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " routine " << static_cast<int>(r));
            // ext turns a negative n into 0, so both values of n give the same allocation: scale
            // has 3 elements, matrix has 2*2 = 4, and every array with n as a factor is empty.
            Call c({n, 3, 2, 2});
            NoAccess no;
            const double* x = no.as<double>();
            const std::int32_t* mi = no.as<std::int32_t>();
            void* sp = no.as<void>();
            Dims& d = c.dims;
            // The routines are called directly instead of through run, because the wrappers would
            // pass the Call's own input arrays and here each input has to be the faulting page.
            // The outputs still come from c.
            switch (r) {
                case Routine::getgl:
                    getgl_(x, x, x, mi, x, sp, x, x, x, &d.n, &d.t, &d.k, &d.p, x,
                           c.d1dens.data(), c.phi.data(), c.work.data(), c.psi.data(),
                           c.dwork.data(), c.scale.data());
                    break;
                case Routine::gethgl:
                    gethgl_(x, x, x, mi, x, sp, x, x, x, x, &d.n, &d.t, &d.k, &d.p, x, sp,
                            c.d1dens.data(), c.d2dens.data(), c.phi.data(), c.work.data(),
                            c.psi.data(), c.omega.data(), c.dwork.data(), c.d2work.data(),
                            c.scale.data(), c.matrix.data());
                    break;
                case Routine::covrec:
                    covrec_(x, x, x, mi, x, x, x, x, x, &d.n, &d.t, &d.k, &d.p, x, sp,
                            c.d1dens.data(), c.d2dens.data(), c.phi.data(), c.work.data(),
                            c.psi.data(), c.omega.data(), c.dwork.data(), c.d2work.data(),
                            c.scale.data(), c.matrix.data());
                    break;
            }
            EXPECT_TRUE(c.scale.holds(std::vector<double>{0.0, 0.0, 0.0}));
            EXPECT_TRUE(c.scale.guards_intact());
            if (r == Routine::getgl) {
                EXPECT_TRUE(c.matrix.untouched());
            } else {
                EXPECT_TRUE(c.matrix.guards_intact());
                // Any NaN will do; its sign and payload are not compared.
                for (double v : c.matrix.values()) EXPECT_TRUE(std::isnan(v));
            }
            // Each of these has n as a factor in its size, so there is no room for even one
            // element.
            for (const Guarded<double>* g : {&c.d1dens, &c.d2dens, &c.phi, &c.work, &c.psi,
                                             &c.omega, &c.dwork, &c.d2work})
                EXPECT_TRUE(g->untouched());
        }
}

// One state and no covariates, so no parameters: the derivative arrays stay
// untouched and the forward part is getl_'s, scale(t) = dens(1, t).
TEST(RecursionExtents, OneStateWithoutParameters) {
    for (Routine r : kRoutines) {
        // With K = P = 0 the arrays xdes, ddelta, d2delta and dtpm are empty, so only the ones
        // filled below need values.
        Call c({1, 4, 0, 0});
        const std::vector<double> dens = {0.25, 0.125, 0.5, 0.375};
        fill(c.dens, dens);
        fill(c.mu, std::vector<double>{1, 2, 3, 4});
        fill(c.y, std::vector<double>{0, 1, 2, 3});
        // The third point is missing but keeps its own density of 0.5, and scale is still expected
        // to be 0.5 there: the flag does not replace dens in the forward part.
        fill(c.miss, std::vector<std::int32_t>{0, 0, 1, 0});
        c.tpm[0] = 1.0;
        c.delta[0] = 1.0;
        run(c, r);
        EXPECT_TRUE(c.guards_intact());
        EXPECT_TRUE(c.scale.holds(dens));
        EXPECT_EQ(c.phi[0], 1.0);
        // work keeps the last forward value before scaling, 1 * 1 * 0.375 = 0.375. Dividing by
        // scale(4) = 0.375 gives phi = 1, and both are exact, so plain equality is enough.
        EXPECT_EQ(c.work[0], dens[3]);
        for (const Guarded<double>* g :
             {&c.d1dens, &c.d2dens, &c.psi, &c.omega, &c.dwork, &c.d2work, &c.matrix})
            EXPECT_TRUE(g->untouched());
    }
}

// An empty series touches nothing at all, not even scale.
TEST(RecursionExtents, EmptySeriesTouchesNothing) {
    for (int t : {0, -2})
        for (Routine r : kRoutines) {
            const PoissonHmm m = make_poisson_hmm(2, 2, 3, true, {}, 41);
            // The dimensions are written out by hand and must agree with the model, because load
            // fills by array size: P = 2*1 + 2 = 4.
            Call c({2, 3, 2, 4});
            load(c, m, m.theta);
            // Only the length passed to the routine changes. The arrays keep their size for T = 3
            // and their loaded inputs, so a routine that ignored the length would have room to
            // write and be noticed.
            c.dims.t = t;
            run(c, r);
            for (const Guarded<double>* g : {&c.d1dens, &c.d2dens, &c.phi, &c.work, &c.psi,
                                             &c.omega, &c.dwork, &c.d2work, &c.scale, &c.matrix})
                EXPECT_TRUE(g->untouched());
        }
}

}  // namespace
}  // namespace tavrel::test
