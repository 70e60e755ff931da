// Reference forms of the likelihood and expectation-pass routines. Indices
// are written out by hand (i + n*j) on purpose: nothing here shares a helper
// with the library.
#include "reference.h"

#include <cstddef>

namespace tavrel::reference {

namespace {
using idx = std::ptrdiff_t;
// Negative extents become 0, so loops over them do not run, and widening to a signed
// 64-bit-capable type comes before the index products are formed.
idx ext(std::int32_t d) { return d > 0 ? d : 0; }
}  // namespace

// Forward pass that keeps only the current row: phi is normalised at each step and the sum divided
// out goes to scale[t], so the logs of scale add up to the log-likelihood.
void getl(const double* dens, const void*, const double* tpm, const double* delta,
          const std::int32_t* N, const std::int32_t* T, double* phi, double* work,
          double* scale) {
    const idx n = ext(*N), tl = ext(*T);
    if (tl < 1) return;
    if (n < 1) {
        for (idx t = 0; t < tl; ++t) scale[t] = 0.0;
        return;
    }
    double s = 0.0;
    for (idx i = 0; i < n; ++i) {
        phi[i] = delta[i] * dens[i];
        s = s + phi[i];
    }
    scale[0] = s;
    for (idx i = 0; i < n; ++i) phi[i] = phi[i] / s;
    for (idx t = 1; t < tl; ++t) {
        s = 0.0;
        for (idx j = 0; j < n; ++j) {
            double a = 0.0;
            // Storage is column-major with the source state first: for n = 2, the move from state
            // 0 to state 1 is tpm[0 + 2*1] = tpm[2].
            for (idx i = 0; i < n; ++i) a = a + phi[i] * tpm[i + n * j];
            // The new row is built in work because the old phi is still read for the remaining j.
            work[j] = a * dens[j + n * t];
            s = s + work[j];
        }
        scale[t] = s;
        for (idx j = 0; j < n; ++j) phi[j] = work[j] / s;
    }
}

// Same recursion as getl, but column t of alpha is kept for each time, and a sum below tol does
// not get divided out.
void afun(const double* dens, const double* delta, const double* tpm, const double* tol,
          const std::int32_t* T, const std::int32_t* N, double* work, double* scale,
          double* alpha) {
    const idx n = ext(*N), tl = ext(*T);
    const double g = *tol;
    if (tl < 1) return;
    if (n < 1) {
        // With no states the sum is 0, so a positive tol gives the same -1 marker as the underflow
        // branch below.
        for (idx t = 0; t < tl; ++t) scale[t] = g > 0.0 ? -1.0 : 0.0;
        return;
    }
    for (idx t = 0; t < tl; ++t) {
        double s = 0.0;
        for (idx j = 0; j < n; ++j) {
            if (t == 0) {
                work[j] = dens[j] * delta[j];
            } else {
                double a = 0.0;
                for (idx i = 0; i < n; ++i) a = a + alpha[i + n * (t - 1)] * tpm[i + n * j];
                work[j] = a * dens[j + n * t];
            }
            s = s + work[j];
        }
        // The test is strict, so a sum equal to tol is still normalised. Otherwise -1 marks the
        // step and the recursion goes on from a flat column, 0.25 each for n = 4.
        if (g > s) {
            scale[t] = -1.0;
            for (idx j = 0; j < n; ++j) alpha[j + n * t] = 1.0 / static_cast<double>(n);
        } else {
            scale[t] = s;
            for (idx j = 0; j < n; ++j) alpha[j + n * t] = work[j] / s;
        }
    }
}

// Backward pass. Columns are divided by their own sum rather than by afun's scale; the constant
// factor cancels when gfun and xfun normalise.
void bfun(const double* dens, const double*, const double* tpm, const double* tol,
          const std::int32_t* T, const std::int32_t* N, double* work, double* beta) {
    const idx n = ext(*N), tl = ext(*T);
    const double g = *tol;
    if (tl < 1 || n < 1) return;
    for (idx i = 0; i < n; ++i) beta[i + n * (tl - 1)] = 1.0;
    // The signed index lets the loop end below 0; with one time point it starts at -1 and only the
    // column of ones is written.
    for (idx t = tl - 2; t >= 0; --t) {
        double s = 0.0;
        for (idx j = 0; j < n; ++j) {
            double b = 0.0;
            for (idx k = 0; k < n; ++k)
                b = b + (tpm[j + n * k] * beta[k + n * (t + 1)]) * dens[k + n * (t + 1)];
            work[j] = b;
            s = s + work[j];
        }
        for (idx j = 0; j < n; ++j)
            beta[j + n * t] = g > s ? 1.0 / static_cast<double>(n) : work[j] / s;
    }
}

void gfun(const double* alpha, const double* beta, const double* tol, const std::int32_t* T,
          const std::int32_t* N, double* work, double* post) {
    const idx n = ext(*N), tl = ext(*T);
    const double g = *tol;
    // Only n needs a guard, for the division below; with no time points the loop is empty.
    if (n < 1) return;
    const double u = 1.0 / static_cast<double>(n);
    for (idx t = 0; t < tl; ++t) {
        double s = 0.0;
        for (idx i = 0; i < n; ++i) {
            work[i] = alpha[i + n * t] * beta[i + n * t];
            s = s + work[i];
        }
        for (idx i = 0; i < n; ++i) post[i + n * t] = g > s ? u : work[i] / s;
    }
}

// Slice t - 1 of xi holds the joint weights of state j at t - 1 and k at t. For n = 2, j = 1, k =
// 0, t = 2 the index is 1 + 0 + 4 = 5.
void xfun(const double* alpha, const double* beta, const double* dens, const double* tpm,
          const double* tol, const std::int32_t* T, const std::int32_t* N, double* work,
          double* xi) {
    const idx n = ext(*N), tl = ext(*T);
    const double g = *tol;
    if (n < 1 || tl < 2) return;
    const double v = 1.0 / static_cast<double>(n * n);
    for (idx t = 1; t < tl; ++t) {
        double s = 0.0;
        for (idx j = 0; j < n; ++j) {
            for (idx k = 0; k < n; ++k) {
                // The factors are multiplied one at a time in a fixed order, since regrouping them
                // can change the last bits of the result.
                double w = dens[k + n * t] * alpha[j + n * (t - 1)];
                w = w * beta[k + n * t];
                w = w * tpm[j + n * k];
                work[j + n * k] = w;
                s = s + w;
            }
        }
        for (idx j = 0; j < n; ++j)
            for (idx k = 0; k < n; ++k)
                xi[j + n * k + n * n * (t - 1)] = g > s ? v : work[j + n * k] / s;
    }
}

// gfun and xfun read the alpha and beta filled by the first two calls. The passes share work as
// scratch, and xfun needs n * n elements of it.
void recurse(const double* dens, const double* delta, const double* tpm, const double* tol,
             const std::int32_t* N, const std::int32_t* T, double* work, double* scale,
             double* alpha, double* beta, double* post, double* xi) {
    if (*T < 1) return;
    afun(dens, delta, tpm, tol, T, N, work, scale, alpha);
    bfun(dens, delta, tpm, tol, T, N, work, beta);
    gfun(alpha, beta, tol, T, N, work, post);
    xfun(alpha, beta, dens, tpm, tol, T, N, work, xi);
}

}  // namespace tavrel::reference
