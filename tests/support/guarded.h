// Arrays of exactly the stated extent, with guard zones on both sides, all
// pre-filled with a sentinel bit pattern. A kernel that reads past its extent
// sees the sentinel (a signalling-looking NaN), one that writes past it
// changes a guard; an output the kernel must not touch keeps its sentinel.
#pragma once

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <span>
#include <vector>

namespace tavrel::test {

inline constexpr std::size_t kGuard = 32;

template <class T>
T sentinel();
template <>
inline double sentinel<double>() {
    const std::uint64_t bits = 0x7ff4dead5eedbeefULL;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
template <>
inline std::int32_t sentinel<std::int32_t>() { return static_cast<std::int32_t>(0x5eedbeef); }

template <class T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
class Guarded {
public:
    explicit Guarded(std::size_t n) : n_(n), buf_(n + 2 * kGuard, sentinel<T>()) {}
    Guarded(std::span<const T> values) : Guarded(values.size()) {
        std::copy(values.begin(), values.end(), data());
    }
    Guarded(std::initializer_list<T> values) : Guarded(std::span<const T>(values.begin(), values.size())) {}

    T* data() { return buf_.data() + kGuard; }
    const T* data() const { return buf_.data() + kGuard; }
    std::size_t size() const { return n_; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    std::vector<T> values() const { return {data(), data() + n_}; }

    // Guard zones still hold the sentinel.
    bool guards_intact() const {
        for (std::size_t i = 0; i < kGuard; ++i) {
            if (!same_bits(buf_[i], sentinel<T>())) return false;
            if (!same_bits(buf_[kGuard + n_ + i], sentinel<T>())) return false;
        }
        return true;
    }
    // Nothing, inside or outside the extent, was written.
    bool untouched() const {
        for (const T& v : buf_)
            if (!same_bits(v, sentinel<T>())) return false;
        return true;
    }
    // Elements [from, to) still hold the sentinel.
    bool untouched(std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i)
            if (!same_bits(data()[i], sentinel<T>())) return false;
        return true;
    }
    // Contents equal `expected` bit for bit (for inputs that must not change).
    bool holds(std::span<const T> expected) const {
        if (expected.size() != n_) return false;
        if (n_ == 0) return true;  // memcmp must not see the null data of an empty span
        return std::memcmp(data(), expected.data(), n_ * sizeof(T)) == 0;
    }

private:
    std::size_t n_;
    std::vector<T> buf_;
};

// Bitwise equality of two sequences of doubles, reporting the first mismatch.
inline ::testing::AssertionResult BitsEqual(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes differ: " << a.size() << " vs " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_bits(a[i], b[i]))
            return ::testing::AssertionFailure()
                   << "element " << i << ": " << a[i] << " vs " << b[i] << " (hex "
                   << std::hexfloat << a[i] << " vs " << b[i] << std::defaultfloat << ")";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tavrel::test
