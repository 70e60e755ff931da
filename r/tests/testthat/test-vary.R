# The recursions with a transition matrix per step (the tavrelvary object).

vary_random <- function(n, nt, slabs = max(nt - 1L, 0L)) {
  rows <- function() {
    m <- matrix(runif(n * n, 0.05, 1), n, n)
    m / rowSums(m)
  }
  list(dens = matrix(runif(n * nt), n, nt),
       tpm = array(c(numeric(0), unlist(replicate(slabs, rows(), simplify = FALSE))), c(n, n, slabs)),
       delta = { d <- runif(n); d / sum(d) })
}

test_that("with one matrix in every slab the recursions give the library's bits", {
  # State counts on both sides of every switch of strategy in the library's
  # likelihood kernels (scalar/vector forward steps, transposed rows, the
  # backward pass's unrolled and column forms, the posterior blocks).
  states <- c(1:9, 15, 16, 17, 32, 33, 64, 65, 128, 129)
  set.seed(20)
  fired <- c(afun = FALSE, gfun = FALSE, xfun = FALSE)
  for (n in states) for (nt in c(1L, 2L, 7L)) {
    x <- vary_random(n, nt, slabs = 1L)
    g <- matrix(x$tpm[, , 1], n, n)
    # Two nearly vanished time points, so that a threshold between the
    # ordinary sums and theirs sends the forward, backward and pairwise
    # passes through their guards; 0.6 / n does the same for the state
    # posteriors, whose sums are near 1 / n.
    if (nt == 7L) x$dens[, c(3, 6)] <- x$dens[, c(3, 6)] * 1e-3
    tp <- array(g, c(n, n, nt - 1L))
    mine <- list(forward = tavrel:::vary_forward(x$dens, tp, x$delta, n, nt))
    ref <- list(forward = tavrel:::kern_getl(x$dens, g, x$delta, n, nt))
    for (tol in c(0, 0.6 / n)) {
      at <- function(what) sprintf("%s, tol = %s", what, format(tol))
      mine[[at("recurse")]] <- tavrel:::vary_recurse(x$dens, x$delta, tp, tol, n, nt)
      mine[[at("afun")]] <- tavrel:::vary_afun(x$dens, x$delta, tp, tol, nt, n)
      mine[[at("bfun")]] <- tavrel:::vary_bfun(x$dens, tp, tol, nt, n)
      r <- ref[[at("recurse")]] <- tavrel:::kern_recurse(x$dens, x$delta, g, tol, n, nt)
      ref[[at("afun")]] <- tavrel:::kern_afun(x$dens, x$delta, g, tol, nt, n)
      ref[[at("bfun")]] <- tavrel:::kern_bfun(x$dens, g, tol, nt, n)
      if (n > 1L && tol > 0) {
        fired["afun"] <- fired["afun"] || any(r$scale == -1)
        fired["gfun"] <- fired["gfun"] || any(colSums(r$post == 1 / n) == n)
        fired["xfun"] <- fired["xfun"] || (nt > 1L && any(apply(r$xi == 1 / n^2, 3, all)))
      }
    }
    expect_identical(mine, ref, label = sprintf("N = %d, T = %d", n, nt))
  }
  expect_true(all(fired), label = paste("guards fired:", paste(names(fired), fired, collapse = ", ")))
})

test_that("an array shorter than its dimensions say is refused before any read", {
  x <- vary_random(3L, 5L)
  short <- x$tpm[, , 1:3]
  expect_error(tavrel:::vary_recurse(x$dens, x$delta, short, 0, 3L, 5L), "'tpm' has 27 elements where 36")
  expect_error(tavrel:::vary_forward(x$dens[, 1:4], x$tpm, x$delta, 3L, 5L), "'dens'")
  expect_error(tavrel:::vary_viterbi(log(x$dens), log(short), log(x$delta)), "'lg'")
})

test_that("a threshold above every sum gives the uniform columns and slabs", {
  set.seed(21)
  x <- vary_random(3L, 4L)
  r <- tavrel:::vary_recurse(x$dens, x$delta, x$tpm, Inf, 3L, 4L)
  expect_identical(r$scale, rep(-1, 4))
  expect_identical(r$alpha, matrix(1 / 3, 3, 4))
  expect_identical(r$beta, cbind(matrix(1 / 3, 3, 3), 1))
  expect_identical(r$post, matrix(1 / 3, 3, 4))
  expect_identical(r$xi, array(1 / 9, c(3, 3, 3)))
})

# Every state path of a short series with its probability under the
# matrices of each step: delta(s1) dens(s1, 1) prod_t tpm(s_{t-1}, s_t, t-1) dens(s_t, t).
vary_paths <- function(x) {
  n <- nrow(x$dens); nt <- ncol(x$dens)
  paths <- unname(as.matrix(expand.grid(rep(list(seq_len(n)), nt))))
  logprob <- apply(paths, 1, function(s) {
    v <- log(x$delta[s[1]]) + log(x$dens[s[1], 1])
    for (t in seq_len(nt)[-1]) v <- v + log(x$tpm[s[t - 1], s[t], t - 1]) + log(x$dens[s[t], t])
    v
  })
  list(paths = paths, logprob = logprob, prob = exp(logprob))
}

