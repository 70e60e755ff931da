// Categorical draws: the >= test on the running sum, failures, and exactly
// one generator number per call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "support/guarded.h"
#include "sampling/rng.h"
#include "tavrel.h"

namespace tavrel {
namespace {

using test::Guarded;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Control word 1 draws 520932930, so u = 932930 / 10^7; the next number of
// the fixed sequence is 28925691.
constexpr double kFirstU = 0.093293;
constexpr std::int32_t kSecondNumber = 28925691;

std::int32_t next(std::int32_t control) { return rng_next(&control); }

struct DrawCase {
    const char* what;
    std::vector<double> prob;
    std::int32_t expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.what; }

class XrfDraw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(XrfDraw, ChoosesTheFirstRunningSumReachingU) {
    const DrawCase& c = GetParam();
    Guarded<double> prob(c.prob);
    const std::int32_t n = static_cast<std::int32_t>(c.prob.size());
    std::int32_t seed = 1;
    std::int32_t choice = 0;
    xrf_(prob.data(), &n, &seed, &choice);
    EXPECT_EQ(choice, c.expected);
    EXPECT_EQ(seed, 0);
    EXPECT_TRUE(prob.holds(c.prob));
    EXPECT_TRUE(prob.guards_intact());
    EXPECT_EQ(next(0), kSecondNumber) << "a draw must take exactly one number";
}

INSTANTIATE_TEST_SUITE_P(
    Xrf, XrfDraw,
    ::testing::Values(
        DrawCase{"worked example", {0.05, 0.05, 0.9}, 2},
        DrawCase{"sum equal to u is chosen", {kFirstU, 1.0}, 1},
        DrawCase{"sum just below u is not", {std::nextafter(kFirstU, 0.0), 1.0}, 2},
        DrawCase{"zero weights before the mass", {0.0, 0.0, kFirstU}, 3},
        DrawCase{"weights used as given, even negative", {-1.0, 2.0}, 2},
        DrawCase{"total below u", {0.05, 0.04}, -1},
        DrawCase{"NaN first poisons the sum", {kNaN, 1.0}, -1},
        DrawCase{"NaN before u is reached", {0.05, kNaN, 1.0}, -1},
        DrawCase{"NaN after the choice is never read", {0.2, kNaN}, 1}),
    [](const auto& param_info) {
        std::string s = param_info.param.what;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

TEST(Xrf, NoCategoriesStillTakesANumber) {
    for (const std::int32_t n : {0, -3}) {
        std::int32_t seed = 1;
        std::int32_t choice = 0;
        // prob has no element to read.
        xrf_(nullptr, &n, &seed, &choice);
        EXPECT_EQ(choice, -1) << "N = " << n;
        EXPECT_EQ(seed, 0);
        EXPECT_EQ(next(0), kSecondNumber) << "N = " << n;
    }
}

TEST(Xrf, MultipleOfTenMillionGivesUZero) {
    // 1809013118 * 16807 = 10^7 mod (2^31 - 1), so u = 0 and the first
    // category is chosen even though it carries no weight.
    const std::vector<double> p{0.0, 1.0};
    const std::int32_t n = 2;
    std::int32_t seed = 1809013118;
    std::int32_t choice = 0;
    xrf_(p.data(), &n, &seed, &choice);
    EXPECT_EQ(choice, 1);
}

TEST(Xrf, ZeroControlWordContinuesTheSequence) {
    // Second number of the fixed sequence: u = 0.8925691, above a total of
    // 0.5, so the draw fails; the third (822784415, u = 0.2784415) succeeds.
    const std::vector<double> p{0.25, 0.25};
    const std::int32_t n = 2;
    std::int32_t seed = 1;
    std::int32_t choice = 0;
    xrf_(p.data(), &n, &seed, &choice);
    EXPECT_EQ(choice, 1);
    xrf_(p.data(), &n, &seed, &choice);
    EXPECT_EQ(choice, -1);
    xrf_(p.data(), &n, &seed, &choice);
    EXPECT_EQ(choice, 2);
    EXPECT_EQ(seed, 0);
}

}  // namespace
}  // namespace tavrel
