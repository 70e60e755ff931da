# Hostile input at the R boundary. Every exported wrapper gets, argument by
# argument, a table of values a user might type by mistake: wrong types,
# lengths and dims, NA/NaN/Inf, negative and huge dimensions, empty vectors,
# factors, character data, lists, data frames. Each call must end in an R
# error whose message names the offending argument, or in a value; it must
# never take the R process down. The calls run in a child R process (with a
# cap on its address space, so a huge dimension cannot exhaust the machine)
# and a crash or hang shows there as a missing end marker: the case is
# recorded and the child restarted after it.

hostile_fixture <- function() {
  dens <- matrix(c(0.2, 0.05, 0.1, 0.3, 0.25, 0.02, 0.15, 0.1, 0.3, 0.2), 2, 5)
  tpm <- matrix(c(0.9, 0.2, 0.1, 0.8), 2, 2)
  delta <- c(0.5, 0.5)
  alpha <- matrix(c(0.6, 0.4, 0.3, 0.7, 0.8, 0.2, 0.5, 0.5, 0.9, 0.1), 2, 5)
  beta <- matrix(c(0.5, 0.5, 0.4, 0.6, 0.7, 0.3, 0.2, 0.8, 1, 1), 2, 5)
  xi <- array(rep(c(0.4, 0.1, 0.2, 0.3), 4), c(2, 2, 4))
  y <- c(2, 0, 3, 1, 4)
  mu <- matrix(c(1, 2, 1.5, 2.5, 0.5, 3, 1.2, 2.2, 2, 1), 2, 5)
  xdes <- array(c(1, 0.5, 1, -0.5, 1, 0.2, 1, 0.1, 1, -0.3), c(1, 2, 5))
  list(dens = dens, tpm = tpm, delta = delta, alpha = alpha, beta = beta, xi = xi,
       y = y, mu = mu, xdes = xdes)
}

# Values that are wrong for (almost) any argument.
hostile_generic <- function() {
  list(
    "NULL" = NULL, "character" = "a", "character vector" = c("1", "2"),
    "factor" = factor(c("a", "b")), "list" = list(1, 2), "NA" = NA,
    "NA_real_" = NA_real_, "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf,
    "numeric(0)" = numeric(0), "integer(0)" = integer(0), "TRUE" = TRUE,
    "-1" = -1, "0" = 0, "1e10" = 1e10, "2^31" = 2^31, "1.5" = 1.5,
    "complex" = 1i, "data frame" = data.frame(a = 1:2, b = c(0.5, 0.5)),
    "function" = function() 1, "3 x 7 matrix" = matrix(0.5, 3, 7),
    "0 x 0 matrix" = matrix(numeric(0), 0, 0),
    "2 x 0 matrix" = matrix(numeric(0), 2, 0),
    "4-d array" = array(0.5, c(2, 2, 2, 2)),
    "long vector" = rep(0.5, 1000)
  )
}

# Variants of a valid value: the right shape with the wrong content, or the
# right content in the wrong shape.
hostile_variants <- function(v) {
  out <- list()
  if (is.numeric(v) && length(v) > 0) {
    for (bad in list(NA, NaN, Inf, -Inf, -1)) {
      w <- v
      w[1] <- bad
      out[[paste("element 1 =", format(bad))]] <- w
    }
    w <- v
    storage.mode(w) <- "character"
    out[["as character"]] <- w
    w <- v
    storage.mode(w) <- "logical"
    out[["as logical"]] <- w
    out[["as list"]] <- as.list(v)
    out[["one element short"]] <- v[-1]
    out[["one element long"]] <- c(v, v[1])
    if (!is.null(dim(v))) {
      out[["dims dropped"]] <- as.vector(v)
      out[["transposed"]] <- if (length(dim(v)) == 2L) t(v) else aperm(v)
      out[["extra dim"]] <- array(v, c(dim(v), 1L))
      d <- dim(v)
      d[length(d)] <- d[length(d)] + 1L
      out[["last extent + 1"]] <- array(v, d)
    }
  }
  out
}

