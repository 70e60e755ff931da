# The count families by simulation: choosing the number of states, coverage
# of the Wald intervals, the differenced Hessian against numDeriv, and the
# cost of a negative binomial fit against a Poisson one.
#
#   R_LIBS=$PWD/.Rlib Rscript bench/fit/families.R [PART ...] [--out DIR]
#
# PART is any of select, coverage, hessian, speed, tmb (default: all five, in
# that order; tmb needs the TMB package and compiles families-tmb.cpp). Each part prints its table and writes it to DIR/families-PART.md
# (default DIR /tmp/tavrel-families). Every replicate has its own seed, so
# the tables are repeatable; the parallel parts use at most 3 cores
# (mclapply, forked).

suppressPackageStartupMessages(library(tavrel))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- "/tmp/tavrel-families"
if (length(i <- which(args == "--out"))) {
  out_dir <- args[i + 1L]
  args <- args[-c(i, i + 1L)]
}
parts <- if (length(args)) args else c("select", "coverage", "hessian", "speed", "tmb")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
cores <- 3L

# A chain started from the uniform distribution (its stationary one for a
# symmetric tpm) and counts drawn by the family given the state.
sim_chain <- function(n, tpm) {
  N <- nrow(tpm)
  s <- integer(n)
  s[1] <- sample.int(N, 1)
  for (t in seq_len(n)[-1]) s[t] <- sample.int(N, 1, prob = tpm[s[t - 1], ])
  s
}
sym_tpm <- function(N, switch) {
  m <- matrix(switch / (N - 1), N, N)
  diag(m) <- 1 - switch
  m
}
sim_counts <- function(n, tpm, means, slope = 0, family = "negbin", size = 3, zero = 0) {
  s <- sim_chain(n, tpm)
  x <- rnorm(n)
  mu <- means[s] * exp(slope * x)
  y <- switch(family,
              poisson = rpois(n, mu),
              negbin = rnbinom(n, mu = mu, size = size),
              zip = ifelse(runif(n) < zero[s], 0L, rpois(n, mu)),
              zinb = ifelse(runif(n) < zero[s], 0L, rnbinom(n, mu = mu, size = size)))
  data.frame(y = y, x = x)
}

