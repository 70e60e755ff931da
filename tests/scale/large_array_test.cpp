// Real calls on arrays of more than 2^32 elements, in a few hundred MB.
//
// Neither array below is ever backed by its full size:
//   - dtpm of derivp_ at N = 257 (N^2 * N(N - 1) elements, 35 GB of address
//     space) is an unreserved anonymous mapping; derivp_ writes 2N(N - 1)
//     entries, so only the pages it writes become memory, and the set of
//     resident pages shows every page it touched;
//   - xi of states_ at N = 16 and T - 1 = 342 * 49152 slabs (4.3e9
//     elements, 34 GB) is one 96 MiB block of slabs mapped read-only over
//     and over. 49152 = 3 * 2^14 slabs does not divide 2^24, so an offset
//     wrapped at 2^32 (a shift of 2^24 slabs) lands on different
//     probabilities and sends the path astray, and an offset wrapped at 2^31
//     goes negative into the inaccessible guard below the array.
// Both arrays sit between inaccessible guard regions.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tavrel.h"

namespace {

constexpr std::size_t kPage = 4096;

// An inaccessible reservation of guard + size + guard bytes.
struct Reservation {
    std::size_t size;
    std::size_t guard;
    char* base = nullptr;
    Reservation(std::size_t size_, std::size_t guard_) : size(size_), guard(guard_) {
        void* p = mmap(nullptr, size + 2 * guard, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) base = static_cast<char*>(p);
    }
    ~Reservation() {
        if (base != nullptr) munmap(base, size + 2 * guard);
    }
    char* body() const { return base + guard; }
};

TEST(LargeArrays, TransitionPatternPastTwoToTheThirtyTwoElements) {
    const std::int32_t N = 257;
    const std::size_t n = 257, p = n * (n - 1);
    const std::size_t elements = n * n * p;  // 4,345,495,808
    ASSERT_GT(elements, std::size_t{1} << 32);
    const std::size_t bytes = elements * sizeof(double);
    Reservation r(bytes, 16 * kPage);
    ASSERT_NE(r.base, nullptr);
    ASSERT_EQ(mprotect(r.body(), bytes, PROT_READ | PROT_WRITE), 0);
    madvise(r.body(), bytes, MADV_NOHUGEPAGE);  // one written entry, one page
    auto* dtpm = reinterpret_cast<double*>(r.body());

    const char spare = 0;
    derivp_(&spare, &N, dtpm);

    // Pages resident now: exactly those of the pattern entries. Nothing has
    // read the array yet, so a page outside the pattern was written by
    // derivp_ where it should not have been.
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j + 1 < n; ++j) {
            const std::size_t q = i * (n - 1) + j;
            positions.push_back(i + n * j + n * n * q);
            positions.push_back(i + n * (n - 1) + n * n * q);
        }
    std::vector<unsigned char> expected((bytes + kPage - 1) / kPage, 0);
    for (const std::size_t e : positions) expected[e * sizeof(double) / kPage] = 1;
    std::vector<unsigned char> resident(expected.size());
    ASSERT_EQ(mincore(r.body(), bytes, resident.data()), 0);
    std::size_t stray = 0, missing = 0;
    for (std::size_t g = 0; g < resident.size(); ++g) {
        const bool in = (resident[g] & 1) != 0;
        if (in && !expected[g]) ++stray;
        if (!in && expected[g]) ++missing;
    }
    EXPECT_EQ(stray, 0u) << "pages written outside the pattern";
    EXPECT_EQ(missing, 0u) << "pattern pages never written";

    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j + 1 < n; ++j) {
            const std::size_t q = i * (n - 1) + j;
            wrong += dtpm[i + n * j + n * n * q] != 1.0;
            wrong += dtpm[i + n * (n - 1) + n * n * q] != -1.0;
        }
    EXPECT_EQ(wrong, 0u);
    // The very last element is the -1 of the last parameter (from-state N,
    // to-state N - 1), 34 GB into the array.
    EXPECT_EQ(dtpm[elements - 1], -1.0);
}

