// Steps shared by the derivative recursions: the derivative arrays that ride
// along with the forward vector. The forward vector itself is carried by the
// pieces in likelihood/forward.h (which says what getl_ shares with them).
//
// Notation for step t (1-based as in the comments of the kernels), with phi,
// psi, omega those of step t-1 and s = scale(t-1):
//   A(i, p) = sum_j psi(j, p) tpm(j, i)
//   B(i, p) = sum_j dtpm(j, i, p) phi(j)
//   C(i)    = sum_j phi(j) tpm(j, i)          (the forward propagation, in work)
//   G(i, p) = A(i, p)/s + B(i, p)
// G is formed once per state, parameter and step and used by both derivative
// updates; IEEE addition commutes exactly, so B + A/s and A/s + B are the
// same bits.
#pragma once

#include "frame/frame.h"
#include "derivatives/derivatives.h"

namespace tavrel::recursion {

// Time 1: psi(i, p) = d1dens(i, p) delta(i) + ddelta(i, p) dens(i, 1).
void start_first(index_t n, index_t p, const double* delta, const double* ddelta,
                 const double* dens1, const double* d1dens, double* psi) noexcept;

// Time 1: omega(i, p, q) = ((d2dens(i,p,q) delta(i) + d1dens(i,q) ddelta(i,p))
//                           + ddelta(i,q) d1dens(i,p)) + d2delta(i,p,q) dens(i, 1).
void start_second(index_t n, index_t p, const double* delta, const double* ddelta,
                  const double* d2delta, const double* dens1, const double* d1dens,
                  const double* d2dens, double* omega) noexcept;

// g(i, p) = A(i, p)/s + B(i, p).
void transition_sums(index_t n, index_t p, const double* tpm, const double* dtpm,
                     const double* phi, const double* psi, double s, double* g) noexcept;

// In place over g: dwork(i, p) = g(i, p) dens(i, t) + C(i) d1dens(i, p).
void first_update(index_t n, index_t p, const double* c, const double* dens_t,
                  const double* d1dens, double* g_dwork) noexcept;

// d2work(i, p, q) = C(i) d2dens(i,p,q)
//                 + (G(i,p) d1dens(i,q) + ((E dens(i,t))/s + G(i,q) d1dens(i,p)))
// with E = sum_j [psi(j,p) dtpm(j,i,q) + psi(j,q) dtpm(j,i,p) + omega(j,p,q) tpm(j,i)],
// the three products of each j added one at a time.
void second_update(index_t n, index_t p, const double* tpm, const double* dtpm,
                   const double* psi, const double* omega, const double* c, const double* g,
                   const double* dens_t, const double* d1dens, const double* d2dens, double s,
                   double* d2work) noexcept;

// True when dtpm holds exactly the pattern derivp_ writes on a zeroed array:
// slab a < N(N-1) of from-state r = a/(N-1), to-state u = a%(N-1) has +1 at
// (r, u), -1 at (r, N) and zeros (of either sign) elsewhere; later slabs are
// zero.
bool holds_pattern(index_t n, index_t p, const double* dtpm) noexcept;

// True when no element is infinite or NaN.
bool all_finite(index_t count, const double* x) noexcept;

// dst = src, element by element.
void copy(index_t count, const double* src, double* dst) noexcept;

// With So = sum_i omega(i,p,q), Sp = sum_i psi(i,p), Sq = sum_i psi(i,q):
//   hessian:      out(p, q) = (So - (Sp Sq)/s)/s
//   information:  out(p, q) = ((Sp Sq)/s - So)/s
void close_matrix(index_t n, index_t p, const double* psi, const double* omega, double s,
                  Curvature kind, double* out) noexcept;

}  // namespace tavrel::recursion