emit <- function(part, lines) {
  cat(lines, sep = "\n")
  cat("\n")
  writeLines(lines, file.path(out_dir, paste0("families-", part, ".md")))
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

# 1. Number of states chosen by AIC and BIC, Poisson against negative
# binomial, on counts that are negative binomial in two states.
part_select <- function() {
  seeds <- 1:10
  one <- function(sd) {
    set.seed(sd)
    d <- sim_counts(500, sym_tpm(2, 0.05), c(5, 20), size = 3)
    pick <- function(family, ns) {
      cmp <- suppressWarnings(compare_nstates(y ~ 1, data = d, nstates = ns, family = family, seed = 1))
      b <- attr(cmp, "best")
      c(AIC = cmp$nstates[b[["AIC"]]], BIC = cmp$nstates[b[["BIC"]]],
        allconv = all(cmp$converged))
    }
    p <- pick("poisson", 1:6)
    nb <- pick("negbin", 1:4)
    data.frame(seed = sd, poisson_AIC = p[["AIC"]], poisson_BIC = p[["BIC"]],
               negbin_AIC = nb[["AIC"]], negbin_BIC = nb[["BIC"]],
               all_converged = p[["allconv"]] == 1 && nb[["allconv"]] == 1)
  }
  secs <- elapsed(res <- do.call(rbind, parallel::mclapply(seeds, one, mc.cores = cores)))
  tally <- function(v) paste(sprintf("%d: %d", as.integer(names(table(v))), as.vector(table(v))), collapse = ", ")
  emit("select", c(
    "Two-state chain (switch probability 0.05), NB counts with means 5 and 20, size 3, T = 500;",
    "states chosen from nstates 1:6 (poisson) and 1:4 (negbin), seed = 1 for every fit.", "",
    md_table(res), "",
    sprintf("poisson AIC picks {%s}; BIC picks {%s}", tally(res$poisson_AIC), tally(res$poisson_BIC)),
    sprintf("negbin  AIC picks {%s}; BIC picks {%s}", tally(res$negbin_AIC), tally(res$negbin_BIC)),
    sprintf("(%.0f s on %d cores)", secs, cores)))
}

# State labels are arbitrary: put the states in increasing order of their
# intercepts, and rename the fit's intervals to match the truth's labels.
relabel <- function(nm, perm) {
  # perm[k] = fitted state that plays true state k; invert for renaming
  inv <- order(perm)
  nm <- gsub("state([0-9]+)", "STATE\\1", nm)
  for (k in seq_along(perm)) nm <- gsub(sprintf("STATE%d", k), sprintf("state%d", inv[k]), nm, fixed = TRUE)
  m <- regmatches(nm, regexec("^tpm\\[([0-9]+),([0-9]+)\\]$", nm))
  for (i in which(lengths(m) == 3L)) {
    a <- inv[as.integer(m[[i]][2])]; b <- inv[as.integer(m[[i]][3])]
    nm[i] <- sprintf("tpm[%d,%d]", a, b)
  }
  nm
}

# 2. Coverage of the 95% Wald intervals of confint().
coverage_run <- function(family, truth, reps, sim) {
  one <- function(r) {
    set.seed(10000 + r)
    d <- sim()
    warned <- character()
    secs <- elapsed(f <- tryCatch(
      withCallingHandlers(count_hmm(y ~ x, data = d, nstates = 2, family = family, seed = 1),
                          warning = function(w) { warned <<- c(warned, conditionMessage(w)); invokeRestart("muffleWarning") }),
      error = function(e) e))
    if (inherits(f, "error"))
      return(list(ok = FALSE, err = conditionMessage(f), secs = secs))
    b <- coef(f, type = "regression")
    perm <- order(b[grep("^\\(Intercept\\):state", names(b))])
    ci <- suppressWarnings(suppressMessages(confint(f)))
    rownames(ci) <- relabel(rownames(ci), perm)
    ci <- ci[names(truth), , drop = FALSE]
    list(ok = TRUE, conv = isTRUE(f$converged), secs = secs, warned = length(warned) > 0,
         warnings = unique(substr(warned, 1, 90)),
         cover = ci[, 1] <= truth & truth <= ci[, 2], width = ci[, 2] - ci[, 1])
  }
  secs <- elapsed(res <- parallel::mclapply(seq_len(reps), one, mc.cores = cores, mc.preschedule = FALSE))
  ok <- vapply(res, function(r) isTRUE(r$ok), TRUE)
  errs <- unique(unlist(lapply(res[!ok], `[[`, "err")))
  conv <- vapply(res[ok], `[[`, TRUE, "conv")
  cover <- do.call(rbind, lapply(res[ok][conv], `[[`, "cover"))
  n_int <- colSums(!is.na(cover))
  p <- colMeans(cover, na.rm = TRUE)
  tab <- data.frame(parameter = names(truth), true = sprintf("%.4f", truth),
                    intervals = n_int, coverage = sprintf("%.3f", p),
                    se = sprintf("%.3f", sqrt(p * (1 - p) / n_int)),
                    row.names = NULL, check.names = FALSE)
  times <- vapply(res, `[[`, 0, "secs")
  wt <- table(unlist(lapply(res[ok], `[[`, "warnings")))
  slow <- order(times, decreasing = TRUE)[1:3]
  list(tab = tab, lines = c(
    sprintf("replicates %d; fits without error %d; converged %d (%.3f); fits that warned %d",
            reps, sum(ok), sum(conv), sum(conv) / reps, sum(vapply(res[ok], `[[`, TRUE, "warned"))),
    if (length(errs)) paste("errors:", paste(errs, collapse = " | ")),
    sprintf("fit time per replicate: median %.2f s, 90%% %.2f s, max %.2f s (whole run %.0f s on %d cores)",
            median(times), quantile(times, 0.9), max(times), secs, cores),
    sprintf("slowest replicates (seed 10000 + r): %s",
            paste(sprintf("r = %d (%.1f s)", slow, times[slow]), collapse = ", ")),
    if (length(wt)) c("warnings (fits):", sprintf("    %d x %s", as.vector(wt), names(wt)))))
}

part_coverage <- function() {
  tpm <- sym_tpm(2, 0.05)
  means <- c(5, 20)
  tp <- c("tpm[1,2]" = 0.05, "tpm[2,1]" = 0.05)
  beta <- c("(Intercept):state1" = log(5), "(Intercept):state2" = log(20), x = 0.3)
  nb_truth <- c(tp, beta, "log(size):state1" = log(3), "log(size):state2" = log(3))
  nb_sh_truth <- c(tp, beta, "log(size)" = log(3))
  zero <- c(0.2, 0.1)
  zip_truth <- c(tp, beta, "logit(zero):state1" = qlogis(0.2), "logit(zero):state2" = qlogis(0.1))
  sim_nb <- function() sim_counts(500, tpm, means, slope = 0.3, size = 3)
  sim_zip <- function() sim_counts(500, tpm, means, slope = 0.3, family = "zip", zero = zero)
  # names of the family coefficients as the fits give them
  set.seed(1)
  probe <- function(fam, d) names(coef(suppressWarnings(count_hmm(y ~ x, data = d, nstates = 2, family = fam, seed = 1)), type = "family"))
  nb_names <- probe("negbin", sim_nb()); sh_names <- probe(negbin(size = "shared"), sim_nb())
  zip_names <- probe("zip", sim_zip())
  stopifnot(all(nb_names %in% names(nb_truth)), all(sh_names %in% names(nb_sh_truth)),
            all(zip_names %in% names(zip_truth)))
  runs <- list(
    list(label = "negbin() (size per state), 400 replicates", fam = "negbin", truth = nb_truth, reps = 400, sim = sim_nb),
    list(label = "negbin(size = \"shared\"), 200 replicates", fam = negbin(size = "shared"), truth = nb_sh_truth, reps = 200, sim = sim_nb),
    list(label = "zip() (zero probability per state; true 0.2, 0.1), 200 replicates", fam = "zip", truth = zip_truth, reps = 200, sim = sim_zip))
  lines <- c("Two-state chain, tpm[1,2] = tpm[2,1] = 0.05, T = 500, log mu = log(5 or 20) + 0.3 x, x ~ N(0, 1);",
             "NB size 3. Coverage of confint()'s 95% intervals among converged fits, states ordered by intercept;",
             "se = binomial standard error of the coverage.", "")
  for (r in runs) {
    cr <- coverage_run(r$fam, r$truth, r$reps, r$sim)
    lines <- c(lines, paste0("**", r$label, "**"), "", md_table(cr$tab), "", cr$lines, "")
    cat(paste0(r$label, " done\n"))
  }
  emit("coverage", lines)
}

# 3. The package's covariance (central difference of the Fisher-identity
# gradient) against the inverse of numDeriv's Richardson Hessian of the
# log-likelihood, evaluated by fits with every parameter fixed (relative
# steps of 1e-3 and smaller, so that the probabilities stay inside [0, 1]).
part_hessian <- function() {
  cases <- list(
    list(label = "negbin(), N = 2, T = 500", fam = "negbin", N = 2, seed = 1, n = 500, means = c(5, 20), gen = "negbin"),
    list(label = "negbin(size = \"shared\"), N = 2, T = 500", fam = negbin(size = "shared"), N = 2, seed = 2, n = 500, means = c(5, 20), gen = "negbin"),
    list(label = "negbin(), N = 3, T = 1000", fam = "negbin", N = 3, seed = 3, n = 1000, means = c(3, 10, 30), gen = "negbin"),
    list(label = "zip(), N = 2, T = 500", fam = "zip", N = 2, seed = 4, n = 500, means = c(5, 20), gen = "zip"),
    list(label = "zinb(), N = 2, T = 500", fam = "zinb", N = 2, seed = 5, n = 500, means = c(5, 20), gen = "zinb"))
  one <- function(cs) {
    set.seed(cs$seed)
    d <- sim_counts(cs$n, sym_tpm(cs$N, 0.05), cs$means, slope = 0.3, family = cs$gen, size = 3,
                    zero = rep(0.15, cs$N))
    f <- tryCatch(suppressWarnings(count_hmm(y ~ x, data = d, nstates = cs$N, family = cs$fam, seed = 1)),
                  error = function(e) e)
    if (inherits(f, "error")) return(data.frame(case = cs$label, P = NA, converged = NA, max_rel_SE = NA,
                                                 worst = NA, max_rel_cov = NA, note = conditionMessage(f)))
    V <- vcov(f)
    th <- coef(f)[colnames(V)]
    dl <- unname(f$delta)
    ll <- function(p) logLik(count_hmm(y ~ x, data = d, nstates = cs$N, family = cs$fam,
                                       fixed = setNames(p, names(th)), delta = dl))[[1]]
    stopifnot(abs(ll(th) - f$loglik) < 1e-8 * abs(f$loglik))
    H <- numDeriv::hessian(ll, th, method.args = list(d = 1e-3, r = 4))
    Vn <- tryCatch(solve(-H), error = function(e) NULL)
    if (is.null(Vn)) return(data.frame(case = cs$label, P = length(th), converged = isTRUE(f$converged),
                                        max_rel_SE = NA, worst = NA, max_rel_cov = NA,
                                        note = "numDeriv Hessian singular"))
    se <- sqrt(diag(V)); sen <- sqrt(diag(Vn))
    # the covariances on the correlation scale of the reference
    rc <- max(abs(V - Vn) / outer(sen, sen))
    data.frame(case = cs$label, P = length(th), converged = isTRUE(f$converged),
               max_rel_SE = sprintf("%.2e", max(abs(se / sen - 1))),
               worst = names(th)[which.max(abs(se / sen - 1))],
               max_rel_cov = sprintf("%.2e", rc), note = "")
  }
  secs <- elapsed(res <- parallel::mclapply(cases, one, mc.cores = cores, mc.preschedule = FALSE))
  emit("hessian", c(
    "vcov(fit) against solve(-numDeriv::hessian(logLik)) at the estimate (delta held where the fit holds it).",
    "max_rel_SE = max |SE / SE_numDeriv - 1|; max_rel_cov = max |V - V_numDeriv| / (SE_i SE_j) by numDeriv.", "",
    md_table(do.call(rbind, res)), "", sprintf("(%.0f s)", secs)))
}

# 4. Fit time, negative binomial against Poisson on the same counts (NB,
# size 3, one covariate), alternated in one process, median of reps.
part_speed <- function() {
  grid <- expand.grid(N = 2:3, n = c(1e3, 1e4))
  one <- function(g) {
    set.seed(100 * g$N + log10(g$n))
    means <- if (g$N == 2) c(5, 20) else c(3, 10, 30)
    d <- sim_counts(g$n, sym_tpm(g$N, 0.05), means, slope = 0.3, size = 3)
    reps <- if (g$n <= 1e3) 5 else 3
    tp <- tn <- tp1 <- tn1 <- numeric(reps)
    fit <- function(fam, ...) suppressWarnings(count_hmm(y ~ x, data = d, nstates = g$N, family = fam, seed = 1, ...))
    for (r in seq_len(reps)) {
      tp[r] <- elapsed(fp <- fit("poisson"))
      tn[r] <- elapsed(fn <- fit("negbin"))
      tp1[r] <- elapsed(fit("poisson", nstart = 1))
      tn1[r] <- elapsed(fit("negbin", nstart = 1))
    }
    data.frame(N = g$N, T = format(g$n, scientific = TRUE), reps = reps,
               poisson_s = sprintf("%.2f", median(tp)), negbin_s = sprintf("%.2f", median(tn)),
               ratio = sprintf("%.2f", median(tn) / median(tp)),
               starts = sprintf("%d / %d", nrow(fp$starts), nrow(fn$starts)),
               poisson_1start_s = sprintf("%.2f", median(tp1)), negbin_1start_s = sprintf("%.2f", median(tn1)),
               ratio_1start = sprintf("%.2f", median(tn1) / median(tp1)),
               poisson_conv = isTRUE(fp$converged), negbin_conv = isTRUE(fn$converged),
               logLik_gain = sprintf("%.1f", fn$loglik - fp$loglik))
  }
  # one case at a time, so that the timings do not compete for cores
  res <- do.call(rbind, lapply(split(grid, seq_len(nrow(grid))), one))
  emit("speed", c(
    "Fit time (median of reps, alternated in one process, one core) of family = \"negbin\" and \"poisson\"",
    "on the same NB counts (size 3, one covariate, switch probability 0.05), seed = 1: the default search",
    "(starts = number of starts, poisson / negbin) and nstart = 1; logLik_gain = negbin - poisson logLik.", "",
    md_table(res)))
}

# 5. Against a TMB template of the same model (families-tmb.cpp: NB sizes
# per state, delta stationary), from the same start: nlminb on TMB's
# gradient and Hessian, then sdreport() for the standard errors, against
# count_hmm(start = , delta = "stationary") taken from that start alone.
part_tmb <- function() {
  if (!requireNamespace("TMB", quietly = TRUE)) stop("the tmb part needs the TMB package")
  self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  src <- file.path(dirname(normalizePath(self)), "families-tmb.cpp")
  dir <- file.path(out_dir, "tmb")
  dir.create(dir, showWarnings = FALSE)
  cpp <- file.path(dir, "nbhmm.cpp")
  so <- file.path(dir, TMB::dynlib("nbhmm"))
  if (!file.exists(so) || !identical(readLines(src), if (file.exists(cpp)) readLines(cpp))) {
    file.copy(src, cpp, overwrite = TRUE)
    old <- setwd(dir)
    rc <- TMB::compile("nbhmm.cpp")
    setwd(old)
    if (rc != 0L) stop("TMB::compile failed")
  }
  dyn.load(so)
  grid <- expand.grid(N = 2:3, n = c(1e3, 1e4))
  rows <- list()
  for (g in split(grid, seq_len(nrow(grid)))) {
    set.seed(100 * g$N + log10(g$n))
    means <- if (g$N == 2) c(5, 20) else c(3, 10, 30)
    d <- sim_counts(g$n, sym_tpm(g$N, 0.05), means, slope = 0.3, size = 3)
    N <- g$N
    # the common start: intercepts from quantile groups of the counts,
    # persistent tpm, no slope, size 1
    grp <- cut(rank(d$y, ties.method = "first"), N, labels = FALSE)
    a0 <- log(pmax(tapply(d$y, grp, mean), 0.5))
    tpm0 <- sym_tpm(N, 0.1)
    nm <- c(sprintf("(Intercept):state%d", 1:N), "x", sprintf("log(size):state%d", 1:N))
    st <- list(tpm = tpm0, coefficients = setNames(c(a0, 0, rep(0, N)), nm))
    reps <- if (g$n <= 1e3) 5 else 3
    tt <- tp <- numeric(reps)
    for (r in seq_len(reps)) {
      tp[r] <- elapsed(fp <- suppressWarnings(count_hmm(y ~ x, data = d, nstates = N, family = "negbin",
                                                          start = st, delta = "stationary")))
      tt[r] <- elapsed({
        obj <- TMB::MakeADFun(list(y = as.double(d$y), lfact_y = lgamma(d$y + 1), X = cbind(d$x)),
                              list(tpar = as.vector(t(log(tpm0[, -N, drop = FALSE] / tpm0[, N]))),
                                   alpha = unname(a0), beta = 0, lsize = rep(0, N)),
                              DLL = "nbhmm", silent = TRUE)
        opt <- nlminb(obj$par, obj$fn, obj$gr, obj$he, control = list(iter.max = 1000, eval.max = 2000))
        sdr <- TMB::sdreport(obj, opt$par)
      })
    }
    # each likelihood at the other's estimate: a model mismatch or a different maximum
    b <- coef(fp, type = "regression"); a <- coef(fp, type = "family")
    p_tav <- c(as.vector(t(log(fp$tpm[, -N, drop = FALSE] / fp$tpm[, N]))), b[1:N], b[["x"]], a)
    tmb_at_tav <- -obj$fn(unname(p_tav))
    th <- coef(fp); pt <- opt$par
    tpm_t <- matrix(0, N, N)
    for (i in 1:N) { e <- c(exp(pt[(i - 1) * (N - 1) + seq_len(N - 1)]), 1); tpm_t[i, ] <- e / sum(e) }
    fx <- c(setNames(as.vector(t(tpm_t[, -N, drop = FALSE])),
                     as.vector(t(outer(1:N, 1:(N - 1), function(i, j) sprintf("tpm[%d,%d]", i, j))))),
            setNames(unname(pt[-seq_len(N * (N - 1))]), names(c(b, a))))
    tav_at_tmb <- logLik(count_hmm(y ~ x, data = d, nstates = N, family = "negbin", fixed = fx,
                                   delta = "stationary"))[[1]]
    # the same SE for a parameter both estimate on the same scale: the slope
    se_tmb <- sqrt(diag(sdr$cov.fixed))[names(opt$par) == "beta"]
    rows[[length(rows) + 1L]] <- data.frame(
      N = N, T = format(g$n, scientific = TRUE), reps = reps,
      tavrel_logLik = sprintf("%.4f", fp$loglik), tmb_logLik = sprintf("%.4f", -opt$objective),
      rel_diff = sprintf("%.1e", abs(fp$loglik + opt$objective) / abs(opt$objective)),
      tmb_at_tavrel_est = sprintf("%.2e", tmb_at_tav - fp$loglik),
      tavrel_at_tmb_est = sprintf("%.2e", tav_at_tmb + opt$objective),
      tavrel_conv = isTRUE(fp$converged), tmb_conv = opt$convergence == 0L && isTRUE(sdr$pdHess),
      se_x_rel = sprintf("%.1e", abs(sqrt(vcov(fp)["x", "x"]) / se_tmb - 1)),
      tavrel_s = sprintf("%.2f", median(tp)), tmb_s = sprintf("%.2f", median(tt)),
      ratio = sprintf("%.2f", median(tp) / median(tt)))
  }
  emit("tmb", c(
    "count_hmm(family = \"negbin\", delta = \"stationary\", start = st) (the one start) against TMB",
    "(MakeADFun + nlminb with gradient and Hessian + sdreport) from the same start, on the counts of the speed part;",
    "ratio = tavrel / TMB seconds (median of reps, alternated, one core); se_x_rel compares the slope's SE;",
    "X_at_Y_est = X's log-likelihood at Y's estimate minus Y's own (0 when both code the same model).", "",
    md_table(do.call(rbind, rows))))
}

for (p in parts) {
  cat(sprintf("== %s (%s)\n", p, format(Sys.time(), "%H:%M:%S")))
  switch(p, select = part_select(), coverage = part_coverage(), hessian = part_hessian(),
         speed = part_speed(), tmb = part_tmb(), stop("unknown part ", p))
}
