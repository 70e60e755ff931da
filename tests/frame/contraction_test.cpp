// A build that fuses multiply-adds breaks the promise of fixed bits. This
// test picks inputs where fused and unfused evaluation of the forward sum
// differ and requires the unfused value from the library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ios>

#include "tavrel.h"

namespace {

TEST(Contraction, ForwardSumIsRoundedProductThenAdd) {
    // N = 2, T = 2: scale(2) = phi1 tpm11 + phi2 tpm21 with dens(., 2) = (1, 0),
    // phi the library's own normalised time-1 vector.
    const double delta[2] = {0.1, 0.7};
    const double d1[2] = {1.0, 1.0};
    const int32_t n = 2, t_len = 2;
    bool found = false;
    for (int k = 1; k < 400 && !found; ++k) {
        const double a = 1.0 / (3.0 + k), b = 1.0 / (7.0 + 2 * k);
        const double tpm[4] = {a, b, 1.0 - a, 1.0 - b};
        const double dens[4] = {d1[0], d1[1], 1.0, 0.0};
        double phi[2], work[2], scale[2];
        getl_(dens, nullptr, tpm, delta, &n, &t_len, phi, work, scale);
        // phi is the time-2 vector now; recompute time 1 to get the operands.
        const double s1 = delta[0] * d1[0] + delta[1] * d1[1];
        const double p1 = delta[0] / s1, p2 = delta[1] / s1;
        volatile double first = p1 * a;  // volatile: keep the test itself unfused
        volatile double second = p2 * b;
        const double unfused = first + second;
        const double fused = std::fma(p2, b, p1 * a);
        if (unfused == fused) continue;
        found = true;
        EXPECT_EQ(scale[1], unfused) << std::hexfloat << "library " << scale[1] << ", unfused "
                                     << unfused << ", fused " << fused;
        EXPECT_NE(scale[1], fused) << std::hexfloat << "library " << scale[1] << ", fused "
                                   << fused;
    }
    ASSERT_TRUE(found) << "no discriminating input in the search range";
}

}  // namespace
