// .Call entry points of tavrelvary and their registration. The R wrappers
// (R/vary-kernels.R) hand over checked arguments; the checks here only make
// sure that no recursion reads past an array, whatever reaches it.
//
// Every output is a fresh R vector filled with zeros before the recursion
// writes it, like the arrays the library's .C wrappers pass, and the
// scratch arrays are R vectors too: nothing is allocated on the C heap, so
// an interrupt (R_CheckUserInterrupt in the loops) unwinds cleanly.
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include <cstring>

#include "vary.h"

namespace {

using tavrelvary::index_t;

// NA_INTEGER is the smallest int, so NA, zero and negative sizes all become 0 and the length
// products built from them never go negative. Only a wrong type or length raises an error.
index_t extent(SEXP d, const char* what) {
    if (TYPEOF(d) != INTSXP || XLENGTH(d) != 1) Rf_error("'%s' must be one integer", what);
    const int v = INTEGER(d)[0];
    return v > 0 && v != NA_INTEGER ? index_t{v} : 0;
}

// The length is a lower bound, so longer vectors pass and a need of 0 accepts an empty one.
// Integer vectors are rejected, not coerced. The result points into x itself, and Rf_error does
// not return, so callers need no failure path.
const double* reals(SEXP x, index_t need, const char* what) {
    if (TYPEOF(x) != REALSXP) Rf_error("'%s' must be a double vector", what);
    if (XLENGTH(x) < need)
        Rf_error("'%s' has %lld elements where %lld are needed", what,
                 static_cast<long long>(XLENGTH(x)), static_cast<long long>(need));
    return REAL(x);
}

// An empty vector is an error; of a longer one only the first element is used.
double scalar(SEXP x, const char* what) { return *reals(x, 1, what); }

// T time points have T - 1 transitions: 5 gives 4, while 1 and 0 both give 0, so an empty
// transition array is then accepted.
index_t slabs(index_t t_len) { return t_len > 1 ? t_len - 1 : 0; }

// A zero-filled double vector with dim attribute (d1, d2[, d3]); d3 < 0
// means a matrix.
SEXP zeros(index_t d1, index_t d2 = -1, index_t d3 = -1) {
    // Only a negative extent counts as absent. Zero is a real extent, so zeros(3, 3, 0) is an
    // empty array that still carries dim (3, 3, 0).
    const index_t len = d1 * (d2 < 0 ? 1 : d2) * (d3 < 0 ? 1 : d3);
    SEXP x = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(len)));
    // Rf_allocVector leaves numeric storage unset; all-zero bytes are +0.0 in IEEE doubles.
    if (len > 0) std::memset(REAL(x), 0, sizeof(double) * static_cast<std::size_t>(len));
    if (d2 >= 0) {
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, d3 < 0 ? 2 : 3));
        INTEGER(dim)[0] = static_cast<int>(d1);
        INTEGER(dim)[1] = static_cast<int>(d2);
        if (d3 >= 0) INTEGER(dim)[2] = static_cast<int>(d3);
        Rf_setAttrib(x, R_DimSymbol, dim);
        UNPROTECT(1);
    }
    // The vector goes back unprotected, so the caller has to PROTECT it before anything else
    // allocates.
    UNPROTECT(1);
    return x;
}

// A named list of the n PROTECTed values in items; unprotects them.
SEXP named_list(int n, const char* const* names, SEXP* items) {
    // The items must be the top n entries of the protection stack on entry, because the final
    // UNPROTECT pops by count, not by value. Callers therefore release their scratch vectors
    // first.
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; ++i) {
        SET_VECTOR_ELT(out, i, items[i]);
        // The fresh string is stored before the next allocation, so it needs no protection of its
        // own.
        SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2 + n);
    return out;
}

}  // namespace