test_that("likelihood, posteriors and the Viterbi path agree with every path enumerated", {
  set.seed(22)
  for (shape in list(c(2, 6), c(3, 6), c(3, 2), c(2, 1))) {
    n <- shape[1]; nt <- shape[2]
    x <- vary_random(n, nt)
    if (n == 3 && nt > 2) {
      # a forbidden move in one step: log -Inf on the Viterbi side
      x$tpm[2, 3, 2] <- 0
      x$tpm[2, , 2] <- x$tpm[2, , 2] / sum(x$tpm[2, , 2])
    }
    e <- vary_paths(x)
    lik <- sum(e$prob)
    post <- matrix(0, n, nt)
    xi <- array(0, c(n, n, nt - 1))
    for (r in seq_len(nrow(e$paths))) {
      s <- e$paths[r, ]
      for (t in seq_len(nt)) post[s[t], t] <- post[s[t], t] + e$prob[r]
      for (t in seq_len(nt - 1)) xi[s[t], s[t + 1], t] <- xi[s[t], s[t + 1], t] + e$prob[r]
    }
    lab <- sprintf("N = %d, T = %d", n, nt)
    fw <- tavrel:::vary_forward(x$dens, x$tpm, x$delta, n, nt)
    expect_equal(sum(log(fw$scale)), log(lik), tolerance = 1e-13, label = lab)
    expect_equal(fw$phi, post[, nt] / lik, tolerance = 1e-13, label = lab)
    r <- tavrel:::vary_recurse(x$dens, x$delta, x$tpm, 0, n, nt)
    expect_identical(r$scale, fw$scale, label = lab)
    expect_equal(r$post, post / lik, tolerance = 1e-13, label = lab)
    expect_equal(r$xi, xi / lik, tolerance = 1e-13, label = lab)
    v <- tavrel:::vary_viterbi(log(x$dens), log(x$tpm), log(x$delta))
    mine <- which(apply(e$paths, 1, function(s) all(s == v)))
    expect_equal(e$logprob[mine], max(e$logprob), tolerance = 1e-14, label = lab)
    expect_identical(v, as.integer(e$paths[which.max(e$logprob), ]), label = lab)
  }
})

test_that("the Viterbi path with one matrix is viterbi_path()'s, ties included", {
  set.seed(23)
  cases <- list()
  for (n in c(1L, 2L, 3L, 5L)) for (nt in c(1L, 2L, 40L)) {
    x <- vary_random(n, nt, slabs = 1L)
    cases[[sprintf("random N = %d, T = %d", n, nt)]] <-
      list(ld = log(x$dens), lg = log(matrix(x$tpm[, , 1], n, n)), ldelta = log(x$delta))
  }
  # States 2 and 3 interchangeable (equal densities, tpm invariant under
  # swapping them): v_t(2) == v_t(3) exactly at every t, so the last state
  # and every move into state 1 are exact ties, which go to state 2, and
  # the path never visits state 3.
  tie <- matrix(c(0.5, 0.25, 0.25,
                  0.2, 0.5, 0.3,
                  0.2, 0.3, 0.5), 3, 3, byrow = TRUE)
  tie[1, ] <- c(0.6, 0.2, 0.2)
  ld <- log(matrix(runif(3 * 30), 3, 30))
  ld[3, ] <- ld[2, ]
  cases[["tie"]] <- list(ld = ld, lg = log(tie), ldelta = log(c(0.2, 0.4, 0.4)))
  cases[["all equal"]] <- list(ld = matrix(0, 3, 9), lg = matrix(log(1 / 3), 3, 3),
                               ldelta = rep(log(1 / 3), 3))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    nt <- ncol(cs$ld); n <- nrow(cs$ld)
    lg <- array(cs$lg, c(n, n, nt - 1L))
    ref <- tavrel:::viterbi_path(cs$ld, cs$lg, cs$ldelta)
    expect_identical(tavrel:::vary_viterbi(cs$ld, lg, cs$ldelta), ref, label = nm)
  }
  expect_true(any(tavrel:::viterbi_path(cases$tie$ld, cases$tie$lg, cases$tie$ldelta) == 2L))
  expect_false(any(tavrel:::viterbi_path(cases$tie$ld, cases$tie$lg, cases$tie$ldelta) == 3L))
  expect_identical(tavrel:::vary_viterbi(cases[["all equal"]]$ld,
                                         array(log(1 / 3), c(3, 3, 8)), rep(log(1 / 3), 3)),
                   rep(1L, 9))
})

test_that("the second object exports only its registration entry, the library its fifteen routines", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not installed")
  defined <- function(file) {
    out <- system2(nm, c("-D", "--defined-only", shQuote(file)), stdout = TRUE)
    sort(vapply(strsplit(trimws(out), "[[:space:]]+"), function(f) f[length(f)], ""))
  }
  libs <- system.file("libs", package = "tavrel")
  expect_identical(defined(file.path(libs, "tavrelvary.so")), "R_init_tavrelvary")
  expect_identical(defined(file.path(libs, "tavrel.so")),
                   sort(c("getl_", "afun_", "bfun_", "gfun_", "xfun_", "recurse_",
                          "esttpm_", "xrf_", "states_", "deriv1f_", "deriv2f_", "derivp_",
                          "getgl_", "gethgl_", "covrec_")))
})
