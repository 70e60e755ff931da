// Transition counts and draws: esttpm_, xrf_, states_.
//
// The draws share the process-wide generator. Each input's first draw uses a
// non-zero control word, which fixes the generator's state whatever earlier
// inputs did, so an input replays the same way in any process; from there
// the target follows the sequence with its own Park-Miller step and knows
// every number the library must draw. Properties:
//   - no array is read or written outside its extent;
//   - no input array changes, seed is 0 after every draw;
//   - xrf_ picks the first category whose running sum reaches u (or -1);
//   - states_ returns the path, status and work of the drawing rule, and
//     never writes past path(t) for its status: status -1 writes all T
//     states in 1..N, status t leaves path(t..T) as they were;
//   - the generator advanced by exactly one number per draw made;
//   - esttpm_ returns the counted row-wise or pooled matrix, and leaves work
//     alone in the row-wise case.
// Control words that reduce to state 0 are left to the unit tests of the
// generator: what they do is the generator's own decision.
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "sampling/rng.h"
#include "tavrel.h"

using tavrel::index_t;
using tavrel::fuzz::Buffer;
using tavrel::fuzz::Input;
using tavrel::fuzz::kPoisonInt;
using tavrel::fuzz::poison;
using tavrel::fuzz::same_value;
using tavrel::fuzz::untouched;

