# One timed fit for run.sh: a 3-state Poisson HMM with one covariate over
# TAVREL_BENCH_T time points (default 2e4), fitted with the default search,
# then its standard errors and state probabilities. Prints the elapsed
# seconds and the log-likelihood (the builds must agree on it to the bit).
suppressMessages(library(tavrel))
set.seed(11)
n <- as.numeric(Sys.getenv("TAVREL_BENCH_T", "2e4"))
tpm <- matrix(c(0.95, 0.03, 0.02, 0.04, 0.93, 0.03, 0.02, 0.04, 0.94), 3, byrow = TRUE)
s <- integer(n); s[1] <- 1L
for (t in 2:n) s[t] <- sample.int(3L, 1L, prob = tpm[s[t - 1L], ])
x <- rnorm(n)
y <- rpois(n, exp(c(0.5, 1.5, 2.5)[s] + 0.3 * x))
d <- data.frame(y = y, x = x)
t0 <- proc.time()[["elapsed"]]
f <- poisson_hmm(y ~ x, d, nstates = 3, seed = 1)
v <- vcov(f)
p <- predict(f, type = "state")
el <- proc.time()[["elapsed"]] - t0
cat(sprintf("%.3f %s\n", el, sprintf("%.17g", as.numeric(logLik(f)))))