# Values for arguments that are counts, flags or seeds.
hostile_counts <- function() {
  list("-1" = -1, "0" = 0, "1e10" = 1e10, "integer max" = .Machine$integer.max,
       "2^31" = 2^31, "-2^31" = -2^31, "NA_integer_" = NA_integer_, "1.5" = 1.5,
       "\"3\"" = "3", "TRUE" = TRUE, "c(2, 3)" = c(2, 3), "Inf" = Inf,
       "NULL" = NULL, "factor" = factor(2), "list" = list(2))
}

# The arguments of the valid model fit, on a small series; seeded, so that
# a child restarted after a crash fits the same model. Two starts: the
# search is not what these cases probe, and every case that gets past the
# checks fits the model anew.
hostile_fit_call <- function() {
  yy <- c(0, 3, 1, 5, 2, 8, 7, 1, 0, 2, 9, 6, 1, 0, 3, 7)
  dd <- data.frame(y = yy, x = seq_along(yy) / 16, g = rep(c("a", "b"), 8))
  list(formula = y ~ x, data = dd, nstates = 2, seed = 1, nstart = 2,
       control = list(em_maxit = 20L, lm_maxit = 5L))
}

hostile_cases <- function() {
  f <- hostile_fixture()
  xi1 <- f$xi[, , 1]
  calls <- list(
    hmm_forward = list(dens = f$dens, tpm = f$tpm, delta = f$delta),
    hmm_loglik = list(dens = f$dens, tpm = f$tpm, delta = f$delta),
    hmm_estep = list(dens = f$dens, tpm = f$tpm, delta = f$delta, tol = 1e-6),
    hmm_forward_probs = list(dens = f$dens, tpm = f$tpm, delta = f$delta, tol = 0),
    hmm_backward_probs = list(dens = f$dens, tpm = f$tpm, tol = 0),
    hmm_state_posteriors = list(alpha = f$alpha, beta = f$beta, tol = 0),
    hmm_pair_posteriors = list(alpha = f$alpha, beta = f$beta, dens = f$dens,
                               tpm = f$tpm, tol = 0),
    estimate_tpm = list(path = c(1, 2, 2, 1, 1), nstates = 2, pooled = FALSE),
    draw_category = list(prob = c(0.2, 0.3, 0.5), seed = 7),
    sample_states = list(xi = f$xi, seed = 11),
    dens_deriv1 = list(dens = f$dens[, 1], mu = f$mu[, 1], y = 2, miss = FALSE,
                       xdes = matrix(f$xdes[, , 1], nrow = 1), nparams = NULL),
    dens_deriv2 = list(dens = f$dens[, 1], mu = f$mu[, 1], y = 2, miss = FALSE,
                       xdes = matrix(f$xdes[, , 1], nrow = 1), nparams = NULL),
    tpm_deriv_pattern = list(nstates = 2, ncov = 1),
    hmm_gradient = list(dens = f$dens, mu = f$mu, y = f$y, miss = NULL, xdes = f$xdes,
                        tpm = f$tpm, delta = f$delta, ddelta = NULL),
    hmm_hessian = list(dens = f$dens, mu = f$mu, y = f$y, miss = NULL, xdes = f$xdes,
                       tpm = f$tpm, delta = f$delta, ddelta = NULL, d2delta = NULL),
    hmm_information = list(dens = f$dens, mu = f$mu, y = f$y, miss = NULL, xdes = f$xdes,
                           tpm = f$tpm, delta = f$delta, ddelta = NULL, d2delta = NULL)
  )
  count_args <- c("nstates", "ncov", "nparams", "seed", "pooled", "tol", "miss")
  cases <- list()
  add <- function(fun, args, arg, label) {
    cases[[length(cases) + 1L]] <<- list(fun = fun, args = args, arg = arg,
                                         label = sprintf("%s(%s = %s)", fun, arg, label))
  }
  for (fun in names(calls)) {
    valid <- calls[[fun]]
    add(fun, valid, "", "valid call")
    for (arg in names(valid)) {
      values <- c(hostile_generic(),
                  if (arg %in% count_args) hostile_counts(),
                  hostile_variants(valid[[arg]]))
      for (label in names(values)) {
        args <- valid
        # args[arg] <- list(NULL) keeps a NULL argument in the list.
        args[arg] <- list(values[[label]])
        add(fun, args, arg, label)
      }
    }
  }
  # Sizes that overflow the extents: N(N - 1) past 2^31, arrays past memory.
  for (n in list(200, 46341, 65536, .Machine$integer.max))
    add("tpm_deriv_pattern", list(nstates = n, ncov = 0), "nstates", format(n))
  add("tpm_deriv_pattern", list(nstates = 2, ncov = .Machine$integer.max - 1), "ncov",
      "integer max - 1")
  add("dens_deriv1", list(dens = 0.5, mu = 1, y = 1, miss = FALSE, xdes = matrix(1, 1, 1),
                          nparams = .Machine$integer.max), "nparams", "integer max")
  add("dens_deriv2", list(dens = 0.5, mu = 1, y = 1, miss = FALSE, xdes = matrix(1, 1, 1),
                          nparams = 1e5), "nparams", "1e5")
  add("sample_states", list(xi = xi1, seed = 2147483647), "seed", "2147483647")
  add("draw_category", list(prob = c(0.5, 0.5), seed = -2147483647), "seed", "-2147483647")
  # The fitting entry points, with a small series.
  fit_valid <- hostile_fit_call()
  yy <- fit_valid$data$y
  dd <- fit_valid$data
  fit_values <- list(
    formula = list("NULL" = NULL, "character" = "y ~ x", "one-sided" = ~ x,
                   "unknown variable" = y ~ zz, "character response" = g ~ x,
                   "factor response" = factor(y) ~ x, "list" = list(1)),
    data = list("NULL" = NULL, "empty" = dd[0, ], "character" = "dd",
                "list" = list(y = yy), "matrix" = as.matrix(dd),
                "negative counts" = transform(dd, y = -y),
                "fractional counts" = transform(dd, y = y + 0.5),
                "NA covariate" = transform(dd, x = replace(x, 3, NA)),
                "Inf covariate" = transform(dd, x = replace(x, 3, Inf)),
                "all counts NA" = transform(dd, y = NA_real_)),
    nstates = hostile_counts(),
    control = list("character" = "fast", "unknown" = list(speed = 1),
                   "negative maxit" = list(em_maxit = -1),
                   "NA tol" = list(em_tol = NA), "list of NULL" = list(em_maxit = NULL)),
    nstart = hostile_counts(),
    seed = hostile_counts(),
    delta = list("wrong length" = c(1, 0, 0), "NA" = c(NA, 1), "negative" = c(-1, 2),
                 "character" = c("a", "b"), "not summing to 1" = c(0.2, 0.2)),
    na.action = list("character" = "nothing_of_that_name", "number" = 3, "NULL" = NULL),
    cluster = list("character" = "localhost", "number" = 2, "list" = list(1, 2),
                   "data frame" = data.frame(a = 1)),
    offset = list("character" = rep("a", 16), "wrong length" = 1:3, "NA" = rep(NA_real_, 16)),
    start = c(hostile_generic()[c("NULL", "character", "list", "data frame", "3 x 7 matrix")],
              list("wrong sizes" = list(tpm = diag(3), coefficients = 1),
                   "NA tpm" = list(tpm = matrix(NA_real_, 2, 2), coefficients = 1:3)))
  )
  add("poisson_hmm", fit_valid, "", "valid call")
  for (arg in names(fit_values)) {
    for (label in names(fit_values[[arg]])) {
      args <- fit_valid
      args[arg] <- list(fit_values[[arg]][[label]])
      add("poisson_hmm", args, arg, label)
    }
  }
  # Methods of a fitted model. The fit travels to the child once, not in
  # each of its hundreds of cases: they hold a marker in its place.
  fit <- structure(list(), class = "hostile_fit")
  methods <- list(
    list("stats::coef", list(object = fit, type = "regression")),
    list("stats::predict", list(object = fit, type = "state")),
    list("stats::predict", list(object = fit, newdata = data.frame(x = c(1.1, 1.2)),
                                n.ahead = 2, level = 0.9)),
    list("stats::residuals", list(object = fit, type = "pseudo")),
    list("stats::confint", list(object = fit, parm = "x", level = 0.9)),
    list("stats::simulate", list(object = fit, nsim = 2, seed = 3)),
    list("tavrel::decode", list(object = fit, method = "viterbi")),
    list("sample_paths", list(fit = fit, n = 2, seed = 3)),
    list("bootstrap", list(fit = fit, B = 2, level = 0.9, seed = 3, nstart = 1))
  )
  for (m in methods) {
    fun <- m[[1]]
    valid <- m[[2]]
    add(fun, valid, "", "valid call")
    for (arg in setdiff(names(valid), "object")) {
      values <- c(hostile_generic(), hostile_counts())
      for (label in names(values)) {
        args <- valid
        args[arg] <- list(values[[label]])
        add(fun, args, arg, label)
      }
    }
  }
  cases
}