namespace {

constexpr std::uint64_t kModulus = 2147483647u;

std::uint64_t reduce(std::int32_t c) {
    return (static_cast<std::uint64_t>(static_cast<std::int64_t>(c)) * 16807u) % kModulus;
}

// The generator's sequence, followed independently of the library.
struct Sequence {
    std::uint64_t state = 0;
    std::int32_t next(std::int32_t c) {
        if (c == 0)
            state = state * 16807u % kModulus;
        else if (c == 1)
            state = 520932930u;
        else
            state = reduce(c);
        return static_cast<std::int32_t>(state);
    }
};

// A non-zero control word whose reduction is not 0.
std::int32_t control_word(Input& in) {
    const auto c = static_cast<std::int32_t>(in.word());
    return (c == 0 || reduce(c) == 0) ? 1 : c;
}

std::int32_t expected_choice(index_t n, const double* prob, std::int32_t r) {
    const double u = static_cast<double>(r % 10000000) / 10000000.0;
    double sum = 0.0;
    for (index_t c = 0; c < n; ++c) {
        sum = sum + prob[c];
        if (sum >= u) return static_cast<std::int32_t>(c + 1);
    }
    return -1;
}

// The drawing rule of states_, for T >= 1.
std::int32_t expected_path(index_t n, index_t t_len, Sequence& seq, std::int32_t control,
                           const double* xi, std::int32_t* path, double* work) {
    for (index_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (index_t j = 0; j < n; ++j) s = s + xi[i + n * j];
        work[i] = s;
    }
    std::int32_t c = expected_choice(n, work, seq.next(control));
    if (c == -1) return 1;
    path[0] = c;
    for (index_t t = 1; t < t_len; ++t) {
        const index_t from = path[t - 1] - 1;
        const double* slab = xi + n * n * (t - 1);
        double s = 0.0;
        for (index_t j = 0; j < n; ++j) {
            work[j] = slab[from + n * j];
            s = s + work[j];
        }
        for (index_t j = 0; j < n; ++j) work[j] = work[j] / s;
        c = expected_choice(n, work, seq.next(0));
        if (c == -1) return static_cast<std::int32_t>(t + 1);
        path[t] = c;
    }
    return -1;
}

void fuzz_draws(Input& in, std::int32_t N) {
    const index_t n = tavrel::extent(N);
    Sequence seq;
    bool known = false;  // whether seq follows the library's state yet

    const int draws = in.dim(1, 4);
    for (int d = 0; d < draws; ++d) {
        Buffer<double> prob(n);
        prob.generate([&] { return in.real(); });
        const auto prob0 = prob.snapshot();
        std::int32_t seed = (known && in.flag()) ? 0 : control_word(in);
        const std::int32_t control = seed;
        std::int32_t choice = kPoisonInt;
        xrf_(prob.data(), &N, &seed, &choice);
        known = true;
        FUZZ_REQUIRE(seed == 0);
        FUZZ_REQUIRE(prob.holds(prob0));
        FUZZ_REQUIRE(choice == expected_choice(n, prob.data(), seq.next(control)));
    }

    const std::int32_t T = n > 8 ? in.dim(1, 6) : in.dim(1, 64);
    const index_t t = tavrel::extent(T);
    Buffer<double> xi(n * n * (t > 1 ? t - 1 : 1)), work(n), expected_work(n);
    xi.generate([&] { return in.real(); });
    const auto xi0 = xi.snapshot();
    Buffer<std::int32_t> path(t), expected(t);
    path.fill(kPoisonInt);
    expected.fill(kPoisonInt);
    work.fill(poison());
    expected_work.fill(poison());
    std::int32_t seed = in.flag() ? 0 : control_word(in);
    const std::int32_t control = seed;
    std::int32_t status = kPoisonInt;
    states_(&T, &N, &seed, path.data(), xi.data(), work.data(), &status);
    const std::int32_t want =
        expected_path(n, t, seq, control, xi.data(), expected.data(), expected_work.data());
    FUZZ_REQUIRE(seed == 0);
    FUZZ_REQUIRE(xi.holds(xi0));
    FUZZ_REQUIRE(status == want);
    FUZZ_REQUIRE(path.holds(expected));
    FUZZ_REQUIRE(work.matches(expected_work));
    if (n == 0) FUZZ_REQUIRE(untouched(work));
    FUZZ_REQUIRE(status == -1 || (status >= 1 && status <= T));
    const index_t written = status == -1 ? t : status - 1;
    for (index_t i = 0; i < t; ++i) {
        const std::int32_t s = path[static_cast<std::size_t>(i)];
        if (i < written)
            FUZZ_REQUIRE(s >= 1 && s <= N);
        else
            FUZZ_REQUIRE(s == kPoisonInt);
    }

    // Exactly one number per draw: the next one continues the followed
    // sequence.
    const std::int32_t zero = 0;
    FUZZ_REQUIRE(tavrel::rng_next(&zero) == seq.next(0));
}

void fuzz_counts(Input& in, std::int32_t N) {
    const index_t n = tavrel::extent(N);
    const std::int32_t T = in.dim(-1, 64);
    const index_t t = tavrel::extent(T);
    Buffer<std::int32_t> path(t);
    path.generate([&] { return in.state(N); });
    const auto path0 = path.snapshot();
    const std::int32_t pooled = in.miss();
    Buffer<double> tpm(n * n), work(n);
    tpm.fill(poison());
    work.fill(poison());
    esttpm_(path.data(), &T, &N, tpm.data(), &pooled, work.data());
    FUZZ_REQUIRE(path.holds(path0));
    if (n == 0) return;

    // Counts are whole numbers, so every sum is exact in any order; only the
    // divisions round, and they are done here as the routine does them.
    std::vector<double> counts(static_cast<std::size_t>(n * n), 0.0);
    for (index_t s = 0; s + 1 < t; ++s) {
        const std::int32_t a = path[static_cast<std::size_t>(s)],
                           b = path[static_cast<std::size_t>(s + 1)];
        if (a >= 1 && a <= N && b >= 1 && b <= N)
            counts[static_cast<std::size_t>((a - 1) + n * (b - 1))] += 1.0;
    }
    auto at = [&](index_t i, index_t j) { return static_cast<std::size_t>(i + n * j); };
    if (pooled <= 0) {
        FUZZ_REQUIRE(untouched(work));
        for (index_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (index_t j = 0; j < n; ++j) s += counts[at(i, j)];
            for (index_t j = 0; j < n; ++j) {
                const double want = s >= 1.0 ? counts[at(i, j)] / s : 1.0 / static_cast<double>(n);
                FUZZ_REQUIRE(tavrel::fuzz::same_bits(tpm[at(i, j)], want));
            }
        }
    } else {
        double total = 0.0;
        std::vector<double> into(static_cast<std::size_t>(n), 0.0);
        for (index_t j = 0; j < n; ++j) {
            for (index_t i = 0; i < n; ++i) into[static_cast<std::size_t>(j)] += counts[at(i, j)];
            total += into[static_cast<std::size_t>(j)];
        }
        for (index_t j = 0; j < n; ++j) {
            FUZZ_REQUIRE(tavrel::fuzz::same_bits(work[static_cast<std::size_t>(j)],
                                                 into[static_cast<std::size_t>(j)]));
            for (index_t i = 0; i < n; ++i)
                FUZZ_REQUIRE(same_value(tpm[at(i, j)], into[static_cast<std::size_t>(j)] / total));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::int32_t N = in.states(-2, 8, 130, 32);
    fuzz_draws(in, N);
    fuzz_counts(in, N);
    return 0;
}
