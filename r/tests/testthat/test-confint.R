library(tavrel)

tpm3 <- matrix(c(0.8, 0.1, 0.1, 0.1, 0.8, 0.1, 0.15, 0.15, 0.7), 3, byrow = TRUE)
d3 <- sim_counts(400, tpm3, rep(1, 3) / 3, c(1, 5, 15), 0.3, nseq = 10, seed = 2)
fit3 <- poisson_hmm(y ~ x, data = d3, nstates = 3, nstart = 4, id = "id")
belts <- suppressWarnings(
  poisson_hmm(VanKilled ~ law + PetrolPrice, data = Seatbelts, nstates = 2, nstart = 2))

# A probability of the fit as a function of the free parameters in the
# order of vcov_full: an entry j < N is itself, the last entry of a row is
# one minus the others.
prob_of <- function(name, v, N) {
  m <- regmatches(name, regexec("^(tpm|delta)\\[([0-9]+)(,([0-9]+))?\\]$", name))[[1L]]
  row <- if (m[2L] == "tpm") sprintf("tpm[%s,%%d]", m[3L]) else "delta[%d]"
  j <- as.integer(if (m[2L] == "tpm") m[5L] else m[3L])
  if (j < N) v[[sprintf(row, j)]] else 1 - sum(v[sprintf(row, seq_len(N - 1L))])
}

test_that("probability intervals are the Wald interval of the logit, by the delta method", {
  # Interior fit, several sequences: every transition probability and delta
  # is free, so every entry (the last column included) has an interval.
  expect_false(any(fit3$held_entries$tpm) || any(fit3$held_entries$delta))
  V <- fit3$vcov_full
  v0 <- stats::setNames(c(fit3$coefficients, fit3$delta[1:2]), rownames(V))
  for (level in c(0.95, 0.8)) {
    ci <- confint(fit3, level = level)
    z <- qnorm(1 - (1 - level) / 2)
    probs <- grep("^(tpm|delta)", rownames(ci), value = TRUE)
    expect_length(probs, 9L + 3L)
    for (nm in probs) {
      g <- numDeriv::grad(function(v) qlogis(prob_of(nm, stats::setNames(v, names(v0)), 3L)),
                          v0)
      se_logit <- sqrt(drop(t(g) %*% V %*% g))
      p <- prob_of(nm, v0, 3L)
      expect_equal(unname(ci[nm, ]), plogis(qlogis(p) + c(-1, 1) * z * se_logit),
                   tolerance = 1e-6, info = nm)
      expect_equal(attr(ci, "estimate")[[nm]], p, tolerance = 1e-12)
    }
    beta <- fit3$beta
    se <- sqrt(diag(fit3$vcov)[names(beta)])
    expect_equal(ci[names(beta), ], cbind(beta - z * se, beta + z * se),
                 tolerance = 1e-12, ignore_attr = TRUE)
    expect_identical(colnames(ci), paste(format(100 * c(1 - level, 1 + level) / 2,
                                                trim = TRUE, digits = 3), "%"))
  }
  expect_identical(unname(attr(ci, "scale")[c("x", "tpm[2,3]", "delta[3]")]),
                   c("log mean", "logit", "logit"))
  expect_length(attr(ci, "notes"), 0L)
})

test_that("a small transition probability keeps its interval inside (0, 1)", {
  p <- belts$tpm[2, 1]
  se <- belts$tpm_se[2, 1]
  expect_lt(p - 1.96 * se, 0)
  ci <- confint(belts, "tpm[2,1]")
  expect_gt(ci[1, 1], 0)
  expect_lt(ci[1, 1], p)
  expect_gt(ci[1, 2], p)
  expect_lt(ci[1, 2], 1)
})

test_that("entries held on the boundary and a delta at a vertex have NA bounds and say why", {
  # One sequence: state 1 is absorbing (tpm[1,2] held at 0, so tpm[1,1] is
  # 1), and the initial distribution sits on the vertex of state 2.
  expect_true(belts$held_entries$tpm[1, 2])
  ci <- confint(belts)
  na_rows <- c("tpm[1,1]", "tpm[1,2]", "delta[1]", "delta[2]")
  expect_true(all(is.na(ci[na_rows, ])))
  expect_false(anyNA(ci[setdiff(rownames(ci), na_rows), ]))
  expect_equal(unname(attr(ci, "estimate")[na_rows]), c(1, 0, 0, 1))
  notes <- attr(ci, "notes")
  expect_match(notes, "tpm[1,2], delta[1]: held at 0", fixed = TRUE, all = FALSE)
  expect_match(notes, "tpm[1,1], delta[2]: equal to 1", fixed = TRUE, all = FALSE)
  expect_match(notes, "vertex", all = FALSE)
  out <- capture.output(print(ci))
  expect_match(out, "^Note: ", all = FALSE)
  expect_false(any(grepl("attr", out)))
})

test_that("a fit without standard errors gives NA intervals and a note", {
  fit <- suppressWarnings(poisson_hmm(y ~ x, data = d3[1:200, ], nstates = 2,
                                      control = list(max_seconds = 0)))
  expect_true(all(is.na(fit$vcov)))
  ci <- confint(fit)
  expect_true(all(is.na(ci)))
  expect_match(attr(ci, "notes"), "no standard errors")
})

test_that("parm selects by name, group and index, with fixed delta and one state", {
  all <- confint(fit3)
  cases <- list(
    list(parm = "x", rows = "x"),
    list(parm = c("tpm[3,3]", "x"), rows = c("tpm[3,3]", "x")),
    list(parm = "tpm", rows = sprintf("tpm[%d,%d]", rep(1:3, each = 3), rep(1:3, 3))),
    list(parm = "delta", rows = sprintf("delta[%d]", 1:3)),
    list(parm = "coefficients", rows = names(fit3$beta)),
    list(parm = c(4, 1), rows = rownames(all)[c(4, 1)]))
  for (cs in cases) {
    ci <- confint(fit3, cs$parm)
    expect_identical(rownames(ci), cs$rows)
    expect_identical(unclass(ci)[, ], unclass(all)[cs$rows, , drop = FALSE][, ])
  }
  fixed <- poisson_hmm(y ~ x, data = d3, nstates = 3, nstart = 4, id = "id", delta = rep(1, 3) / 3)
  expect_false(any(grepl("delta", rownames(confint(fixed)))))
  expect_error(confint(fixed, "delta"), "fixed, not estimated")
  one <- poisson_hmm(y ~ x, data = d3, nstates = 1)
  expect_identical(rownames(confint(one)), names(one$beta))
  expect_error(confint(one, "tpm"), "one-state model")
})

test_that("bad arguments are refused, naming them", {
  errors <- list(
    list(call = quote(confint(fit3, "tpm[4,1]")), msg = "no parameter is called \"tpm[4,1]\""),
    list(call = quote(confint(fit3, 0)), msg = "indices between 1 and 16"),
    list(call = quote(confint(fit3, TRUE)), msg = "`parm` must be"),
    list(call = quote(confint(fit3, level = 95)), msg = "`level` must be"),
    list(call = quote(confint(fit3, level = c(0.9, 0.95))), msg = "`level` must be"),
    list(call = quote(confint(fit3, method = "profile")), msg = "does not use the argument `method`"),
    list(call = quote(confint(fit3, "x", 0.9, 3)), msg = "`3` (unnamed)"),
    list(call = quote(print(confint(fit3), quote = TRUE)), msg = "does not use the argument `quote`"))
  for (e in errors) expect_error(eval(e$call), e$msg, fixed = TRUE, info = deparse(e$call))
})
