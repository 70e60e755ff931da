# Covariates on the transition probabilities, by simulation: the fit against
# a TMB template of the same model, the coverage of the Wald intervals of the
# transition coefficients, the size of the likelihood-ratio test of a null
# transition covariate, and the cost of a fit with a transition formula.
#
#   R_LIBS=$PWD/.Rlib Rscript bench/fit/transition.R [PART ...] [--out DIR]
#       [--reps R] [--cores C] [--cached] [--cases REGEX]
#
# PART is any of check, tmb, sims, coverage, size, speed (default: check,
# tmb, coverage, size, speed). check and tmb compile transition-tmb.cpp with
# TMB; speed runs every fit in its own Rscript process (this script, PART
# "child") to read the process's peak memory. Each part prints its table and
# writes it to DIR/transition-PART.md (default DIR /tmp/tavrel-transition).
# coverage and size run R replicates each (--reps, default 500) on C forked
# workers (--cores, default 3) and keep every replicate in DIR/cache; sims
# runs the replicates of both, interleaved, without tables; --cached makes
# coverage and size summarise the replicates kept, whatever their number.
# Every replicate has its own seed. --cases limits speed to the comparisons
# whose label matches REGEX (e.g. 'start').
#
# The model: a chain over N states whose step from t - 1 to t has the
# transition matrix
#   tpm_t(i, j) = exp(z_t' g_ij) / (1 + sum_{k != i} exp(z_t' g_ik)), j != i,
# with the diagonal as reference and z_t = (1, w_t); given state i,
# y_t ~ Poisson(exp(alpha_i + b x_t)). In the package:
#   poisson_hmm(y ~ x, data = d, nstates = N, transition = ~ w)

args <- commandArgs(trailingOnly = TRUE)
self <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
here <- dirname(self)
out_dir <- "/tmp/tavrel-transition"
reps <- 500L
take_opt <- function(flag) {
  i <- which(args == flag)
  if (!length(i)) return(NULL)
  v <- args[i + 1L]
  args <<- args[-c(i, i + 1L)]
  v
}
if (!is.null(v <- take_opt("--out"))) out_dir <- v
if (!is.null(v <- take_opt("--reps"))) reps <- as.integer(v)
cores <- 3L
if (!is.null(v <- take_opt("--cores"))) cores <- as.integer(v)
speed_cases <- take_opt("--cases")
use_cached <- "--cached" %in% args
args <- setdiff(args, "--cached")
child <- length(args) && args[1L] == "child"
parts <- if (length(args)) args else c("check", "tmb", "coverage", "size", "speed")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(tavrel))

# ---- the model, written out here ---------------------------------------

# The off-diagonal pairs of N states, row by row: the columns of G.
tr_pairs <- function(N) {
  p <- expand.grid(j = seq_len(N), i = seq_len(N))[, c("i", "j")]
  p[p$i != p$j, , drop = FALSE]
}
tr_names <- function(N, cols) {
  p <- tr_pairs(N)
  as.vector(outer(cols, seq_len(nrow(p)), function(l, c) sprintf("tr[%d,%d]:%s", p$i[c], p$j[c], l)))
}

# Transition matrices of the design rows z (T x L) for G (L x N(N - 1)):
# an N x N x T array.
tpm_array <- function(G, Z, N) {
  eta <- Z %*% G  # T x N(N - 1)
  p <- tr_pairs(N)
  out <- array(0, c(N, N, nrow(Z)))
  for (i in seq_len(N)) {
    cols <- which(p$i == i)
    e <- exp(eta[, cols, drop = FALSE])
    den <- 1 + rowSums(e)
    out[i, i, ] <- 1 / den
    for (c in seq_along(cols)) out[i, p$j[cols[c]], ] <- e[, c] / den
  }
  out
}

# A series of n counts: x and w standard normal and independent, the chain
# from delta, the step into t governed by w_t.
sim_series <- function(n, alpha, b, G, delta = rep(1 / length(alpha), length(alpha))) {
  N <- length(alpha)
  x <- rnorm(n)
  w <- rnorm(n)
  Z <- cbind(1, w)
  P <- tpm_array(G, Z, N)
  u <- runif(n)
  s <- integer(n)
  s[1] <- findInterval(u[1], cumsum(delta)) + 1L
  for (t in seq_len(n)[-1]) s[t] <- min(findInterval(u[t], cumsum(P[s[t - 1], , t])) + 1L, N)
  data.frame(y = rpois(n, exp(alpha[s] + b * x)), x = x, w = w, state = s)
}

# The design array of the state means: state intercepts, the shared slope.
state_design <- function(d, N) {
  K <- N + 1L
  X <- array(0, c(K, N, nrow(d)),
             dimnames = list(c(sprintf("(Intercept):state%d", seq_len(N)), "x"), sprintf("state%d", seq_len(N)), NULL))
  for (i in seq_len(N)) X[i, i, ] <- 1
  X[K, , ] <- rep(d$x, each = N)
  X
}

