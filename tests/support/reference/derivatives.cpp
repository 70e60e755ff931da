// Reference forms of the density and transition derivatives and of the three
// derivative recursions, each loop in the order and grouping of the
// mathematics, every intermediate array written in full at every step.
#include "reference.h"

#include <cstddef>

namespace tavrel::reference {

namespace {
using idx = std::ptrdiff_t;
// Negative extents count as zero, so the loops below run no passes instead of forming negative
// offsets.
idx ext(std::int32_t d) { return d > 0 ? d : 0; }
}  // namespace

// Handles one time step: callers pass pointers already advanced to that step. The value is the
// derivative of a Poisson density whose log mean is linear in xdes, which works out as x * (y -
// mu) * dens. P must be at least n(n-1) + K, or the writes run past d1dens.
void deriv1f(const double* dens, const double* mu, const double* y, const std::int32_t* miss,
             const double* xdes, const void*, const std::int32_t* N, const std::int32_t* P,
             const std::int32_t* K, double* d1dens) {
    const idx n = ext(*N), np = ext(*P), nk = ext(*K);
    if (n < 1) return;
    for (idx e = 0; e < n * np; ++e) d1dens[e] = 0.0;
    // A flagged observation leaves through here after the clearing above, so its derivatives are
    // zero and not left over from the previous step.
    if (*miss > 0) return;
    // The first n(n-1) columns belong to the transition parameters, on which the density does not
    // depend, so they stay zero. With n = 3 the covariate columns start at 6.
    const idx c = n * (n - 1);
    for (idx i = 0; i < n; ++i) {
        // Relative distance of the observation from its mean: y = 3 and mu = 2 give 0.5.
        const double a = *y / mu[i] - 1.0;
        for (idx k = 0; k < nk; ++k)
            d1dens[i + n * (c + k)] = ((xdes[k + nk * i] * mu[i]) * a) * dens[i];
    }
}

// Applies the product rule once more to the deriv1f result, so d1dens must already hold the first
// derivatives for this same step. Entries with either index below n(n-1) stay zero.
void deriv2f(const double* dens, const double* mu, const double* y, const std::int32_t* miss,
             const double* xdes, const std::int32_t* N, const std::int32_t* P,
             const std::int32_t* K, const double* d1dens, double* d2dens) {
    const idx n = ext(*N), np = ext(*P), nk = ext(*K);
    if (n < 1) return;
    for (idx e = 0; e < n * np * np; ++e) d2dens[e] = 0.0;
    if (*miss > 0) return;
    const idx c = n * (n - 1);
    for (idx i = 0; i < n; ++i) {
        const double m = mu[i], d = dens[i];
        const double a = *y / m - 1.0;
        // Size of the change in a per unit of mu; the minus sign is applied where b is used. For x
        // = 1, y = 3, mu = 2: a = 0.5, b = 0.75, u = v = 2 and dd = d, so the entry is (2d + 2d) *
        // 0.5 - 4d * 0.75 = -d.
        const double b = *y / (m * m);
        for (idx ka = 0; ka < nk; ++ka) {
            const double u = xdes[ka + nk * i] * m;
            const double dd = d1dens[i + n * (c + ka)];
            for (idx kb = 0; kb < nk; ++kb) {
                const double v = m * xdes[kb + nk * i];
                d2dens[i + n * (c + ka) + n * np * (c + kb)] =
                    ((xdes[kb + nk * i] * u) * d + dd * v) * a - ((v * u) * d) * b;
            }
        }
    }
}

// Writes just the nonzero entries, so the caller must hand in a zeroed dtpm. Each row of the
// transition matrix has its own n-1 parameters, namely its entries before the last column.
void derivp(const void*, const std::int32_t* N, double* dtpm) {
    const idx n = ext(*N);
    if (n < 2) return;
    for (idx i = 0; i < n; ++i) {
        // Row i owns parameters p0 to p0 + n - 2. With n = 3, row 1 owns 2 and 3.
        const idx p0 = i * (n - 1);
        for (idx j = 0; j < n - 1; ++j) dtpm[i + n * j + n * n * (p0 + j)] = 1.0;
        // The last column is one minus the others, so it falls as any of them rises and each row's
        // derivatives sum to zero.
        for (idx j = 0; j < n - 1; ++j) dtpm[i + n * (n - 1) + n * n * (p0 + j)] = -1.0;
    }
}

namespace {

// Both second-derivative recursions; `negate` selects the information matrix.
void second_order(const double* dens, const double* mu, const double* y,
                  const std::int32_t* miss, const double* xdes, const void* spare,
                  const double* tpm, const double* delta, const double* ddelta,
                  const double* d2delta, const std::int32_t* N, const std::int32_t* T,
                  const std::int32_t* K, const std::int32_t* P, const double* dtpm,
                  double* d1dens, double* d2dens, double* phi, double* work, double* psi,
                  double* omega, double* dwork, double* d2work, double* scale, double* out,
                  bool negate) {
    const idx n = ext(*N), tl = ext(*T), nk = ext(*K), np = ext(*P);
    // With no time steps nothing is written, not even out.
    if (tl < 1) return;
    const idx nn = n * n, npp = n * np;
    double s = 0.0;
    for (idx t = 0; t < tl; ++t) {
        // deriv1f has to come first, because deriv2f reads the d1dens it fills.
        deriv1f(dens + n * t, mu + n * t, y + t, miss + t, xdes + nk * n * t, spare, N, P, K,
                d1dens);
        deriv2f(dens + n * t, mu + n * t, y + t, miss + t, xdes + nk * n * t, N, P, K, d1dens,
                d2dens);
        if (n < 1) {
            scale[t] = 0.0;
            s = 0.0;
            continue;
        }
        const double* dt = dens + n * t;
        if (t == 0) {
            s = 0.0;
            // Plain product rule on delta * dens. Only phi is normalised afterwards; psi and omega
            // stay undivided, and the next step divides them by s.
            for (idx i = 0; i < n; ++i) {
                phi[i] = delta[i] * dt[i];
                s = s + phi[i];
                for (idx p = 0; p < np; ++p) {
                    psi[i + n * p] = d1dens[i + n * p] * delta[i] + ddelta[i + n * p] * dt[i];
                    for (idx q = 0; q < np; ++q)
                        omega[i + n * p + npp * q] =
                            ((d2dens[i + n * p + npp * q] * delta[i] +
                              d1dens[i + n * q] * ddelta[i + n * p]) +
                             ddelta[i + n * q] * d1dens[i + n * p]) +
                            d2delta[i + n * p + npp * q] * dt[i];
                }
            }
            scale[0] = s;
            for (idx i = 0; i < n; ++i) phi[i] = phi[i] / s;
            continue;
        }
        // On entry phi, psi, omega and s all belong to step t-1. The second derivatives come first
        // because they need the old psi and phi, which the later loops replace.
        for (idx i = 0; i < n; ++i) {
            for (idx p = 0; p < np; ++p) {
                for (idx q = 0; q < np; ++q) {
                    double ap = 0.0, aq = 0.0, bp = 0.0, bq = 0.0, c = 0.0, e = 0.0;
                    for (idx j = 0; j < n; ++j) {
                        const double tji = tpm[j + n * i];
                        ap = ap + psi[j + n * p] * tji;
                        aq = aq + psi[j + n * q] * tji;
                        bp = bp + dtpm[j + n * i + nn * p] * phi[j];
                        bq = bq + dtpm[j + n * i + nn * q] * phi[j];
                        c = c + phi[j] * tji;
                        // Cross terms of the product rule, one for each order of p and q. There is
                        // no term for a second derivative of tpm, which is taken as linear in its
                        // parameters.
                        e = e + psi[j + n * p] * dtpm[j + n * i + nn * q];
                        e = e + psi[j + n * q] * dtpm[j + n * i + nn * p];
                        e = e + omega[j + n * p + npp * q] * tji;
                    }
                    // Whatever comes from psi or omega is divided by the previous s, while terms
                    // built on phi are not, since phi is already normalised.
                    const double inner =
                        (e * dt[i]) / s + (bq + aq / s) * d1dens[i + n * p];
                    const double mixed = (bp + ap / s) * d1dens[i + n * q] + inner;
                    d2work[i + n * p + npp * q] = c * d2dens[i + n * p + npp * q] + mixed;
                }
            }
        }
        // The copy waits until d2work is complete, because every state i reads omega for all
        // states j.
        for (idx i = 0; i < n; ++i)
            for (idx p = 0; p < np; ++p)
                for (idx q = 0; q < np; ++q)
                    omega[i + n * p + npp * q] = d2work[i + n * p + npp * q];
        for (idx i = 0; i < n; ++i) {
            for (idx p = 0; p < np; ++p) {
                double a = 0.0, b = 0.0, c = 0.0;
                for (idx j = 0; j < n; ++j) {
                    a = a + psi[j + n * p] * tpm[j + n * i];
                    b = b + dtpm[j + n * i + nn * p] * phi[j];
                    c = c + phi[j] * tpm[j + n * i];
                }
                // Same update as in getgl: psi ends up as the derivative of the forward sums over
                // the likelihood of the steps before t.
                dwork[i + n * p] = ((a / s) + b) * dt[i] + c * d1dens[i + n * p];
            }
        }
        for (idx e = 0; e < npp; ++e) psi[e] = dwork[e];
        double sum = 0.0;
        for (idx i = 0; i < n; ++i) {
            double c = 0.0;
            for (idx j = 0; j < n; ++j) c = c + phi[j] * tpm[j + n * i];
            work[i] = c * dt[i];
        }
        for (idx i = 0; i < n; ++i) sum = sum + work[i];
        // s may change only now, after both derivative updates have used the previous value. For
        // work = {0.1, 0.3}, s is 0.4 and phi becomes {0.25, 0.75}.
        s = sum;
        scale[t] = s;
        for (idx i = 0; i < n; ++i) phi[i] = work[i] / s;
    }
    for (idx p = 0; p < np; ++p) {
        for (idx q = 0; q < np; ++q) {
            double so = 0.0, sp = 0.0, sq = 0.0;
            for (idx i = 0; i < n; ++i) {
                so = so + omega[i + n * p + npp * q];
                sp = sp + psi[i + n * p];
                sq = sq + psi[i + n * q];
            }
            // Second derivative of the log likelihood, L''/L - L'L'/L^2, with the common scaling
            // cancelled. The negated form swaps the operands instead of flipping the sign of the
            // result, so equal terms give +0 and not -0.
            out[p + np * q] = negate ? ((sp * sq) / s - so) / s : (so - (sp * sq) / s) / s;
        }
    }
}

}  // namespace

// First-order recursion alone. The final psi is not divided by the last scale; column sums of psi
// over scale[T-1] give the gradient of the log likelihood, and the logs of scale add up to the log
// likelihood itself. With T = 1, work and dwork are never written.
void getgl(const double* dens, const double* mu, const double* y, const std::int32_t* miss,
           const double* xdes, const void* spare, const double* tpm, const double* delta,
           const double* ddelta, const std::int32_t* N, const std::int32_t* T,
           const std::int32_t* K, const std::int32_t* P, const double* dtpm, double* d1dens,
           double* phi, double* work, double* psi, double* dwork, double* scale) {
    const idx n = ext(*N), tl = ext(*T), nk = ext(*K), np = ext(*P);
    if (tl < 1) return;
    const idx nn = n * n;
    for (idx t = 0; t < tl; ++t) {
        deriv1f(dens + n * t, mu + n * t, y + t, miss + t, xdes + nk * n * t, spare, N, P, K,
                d1dens);
        if (n < 1) {
            scale[t] = 0.0;
            continue;
        }
        const double* dt = dens + n * t;
        if (t == 0) {
            double s = 0.0;
            for (idx i = 0; i < n; ++i) {
                phi[i] = delta[i] * dt[i];
                s = s + phi[i];
                for (idx p = 0; p < np; ++p)
                    psi[i + n * p] = d1dens[i + n * p] * delta[i] + ddelta[i + n * p] * dt[i];
            }
            scale[0] = s;
            for (idx i = 0; i < n; ++i) phi[i] = phi[i] / s;
            continue;
        }
        // The previous step's normaliser, already applied to phi but not yet to psi.
        const double s = scale[t - 1];
        for (idx i = 0; i < n; ++i) {
            for (idx p = 0; p < np; ++p) {
                double a = 0.0, b = 0.0, c = 0.0;
                for (idx j = 0; j < n; ++j) {
                    a = a + psi[j + n * p] * tpm[j + n * i];
                    b = b + dtpm[j + n * i + nn * p] * phi[j];
                    c = c + phi[j] * tpm[j + n * i];
                }
                dwork[i + n * p] = ((a / s) + b) * dt[i] + c * d1dens[i + n * p];
            }
        }
        // psi is replaced only after all states are done, since each of them reads the whole old
        // column.
        for (idx e = 0; e < n * np; ++e) psi[e] = dwork[e];
        double sum = 0.0;
        for (idx i = 0; i < n; ++i) {
            double c = 0.0;
            for (idx j = 0; j < n; ++j) c = c + phi[j] * tpm[j + n * i];
            work[i] = c * dt[i];
        }
        for (idx i = 0; i < n; ++i) sum = sum + work[i];
        scale[t] = sum;
        for (idx i = 0; i < n; ++i) phi[i] = work[i] / sum;
    }
}

void gethgl(const double* dens, const double* mu, const double* y, const std::int32_t* miss,
            const double* xdes, const void* spare, const double* tpm, const double* delta,
            const double* ddelta, const double* d2delta, const std::int32_t* N,
            const std::int32_t* T, const std::int32_t* K, const std::int32_t* P,
            const double* dtpm, const void*, double* d1dens, double* d2dens, double* phi,
            double* work, double* psi, double* omega, double* dwork, double* d2work,
            double* scale, double* hess) {
    // The last argument false keeps the sign, so hess receives the second derivatives of the log
    // likelihood.
    second_order(dens, mu, y, miss, xdes, spare, tpm, delta, ddelta, d2delta, N, T, K, P, dtpm,
                 d1dens, d2dens, phi, work, psi, omega, dwork, d2work, scale, hess, false);
}

void covrec(const double* dens, const double* mu, const double* y, const std::int32_t* miss,
            const double* xdes, const double* tpm, const double* delta, const double* ddelta,
            const double* d2delta, const std::int32_t* N, const std::int32_t* T,
            const std::int32_t* K, const std::int32_t* P, const double* dtpm, const void*,
            double* d1dens, double* d2dens, double* phi, double* work, double* psi,
            double* omega, double* dwork, double* d2work, double* scale, double* info) {
    // N fills the spare slot because covrec has no such argument in that position; deriv1f ignores
    // it. With true, info receives the negative of what gethgl computes.
    second_order(dens, mu, y, miss, xdes, N, tpm, delta, ddelta, d2delta, N, T, K, P, dtpm,
                 d1dens, d2dens, phi, work, psi, omega, dwork, d2work, scale, info, true);
}

}  // namespace tavrel::reference
