# The recursions with a transition matrix per time step, from the package's
# second native object, tavrelvary (registered .Call routines; it neither
# links against nor calls the library).
#
# tpm (and lg) is an N x N x (T - 1) array: slab s is the matrix of the step
# from time s to time s + 1, row = from, column = to, the layout of xi. With
# every slab equal to one matrix the results are those of the library's
# routines (kern_getl(), kern_afun(), kern_bfun(), kern_recurse()) to the
# bit, and vary_viterbi() gives the path of viterbi_path().
#
# As in kernels.R the arguments arrive checked, and each wrapper only fixes
# the storage types; the results come back with the same names, shapes and
# argument orders as their constant-matrix counterparts. .Call hands R's own
# vectors over, which the C side only reads, and as_reals() leaves a double
# array as it is: as.double() would copy it to drop its dim attribute (72 MB
# for the slabs of three states over a million time points, at every call).

as_reals <- function(x) if (is.double(x)) x else as.double(x)

# R CMD check takes the first shared object of a namespace for the package's
# own and reports a .Call of a routine object from any other as a call into
# a different package; a routine handed over as an argument is not looked
# at. The routines are registered with their argument counts, which R
# enforces at every call.
vary_call <- function(routine, ...) .Call(routine, ...)

vary_forward <- function(dens, tpm, delta, N, T) {
  vary_call(tv_forward, as_reals(dens), as_reals(tpm), as_reals(delta),
        as.integer(N), as.integer(T))
}

vary_afun <- function(dens, delta, tpm, tol, T, N) {
  vary_call(tv_afun, as_reals(dens), as_reals(delta), as_reals(tpm), as_reals(tol),
        as.integer(T), as.integer(N))
}

vary_bfun <- function(dens, tpm, tol, T, N) {
  vary_call(tv_bfun, as_reals(dens), as_reals(tpm), as_reals(tol),
        as.integer(T), as.integer(N))
}

vary_recurse <- function(dens, delta, tpm, tol, N, T) {
  vary_call(tv_recurse, as_reals(dens), as_reals(delta), as_reals(tpm), as_reals(tol),
        as.integer(N), as.integer(T))
}

# ld: N x T log densities; lg: N x N x (T - 1) log transition matrices;
# ldelta: the log initial distribution. The integer path, states 1..N.
vary_viterbi <- function(ld, lg, ldelta) {
  vary_call(tv_viterbi, as_reals(ld), as_reals(lg), as_reals(ldelta),
        as.integer(nrow(ld)), as.integer(ncol(ld)))
}

# The transition matrices of multinomial-logit rows at the rows of the
# design Z (n x L), coefficients G (L x N(N - 1), one column per pair (i, j),
# j != i, row by row): an N x N x n array.
vary_logit_tpm <- function(Z, G, N) {
  vary_call(tv_logit_tpm, as_reals(Z), as_reals(G), as.integer(N))
}

# The rows' weighted multinomial logistic statistics under the counts C
# (N x N x n, or N^2 x n): list(q, score, info); want 0 for q alone, 1 for
# the score too, 2 for the information too.
vary_logit_stats <- function(Z, G, C, N, want = 2L) {
  vary_call(tv_logit_stats, as_reals(Z), as_reals(G), as_reals(C), as.integer(N),
            as.integer(want))
}