# Argument names a message may mention: those of the wrapper, or of the
# method a generic dispatches to.
hostile_formals <- function(name) {
  f <- if (grepl("::", name, fixed = TRUE)) {
    utils::getS3method(sub(".*::", "", name), "count_hmm")
  } else {
    getExportedValue("tavrel", name)
  }
  names(formals(f))
}

# The script the child R process runs: cases from index `from` on, one
# START line before and one END line after each call.
hostile_child_script <- '
args <- commandArgs(TRUE)
.libPaths(c(strsplit(args[1], .Platform$path.sep)[[1]], .libPaths()))
suppressPackageStartupMessages(library(tavrel))
cases <- readRDS(args[2])
fit <- do.call(poisson_hmm, readRDS(args[3]))
from <- as.integer(args[4])
con <- file(args[5], open = "a")
for (i in seq.int(from, length.out = max(0L, length(cases) - from + 1L))) {
  cs <- cases[[i]]
  cs$args[vapply(cs$args, inherits, NA, "hostile_fit")] <- list(fit)
  writeLines(sprintf("START %d", i), con)
  flush(con)
  out <- tryCatch({
    f <- if (grepl("::", cs$fun, fixed = TRUE)) eval(parse(text = cs$fun)) else
      getExportedValue("tavrel", cs$fun)
    v <- suppressWarnings(do.call(f, cs$args))
    "value"
  }, error = function(e) paste("error", gsub("[\r\n]+", " ", conditionMessage(e))))
  writeLines(sprintf("END %d %s", i, out), con)
  flush(con)
}
writeLines("DONE", con)
close(con)
'

