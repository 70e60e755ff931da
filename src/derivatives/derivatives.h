// Typed internal entry points of the derivative kernels. Extents are already
// clamped (negative dimensions are 0); the recursions expect t_len >= 1, the
// exported wrappers return early for an empty series.
//
// The density derivatives take y(t) and miss(t) by address: miss is looked at
// only once N >= 1 is known, and y, mu, dens and xdes only at an observed
// time point, so a missing observation may carry anything there.
#pragma once

#include <cstdint>

#include "frame/frame.h"
#include "frame/simd.h"

namespace tavrel {

// d1dens(i, c + k) = d dens(i) / d beta(k) for one time point, c = n(n - 1).
// `spare` is never read.
void density_first(const double* dens, const double* mu, const double* y,
                   const std::int32_t* miss, const double* xdes, const void* spare, index_t n,
                   index_t p, index_t k, double* d1dens) noexcept;

// d2dens(i, c + a, c + b) = d2 dens(i) / d beta(a) d beta(b) for one time
// point, from the d1dens of the same time point.
void density_second(const double* dens, const double* mu, const double* y,
                    const std::int32_t* miss, const double* xdes, index_t n, index_t p,
                    index_t k, const double* d1dens, double* d2dens) noexcept;

// Inside a recursion, after density_second has filled the same array for an
// earlier time point: rewrites the regression block only, with the values a
// full call gives. Everything outside it is still the zeros of the earlier
// call. N >= 1 is not required. (density_first_block, its first-order
// counterpart, is inline in derivatives/first_block.h.)
void density_second_block(const double* dens, const double* mu, const double* y,
                          const std::int32_t* miss, const double* xdes, index_t n, index_t p,
                          index_t k, const double* d1dens, double* d2dens) noexcept;

// The +1/-1 entries of d tpm / d theta; every other entry is left alone.
void transition_pattern(index_t n, double* dtpm) noexcept;

// Inputs of the derivative recursions; none of them is written.
struct DerivativeModel {
    const double* dens;     // N x T
    const double* mu;       // N x T, read only by the density derivatives
    const double* y;        // T
    const std::int32_t* miss;  // T
    const double* xdes;     // K x N x T
    const double* tpm;      // N x N
    const double* delta;    // N
    const double* ddelta;   // N x P
    const double* d2delta;  // N x P x P (second-order recursion only)
    const double* dtpm;     // N x N x P
    index_t n;
    index_t t_len;
    index_t k;
    index_t p;
};

// Arrays of the forward recursion and its first derivatives.
struct FirstOrderArrays {
    double* d1dens;  // N x P
    double* phi;     // N
    double* work;    // N
    double* psi;     // N x P
    double* dwork;   // N x P
    double* scale;   // T
};

// Arrays of the second derivatives.
struct SecondOrderArrays {
    double* d2dens;  // N x P x P
    double* omega;   // N x P x P
    double* d2work;  // N x P x P
};

// Which matrix closes the second-order recursion: the Hessian of log L or
// its negative, the observed information.
enum class Curvature { hessian, information };

// Forward recursion with the scaled first derivatives, on the path of width
// w (one of simd::supported(); every path gives the same bits). `spare` is
// handed to the density derivatives, which never read it.
void gradient_recursion(simd::Width w, const DerivativeModel& m, const void* spare,
                        const FirstOrderArrays& f) noexcept;

// Forward recursion with first and second derivatives, closed into the P x P
// matrix `out` (not written when P = 0).
void curvature_recursion(simd::Width w, const DerivativeModel& m, const void* spare,
                         const FirstOrderArrays& f, const SecondOrderArrays& g, Curvature kind,
                         double* out) noexcept;

}  // namespace tavrel
