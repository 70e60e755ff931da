# The price of checkpoints and of a dead worker, side by side with the
# undisturbed fit in one run, as ratios of elapsed seconds.
#
#   R_LIBS=.Rlib Rscript bench/faults/run.R [sequences] [length]
#
# Serial: the fit without a checkpoint, with control$checkpoint, and the
# resume of the completed checkpoint (a replay, nothing computed but the
# window, the posteriors and the assembly), alternated over `reps` rounds.
# On 3 PSOCK workers: the undisturbed fit against one in which worker 2
# quits at its 40th block of the M step (fresh workers each time, started
# before the clock). Every result is checked identical to the serial fit.
suppressMessages(library(tavrel))
args <- as.integer(commandArgs(TRUE))
S <- if (length(args) >= 1L) args[1L] else 200L
len <- if (length(args) >= 2L) args[2L] else 500L
reps <- 5L
set.seed(1)
tpm <- matrix(c(0.9, 0.05, 0.05, 0.05, 0.9, 0.05, 0.05, 0.05, 0.9), 3)
s <- unlist(lapply(seq_len(S), function(i) {
  z <- integer(len); z[1] <- sample.int(3, 1)
  for (t in 2:len) z[t] <- sample.int(3, 1, prob = tpm[z[t - 1], ])
  z
}))
x <- rnorm(S * len)
d <- data.frame(y = rpois(S * len, exp(c(0.2, 1.2, 2.2)[s] + 0.3 * x)), x,
                id = rep(seq_len(S), each = len))
ctl <- list(block_pairs = 2e4, max_seconds = 3600)
fit <- function(control = list(), ...)
  poisson_hmm(y ~ x, d, nstates = 3, id = "id", seed = 1, nstart = 4,
              control = c(ctl, control), ...)
strip <- function(f) { f$call <- NULL; f[c("formula", "terms", "specific")] <- NULL; f }
secs <- function(expr) { t0 <- proc.time()[["elapsed"]]; v <- expr; list(v = v, s = proc.time()[["elapsed"]] - t0) }

file <- tempfile(fileext = ".rds")
base <- fit()
tab <- matrix(NA_real_, reps, 3, dimnames = list(NULL, c("plain", "checkpoint", "resume")))
for (r in seq_len(reps)) {
  a <- secs(fit())
  b <- secs(fit(list(checkpoint = file)))
  c <- secs(fit(resume = file))
  stopifnot(identical(strip(b$v), strip(base)), identical(strip(c$v), strip(base)))
  tab[r, ] <- c(a$s, b$s, c$s)
}
cat(sprintf("serial fit, %d sequences x %d counts, N = 3, %d blocks\n", S, len, base$nblocks))
print(round(tab, 3))
med <- apply(tab, 2, median)
cat(sprintf("median ratio checkpoint / plain: %.3f; resume of the whole journal / plain: %.3f\n",
            med[2] / med[1], med[3] / med[1]))
j <- readRDS(file)
cat(sprintf("checkpoint: %d entries, %.1f kB\n", length(j$entries), file.size(file) / 1024))

hook <- function(n) {
  e <- new.env(parent = globalenv()); e$k <- 0; e$n <- n
  f <- function(id, op) if (op == "candidate" && (k <<- k + 1) == n) quit(save = "no")
  environment(f) <- e
  f
}
set_hook <- function(cl, h) {
  set <- function(h) { options(tavrel.block_hook = h); NULL }
  environment(set) <- globalenv()
  parallel::clusterCall(cl, set, h)
}
ctab <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("undisturbed", "worker 2 dies")))
for (r in seq_len(reps)) {
  cl <- hmm_cluster(3)
  a <- secs(fit(cluster = cl))
  parallel::stopCluster(cl)
  cl <- hmm_cluster(3)
  set_hook(cl[2], hook(40))
  b <- secs(suppressWarnings(fit(cluster = cl)))
  try(parallel::stopCluster(cl), silent = TRUE)
  stopifnot(identical(strip(a$v), strip(base)), identical(strip(b$v), strip(base)))
  ctab[r, ] <- c(a$s, b$s)
}
cat("3 PSOCK workers\n")
print(round(ctab, 3))
cm <- apply(ctab, 2, median)
cat(sprintf("median ratio with a dead worker / undisturbed: %.3f\n", cm[2] / cm[1]))
