// Density derivatives and the transition pattern: deriv1f_, deriv2f_, derivp_.
//
// Properties checked for every input:
//   - no array is read or written outside its extent; spare is a zero-byte
//     block; with N < 1 nothing is written at all;
//   - no input array changes;
//   - every entry outside the regression block is +0, and so is every entry
//     when miss > 0, where only miss may be read;
//   - each regression entry has the value of its closed form, with the
//     grouping the routines promise, bit for bit (NaN where NaN);
//   - derivp_ writes +1/-1 at the 2N(N-1) pattern positions, keeps every
//     other element bit for bit, and a second call changes nothing.
// P is N(N-1) + K, or up to two more: extra trailing columns must stay 0.
#include <cstdint>

#include "fuzz_input.h"
#include "tavrel.h"

using tavrel::index_t;
using tavrel::fuzz::Buffer;
using tavrel::fuzz::Input;
using tavrel::fuzz::poison;
using tavrel::fuzz::same_bits;
using tavrel::fuzz::same_value;
using tavrel::fuzz::untouched;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::int32_t N = in.dim(-2, 8);
    const std::int32_t K = in.dim(0, 4);
    const std::int32_t extra = in.dim(0, 2) == 2 ? in.dim(1, 2) : 0;
    const index_t n = tavrel::extent(N), k = K;
    const index_t c = tavrel::transition_params(n);
    const std::int32_t P = static_cast<std::int32_t>(c + k + extra);
    const index_t p = P;

    Buffer<double> dens(n), mu(n), y(1), xdes(k * n);
    Buffer<std::int32_t> miss(1);
    dens.generate([&] { return in.real(); });
    mu.generate([&] { return in.real(); });
    y.generate([&] { return in.flag() ? in.real() : static_cast<double>(in.dim(0, 20)); });
    miss.generate([&] { return in.miss(); });
    xdes.generate([&] { return in.real(); });
    const auto dens0 = dens.snapshot(), mu0 = mu.snapshot(), y0 = y.snapshot(),
               xdes0 = xdes.snapshot();
    const auto miss0 = miss.snapshot();
    auto inputs_intact = [&] {
        return dens.holds(dens0) && mu.holds(mu0) && y.holds(y0) && xdes.holds(xdes0) &&
               miss.holds(miss0);
    };
    Buffer<double> spare(0);
    const bool observed = miss[0] <= 0;
    // At a missing time point nothing but miss may be read: hand zero-byte
    // blocks for the rest.
    const double* dens_arg = observed ? dens.data() : spare.data();
    const double* mu_arg = observed ? mu.data() : spare.data();
    const double* y_arg = observed ? y.data() : spare.data();
    const double* xdes_arg = observed ? xdes.data() : spare.data();

    Buffer<double> d1(n * p);
    d1.fill(poison());
    deriv1f_(dens_arg, mu_arg, y_arg, miss.data(), xdes_arg, spare.data(), &N, &P, &K,
             d1.data());
    FUZZ_REQUIRE(inputs_intact());
    for (index_t i = 0; i < n; ++i) {
        const double m = mu[static_cast<std::size_t>(i)];
        const double a = y[0] / m - 1.0;
        for (index_t q = 0; q < p; ++q) {
            const double got = d1[static_cast<std::size_t>(i + n * q)];
            if (!observed || q < c || q >= c + k) {
                FUZZ_REQUIRE(same_bits(got, 0.0));
                continue;
            }
            const double x = xdes[static_cast<std::size_t>((q - c) + k * i)];
            FUZZ_REQUIRE(same_value(got, ((x * m) * a) * dens[static_cast<std::size_t>(i)]));
        }
    }

    // Second derivatives, from this d1dens or from an arbitrary one.
    if (in.flag()) d1.generate([&] { return in.real(); });
    const auto d10 = d1.snapshot();
    Buffer<double> d2(n * p * p);
    d2.fill(poison());
    deriv2f_(dens_arg, mu_arg, y_arg, miss.data(), xdes_arg, &N, &P, &K, d1.data(), d2.data());
    FUZZ_REQUIRE(inputs_intact() && d1.holds(d10));
    for (index_t i = 0; i < n; ++i) {
        const double m = mu[static_cast<std::size_t>(i)], d = dens[static_cast<std::size_t>(i)];
        const double A = y[0] / m - 1.0, B = y[0] / (m * m);
        for (index_t q = 0; q < p; ++q) {
            for (index_t r = 0; r < p; ++r) {
                const double got = d2[static_cast<std::size_t>(i + n * q + n * p * r)];
                const bool block = q >= c && q < c + k && r >= c && r < c + k;
                if (!observed || !block) {
                    FUZZ_REQUIRE(same_bits(got, 0.0));
                    continue;
                }
                const double xa = xdes[static_cast<std::size_t>((q - c) + k * i)];
                const double xb = xdes[static_cast<std::size_t>((r - c) + k * i)];
                const double u = xa * m, v = m * xb;
                const double D = d1[static_cast<std::size_t>(i + n * q)];
                const double want = ((xb * u) * d + D * v) * A - ((v * u) * d) * B;
                FUZZ_REQUIRE(same_value(got, want));
            }
        }
    }
    if (n == 0) FUZZ_REQUIRE(untouched(d1) && untouched(d2));

    // The transition pattern over whatever the array held before.
    Buffer<double> dtpm(n * n * p);
    const double before = in.real();
    dtpm.fill(before);
    derivp_(spare.data(), &N, dtpm.data());
    for (index_t i = 0; i < n; ++i) {
        for (index_t j = 0; j < n; ++j) {
            for (index_t q = 0; q < p; ++q) {
                const double got = dtpm[static_cast<std::size_t>(i + n * j + n * n * q)];
                double want = before;
                if (n >= 2 && q >= i * (n - 1) && q < (i + 1) * (n - 1)) {
                    const index_t col = q - i * (n - 1);  // to-state of parameter q
                    if (j == col) want = 1.0;
                    if (j == n - 1) want = -1.0;
                }
                FUZZ_REQUIRE(same_bits(got, want));
            }
        }
    }
    const auto once = dtpm.snapshot();
    derivp_(spare.data(), &N, dtpm.data());
    FUZZ_REQUIRE(dtpm.holds(once));
    return 0;
}
