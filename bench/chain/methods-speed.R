# The methods after the fit on a chain fit (transition = ~ w, a matrix per
# step) side by side with the fit of one matrix to the same counts: a
# two-state series of T counts whose switching odds move with w. Each
# method runs alternately on the two fits, REPS times; the table gives the
# best seconds of each and their ratio (chain / one matrix).
#
#   Rscript bench/chain/methods-speed.R [T] [REPS]   (default 50000, 3)
#
# The package is loaded from $TAVREL_RLIB (default the checkout's .Rlib/).

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[1L]) else 50000L
reps <- if (length(args) >= 2L) as.integer(args[2L]) else 3L
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(f))
})
rlib <- Sys.getenv("TAVREL_RLIB", file.path(here, "..", "..", ".Rlib"))
.libPaths(c(normalizePath(rlib), .libPaths()))
suppressPackageStartupMessages(library(tavrel))

set.seed(1)
w <- rnorm(n)
s <- integer(n)
s[1L] <- 1L
for (t in 2:n) {
  s[t] <- if (s[t - 1L] == 1L) 1L + rbinom(1, 1, plogis(-2 + 1.5 * w[t]))
          else 2L - rbinom(1, 1, plogis(-2 - 1.5 * w[t]))
}
d <- data.frame(y = rpois(n, c(1, 6)[s]), w = w)
fits <- list(one = poisson_hmm(y ~ 1, data = d, nstates = 2, seed = 1),
             chain = poisson_hmm(y ~ 1, data = d, nstates = 2, transition = ~ w, seed = 1))
nd <- data.frame(w = rnorm(10))
ops <- list(
  `decode()` = function(f) decode(f),
  `predict(type = "filtered")` = function(f) predict(f, type = "filtered"),
  `residuals()` = function(f) residuals(f),
  `residuals(type = "forecast")` = function(f) residuals(f, type = "forecast"),
  `predict(n.ahead = 10)` = function(f) predict(f, n.ahead = 10, newdata = nd),
  `simulate(nsim = 10)` = function(f) simulate(f, 10, seed = 1),
  `sample_paths(n = 10)` = function(f) sample_paths(f, 10, seed = 1),
  `logLik(newdata = )` = function(f) logLik(f, newdata = d))
secs <- function(expr) system.time(expr)[["elapsed"]]
tab <- t(vapply(ops, function(op) {
  best <- c(one = Inf, chain = Inf)
  for (r in seq_len(reps)) for (k in names(best)) best[k] <- min(best[k], secs(op(fits[[k]])))
  c(best, ratio = best[["chain"]] / best[["one"]])
}, numeric(3)))
cat(sprintf("T = %d, 2 states, best of %d runs, seconds\n", n, reps))
print(round(tab, 3))
