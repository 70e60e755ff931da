# Memory of this process when the methods of a fit from shards write their
# pieces per shard (file =), against the same panel as one data frame, for
# panels of 4, 16 and 64 shards of equal size (20 sequences of 250 counts
# each, two states, one covariate). The figure is the peak of R's heap
# above what was in use before the call (gc()'s "max used"), in MB.
#
#   Rscript bench/shards/methods-memory.R        (about a minute)
lib <- Sys.getenv("TAVREL_RLIB", file.path(getwd(), ".Rlib"))
library(tavrel, lib.loc = lib)
dir <- tempfile("shard-bench-")
dir.create(dir)

make_shard <- function(k, nseq = 20, len = 250) {
  set.seed(k)
  n <- nseq * len
  id <- rep(sprintf("k%d-s%d", k, seq_len(nseq)), each = len)
  x <- rnorm(n)
  s <- integer(n)
  for (t in seq_len(n)) {
    first <- t == 1L || id[t] != id[t - 1L]
    s[t] <- if (first) sample.int(2, 1) else if (runif(1) < 0.1) 3L - s[t - 1L] else s[t - 1L]
  }
  data.frame(y = rpois(n, c(2, 8)[s] * exp(0.3 * x)), x = x, id = id)
}

peak <- function(expr) {
  gc(reset = TRUE)
  before <- sum(gc()[, 2L])
  force(expr)
  sum(gc()[, 6L]) - before
}

rows <- list()
for (K in c(4L, 16L, 64L)) {
  files <- file.path(dir, sprintf("K%d-part-%d.rds", K, seq_len(K)))
  for (k in seq_len(K)) saveRDS(make_shard(k), files[k])
  fit <- poisson_hmm(y ~ x, data = files, nstates = 2, id = id, seed = 1)
  out <- file.path(dir, sprintf("K%d-res-%%d.rds", K))
  m_res <- peak(residuals(fit, type = "forecast", file = out))
  m_dec <- peak(decode(fit, file = out))
  d <- do.call(rbind, lapply(files, readRDS))
  fd <- poisson_hmm(y ~ x, data = d, nstates = 2, id = id, seed = 1)
  rm(d)
  m_df <- peak(residuals(fd, type = "forecast"))
  m_bound <- peak(residuals(fit, type = "forecast"))
  rows[[length(rows) + 1L]] <- data.frame(
    shards = K, counts = K * 5000, `residuals(file=) MB` = m_res,
    `decode(file=) MB` = m_dec, `residuals() bound MB` = m_bound,
    `data-frame fit residuals() MB` = m_df, `fit object MB` = as.numeric(object.size(fit)) / 2^20,
    check.names = FALSE)
  rm(fit, fd)
  unlink(files)
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
