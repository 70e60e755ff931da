# A panel of Poisson hidden Markov regressions for the scale benchmark,
# written as shards: files of whole sequences, in sequence order.
#
#   Rscript simulate.R DIR [SEQUENCES [LENGTH [FORMAT [SHARDS]]]]
#
# Defaults: 10000 sequences x 1000 counts, FORMAT rds, 16 shards. DIR gets
# shard-01.rds ... (uncompressed RDS of a data frame y, x1, x2, id) and a
# manifest.rds with the sizes. FORMAT csv also writes shard-01.csv ... from
# the same data (the RDS shards are simulated first if they are missing), so
# that every format holds the same panel and a directory is simulated once.
#
# N = 3 states with their own intercepts, K = 2 covariates with slopes
# shared by the states, a persistent transition matrix, and each sequence
# started from the stationary distribution. The seed is fixed, so the same
# sizes give the same data. The covariates are multiples of 2^-10: their
# decimal forms are exact and short, so a CSV shard reads back to the same
# doubles as its RDS twin and fits from either give the same bits.

true_parameters <- list(
  tpm = matrix(c(0.90, 0.05, 0.05,
                 0.10, 0.80, 0.10,
                 0.05, 0.10, 0.85), 3, byrow = TRUE),
  intercepts = c(0.2, 1.4, 2.6),
  slopes = c(0.3, -0.5)
)

simulate_panel <- function(S, L, seed = 20261223) {
  set.seed(seed)
  p <- true_parameters
  N <- nrow(p$tpm)
  ev <- eigen(t(p$tpm))
  stat <- Re(ev$vectors[, 1]); stat <- stat / sum(stat)
  # all sequences at once, one time step at a time
  s <- matrix(0L, L, S)
  s[1, ] <- sample.int(N, S, replace = TRUE, prob = stat)
  cum <- t(apply(p$tpm, 1, cumsum))
  for (t in seq_len(L)[-1]) {
    u <- runif(S)
    prev <- s[t - 1, ]
    s[t, ] <- 1L + (u > cum[prev, 1]) + (u > cum[prev, 2])
  }
  n <- S * L
  dyadic <- function(x) round(x * 1024) / 1024
  x1 <- dyadic(rnorm(n))
  x2 <- dyadic(runif(n))
  eta <- p$intercepts[as.vector(s)] + p$slopes[1] * x1 + p$slopes[2] * x2
  data.frame(y = rpois(n, exp(eta)), x1 = x1, x2 = x2, id = rep(seq_len(S), each = L))
}

shard_files <- function(dir, shards, format)
  file.path(dir, sprintf("shard-%02d.%s", seq_len(shards), format))

write_rds_shards <- function(dir, S, L, shards) {
  d <- simulate_panel(S, L)
  # contiguous runs of whole sequences, as even as the division allows
  part <- cut(seq_len(S), shards, labels = FALSE)[d$id]
  files <- shard_files(dir, shards, "rds")
  rows <- split(seq_len(nrow(d)), part)
  for (k in seq_len(shards)) {
    x <- d[rows[[k]], , drop = FALSE]
    rownames(x) <- NULL
    saveRDS(x, files[k], compress = FALSE)
  }
  saveRDS(list(S = S, L = L, counts = nrow(d), shards = shards,
               sequences = as.vector(table(part))),
          file.path(dir, "manifest.rds"))
}

write_csv_shards <- function(dir, shards) {
  from <- shard_files(dir, shards, "rds")
  to <- shard_files(dir, shards, "csv")
  for (k in seq_len(shards)) {
    x <- readRDS(from[k])
    utils::write.csv(x, to[k], row.names = FALSE)
    back <- utils::read.csv(to[k])
    if (!identical(back$x1, x$x1) || !identical(back$x2, x$x2) || !identical(back$y, x$y))
      stop(to[k], " does not read back to the data of ", from[k], call. = FALSE)
  }
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  if (!length(args)) stop("usage: Rscript simulate.R DIR [SEQUENCES [LENGTH [FORMAT [SHARDS]]]]", call. = FALSE)
  dir <- args[1L]
  S <- if (length(args) >= 2L) as.integer(args[2L]) else 10000L
  L <- if (length(args) >= 3L) as.integer(args[3L]) else 1000L
  format <- if (length(args) >= 4L) args[4L] else "rds"
  shards <- if (length(args) >= 5L) as.integer(args[5L]) else 16L
  if (!format %in% c("rds", "csv")) stop("FORMAT must be rds or csv", call. = FALSE)
  if (S < shards) stop("fewer sequences than shards", call. = FALSE)
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  t0 <- proc.time()[["elapsed"]]
  if (!all(file.exists(c(shard_files(dir, shards, "rds"), file.path(dir, "manifest.rds"))))) {
    write_rds_shards(dir, S, L, shards)
    cat(sprintf("%d sequences x %d counts -> %d RDS shards in %s\n", S, L, shards, dir))
  }
  if (format == "csv" && !all(file.exists(shard_files(dir, shards, "csv")))) {
    write_csv_shards(dir, shards)
    cat(sprintf("the same panel -> %d CSV shards in %s\n", shards, dir))
  }
  cat(sprintf("(%.1f s)\n", proc.time()[["elapsed"]] - t0))
}