# The scaled forward recursion in plain R, to check the template.
r_loglik <- function(y, xdes, Z, delta, beta, G) {
  N <- dim(xdes)[2]
  lmu <- apply(xdes, c(2, 3), function(v) sum(v * beta))
  P <- tpm_array(G, Z, N)
  ll <- 0
  phi <- delta
  for (t in seq_along(y)) {
    v <- (if (t == 1) phi else as.vector(phi %*% P[, , t])) * dpois(y[t], exp(lmu[, t]))
    s <- sum(v)
    ll <- ll + log(s)
    phi <- v / s
  }
  ll
}

# True parameters: both rows of the two-state chain react to w; in three
# states every off-diagonal entry does, with signs that differ by pair.
truth <- function(N, effect = TRUE) {
  if (N == 2) {
    G <- rbind(c(-2.5, -2.0), c(1.0, -0.8))
    alpha <- log(c(3, 12))
  } else {
    G <- rbind(rep(-3, 6), c(0.8, -0.6, -0.7, 0.6, 0.5, -0.9))
    alpha <- log(c(2, 7, 20))
  }
  if (!effect) G[2, ] <- 0
  colnames(G) <- sprintf("tr[%d,%d]", tr_pairs(N)$i, tr_pairs(N)$j)
  list(alpha = alpha, b = 0.3, G = G,
       coef = setNames(c(alpha, 0.3, as.vector(G)),
                       c(sprintf("(Intercept):state%d", seq_len(N)), "x", tr_names(N, c("(Intercept)", "w")))))
}

# ---- helpers ----------------------------------------------------------