run_hostile_cases <- function(cases) {
  dir <- tempfile("hostile")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  writeLines(hostile_child_script, script)
  cases_file <- file.path(dir, "cases.rds")
  saveRDS(cases, cases_file, compress = FALSE)
  fit_file <- file.path(dir, "fit.rds")
  saveRDS(hostile_fit_call(), fit_file, compress = FALSE)
  log <- file.path(dir, "log.txt")
  lib <- paste(.libPaths(), collapse = .Platform$path.sep)
  rscript <- file.path(R.home("bin"), "Rscript")
  crashed <- integer(0)
  from <- 1L
  repeat {
    # 8 GB of address space: a huge dimension fails to allocate in R
    # instead of exhausting the machine.
    # A call that hangs is cut off after five minutes and counts as a crash.
    cmd <- sprintf("ulimit -v 8000000; exec timeout 300 %s --vanilla %s %s %s %s %d %s",
                   shQuote(rscript), shQuote(script), shQuote(lib), shQuote(cases_file),
                   shQuote(fit_file), from, shQuote(log))
    system2("/bin/sh", c("-c", shQuote(cmd)), stdout = FALSE, stderr = FALSE)
    lines <- if (file.exists(log)) readLines(log) else character(0)
    if (length(lines) && lines[length(lines)] == "DONE") break
    starts <- grep("^START ", lines, value = TRUE)
    last <- if (length(starts)) as.integer(sub("^START ", "", starts[length(starts)])) else 0L
    # A child that died before starting another case would be restarted at
    # the same place for ever.
    if (last < from) stop("the child R process died before case ", from)
    if (!any(startsWith(lines, sprintf("END %d ", last)))) crashed <- c(crashed, last)
    from <- last + 1L
    if (from > length(cases)) break
  }
  ends <- grep("^END ", lines <- readLines(log), value = TRUE)
  idx <- as.integer(sub("^END ([0-9]+) .*", "\\1", ends))
  outcome <- rep(NA_character_, length(cases))
  outcome[idx] <- sub("^END [0-9]+ ", "", ends)
  list(outcome = outcome, crashed = crashed)
}

