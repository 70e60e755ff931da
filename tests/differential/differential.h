// Shared pieces of the differential tests: input variants that stress the
// corners of IEEE arithmetic, the code paths to compare, and a comparison
// that demands identical bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "frame/simd.h"
#include "frame/thresholds.h"
#include "support/guarded.h"

namespace tavrel::test {

// How a library routine is reached: through its export (the widest path)
// or through its typed entry point on one path, forced for the whole call
// tree.
enum class Path { exported, two, four };

// The export and every path this CPU runs.
inline std::vector<Path> paths() {
    std::vector<Path> p{Path::exported};
    const simd::Widths w = simd::supported();
    for (int i = 0; i < w.count; ++i)
        p.push_back(w.w[i] == simd::Width::four ? Path::four : Path::two);
    return p;
}

inline simd::Width width_of(Path p) {
    return p == Path::four ? simd::Width::four
         : p == Path::two  ? simd::Width::two
                           : simd::widest();
}

inline const char* name_of(Path p) {
    return p == Path::exported ? "export" : p == Path::two ? "two lanes" : "four lanes";
}

// State counts {t - 1, t, t + 1} around each threshold (counts below 1
// dropped), sorted and without repeats: the shapes move with the thresholds.
inline std::vector<int> around(std::initializer_list<index_t> thresholds) {
    std::vector<int> out;
    for (index_t t : thresholds)
        for (index_t n = t - 1; n <= t + 1; ++n)
            if (n >= 1) out.push_back(static_cast<int>(n));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Where the likelihood kernels (getl_, afun_, bfun_, gfun_, xfun_) change
// strategy.
inline std::vector<int> likelihood_states() {
    namespace th = thresholds;
    return around({th::fixed_states_max, th::getl_scalar_states_max, th::afun_scalar_states_max,
                   th::rows_states_max, th::bfun_unrolled_states_max,
                   th::bfun_columns_states_max, th::gfun_short_states_max,
                   th::gfun_plain_states_max, th::xfun_slab_division_states_max,
                   th::xfun_split_states_max, th::xfun_strided_rows_states_max,
                   th::xfun_slab_lanes_states_max});
}

// Where the derivative recursions change strategy.
inline std::vector<int> derivative_states() {
    namespace th = thresholds;
    return around({th::deriv_inline_states_max, th::deriv_two_lane_states_max,
                   th::deriv_fused_states_max, th::deriv_lane_states_max});
}

// Input variants. `special` scatters NaN, +-inf, -0 and exact zeros through
// the inputs; `zeros` makes whole columns and rows vanish, so sums are 0 and
// the recursion continues from 0/0.
enum class Variant { plain, zeros, special };

inline const char* name_of(Variant v) {
    return v == Variant::plain ? "plain" : v == Variant::zeros ? "zeros" : "special";
}

// Overwrites a few positions of `v` with values that test propagation.
inline void sprinkle(std::vector<double>& v, std::mt19937& rng, Variant variant) {
    if (v.empty() || variant == Variant::plain) return;
    std::uniform_int_distribution<std::size_t> pos(0, v.size() - 1);
    const double inf = std::numeric_limits<double>::infinity();
    if (variant == Variant::zeros) {
        for (int r = 0; r < 3; ++r) v[pos(rng)] = 0.0;
        v[pos(rng)] = -0.0;
        return;
    }
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), inf, -inf, -0.0, 0.0,
                               -0.0};
    for (double s : specials) v[pos(rng)] = s;
}

// Identical bit patterns element by element, except that any NaN matches
// any NaN. Which NaN survives when two meet (x86 keeps the first operand's)
// depends on the operand order the compiler picks for a commutative + or *,
// which no source fixes, the reference's included; where NaN appears is
// compared exactly, like every other bit.
inline ::testing::AssertionResult Identical(const Guarded<double>& lib,
                                            const Guarded<double>& ref) {
    if (!lib.guards_intact()) return ::testing::AssertionFailure() << "guard zone written";
    const std::vector<double> a = lib.values(), b = ref.values();
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (!same_bits(a[i], b[i]))
            return ::testing::AssertionFailure()
                   << "element " << i << ": " << std::hexfloat << a[i] << " vs " << b[i];
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tavrel::test
