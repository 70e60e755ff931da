#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "frame/frame.h"

namespace tavrel {
namespace {

TEST(Extent, NegativeDimensionsAreEmpty) {
    EXPECT_EQ(extent(5), 5);
    EXPECT_EQ(extent(0), 0);
    EXPECT_EQ(extent(-1), 0);
    EXPECT_EQ(extent(std::numeric_limits<std::int32_t>::min()), 0);
    EXPECT_EQ(extent(std::numeric_limits<std::int32_t>::max()), index_t{2147483647});
}

TEST(ColumnMajor, OffsetsFollowTheFirstIndexFastest) {
    // (i, j) of an A x B array at i + A j; (i, j, k) of A x B x C at i + A j + A B k.
    EXPECT_EQ(at(2, 3, 5), 17);
    EXPECT_EQ(at(1, 2, 3, 4, 5), 1 + 4 * 2 + 20 * 3);
    double data[24];
    const Cube<double> c{data, 2, 3};
    EXPECT_EQ(&c(1, 2, 3), &data[1 + 2 * 2 + 6 * 3]);
    EXPECT_EQ(c.slab(2), &data[12]);
    const Matrix<double> m{data, 4};
    EXPECT_EQ(m.col(3), &data[12]);
}

TEST(ColumnMajor, OffsetsBeyondTwoToThe31DoNotWrap) {
    // xi at N = 2 and T = 2^30: N * N * (T - 1) exceeds 2^31, and so does the
    // offset of its last slab; in 32-bit arithmetic both would wrap negative.
    const index_t n = 2, t_len = index_t{1} << 30;
    const index_t last = at(n - 1, n - 1, t_len - 2, n, n);
    EXPECT_EQ(last, 4 * ((index_t{1} << 30) - 1) - 1);
    EXPECT_GT(last, index_t{std::numeric_limits<std::int32_t>::max()});
    // xdes with K = N = 2^16 at time 3: K N (t - 1) = 2^33.
    const index_t big = extent(65536);
    EXPECT_EQ(at(0, 0, 2, big, big), index_t{1} << 33);
    EXPECT_EQ(transition_params(extent(65536)), index_t{65536} * 65535);
}

}  // namespace
}  // namespace tavrel