emit <- function(part, lines) {
  cat(lines, sep = "\n")
  cat("\n")
  writeLines(lines, file.path(out_dir, paste0("transition-", part, ".md")))
}
md_table <- function(df) {
  df[] <- lapply(df, as.character)
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
vm_hwm_mb <- function() {
  l <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", l)) / 1024
}
quiet <- function(expr) {
  warned <- character()
  v <- withCallingHandlers(expr, warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  attr(v, "warned") <- unique(warned)
  v
}

# State labels are arbitrary: the name each parameter of the labelling p
# (new state k = old state p[k]) takes its value from.
perm_source <- function(nm, p) {
  out <- nm
  st <- regmatches(nm, regexec("state([0-9]+)", nm))
  for (i in which(lengths(st) == 2L))
    out[i] <- sub("state[0-9]+", sprintf("state%d", p[as.integer(st[[i]][2])]), nm[i])
  tr <- regmatches(nm, regexec("^tr\\[([0-9]+),([0-9]+)\\]", nm))
  for (i in which(lengths(tr) == 3L))
    out[i] <- sub("^tr\\[[0-9]+,[0-9]+\\]",
                  sprintf("tr[%d,%d]", p[as.integer(tr[[i]][2])], p[as.integer(tr[[i]][3])]), nm[i])
  out
}
permutations <- function(n) {
  if (n == 1) return(matrix(1L, 1, 1))
  q <- permutations(n - 1)
  do.call(rbind, lapply(seq_len(n), function(k) cbind(k, ifelse(q >= k, q + 1L, q))))
}
# the labelling of `par` nearest to `ref` (both named alike)
relabel_to <- function(par, ref, N) {
  best <- NULL
  for (r in seq_len(nrow(pm <- permutations(N)))) {
    cand <- setNames(par[perm_source(names(par), pm[r, ])], names(par))
    if (is.null(best) || sum((cand - ref[names(par)])^2) < sum((best - ref[names(par)])^2)) best <- cand
  }
  best
}

# ---- TMB ---------------------------------------------------------------

tmb_load <- function() {
  if (!requireNamespace("TMB", quietly = TRUE)) stop("this part needs the TMB package")
  dir <- file.path(out_dir, "tmb")
  dir.create(dir, showWarnings = FALSE)
  src <- file.path(here, "transition-tmb.cpp")
  cpp <- file.path(dir, "trhmm.cpp")
  so <- file.path(dir, TMB::dynlib("trhmm"))
  if (!file.exists(so) || !identical(readLines(src), if (file.exists(cpp)) readLines(cpp))) {
    file.copy(src, cpp, overwrite = TRUE)
    old <- setwd(dir)
    rc <- TMB::compile("trhmm.cpp")
    setwd(old)
    if (rc != 0L) stop("TMB::compile failed")
  }
  if (!is.loaded("EvalDoubleFunObject", PACKAGE = "trhmm")) dyn.load(so)
  invisible(so)
}

# The template's objective for series d: parameters named as coef() names
# them (the state design's rows, then tr[i,j]:column).
tmb_object <- function(d, N, delta, transition = ~ w) {
  xdes <- state_design(d, N)
  Z <- model.matrix(transition, d)
  obj <- TMB::MakeADFun(list(y = as.double(d$y), lfact_y = lgamma(d$y + 1), xdes = xdes, Z = Z,
                             delta = as.double(delta)),
                        list(beta = rep(0, dim(xdes)[1]), G = matrix(0, ncol(Z), N * (N - 1))),
                        DLL = "trhmm", silent = TRUE)
  obj$par_names <- c(dimnames(xdes)[[1]], tr_names(N, colnames(Z)))
  obj
}

# Random starts: intercepts at the logs of sorted random quantiles of the
# counts, a small slope, persistent rows with random covariate effects.
tmb_random_start <- function(d, N, L) {
  a <- sort(log(quantile(d$y, sort(runif(N, 0.05, 0.95)), names = FALSE) + 0.5)) + rnorm(N, 0, 0.1)
  G <- rbind(runif(N * (N - 1), -4, -1), matrix(rnorm((L - 1) * N * (N - 1), 0, 0.5), L - 1))
  c(a, rnorm(1, 0, 0.1), as.vector(G))
}

# nlminb on the AD gradient from each start; the best optimum, its
# standard errors from the inverse of the AD Hessian.
tmb_fit <- function(obj, starts) {
  opts <- lapply(starts, function(s) tryCatch(
    nlminb(s, obj$fn, obj$gr, control = list(iter.max = 1000, eval.max = 2000)),
    error = function(e) list(objective = Inf, par = s, convergence = 99L, message = conditionMessage(e))))
  obj_vals <- vapply(opts, function(o) if (is.finite(o$objective)) o$objective else Inf, 0)
  best <- opts[[which.min(obj_vals)]]
  list(opt = best, all = -obj_vals, par = setNames(best$par, obj$par_names))
}
tmb_se <- function(obj, par) {
  H <- obj$he(unname(par))
  setNames(sqrt(diag(solve(H))), names(par))
}

# ---- parts -------------------------------------------------------------

# The template against the plain-R recursion (a time-varying chain), and,
# with no covariate in the rows, against poisson_hmm() with every
# parameter fixed.
part_check <- function() {
  tmb_load()
  lines <- character()
  for (N in 2:3) {
    set.seed(40 + N)
    tr <- truth(N)
    d <- sim_series(60, tr$alpha, tr$b, tr$G)
    obj <- tmb_object(d, N, rep(1 / N, N))
    th <- tr$coef[obj$par_names] + rnorm(length(obj$par_names), 0, 0.1)
    K <- N + 1L
    r <- r_loglik(d$y, state_design(d, N), cbind(1, d$w), rep(1 / N, N), th[1:K],
                  matrix(th[-(1:K)], 2))
    tm <- -obj$fn(unname(th))
    lines <- c(lines, sprintf("N = %d, T = 60, time-varying rows: TMB %.10f, R recursion %.10f, rel. diff %.1e",
                              N, tm, r, abs(tm - r) / abs(r)))
    # rows without covariate: the tpm is fixed, and poisson_hmm() with
    # everything fixed gives its log-likelihood
    d <- sim_series(300, tr$alpha, tr$b, tr$G)
    obj1 <- tmb_object(d, N, rep(1 / N, N), transition = ~ 1)
    g <- runif(N * (N - 1), -3, -1)
    th1 <- c(tr$alpha, tr$b, g)
    P <- tpm_array(matrix(g, 1), matrix(1, 1, 1), N)[, , 1]
    fx <- c(setNames(as.vector(t(P)), as.vector(t(outer(seq_len(N), seq_len(N), function(i, j) sprintf("tpm[%d,%d]", i, j))))),
            setNames(th1[1:K], obj1$par_names[1:K]))
    tv <- logLik(poisson_hmm(y ~ x, data = d, nstates = N, fixed = fx, delta = rep(1 / N, N)))[[1]]
    tm <- -obj1$fn(th1)
    lines <- c(lines, sprintf("N = %d, T = 300, constant rows: TMB %.10f, poisson_hmm(fixed = ) %.10f, rel. diff %.1e",
                              N, tm, tv, abs(tm - tv) / abs(tv)))
  }
  # the simulator: a logistic regression of the switches out of each state
  # on w recovers that row's coefficients
  set.seed(45)
  tr <- truth(2)
  d <- sim_series(2e5, tr$alpha, tr$b, tr$G)
  prev <- d$state[-nrow(d)]
  sw <- d$state[-1] != prev
  w <- d$w[-1]
  for (i in 1:2) {
    g <- coef(glm(sw[prev == i] ~ w[prev == i], family = binomial))
    lines <- c(lines, sprintf("simulator, T = 2e5: switches out of state %d ~ w by glm: %.3f, %.3f (true %.2f, %.2f)",
                              i, g[1], g[2], tr$G[1, i], tr$G[2, i]))
  }
  emit("check", c("The TMB template against a plain-R forward recursion and against poisson_hmm() at fixed parameters;",
                  "the simulator against a logistic regression of its switches:", "",
                  paste0("    ", lines)))
}

# tavrel's default fit against the best of ten random starts of TMB.
part_tmb <- function() {
  tmb_load()
  cases <- list(list(N = 2, n = 500, seed = 1), list(N = 2, n = 2000, seed = 2),
                list(N = 3, n = 1000, seed = 3), list(N = 3, n = 2000, seed = 4))
  rows <- list()
  for (cs in cases) {
    N <- cs$N
    set.seed(cs$seed)
    tr <- truth(N)
    d <- sim_series(cs$n, tr$alpha, tr$b, tr$G)
    delta <- rep(1 / N, N)
    secs_tav <- elapsed(f <- quiet(poisson_hmm(y ~ x, data = d, nstates = N, transition = ~ w,
                                                delta = delta, seed = 1)))
    obj <- tmb_object(d, N, delta)
    stopifnot(isTRUE(all.equal(unname(f$xdes), unname(state_design(d, N)))))
    th <- coef(f)[obj$par_names]
    stopifnot(!anyNA(th))
    set.seed(1000 + cs$seed)
    starts <- replicate(10, tmb_random_start(d, N, 2), simplify = FALSE)
    secs_tmb <- elapsed(tf <- tmb_fit(obj, starts))
    best <- relabel_to(tf$par, th, N)
    ll_tmb <- -tf$opt$objective
    stopifnot(abs(-obj$fn(unname(best)) - ll_tmb) < 1e-9 * abs(ll_tmb))
    ll_tav <- logLik(f)[[1]]
    tmb_at_tav <- -obj$fn(unname(th))
    se_tav <- sqrt(diag(vcov(f)))[obj$par_names]
    se_best <- tmb_se(obj, best)
    se_at_tav <- tmb_se(obj, th)
    rel_best <- abs(se_tav / se_best - 1)
    rel_at <- abs(se_tav / se_at_tav - 1)
    rows[[length(rows) + 1L]] <- data.frame(
      N = N, T = cs$n, P = length(th),
      tavrel_logLik = sprintf("%.6f", ll_tav), tmb_best = sprintf("%.6f", ll_tmb),
      rel_diff = sprintf("%.1e", (ll_tav - ll_tmb) / abs(ll_tmb)),
      tmb_starts_at_best = sum(tf$all > ll_tmb - 1e-9 * abs(ll_tmb)),
      tmb_at_tavrel_est = sprintf("%.1e", tmb_at_tav - ll_tav),
      max_est_diff = sprintf("%.1e", max(abs(best - th))),
      se_rel_tmb_best = sprintf("%.1e", max(rel_best)), worst = names(th)[which.max(rel_best)],
      se_rel_at_tavrel = sprintf("%.1e", max(rel_at)),
      tavrel_conv = isTRUE(f$converged), tmb_conv = tf$opt$convergence == 0L,
      tavrel_s = sprintf("%.2f", secs_tav), tmb_10_s = sprintf("%.2f", secs_tmb), check.names = FALSE)
    cat(sprintf("tmb: N = %d, T = %d done\n", N, cs$n))
  }
  emit("tmb", c(
    "poisson_hmm(y ~ x, nstates = N, transition = ~ w, delta = rep(1/N, N), seed = 1) against the TMB template",
    "(nlminb on the AD gradient from 10 random starts, the best kept; SEs from the inverse AD Hessian).",
    "rel_diff = (tavrel - TMB best) / |TMB best| logLik; tmb_starts_at_best = TMB starts within 1e-9 relative of its best;",
    "tmb_at_tavrel_est = TMB's logLik at tavrel's estimate minus tavrel's logLik; max_est_diff = max |estimate difference|",
    "(TMB's best relabelled to tavrel's states); se_rel_* = max over coefficients of |SE_tavrel / SE_TMB - 1|, with TMB's",
    "SEs at its own best (worst = that coefficient) and at tavrel's estimate.", "",
    md_table(do.call(rbind, rows))))
}

# Order the fitted states by their intercepts (the truth's order) and give
# the coefficients the truth's names.
ordered_coef <- function(f, N) {
  b <- coef(f)
  perm <- order(b[sprintf("(Intercept):state%d", seq_len(N))])
  # fitted state perm[k] plays true state k, so the true name nm is the
  # fitted name perm_source(nm, perm)
  list(perm = perm, rename = function(nm) {
    out <- nm
    out[match(perm_source(nm, perm), nm)] <- nm
    out
  })
}

# The TMB template's Wald intervals on the same series, as a reference for
# what the intervals of this model give at this length: nlminb from the
# common start, delta fixed at the truth, SEs from the AD Hessian.
tmb_wald <- function(d, N, delta, want) {
  obj <- tmb_object(d, N, delta)
  st <- common_start(d, N)
  opt <- nlminb(unname(st[obj$par_names]), obj$fn, obj$gr, control = list(iter.max = 1000, eval.max = 2000))
  par <- setNames(opt$par, obj$par_names)
  se <- tryCatch(tmb_se(obj, par), error = function(e) par * NA)
  perm <- order(par[sprintf("(Intercept):state%d", seq_len(N))])
  src <- perm_source(want, perm)
  list(conv = opt$convergence == 0L && all(is.finite(se)), est = setNames(par[src], want),
       se = setNames(se[src], want))
}

# Each replicate's result is kept in DIR/cache/PART-R.rds, so that a run
# cut short keeps what it did and a later one (with --cached, the
# replicates kept only) reads it back.
cached <- function(part, r, fun) {
  f <- file.path(out_dir, "cache", sprintf("%s-%d.rds", part, r))
  if (file.exists(f)) return(readRDS(f))
  v <- fun(r)
  dir.create(dirname(f), showWarnings = FALSE)
  saveRDS(v, f)
  v
}
replicates <- function(part, one) {
  ids <- if (use_cached)
    sort(as.integer(sub(".*-([0-9]+)\\.rds$", "\\1", list.files(file.path(out_dir, "cache"), paste0("^", part, "-[0-9]+\\.rds$")))))
  else seq_len(reps)
  parallel::mclapply(ids, function(r) cached(part, r, one), mc.cores = cores, mc.preschedule = FALSE)
}
# (checked without loading it: the speed children measure their memory)
have_tmb <- nzchar(system.file(package = "TMB"))

cov_truth <- truth(2)
cov_want <- tr_names(2, c("(Intercept)", "w"))
coverage_one <- function(r) {
  N <- 2
  tr <- cov_truth
  want <- cov_want
  z <- qnorm(0.975)
  set.seed(20000 + r)
  d <- sim_series(1000, tr$alpha, tr$b, tr$G)
  tw <- if (have_tmb) tmb_wald(d, N, rep(1 / N, N), want)
  ref <- if (!is.null(tw)) list(conv = tw$conv, cover = abs(tw$est - tr$coef[want]) <= z * tw$se)
  secs <- elapsed(f <- tryCatch(quiet(poisson_hmm(y ~ x, data = d, nstates = N, transition = ~ w, seed = 1)),
                                error = function(e) e))
  if (inherits(f, "error")) return(list(ok = FALSE, err = conditionMessage(f), secs = secs, ref = ref))
  ci <- suppressWarnings(suppressMessages(confint(f)))
  oc <- ordered_coef(f, N)
  rownames(ci) <- oc$rename(rownames(ci))
  ci <- ci[want, , drop = FALSE]
  est <- coef(f); names(est) <- oc$rename(names(est))
  list(ok = TRUE, conv = isTRUE(f$converged), secs = secs, warned = attr(f, "warned"),
       cover = ci[, 1] <= tr$coef[want] & tr$coef[want] <= ci[, 2], width = ci[, 2] - ci[, 1],
       est = est[want], ref = ref)
}

part_coverage <- function() {
  if (have_tmb) tmb_load()
  tr <- cov_truth
  want <- cov_want
  res <- replicates("coverage", coverage_one)
  n_rep <- length(res)
  ok <- vapply(res, function(r) isTRUE(r$ok), TRUE)
  conv <- vapply(res[ok], `[[`, TRUE, "conv")
  cover <- do.call(rbind, lapply(res[ok][conv], `[[`, "cover"))
  est <- do.call(rbind, lapply(res[ok][conv], `[[`, "est"))
  width <- do.call(rbind, lapply(res[ok][conv], `[[`, "width"))
  n_int <- colSums(!is.na(cover))
  p <- colMeans(cover, na.rm = TRUE)
  tab <- data.frame(coefficient = want, true = sprintf("%.2f", tr$coef[want]), intervals = n_int,
                    coverage = sprintf("%.3f", p), se = sprintf("%.3f", sqrt(p * (1 - p) / n_int)),
                    mean_est = sprintf("%.3f", colMeans(est)), sd_est = sprintf("%.3f", apply(est, 2, sd)),
                    mean_width = sprintf("%.3f", colMeans(width, na.rm = TRUE)), row.names = NULL, check.names = FALSE)
  rc <- vapply(res, function(r) isTRUE(r$ref$conv), TRUE)
  if (any(rc)) {
    rcov <- do.call(rbind, lapply(res[rc], function(r) r$ref$cover))
    q <- colMeans(rcov)
    tab$tmb_coverage <- sprintf("%.3f (%.3f)", q, sqrt(q * (1 - q) / nrow(rcov)))
  }
  times <- vapply(res, `[[`, 0, "secs")
  wt <- table(unlist(lapply(res[ok], `[[`, "warned")))
  errs <- unique(unlist(lapply(res[!ok], `[[`, "err")))
  emit("coverage", c(
    sprintf("%d series, N = 2, T = 1000: log mu = log(3 or 12) + 0.3 x; logit tr[1,2] = -2.5 + 1.0 w, tr[2,1] = -2.0 - 0.8 w;", n_rep),
    "x, w ~ N(0, 1); chain from (0.5, 0.5). Fit: poisson_hmm(y ~ x, nstates = 2, transition = ~ w, seed = 1) (delta estimated);",
    "coverage of confint()'s 95% intervals among converged fits, states ordered by intercept; se = binomial SE of the coverage;",
    "mean_est/sd_est = mean and sd of the estimates, mean_width = mean interval width; tmb_coverage (its se) = the Wald",
    sprintf("intervals of the TMB template on the same series (one start, delta fixed at the truth; %d converged).", sum(rc)), "",
    md_table(tab), "",
    sprintf("fits without error %d, converged %d; fit time median %.2f s, max %.2f s, %.0f s in all",
            sum(ok), sum(conv), median(times), max(times), sum(times)),
    if (length(errs)) paste("errors:", paste(errs, collapse = " | ")),
    if (length(wt)) c("warnings (fits):", sprintf("    %d x %s", as.vector(wt), substr(names(wt), 1, 120)))))
}

# the LRT by the TMB template (delta fixed at the truth), each model by
# nlminb from the common start
tmb_lrt <- function(d, N) {
  st <- common_start(d, N)
  ll <- vapply(list(~ 1, ~ w), function(tf) {
    obj <- tmb_object(d, N, rep(1 / N, N), transition = tf)
    p0 <- st[obj$par_names]  # ~ 1 takes the intercepts only
    o <- nlminb(unname(p0), obj$fn, obj$gr, control = list(iter.max = 1000, eval.max = 2000))
    if (o$convergence != 0L) NA_real_ else -o$objective
  }, 0)
  2 * (ll[2] - ll[1])
}
size_truth <- truth(2, effect = FALSE)
size_one <- function(r) {
  N <- 2
  tr <- size_truth
  set.seed(30000 + r)
  d <- sim_series(1000, tr$alpha, tr$b, tr$G)
  lrt_tmb <- if (have_tmb) tmb_lrt(d, N) else NA_real_
  fit <- function(...) {
    secs <- elapsed(f <- tryCatch(quiet(poisson_hmm(y ~ x, data = d, nstates = N, seed = 1, ...)),
                                  error = function(e) e))
    if (!inherits(f, "error")) attr(f, "secs") <- secs
    f
  }
  f1 <- fit(transition = ~ w)
  f0 <- fit()
  fc <- fit(transition = ~ 1)
  bad <- vapply(list(f1, f0, fc), inherits, TRUE, "error")
  if (any(bad)) return(list(ok = FALSE, err = vapply(list(f1, f0, fc)[bad], conditionMessage, ""), lrt_tmb = lrt_tmb))
  list(ok = TRUE, lrt_tmb = lrt_tmb, conv = isTRUE(f1$converged) && isTRUE(f0$converged),
       lrt = 2 * (logLik(f1)[[1]] - logLik(f0)[[1]]),
       df = attr(logLik(f1), "df") - attr(logLik(f0), "df"),
       const_diff = logLik(fc)[[1]] - logLik(f0)[[1]],
       secs = c(attr(f1, "secs"), attr(f0, "secs"), attr(fc, "secs")),
       warned = c(attr(f1, "warned"), attr(f0, "warned")))
}

part_size <- function() {
  if (have_tmb) tmb_load()
  N <- 2
  res <- replicates("size", size_one)
  n_rep <- length(res)
  ok <- vapply(res, function(r) isTRUE(r$ok), TRUE)
  conv <- vapply(res[ok], `[[`, TRUE, "conv")
  lrt <- vapply(res[ok][conv], `[[`, 0, "lrt")
  dfs <- unique(vapply(res[ok][conv], `[[`, 0, "df"))
  cdiff <- vapply(res[ok], `[[`, 0, "const_diff")
  df <- N * (N - 1) * 1
  pv <- pchisq(pmax(lrt, 0), df, lower.tail = FALSE)
  n <- length(pv)
  rate <- function(a, p = pv) sprintf("%.3f (MC se %.3f)", mean(p < a), sqrt(a * (1 - a) / length(p)))
  lt <- vapply(res, `[[`, 0, "lrt_tmb")
  pt <- pchisq(pmax(lt[!is.na(lt)], 0), df, lower.tail = FALSE)
  secs <- do.call(rbind, lapply(res[ok], `[[`, "secs"))
  wt <- table(unlist(lapply(res[ok], `[[`, "warned")))
  errs <- unique(unlist(lapply(res[!ok], `[[`, "err")))
  emit("size", c(
    sprintf("%d series, N = 2, T = 1000, as in coverage but with no effect of w (logit tr[1,2] = -2.5, tr[2,1] = -2.0).", n_rep),
    "LRT of poisson_hmm(y ~ x, nstates = 2, transition = ~ w, seed = 1) against the same without transition (delta estimated);",
    sprintf("2 * diff of logLik against chi-square with df = N(N - 1) x 1 = %d (df from logLik(): %s).", df,
            paste(dfs, collapse = ", ")),
    "MC se = binomial standard error of the rejection rate at the nominal level.", "",
    md_table(data.frame(level = c("0.10", "0.05", "0.01"), pairs = n,
                        rejection_rate = c(rate(0.10), rate(0.05), rate(0.01)),
                        tmb_pairs = length(pt),
                        tmb_rejection_rate = if (length(pt)) c(rate(0.10, pt), rate(0.05, pt), rate(0.01, pt)) else "not run")), "",
    "(tmb_*: the same test by the TMB template on the same series, delta fixed at the truth, one start per model.)", "",
    sprintf("mean LRT %.3f (chi-square mean %d), var %.3f (%d); LRT < 0 in %d pairs (min %.2e); KS p-value of the p-values vs U(0,1): %.3f",
            mean(lrt), df, var(lrt), 2 * df, sum(lrt < 0), min(lrt), suppressWarnings(ks.test(pv, "punif")$p.value)),
    if (length(pt)) {
      both <- vapply(res, function(r) isTRUE(r$ok) && isTRUE(r$conv) && !is.na(r$lrt_tmb), TRUE)
      sprintf("tavrel's LRT against TMB's on the same series: median |difference| %.1e, max %.1e (%d pairs)",
              median(abs(vapply(res[both], function(r) r$lrt - r$lrt_tmb, 0))),
              max(abs(vapply(res[both], function(r) r$lrt - r$lrt_tmb, 0))), sum(both))
    },
    sprintf("transition = ~ 1 against no transition formula (the same model): max |logLik difference| %.1e over %d series",
            max(abs(cdiff)), length(cdiff)),
    sprintf("pairs without error %d of %d, both converged %d; median fit seconds ~ w %.2f, none %.2f, ~ 1 %.2f",
            sum(ok), n_rep, sum(conv), median(secs[, 1]), median(secs[, 2]), median(secs[, 3])),
    if (length(errs)) paste("errors:", paste(errs, collapse = " | ")),
    if (length(wt)) c("warnings (fits):", sprintf("    %d x %s", as.vector(wt), substr(names(wt), 1, 120)))))
}

# coverage and size replicates interleaved, so that a run cut short has
# as many of each
part_sims <- function() {
  if (have_tmb) tmb_load()
  tasks <- rbind(rep(c("coverage", "size"), reps), rep(seq_len(reps), each = 2))
  invisible(parallel::mclapply(seq_len(ncol(tasks)), function(k) {
    part <- tasks[1, k]
    r <- as.integer(tasks[2, k])
    cached(part, r, if (part == "coverage") coverage_one else size_one)
    NULL
  }, mc.cores = cores, mc.preschedule = FALSE))
  cat(sprintf("sims: %d coverage and %d size replicates kept in %s\n", reps, reps, file.path(out_dir, "cache")))
}

# ---- speed: every fit in its own process --------------------------------

# A common start from the truth's neighbourhood that both sides can take:
# intercepts at the logs of quantile-group means, no slopes, persistent rows.
common_start <- function(d, N) {
  grp <- cut(rank(d$y, ties.method = "first"), N, labels = FALSE)
  a0 <- log(pmax(tapply(d$y, grp, mean), 0.5))
  G <- rbind(rep(log(0.05 / (N - 1) / 0.95), N * (N - 1)), 0)
  setNames(c(unname(a0), 0, as.vector(G)),
           c(sprintf("(Intercept):state%d", seq_len(N)), "x", tr_names(N, c("(Intercept)", "w"))))
}

run_child <- function(method, datafile, resfile) {
  d <- readRDS(datafile)
  N <- attr(d, "N")
  delta <- rep(1 / N, N)
  st <- common_start(d, N)
  res <- list(method = method, N = N, T = nrow(d))
  if (startsWith(method, "tmb_")) tmb_load()
  base_mb <- vm_hwm_mb()
  gc()
  res$secs <- res$loglik <- NA_real_
  res$converged <- NA  # (the baselines fit nothing)
  if (method == "tav_tr") {
    res$secs <- elapsed(f <- quiet(poisson_hmm(y ~ x, data = d, nstates = N, transition = ~ w, delta = delta, seed = 1)))
  } else if (method == "tav_none") {
    res$secs <- elapsed(f <- quiet(poisson_hmm(y ~ x, data = d, nstates = N, delta = delta, seed = 1)))
  } else if (method == "tav_start") {
    # the package takes a start's chain coefficients from its tpm: the
    # intercepts of the rows, no slopes, as in st
    tpm0 <- matrix(0.05 / (N - 1), N, N)
    diag(tpm0) <- 0.95
    res$secs <- elapsed(f <- quiet(poisson_hmm(y ~ x, data = d, nstates = N, transition = ~ w, delta = delta,
                                               start = list(tpm = tpm0, coefficients = st[seq_len(N + 1L)]))))
  } else if (method == "tmb_start") {
    res$secs <- elapsed({
      obj <- tmb_object(d, N, delta)
      opt <- nlminb(unname(st[obj$par_names]), obj$fn, obj$gr, control = list(iter.max = 1000, eval.max = 2000))
      sdr <- TMB::sdreport(obj, opt$par)
    })
    res$loglik <- -opt$objective
    res$converged <- opt$convergence == 0L && isTRUE(sdr$pdHess)
  } else if (method == "tmb_start_he") {
    res$secs <- elapsed({
      obj <- tmb_object(d, N, delta)
      opt <- nlminb(unname(st[obj$par_names]), obj$fn, obj$gr, obj$he, control = list(iter.max = 1000, eval.max = 2000))
      sdr <- TMB::sdreport(obj, opt$par, hessian.fixed = obj$he(opt$par))
    })
    res$loglik <- -opt$objective
    res$converged <- opt$convergence == 0L && isTRUE(sdr$pdHess)
  } else if (!method %in% c("base", "tmb_base")) stop("unknown method ", method)
  if (startsWith(method, "tav_")) {
    res$loglik <- logLik(f)[[1]]
    res$converged <- isTRUE(f$converged)
    res$warned <- attr(f, "warned")
  }
  res$base_mb <- base_mb
  res$peak_mb <- vm_hwm_mb()
  saveRDS(res, resfile)
}

part_speed <- function() {
  tmb_load()  # compiled once here, not in a timed child
  dir <- file.path(out_dir, "speed")
  dir.create(dir, showWarnings = FALSE)
  make_data <- function(N, n, seed) {
    f <- file.path(dir, sprintf("N%d_T%d.rds", N, n))
    if (!file.exists(f)) {
      set.seed(seed)
      tr <- truth(N)
      d <- sim_series(n, tr$alpha, tr$b, tr$G)
      d$state <- NULL
      attr(d, "N") <- N
      saveRDS(d, f)
    }
    f
  }
  run <- function(method, df) {
    rf <- tempfile(pattern = method, tmpdir = dir, fileext = ".rds")
    lf <- sub("rds$", "log", rf)
    st <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(self), "child", method, shQuote(df), shQuote(rf), "--out", shQuote(out_dir)),
                  stdout = lf, stderr = lf)
    if (st != 0L || !file.exists(rf)) {
      cat(sprintf("speed: %s on %s failed (log %s)\n", method, basename(df), lf))
      return(list(method = method, secs = NA, peak_mb = NA, loglik = NA, converged = NA))
    }
    r <- readRDS(rf)
    unlink(c(rf, lf))
    r
  }
  # the methods of a comparison alternate, reps rounds
  compare <- function(label, df, methods, rounds) {
    out <- lapply(methods, function(m) list())
    names(out) <- methods
    for (r in seq_len(rounds)) for (m in methods) out[[m]][[r]] <- run(m, df)
    s <- vapply(methods, function(m) median(vapply(out[[m]], function(x) x$secs, 0)), 0)
    for (m in methods) for (w in out[[m]][[1]]$warned)
      warn_text <<- c(warn_text, sprintf("    %s, %s: %s", label, m, gsub("\\s+", " ", w)))
    data.frame(comparison = label, method = methods, rounds = rounds,
               secs = sprintf("%.2f", s), ratio = sprintf("%.2f", s / s[1]),
               logLik = vapply(methods, function(m) sprintf("%.4f", out[[m]][[1]]$loglik), ""),
               converged = vapply(methods, function(m) { v <- out[[m]][[1]]$converged; if (is.na(v)) "-" else as.character(v) }, ""),
               peak_MB = vapply(methods, function(m) sprintf("%.0f", max(vapply(out[[m]], function(x) x$peak_mb, 0))), ""),
               warnings = vapply(methods, function(m) length(out[[m]][[1]]$warned), 0L),
               row.names = NULL)
  }

  warn_text <- character()
  specs <- list(
    list("T = 1e5, N = 3: ~ w vs none", 3, 1e5, 53, c("tav_none", "tav_tr"), 2),
    list("T = 1e6, N = 2: ~ w vs none", 2, 1e6, 62, c("tav_none", "tav_tr"), 1),
    list("T = 2000, N = 2: start", 2, 2000, 32, c("tmb_start", "tmb_start_he", "tav_start", "tav_tr"), 3),
    list("T = 1e4, N = 2: start", 2, 1e4, 42, c("tmb_start", "tmb_start_he", "tav_start", "tav_tr"), 3),
    list("T = 2000, N = 3: start", 3, 2000, 33, c("tmb_start", "tmb_start_he", "tav_start", "tav_tr"), 3),
    list("T = 1e4, N = 3: start", 3, 1e4, 43, c("tmb_start", "tmb_start_he", "tav_start", "tav_tr"), 3),
    list("T = 1e5, N = 2: start", 2, 1e5, 52, c("tmb_start", "tav_start"), 1),
    list("T = 1e5, N = 3: start", 3, 1e5, 53, c("tmb_start", "tav_start"), 1),
    list("baseline (R, data, packages)", 2, 1e4, 42, c("base", "tmb_base"), 1))
  if (!is.null(speed_cases)) specs <- Filter(function(sp) grepl(speed_cases, sp[[1]]), specs)
  rows <- lapply(specs, function(sp) {
    cat(sprintf("speed: %s (%s)\n", sp[[1]], format(Sys.time(), "%H:%M:%S")))
    compare(sp[[1]], make_data(sp[[2]], sp[[3]], sp[[4]]), sp[[5]], sp[[6]])
  })
  emit("speed", c(
    "Each fit in its own Rscript process, one core, the methods of a comparison alternated (median seconds of the rounds);",
    "ratio = seconds / seconds of the comparison's first row; peak_MB = VmHWM of the process (R, packages and data included:",
    "see the baseline rows). tav_tr: poisson_hmm(y ~ x, nstates = N, transition = ~ w, delta = rep(1/N, N), seed = 1);",
    "tav_none: the same without transition; tav_start: tav_tr from the common start alone (start = list(tpm =, coefficients =));",
    "tmb_start: MakeADFun + nlminb (AD gradient) + sdreport from the same start; tmb_start_he: the same with the AD Hessian",
    "in nlminb and in sdreport. warnings = the number of distinct warnings of the first round's fit, listed below.", "",
    md_table(do.call(rbind, rows)),
    if (length(warn_text)) c("", "warnings:", warn_text)))
}

if (child) {
  run_child(args[2L], args[3L], args[4L])
} else {
  for (p in parts) {
    cat(sprintf("== %s (%s)\n", p, format(Sys.time(), "%H:%M:%S")))
    switch(p, check = part_check(), tmb = part_tmb(), sims = part_sims(), coverage = part_coverage(),
           size = part_size(), speed = part_speed(), stop("unknown part ", p))
  }
}
