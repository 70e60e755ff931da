// The generator: published reference numbers, the control words, the
// restart that replaces the stuck state 0, and concurrent steps that neither
// lose nor repeat a state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <thread>
#include <ostream>
#include <vector>

#include "sampling/rng.h"

namespace tavrel {
namespace {

std::int32_t next(std::int32_t control) { return rng_next(&control); }

// Independent reference step of the Lehmer generator, for sequences longer
// than the published numbers.
std::int64_t lehmer(std::int64_t s) { return s * 16807 % 2147483647; }

// Needs the generator exactly as the library was loaded: CTest runs every
// case in a fresh process, and this case draws nothing before its first
// check. (Run directly, without a filter, the whole binary shares one
// process and this case is only valid when it runs first.)
TEST(Generator, LoadStateStartsThePublishedSequence) {
    std::vector<std::int32_t> first;
    for (int i = 0; i < 5; ++i) first.push_back(next(0));

    std::ostringstream shown;
    for (std::size_t i = 0; i < first.size(); ++i) shown << (i ? " " : "") << first[i];
    RecordProperty("first_numbers", shown.str());
    std::cout << "first numbers from load: " << shown.str() << "\n";

    EXPECT_EQ(first, (std::vector<std::int32_t>{16807, 282475249, 1622650073, 984943658,
                                                1144108930}));
    // Park and Miller's check: the 10,000th number from state 1.
    std::int32_t r = 0;
    for (int i = 5; i < 10000; ++i) r = next(0);
    EXPECT_EQ(r, 1043618065);
}

struct ControlCase {
    std::int32_t control;
    std::int32_t expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << "control word " << c.control; }

class ControlWord : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlWord, SetsTheStateRegardlessOfHistory) {
    const ControlCase c = GetParam();
    // Whatever ran before must not matter: scramble the state first.
    next(987654321);
    next(0);
    EXPECT_EQ(next(c.control), c.expected);
    // The sequence continues from the number returned.
    EXPECT_EQ(next(0), lehmer(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Generator, ControlWord,
    ::testing::Values(ControlCase{1, 520932930},          // fixed restart
                      ControlCase{123459876, 520932930},  // the value it stands for
                      ControlCase{2, 33614},
                      ControlCase{2147483646, 2147466840},
                      ControlCase{-1, 2147466844},  // 2^64 - 1 wrapped, then reduced
                      ControlCase{-2147483647 - 1, 2147466844},
                      // Both reduce to the fixed point 0; they restart instead.
                      ControlCase{2147483647, 520932930},
                      ControlCase{-1335740706, 520932930}));

TEST(Generator, RestartGivesTheFixedSequence) {
    const std::vector<std::int32_t> want{520932930, 28925691, 822784415, 890459872, 145532761};
    for (const std::int32_t control : {1, 2147483647, -1335740706}) {
        next(42);
        std::vector<std::int32_t> got{next(control)};
        for (int i = 0; i < 4; ++i) got.push_back(next(0));
        EXPECT_EQ(got, want) << "control word " << control;
    }
}

// Steps taken at the same time by several threads, all with control word 0,
// must visit exactly the states a single thread would: none lost to a torn
// update, none handed out twice.
TEST(Generator, ConcurrentStepsNeitherLoseNorRepeatAState) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20000;
    // A known starting point without relying on the load-time state.
    const std::int32_t start = next(1);

    std::vector<std::vector<std::int32_t>> drawn(kThreads);
    {
        std::vector<std::thread> pool;
        for (int k = 0; k < kThreads; ++k) {
            pool.emplace_back([&out = drawn[static_cast<std::size_t>(k)]] {
                out.reserve(kPerThread);
                const std::int32_t zero = 0;
                for (int i = 0; i < kPerThread; ++i) out.push_back(rng_next(&zero));
            });
        }
        for (auto& th : pool) th.join();
    }

    std::vector<std::int32_t> all;
    for (const auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
    std::vector<std::int32_t> want;
    std::int64_t s = start;
    for (std::size_t i = 0; i < all.size(); ++i) want.push_back(static_cast<std::int32_t>(s = lehmer(s)));

    std::sort(all.begin(), all.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(all.size(), want.size());
    const auto [got_it, want_it] = std::mismatch(all.begin(), all.end(), want.begin());
    EXPECT_TRUE(got_it == all.end())
        << "first difference in sorted order: drew " << *got_it << ", expected " << *want_it;
    // No step went missing at the end either: the next number follows the
    // last one of the run.
    EXPECT_EQ(next(0), lehmer(s));
}

}  // namespace
}  // namespace tavrel
