// N = 2, T = 3 by hand, with dyadic inputs chosen so that every product and
// sum of the recursion is exact; the only roundings are the final divisions by
// sums that are not powers of two, written below as one division each.
//
//   delta = (1/2, 1/2), tpm = [1/2 1/2; 1/4 3/4],
//   dens(., 1) = (3/4, 1/4), dens(., 2) = (25/32, 9/32), dens(., 3) = (1/2, 1/4)
//
//   t = 1: products (3/8, 1/8), scale 1/2, phi (3/4, 1/4)
//   t = 2: a = (7/16, 9/16), products (175/512, 81/512), scale 1/2,
//          phi (175/256, 81/256)
//   t = 3: a = (431/1024, 593/1024), products (431/2048, 593/4096),
//          scale 1455/4096
//   beta(., 2) = (3/8, 5/16) / (11/16);  xi(j, k, 2) = term(j, k) / (1455/4096)
#include <gtest/gtest.h>

#include <vector>

#include "support/guarded.h"
#include "tavrel.h"

namespace tavrel::test {
namespace {

const std::vector<double> kDens = {0.75, 0.25, 25.0 / 32, 9.0 / 32, 0.5, 0.25};
const std::vector<double> kTpm = {0.5, 0.25, 0.5, 0.75};
const std::vector<double> kDelta = {0.5, 0.5};
const int32_t kN = 2, kT = 3;
const double kS3 = 1455.0 / 4096;

TEST(WorkedExample, ForwardRecursionIsExact) {
    double phi[2], work[2], scale[3];
    getl_(kDens.data(), nullptr, kTpm.data(), kDelta.data(), &kN, &kT, phi, work, scale);
    EXPECT_TRUE(BitsEqual(scale, std::vector<double>{0.5, 0.5, kS3}));
    EXPECT_TRUE(BitsEqual(work, std::vector<double>{431.0 / 2048, 593.0 / 4096}));
    EXPECT_TRUE(BitsEqual(phi, std::vector<double>{(431.0 / 2048) / kS3, (593.0 / 4096) / kS3}));
}

TEST(WorkedExample, ExpectationPassIsExactWhereTheArithmeticIs) {
    const double tol = 0.0;
    double work[4], scale[3], alpha[6], beta[6], post[6], xi[8];
    recurse_(kDens.data(), kDelta.data(), kTpm.data(), &tol, &kN, &kT, work, scale, alpha, beta,
             post, xi);
    EXPECT_TRUE(BitsEqual(scale, std::vector<double>{0.5, 0.5, kS3}));
    EXPECT_TRUE(BitsEqual(std::span(alpha, 4), std::vector<double>{0.75, 0.25, 175.0 / 256, 81.0 / 256}));
    EXPECT_TRUE(BitsEqual(std::span(alpha + 4, 2),
                          std::vector<double>{(431.0 / 2048) / kS3, (593.0 / 4096) / kS3}));
    EXPECT_TRUE(BitsEqual(std::span(beta + 2, 4),
                          std::vector<double>{0.375 / 0.6875, 0.3125 / 0.6875, 1.0, 1.0}));
    // Slab 2 (time 2 -> 3): dens(k, 3) alpha(j, 2) beta(k, 3) tpm(j, k), all exact.
    const double t11 = 0.5 * (175.0 / 256) * 0.5, t12 = 0.25 * (175.0 / 256) * 0.5;
    const double t21 = 0.5 * (81.0 / 256) * 0.25, t22 = 0.25 * (81.0 / 256) * 0.75;
    EXPECT_TRUE(BitsEqual(std::span(xi + 4, 4),
                          std::vector<double>{t11 / kS3, t21 / kS3, t12 / kS3, t22 / kS3}));
    // work holds the unnormalised products of the last step.
    EXPECT_TRUE(BitsEqual(work, std::vector<double>{t11, t21, t12, t22}));
}

}  // namespace
}  // namespace tavrel::test