// Probabilities of slab s of the repeated block: an eighth times 1..8, from a
// hash of (s, i, j), so slabs at different positions of the block differ.
double slab_entry(std::size_t s, std::size_t i, std::size_t j) {
    std::uint64_t h = s * 0x9e3779b97f4a7c15ULL + i * 0xbf58476d1ce4e5b9ULL + j * 0x94d049bb133111ebULL;
    h ^= h >> 31;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 29;
    return static_cast<double>(1 + h % 8) / 8.0;
}

TEST(LargeArrays, StatePathThroughPairwiseArrayPastTwoToTheThirtyTwoElements) {
    constexpr std::size_t n = 16, slab = n * n;
    constexpr std::size_t period = 3 * (std::size_t{1} << 14);  // slabs per block
    constexpr std::size_t blocks = 342;
    constexpr std::size_t steps = period * blocks;              // T - 1
    const std::size_t elements = slab * steps;                   // 4,303,355,904
    ASSERT_GT(elements, std::size_t{1} << 32);
    const std::size_t block_bytes = period * slab * sizeof(double);  // 96 MiB
    ASSERT_EQ(block_bytes % kPage, 0u);

    const int fd = memfd_create("tavrel-xi-block", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(block_bytes)), 0);
    void* w = mmap(nullptr, block_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(w, MAP_FAILED);
    auto* fill = static_cast<double*>(w);
    for (std::size_t s = 0; s < period; ++s)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) fill[i + n * j + slab * s] = slab_entry(s, i, j);

    Reservation r(block_bytes * blocks, 64 * kPage);
    ASSERT_NE(r.base, nullptr);
    for (std::size_t b = 0; b < blocks; ++b)
        ASSERT_NE(mmap(r.body() + b * block_bytes, block_bytes, PROT_READ, MAP_SHARED | MAP_FIXED,
                       fd, 0),
                  MAP_FAILED);
    const auto* xi = reinterpret_cast<const double*>(r.body());

    const auto T = static_cast<std::int32_t>(steps + 1);
    const std::int32_t N = n;
    std::vector<std::int32_t> path(steps + 1, 0);
    std::vector<double> work(n);
    std::int32_t seed = 1, status = 0;
    states_(&T, &N, &seed, path.data(), xi, work.data(), &status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(seed, 0);

    // The same path drawn here from the block itself, with 64-bit offsets
    // and the generator's sequence from the fixed restart.
    std::uint64_t state = 520932930u;
    auto draw = [&](const double* prob) {
        const double u = static_cast<double>(state % 10000000u) / 10000000.0;
        state = state * 16807u % 2147483647u;
        double sum = 0.0;
        for (std::size_t c = 0; c < n; ++c) {
            sum = sum + prob[c];
            if (sum >= u) return static_cast<std::int32_t>(c + 1);
        }
        return std::int32_t{-1};
    };
    double row[n];
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) s = s + fill[i + n * j];
        row[i] = s;
    }
    std::size_t first_wrong = steps + 1;
    std::int32_t prev = draw(row);
    if (path[0] != prev) first_wrong = 0;
    for (std::size_t t = 1; t <= steps && first_wrong > steps; ++t) {
        const double* sl = fill + slab * ((t - 1) % period);
        const auto from = static_cast<std::size_t>(prev - 1);
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            row[j] = sl[from + n * j];
            s = s + row[j];
        }
        for (std::size_t j = 0; j < n; ++j) row[j] = row[j] / s;
        prev = draw(row);
        if (path[t] != prev) first_wrong = t;
    }
    EXPECT_EQ(first_wrong, steps + 1) << "path departs from the drawing rule at time "
                                      << first_wrong + 1;
    munmap(w, block_bytes);
    close(fd);
}

}  // namespace
