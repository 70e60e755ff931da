// Transition matrices counted from a path: both estimates, skipped states,
// series too short to count anything, and dimensions that touch nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "support/guarded.h"
#include "tavrel.h"

namespace tavrel {
namespace {

using test::Guarded;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct EstCase {
    const char* what;
    std::vector<std::int32_t> path;  // empty: path is not read, pass no array
    std::int32_t t_len;
    std::int32_t n;
    std::int32_t pooled;
    std::vector<double> tpm;   // column-major; NaN means "is NaN"
    std::vector<double> work;  // empty: work must be untouched
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const EstCase& c, std::ostream* os) { *os << c.what; }

::testing::AssertionResult matches(const std::vector<double>& want, const Guarded<double>& got) {
    for (std::size_t i = 0; i < want.size(); ++i) {
        const bool ok = std::isnan(want[i]) ? std::isnan(got[i]) : test::same_bits(want[i], got[i]);
        if (!ok)
            return ::testing::AssertionFailure()
                   << "element " << i << ": got " << got[i] << ", want " << want[i];
    }
    return ::testing::AssertionSuccess();
}

class Esttpm : public ::testing::TestWithParam<EstCase> {};

TEST_P(Esttpm, CountsAndNormalises) {
    const EstCase& c = GetParam();
    const std::size_t n = static_cast<std::size_t>(c.n);
    Guarded<std::int32_t> path(std::span<const std::int32_t>(c.path));
    Guarded<double> tpm(n * n);
    Guarded<double> work(n);
    esttpm_(c.path.empty() ? nullptr : path.data(), &c.t_len, &c.n, tpm.data(), &c.pooled,
            work.data());
    EXPECT_TRUE(matches(c.tpm, tpm));
    if (c.work.empty()) {
        EXPECT_TRUE(work.untouched());
    } else {
        EXPECT_TRUE(matches(c.work, work));
    }
    EXPECT_TRUE(tpm.guards_intact());
    EXPECT_TRUE(work.guards_intact());
    if (!c.path.empty()) {
        EXPECT_TRUE(path.holds(c.path));
    }
}

const double third = 1.0 / 3.0, two_thirds = 2.0 / 3.0;

INSTANTIATE_TEST_SUITE_P(
    Esttpm, Esttpm,
    ::testing::Values(
        // Counts (1,2) = (2,2) = (2,1) = 1; row 1 has a single transition.
        EstCase{"row_wise", {1, 2, 2, 1}, 4, 2, 0, {0.0, 0.5, 1.0, 0.5}, {}},
        EstCase{"row_wise_negative_flag", {1, 2, 2, 1}, 4, 2, -3, {0.0, 0.5, 1.0, 0.5}, {}},
        EstCase{"pooled", {1, 2, 2, 1}, 4, 2, 1, {third, third, two_thirds, two_thirds}, {1.0, 2.0}},
        EstCase{"pooled_large_flag", {1, 2, 2, 1}, 4, 2, 9, {third, third, two_thirds, two_thirds},
                {1.0, 2.0}},
        // 0 and N + 1 = 3 each remove the transitions into and out of them;
        // only 2 -> 2 and the final 1 -> 2 remain.
        EstCase{"out_of_range_skipped", {1, 0, 2, 2, 3, 1, 2, -7}, 8, 2, 0,
                {0.0, 0.0, 1.0, 1.0}, {}},
        EstCase{"out_of_range_pooled", {1, 0, 2, 2, 3, 1, 2, -7}, 8, 2, 1,
                {0.0, 0.0, 1.0, 1.0}, {0.0, 2.0}},
        EstCase{"never_left_is_uniform", {2, 2, 2}, 3, 3, 0,
                {third, 0.0, third, third, 1.0, third, third, 0.0, third}, {}},
        EstCase{"single_time_point", {}, 1, 3, 0, std::vector<double>(9, third), {}},
        EstCase{"empty_series", {}, -2, 2, 0, std::vector<double>(4, 0.5), {}},
        EstCase{"single_time_point_pooled", {}, 1, 2, 1, std::vector<double>(4, kNaN), {0.0, 0.0}},
        EstCase{"one_state", {1, 1, 2, 1}, 4, 1, 0, {1.0}, {}},
        EstCase{"one_state_nothing_counted", {2, 3}, 2, 1, 0, {1.0}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(Esttpm, NoStatesTouchesNothing) {
    for (const std::int32_t n : {0, -4}) {
        Guarded<double> tpm(4), work(2);
        const std::int32_t t_len = 3;
        for (const std::int32_t pooled : {0, 1}) {
            esttpm_(nullptr, &t_len, &n, tpm.data(), &pooled, work.data());
            EXPECT_TRUE(tpm.untouched()) << "N = " << n;
            EXPECT_TRUE(work.untouched()) << "N = " << n;
        }
    }
}

}  // namespace
}  // namespace tavrel
