# How often the residual checks flag a fit: correctly specified 2-state
# Poisson HMMs and misspecified fits, T = 1000, REPS replicates each. For
# each fit and each kind of residual the ACF of plot()'s panel 5 (computed
# by the same function, pooled within sequences, bounds +-1.96/sqrt(n) at
# lags 1..L, L = floor(10 log10 n) = 30), the panel's Ljung-Box test on
# those L autocorrelations, and Shapiro-Wilk.
#
#   Rscript bench/residuals/rejection.R [REPS] [CORES]   (default 200, 3)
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

T <- 1000L
tpm <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
delta <- c(2, 1) / 3                     # stationary for tpm
season <- cos(2 * pi * seq_len(T) / 12)

# A fit of the right shape whose parameters are replaced by the true ones:
# simulate() then draws the state paths and the counts from the model.
truth <- function(lambda, eff = 0) {
  pilot <- data.frame(y = rpois(T, 3), season = season)
  fit <- suppressWarnings(poisson_hmm(y ~ 1, data = pilot, nstates = 2, seed = 1))
  fit$tpm[] <- tpm
  fit$delta[] <- delta
  fit$mu <- outer(lambda, exp(eff * season))
  fit
}
draws <- function(model, seed) {
  s <- simulate(model, nsim = reps, seed = seed)
  list(y = as.matrix(s), states = attr(s, "states"), mu = model$mu)
}
low <- draws(truth(c(1, 5)), 1)
high <- draws(truth(c(10, 25)), 2)
seas <- draws(truth(c(1, 5), eff = 0.6), 3)
# negative binomial counts on the same state paths as `low`: variance
# mu + mu^2 / 3
set.seed(4)
nb <- low
nb$y[] <- rnbinom(length(nb$y), size = 3,
                  mu = nb$mu[cbind(as.vector(nb$states), rep(seq_len(T), reps))])

scenarios <- list(
  list(name = "correct: 2 states, means 1 and 5", data = low, N = 2),
  list(name = "correct: 2 states, means 10 and 25", data = high, N = 2),
  list(name = "1 state fitted to 2-state data (means 1, 5)", data = low, N = 1),
  list(name = "Poisson fitted to negative binomial (size 3)", data = nb, N = 2),
  list(name = "seasonal covariate left out (period 12)", data = seas, N = 2)
)
kinds <- list(
  "ordinary, mid-point" = list(type = "pseudo"),
  "ordinary, randomised" = list(type = "randomised", given = "others"),
  "forecast, mid-point" = list(type = "forecast"),
  "forecast, randomised" = list(type = "randomised", given = "past")
)

checks <- function(r, seqs) {
  a <- tavrel:::residual_acf(r, seqs)
  n <- a$n
  L <- length(a$lag)
  band <- qnorm(0.975) / sqrt(n)
  c(lag1 = abs(a$acf[1L]) > band,
    any = any(abs(a$acf) > band),
    nout = sum(abs(a$acf) > band),
    lb = a$p < 0.05,
    sw = shapiro.test(r)$p.value < 0.05,
    r1 = a$acf[1L],
    L = L)
}

one <- function(job) {
  sc <- scenarios[[job$s]]
  d <- data.frame(y = sc$data$y[, job$b])
  fit <- suppressWarnings(poisson_hmm(y ~ 1, data = d, nstates = sc$N, seed = job$b))
  out <- lapply(kinds, function(k) {
    r <- do.call(residuals, c(list(fit), k, if (k$type == "randomised") list(seed = job$b)))
    checks(r, fit$seqs)
  })
  data.frame(scenario = sc$name, residuals = names(kinds), do.call(rbind, out),
             row.names = NULL)
}

jobs <- do.call(c, lapply(seq_along(scenarios), function(s)
  lapply(seq_len(reps), function(b) list(s = s, b = b))))
t0 <- proc.time()[["elapsed"]]
res <- do.call(rbind, parallel::mclapply(jobs, one, mc.cores = cores))
elapsed <- proc.time()[["elapsed"]] - t0

pct <- function(x) sprintf("%.1f", 100 * mean(x))
tab <- do.call(rbind, lapply(split(res, interaction(res$residuals, res$scenario, lex.order = TRUE,
                                                   drop = TRUE)), function(g)
  data.frame(scenario = g$scenario[1L], residuals = g$residuals[1L],
             "lag 1 outside" = pct(g$lag1), "any lag outside" = pct(g$any),
             "lags outside (mean)" = sprintf("%.2f", mean(g$nout)),
             "Ljung-Box" = pct(g$lb), "Shapiro-Wilk" = pct(g$sw),
             "lag-1 ACF (mean)" = sprintf("%+.3f", mean(g$r1)), check.names = FALSE)))
tab <- tab[order(match(tab$scenario, vapply(scenarios, `[[`, "", "name")),
                 match(tab$residuals, names(kinds))), ]
cat(sprintf("%d replicates per scenario, T = %d, L = %d lags; rates in %% of fits flagged at the 5%% level; %.0f s on %d cores\n\n",
            reps, T, res$L[1L], elapsed, cores))
cat("| ", paste(names(tab), collapse = " | "), " |\n", sep = "")
cat("|", paste(rep("---", ncol(tab)), collapse = "|"), "|\n", sep = "")
for (i in seq_len(nrow(tab))) cat("| ", paste(unlist(tab[i, ]), collapse = " | "), " |\n", sep = "")
