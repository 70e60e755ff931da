// Shared pieces of the fuzz targets: a decoder that turns the fuzzer's bytes
// into bounded dimensions, control words and hostile reals, and buffers of
// exactly the stated extent (malloc of the exact byte count, so the address
// sanitizer reports any element read or written past the end, and a zero
// extent is a live zero-byte block that must never be touched).
//
// Once the bytes run out, the decoder keeps going with a small generator
// seeded from the input, so a short input still fills large arrays, with
// plausible values (probabilities in (0, 1]) that keep the recursions in
// their ordinary range; the bytes themselves inject the special values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "frame/frame.h"

namespace tavrel::fuzz {

// A property failure is a crash the fuzzer records, with the reason on stderr.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}
#define FUZZ_REQUIRE(cond) \
    do {                   \
        if (!(cond)) ::tavrel::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (0)

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Bit-identical, except that two NaNs match whatever their payloads: x86
// hands on the payload of the first NaN operand, so a*b and b*a differ in
// payload when both are NaN although neither computation is wrong.
inline bool same_value(double a, double b) {
    return same_bits(a, b) || (std::isnan(a) && std::isnan(b));
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
        // The filler stream depends on the whole input, so inputs that
        // differ only in their tail still differ in their filled arrays.
        std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ size;
        for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
        filler_ = h;
    }

    bool exhausted() const { return pos_ >= size_; }

    std::uint8_t byte() {
        if (pos_ < size_) return data_[pos_++];
        return static_cast<std::uint8_t>(next_filler() >> 56);
    }

    std::uint32_t word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
        return w;
    }

    // An integer in lo..hi.
    std::int32_t dim(std::int32_t lo, std::int32_t hi) {
        const auto span = static_cast<std::uint32_t>(hi - lo + 1);
        return lo + static_cast<std::int32_t>(byte() % span);
    }

    // A state count: mostly in lo..hi, and for one first byte in `rare`
    // (a power of two up to 256) in hi+1..large, so that the strategies the
    // kernels take for many states (up to and past their largest
    // thresholds) are reached too, without such costly inputs crowding out
    // the rest.
    std::int32_t states(std::int32_t lo, std::int32_t hi, std::int32_t large, int rare) {
        const std::uint8_t b = byte();
        if (b >= 256 - 256 / rare)
            return hi + 1 +
                   static_cast<std::int32_t>(byte() % static_cast<std::uint32_t>(large - hi));
        return lo + static_cast<std::int32_t>(b % static_cast<std::uint32_t>(hi - lo + 1));
    }

    bool flag() { return (byte() & 1U) != 0; }

    // A hostile real: specials, raw bit patterns, or a plausible value.
    double real() {
        if (exhausted()) return plausible_filler();
        const std::uint8_t tag = byte();
        switch (tag % 8) {
            case 0: return special(tag / 8);
            case 1: {
                std::uint64_t bits = (std::uint64_t{word()} << 32) | word();
                double v;
                std::memcpy(&v, &bits, sizeof v);
                return v;
            }
            case 2: return -plausible();
            default: return plausible();
        }
    }

    // A threshold: the common ones, or any hostile real.
    double tol() {
        const std::uint8_t tag = byte();
        switch (tag % 8) {
            case 0: return -std::numeric_limits<double>::infinity();
            case 1: return 0.0;
            case 2: return 1e-300;
            case 3: return std::numeric_limits<double>::infinity();
            case 4: return plausible();
            default: return real();
        }
    }

    // A 32-bit integer that usually names a state 1..n, sometimes just
    // outside, sometimes anything at all.
    std::int32_t state(std::int32_t n) {
        const std::uint8_t tag = byte();
        switch (tag % 8) {
            case 0: return 0;
            case 1: return n + 1;
            case 2: return static_cast<std::int32_t>(word());
            case 3: return -1;
            default: return n > 0 ? 1 + static_cast<std::int32_t>(byte() % static_cast<unsigned>(n)) : 1;
        }
    }

    // A miss flag: 0, 1, negative, extreme, arbitrary.
    std::int32_t miss() {
        const std::uint8_t tag = byte();
        switch (tag % 8) {
            case 0: return 1;
            case 1: return -1;
            case 2: return std::numeric_limits<std::int32_t>::max();
            case 3: return std::numeric_limits<std::int32_t>::min();
            case 4: return static_cast<std::int32_t>(word());
            default: return 0;
        }
    }

    static double special(unsigned k) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        const double table[16] = {
            std::numeric_limits<double>::quiet_NaN(),
            -std::numeric_limits<double>::quiet_NaN(),
            inf,
            -inf,
            std::numeric_limits<double>::denorm_min(),
            -std::numeric_limits<double>::denorm_min(),
            std::numeric_limits<double>::min(),
            std::numeric_limits<double>::max(),
            -std::numeric_limits<double>::max(),
            0.0,
            -0.0,
            1.0,
            -1.0,
            0.5,
            1e-300,
            1e300,
        };
        return table[k % 16];
    }

private:
    double plausible() {
        const unsigned hi = byte(), lo = byte();
        return static_cast<double>(hi * 256U + lo + 1U) / 65536.0;
    }
    double plausible_filler() {
        return static_cast<double>((next_filler() >> 11) + 1) / 9007199254740992.0;
    }
    std::uint64_t next_filler() {  // splitmix64
        std::uint64_t z = (filler_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint64_t filler_;
};

// An array of exactly n elements (n < 0 counts as 0), owned, not copyable.
template <class T>
class Buffer {
public:
    explicit Buffer(index_t n) : n_(static_cast<std::size_t>(n > 0 ? n : 0)) {
        p_ = static_cast<T*>(std::malloc(n_ * sizeof(T)));
        if (p_ == nullptr && n_ > 0) std::abort();
    }
    ~Buffer() { std::free(p_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    T* data() { return p_; }
    const T* data() const { return p_; }
    std::size_t size() const { return n_; }
    T& operator[](std::size_t i) { return p_[i]; }
    const T& operator[](std::size_t i) const { return p_[i]; }

    void fill(T v) {
        for (std::size_t i = 0; i < n_; ++i) p_[i] = v;
    }
    template <class F>
    void generate(F&& f) {
        for (std::size_t i = 0; i < n_; ++i) p_[i] = f();
    }
    std::vector<T> snapshot() const { return std::vector<T>(p_, p_ + n_); }
    bool holds(const std::vector<T>& v) const {
        return v.size() == n_ && (n_ == 0 || std::memcmp(p_, v.data(), n_ * sizeof(T)) == 0);
    }
    bool holds(const Buffer& other) const {
        return other.n_ == n_ && (n_ == 0 || std::memcmp(p_, other.p_, n_ * sizeof(T)) == 0);
    }
    // Same values element by element, NaN matching NaN (reals only).
    bool matches(const Buffer& other) const {
        if (other.n_ != n_) return false;
        for (std::size_t i = 0; i < n_; ++i)
            if (!same_value(p_[i], other.p_[i])) return false;
        return true;
    }

private:
    std::size_t n_;
    T* p_;
};

// Fill pattern of outputs and scratch: a NaN no kernel produces, so an
// element that still holds it after a call was not written.
inline double poison() {
    const std::uint64_t bits = 0x7ff4dead5eedbeefULL;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
inline constexpr std::int32_t kPoisonInt = 0x5eedbeef;

inline bool untouched(const Buffer<double>& b) {
    for (std::size_t i = 0; i < b.size(); ++i)
        if (!same_bits(b[i], poison())) return false;
    return true;
}

}  // namespace tavrel::fuzz
