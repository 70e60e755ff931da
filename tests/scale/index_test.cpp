// Offsets past 2^31 and 2^32 elements: the shapes where 32-bit index
// arithmetic would wrap. Each expected offset is written out as a 64-bit
// literal, worked by hand from the column-major rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "frame/frame.h"

namespace {

using tavrel::index_t;

constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();

TEST(LargeOffsets, ExtentsKeepTheFullThirtyTwoBitRange) {
    EXPECT_EQ(tavrel::extent(kMaxInt), index_t{2147483647});
    EXPECT_EQ(tavrel::extent(std::numeric_limits<std::int32_t>::min()), 0);
    // N(N - 1) for the largest N whose P still fits in 32 bits, and beyond.
    EXPECT_EQ(tavrel::transition_params(46341), index_t{2147441940});
    EXPECT_EQ(tavrel::transition_params(65536), index_t{4294901760});
    EXPECT_EQ(tavrel::transition_params(tavrel::extent(kMaxInt)),
              index_t{4611686011984936962});
}

TEST(LargeOffsets, MatrixAndCubeOffsetsPastTwoToTheThirtyTwo) {
    struct Case {
        index_t i, j, k, d1, d2, want;
    };
    const Case cases[] = {
        // dens(2, T) at N = 2, T = 2^30 + 8.
        {1, 1073741831, 0, 2, 1073741832, 2147483663},
        // xi(2, 2, T - 1) at N = 2, T = 2^31 - 1: 4 (T - 2) + 3.
        {1, 1, 2147483645, 2, 2, 8589934583},
        // xdes(K, N, T) at K = 4, N = 8, T = 2^27 + 1: 32 * 2^27 + 31.
        {3, 7, 134217728, 4, 8, 4294967327},
        // d2dens(1, P, P) at N = 1, P = 46341: 46341^2 - 1.
        {0, 46340, 46340, 1, 46341, 2147488280},
        // dtpm(N, N, P) at N = 257, P = 257 * 256.
        {256, 256, 65791, 257, 257, 4345495807},
        // An N x N slab of xi at N = 16 and slab 2^24 + 5.
        {15, 15, 16777221, 16, 16, 4294968831},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tavrel::at(c.i, c.j, c.k, c.d1, c.d2), c.want)
            << "(" << c.i << ", " << c.j << ", " << c.k << ") in " << c.d1 << " x " << c.d2;
    }
    // Two-index form: element (N, T) of an N x T array at N = 8, T = 2^29.
    EXPECT_EQ(tavrel::at(7, 536870911, 8), index_t{4294967295});
}

}  // namespace