hostile <- new.env()
hostile_results <- function() {
  if (is.null(hostile$res)) {
    hostile$cases <- hostile_cases()
    hostile$res <- run_hostile_cases(hostile$cases)
    hostile$labels <- vapply(hostile$cases, `[[`, "", "label")
  }
  hostile
}

test_that("no hostile input crashes or hangs the R process", {
  skip_if_not(.Platform$OS.type == "unix")
  h <- hostile_results()
  expect(length(h$res$crashed) == 0L,
         paste("R process died on:", paste(h$labels[h$res$crashed], collapse = "; ")))
  unfinished <- setdiff(which(is.na(h$res$outcome)), h$res$crashed)
  expect(length(unfinished) == 0L,
         paste("no outcome for:", paste(h$labels[unfinished], collapse = "; ")))
  # The valid baseline of every wrapper returns a value.
  baseline <- which(vapply(h$cases, function(cs) !nzchar(cs$arg), TRUE))
  expect_true(all(h$res$outcome[baseline] == "value"))
})

test_that("every refusal of a hostile input says what is wrong", {
  skip_if_not(.Platform$OS.type == "unix")
  h <- hostile_results()
  # A refusal must name an argument of the wrapper (the one given, or the
  # one found inconsistent with it), or, for the model fit, the part of the
  # data at fault. R's own refusals of an array larger than memory ("cannot
  # allocate vector", "vector is too large") and match.arg's list of the
  # allowed choices are clear enough; "negative length vectors", from a size
  # that overflowed to NA, is not.
  data_words <- "response|counts|covariates|variable\\(s\\) not found|coefficients"
  unclear <- character(0)
  for (i in which(startsWith(h$res$outcome, "error"))) {
    cs <- h$cases[[i]]
    msg <- h$res$outcome[i]
    if (!nzchar(cs$arg)) next
    formals_of <- hostile_formals(cs$fun)
    named <- any(vapply(formals_of, function(a) {
      grepl(paste0("[`']", a, "[`']"), msg) ||
        (nchar(a) >= 4L && grepl(paste0("\\b", a, "\\b"), msg))
    }, TRUE))
    if (!named && !grepl(data_words, msg) &&
        !grepl("cannot allocate vector|vector is too large|should be one of", msg))
      unclear <- c(unclear, sprintf("%s -> %s", h$labels[i], msg))
  }
  expect(length(unclear) == 0L,
         paste0("errors that do not say what is wrong:\n", paste(unclear, collapse = "\n")))
})
