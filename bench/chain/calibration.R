# The methods of a fit with covariates on the transitions, on series drawn
# from such a model: a two-state Poisson HMM (means 1 and 6) whose odds of
# leaving state 1 at the step into t are exp(-2 + 1.5 w_t) and of leaving
# state 2 exp(-2 - 1.5 w_t), w_t iid N(0, 1), T = 500, REPS replicates.
# Each replicate is fitted twice to its first T - 1 counts, with
# transition = ~ w (the model that drew it) and without (one matrix), and
# for each fit:
#   - the randomised forecast pseudo-residuals (seeded): their mean and sd,
#     and how often Shapiro-Wilk and Ljung-Box (lag 10) reject at 5%;
#   - the one-step forecast of the held-out count T (the chain fit stepping
#     by the matrix at w_T), whether its 90% interval covers it, and its
#     log score.
#
#   Rscript bench/chain/calibration.R [REPS] [CORES]   (default 200, 3)
#
# The package is loaded from $TAVREL_RLIB (default the checkout's .Rlib/).

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 200L
cores <- if (length(args) >= 2L) as.integer(args[2L]) else 3L
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(f))
})
rlib <- Sys.getenv("TAVREL_RLIB", file.path(here, "..", "..", ".Rlib"))
.libPaths(c(normalizePath(rlib), .libPaths()))
suppressPackageStartupMessages(library(tavrel))

T <- 500L
set.seed(20)
w <- rnorm(T)
truth_coef <- c(-2, 1.5, -2, -1.5)

# A chain fit of the right shape whose parameters are replaced by the true
# ones: simulate() then draws the state paths (each step by the matrix at
# its w) and the counts from the model.
pilot <- data.frame(y = rpois(T, c(1, 6)[rep(rep(1:2, each = 25), length.out = T)]), w = w)
truth <- suppressWarnings(poisson_hmm(y ~ 1, data = pilot, nstates = 2, transition = ~ w,
                                      seed = 1))
truth$tr_coef[] <- truth_coef
truth$beta[] <- log(c(1, 6))
truth$delta[] <- c(1, 0)
truth$mu <- matrix(c(1, 6), 2, T)
sims <- simulate(truth, nsim = reps, seed = 7)

one <- function(r) {
  d <- data.frame(y = sims[[r]], w = w)
  fitd <- d[-T, ]
  out <- list()
  for (m in c("chain", "constant")) {
    fit <- suppressWarnings(if (m == "chain")
      poisson_hmm(y ~ 1, data = fitd, nstates = 2, transition = ~ w, seed = r)
      else poisson_hmm(y ~ 1, data = fitd, nstates = 2, seed = r))
    z <- residuals(fit, type = "randomised", seed = r)
    f <- predict(fit, n.ahead = 1, level = 0.9, newdata = d[T, "w", drop = FALSE])
    y <- d$y[T]
    out[[m]] <- c(mean = mean(z), sd = stats::sd(z),
                  sw = stats::shapiro.test(z)$p.value < 0.05,
                  lb = stats::Box.test(z, lag = 10, type = "Ljung-Box")$p.value < 0.05,
                  cover = f$table$lower <= y && y <= f$table$upper,
                  logscore = log(f$dist(y)[1L, 1L]), converged = fit$converged)
  }
  out
}

t0 <- proc.time()[["elapsed"]]
res <- parallel::mclapply(seq_len(reps), one, mc.cores = cores)
secs <- proc.time()[["elapsed"]] - t0
tab <- t(sapply(c("chain", "constant"), function(m)
  colMeans(do.call(rbind, lapply(res, `[[`, m)))))
cat(sprintf("T = %d, %d replicates, %.0f s on %d cores\n", T, reps, secs, cores))
cat("rows: fit with transition = ~ w, fit with one matrix; columns: mean and sd of the\n",
    "randomised forecast residuals, rejection rates at 5% of Shapiro-Wilk and Ljung-Box(10),\n",
    "coverage of the 90% one-step interval, mean log score of the held-out count, share converged\n",
    sep = "")
print(signif(tab, 3))