extern "C" {

// For N = 2 and T = 3 this needs 6 densities, 2 * 2 * 2 = 8 transition values and 2 initial ones.
// The raw pointers stay valid across the allocations below because R keeps .Call arguments alive
// and does not move vectors.
SEXP tv_forward(SEXP dens, SEXP tpm, SEXP delta, SEXP N, SEXP T) {
    const index_t n = extent(N, "N"), t_len = extent(T, "T");
    const double* d = reals(dens, n * t_len, "dens");
    const double* m = reals(tpm, n * n * slabs(t_len), "tpm");
    const double* p0 = reals(delta, n, "delta");
    SEXP items[2];
    items[0] = PROTECT(zeros(n, -1));
    items[1] = PROTECT(zeros(t_len, -1));
    SEXP work = PROTECT(zeros(n));
    tavrelvary::scaled_forward(n, t_len, d, m, p0, REAL(items[0]), REAL(work), REAL(items[1]));
    // Pops work alone, which was protected last, leaving the two items on top for named_list.
    UNPROTECT(1);
    static const char* const names[] = {"phi", "scale"};
    return named_list(2, names, items);
}

// T comes before N here, unlike in tv_forward; both are plain integers, so a swapped call is
// caught only if some array turns out too short.
SEXP tv_afun(SEXP dens, SEXP delta, SEXP tpm, SEXP tol, SEXP T, SEXP N) {
    const index_t n = extent(N, "N"), t_len = extent(T, "T");
    const double* d = reals(dens, n * t_len, "dens");
    const double* p0 = reals(delta, n, "delta");
    const double* m = reals(tpm, n * n * slabs(t_len), "tpm");
    const double guard = scalar(tol, "tol");
    SEXP items[2];
    items[0] = PROTECT(zeros(t_len));
    items[1] = PROTECT(zeros(n, t_len));
    SEXP work = PROTECT(zeros(n));
    tavrelvary::guarded_forward(n, t_len, d, p0, m, guard, REAL(work), REAL(items[0]),
                                REAL(items[1]));
    UNPROTECT(1);
    static const char* const names[] = {"scale", "alpha"};
    return named_list(2, names, items);
}

SEXP tv_bfun(SEXP dens, SEXP tpm, SEXP tol, SEXP T, SEXP N) {
    const index_t n = extent(N, "N"), t_len = extent(T, "T");
    const double* d = reals(dens, n * t_len, "dens");
    const double* m = reals(tpm, n * n * slabs(t_len), "tpm");
    const double guard = scalar(tol, "tol");
    SEXP beta = PROTECT(zeros(n, t_len));
    SEXP work = PROTECT(zeros(n));
    tavrelvary::guarded_backward(n, t_len, d, m, guard, REAL(work), REAL(beta));
    // Nothing allocates between this and the return, so beta cannot be collected on the way out.
    UNPROTECT(2);
    return beta;
}

SEXP tv_recurse(SEXP dens, SEXP delta, SEXP tpm, SEXP tol, SEXP N, SEXP T) {
    const index_t n = extent(N, "N"), t_len = extent(T, "T");
    const double* d = reals(dens, n * t_len, "dens");
    const double* p0 = reals(delta, n, "delta");
    const double* m = reals(tpm, n * n * slabs(t_len), "tpm");
    const double guard = scalar(tol, "tol");
    SEXP items[5];
    items[0] = PROTECT(zeros(t_len));
    items[1] = PROTECT(zeros(n, t_len));
    items[2] = PROTECT(zeros(n, t_len));
    items[3] = PROTECT(zeros(n, t_len));
    // With T = 1 the third extent is 0, so xi stays a three-dimensional array, just an empty one.
    items[4] = PROTECT(zeros(n, n, slabs(t_len)));
    // One scratch array of N^2 for the four stages, as in the library's pass.
    SEXP work = PROTECT(zeros(n * n));
    double* w = REAL(work);
    double *scale = REAL(items[0]), *alpha = REAL(items[1]), *beta = REAL(items[2]);
    // The order matters: both posterior stages read alpha and beta, so the two guarded passes must
    // have filled them first. The stages share w, so nothing in it is kept for the caller.
    tavrelvary::guarded_forward(n, t_len, d, p0, m, guard, w, scale, alpha);
    tavrelvary::guarded_backward(n, t_len, d, m, guard, w, beta);
    tavrelvary::state_posteriors(n, t_len, alpha, beta, guard, w, REAL(items[3]));
    tavrelvary::pair_posteriors(n, t_len, alpha, beta, d, m, guard, w, REAL(items[4]));
    UNPROTECT(1);
    static const char* const names[] = {"scale", "alpha", "beta", "post", "xi"};
    return named_list(5, names, items);
}

SEXP tv_viterbi(SEXP ld, SEXP lg, SEXP ldelta, SEXP N, SEXP T) {
    const index_t n = extent(N, "N"), t_len = extent(T, "T");
    const double* l = reals(ld, n * t_len, "ld");
    const double* m = reals(lg, n * n * slabs(t_len), "lg");
    const double* p0 = reals(ldelta, n, "ldelta");
    // Unlike the other outputs this one is not zero-filled; the loop below sets each element
    // before the recursion runs.
    SEXP path = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(t_len)));
    SEXP back = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n * t_len)));
    SEXP v = PROTECT(zeros(n)), next = PROTECT(zeros(n));
    int* p = INTEGER(path);
    // No state at all: every position gets state 1, as a full tie would.
    for (index_t t = 0; t < t_len; ++t) p[t] = 1;
    tavrelvary::viterbi(n, t_len, l, m, p0, REAL(v), REAL(next), INTEGER(back), p);
    // Covers path, back, v and next; only path is handed back to R.
    UNPROTECT(4);
    return path;
}

// A design matrix (rows x L) and its coefficients (L x N(N - 1)).
static void logit_args(SEXP Z, SEXP G, index_t n, index_t* rows, index_t* L, const double** z,
                const double** g) {
    // The row and column counts come from Z's own dim attribute, so a plain vector, whose dim is
    // NULL, is refused. G is checked by length only: N = 3 with 2 columns in Z needs 2 * 3 * 2 =
    // 12 coefficients, and N of 0 or 1 needs none.
    SEXP dz = Rf_getAttrib(Z, R_DimSymbol);
    if (TYPEOF(dz) != INTSXP || XLENGTH(dz) != 2) Rf_error("'Z' must be a matrix");
    *rows = INTEGER(dz)[0];
    *L = INTEGER(dz)[1];
    *z = reals(Z, *rows * *L, "Z");
    *g = reals(G, *L * n * (n - 1), "G");
}

SEXP tv_logit_tpm(SEXP Z, SEXP G, SEXP N) {
    const index_t n = extent(N, "N");
    index_t rows, L;
    const double *z, *g;
    logit_args(Z, G, n, &rows, &L, &z, &g);
    // One N x N matrix for each row of Z.
    SEXP A = PROTECT(zeros(n, n, rows));
    SEXP eta = PROTECT(zeros(n)), p = PROTECT(zeros(n));
    tavrelvary::logit_matrices(n, rows, L, z, g, REAL(eta), REAL(p), REAL(A));
    UNPROTECT(3);
    return A;
}

SEXP tv_logit_stats(SEXP Z, SEXP G, SEXP C, SEXP N, SEXP want) {
    const index_t n = extent(N, "N");
    index_t rows, L;
    const double *z, *g;
    logit_args(Z, G, n, &rows, &L, &z, &g);
    // C holds one N x N slab per row of Z, the same layout that tv_logit_tpm returns.
    const double* c = reals(C, n * n * rows, "C");
    if (TYPEOF(want) != INTSXP || XLENGTH(want) != 1) Rf_error("'want' must be one integer");
    const int w = INTEGER(want)[0];
    // The number of coefficients in G, which sizes the score and both sides of info: N = 3 and L =
    // 2 give 12 and 12 x 12. For N = 0 the product is 0, not negative.
    const index_t kt = n * (n - 1) * L;
    SEXP items[3];
    items[0] = PROTECT(zeros(1));
    items[1] = PROTECT(zeros(kt));
    // Below 2, NA included, info is an empty vector without dim, so the list keeps its three names
    // and the large matrix is not allocated.
    items[2] = PROTECT(w >= 2 ? zeros(kt, kt) : zeros(0));
    SEXP eta = PROTECT(zeros(n)), p = PROTECT(zeros(n));
    tavrelvary::logit_stats(n, rows, L, z, g, c, w, REAL(eta), REAL(p), REAL(items[0]),
                            REAL(items[1]), REAL(items[2]));
    UNPROTECT(2);
    static const char* const names[] = {"q", "score", "info"};
    return named_list(3, names, items);
}

// The casts drop the signatures, so each count must be kept equal to the function's parameter
// count by hand; R checks calls against it. The null row ends the table.
static const R_CallMethodDef call_methods[] = {
    {"tv_logit_tpm", reinterpret_cast<DL_FUNC>(&tv_logit_tpm), 3},
    {"tv_logit_stats", reinterpret_cast<DL_FUNC>(&tv_logit_stats), 5},
    {"tv_forward", reinterpret_cast<DL_FUNC>(&tv_forward), 5},
    {"tv_afun", reinterpret_cast<DL_FUNC>(&tv_afun), 6},
    {"tv_bfun", reinterpret_cast<DL_FUNC>(&tv_bfun), 5},
    {"tv_recurse", reinterpret_cast<DL_FUNC>(&tv_recurse), 6},
    {"tv_viterbi", reinterpret_cast<DL_FUNC>(&tv_viterbi), 5},
    {nullptr, nullptr, 0}};

// R finds this function by name when it loads the library, so the suffix must match the library's
// name. The last two calls limit lookup to the table above and make .Call take symbol objects
// instead of strings.
void attribute_visible R_init_tavrelvary(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}

}  // extern "C"
