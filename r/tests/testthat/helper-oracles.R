# Independent computations in plain R that share nothing with the library:
# random models, the forward recursion written out in log space,
# brute-force enumeration of every state path, and a Poisson HMM with
# covariates parameterised by theta for numerical differentiation.

random_hmm <- function(n, nt, seed) {
  set.seed(seed)
  tpm <- matrix(runif(n * n, 0.1, 1), n, n)
  tpm <- tpm / rowSums(tpm)
  delta <- runif(n, 0.1, 1)
  delta <- delta / sum(delta)
  dens <- matrix(runif(n * nt, 0.01, 1), n, nt)
  list(dens = dens, tpm = tpm, delta = delta)
}

# The forward recursion in log space, from log densities (N x T, 0 at a
# missing count): column t of `logphi` holds log P(S_t = j | y_1..y_t) and
# logscale[t] is log P(y_t | y_1..y_(t-1)), so the log-likelihood is their
# sum. Each step sums probabilities that are at most 1 and takes out the
# largest log term before normalising, so neither a long series nor
# densities far below the smallest double underflow, and the filtered
# probabilities keep their precision however small the likelihood.
log_forward <- function(logdens, tpm, delta) {
  logdens <- as.matrix(logdens)
  nt <- ncol(logdens)
  logphi <- matrix(0, nrow(logdens), nt)
  logscale <- numeric(nt)
  v <- log(delta) + logdens[, 1]
  for (t in seq_len(nt)) {
    if (t > 1) v <- log(as.vector(exp(logphi[, t - 1]) %*% tpm)) + logdens[, t]
    logscale[t] <- log_sum_exp(v)
    logphi[, t] <- v - logscale[t]
  }
  list(logphi = logphi, logscale = logscale)
}

log_sum_exp <- function(x) {
  m <- max(x)
  m + log(sum(exp(x - m)))
}

# The log-likelihood, and the filtered state distribution after the last
# time point, P(S_T = j | y_1..y_T).
forward_loglik <- function(logdens, tpm, delta) sum(log_forward(logdens, tpm, delta)$logscale)

forward_filtered <- function(logdens, tpm, delta) {
  lp <- log_forward(logdens, tpm, delta)$logphi
  exp(lp[, ncol(lp)])
}

# Poisson log densities of the counts y (NA = missing: 0 in every state) at
# log means lmu (N x T).
pois_logdens <- function(y, lmu) {
  lmu <- as.matrix(lmu)
  ld <- dpois(matrix(ifelse(is.na(y), 0, y), nrow(lmu), length(y), byrow = TRUE),
              exp(lmu), log = TRUE)
  ld[, is.na(y)] <- 0
  ld
}

# The log-likelihood from densities (N x T) rather than their logs.
r_forward_loglik <- function(dens, tpm, delta) forward_loglik(log(dens), tpm, delta)

# Every state path with its joint probability: a list with the paths as the
# rows of a matrix, the vector of their probabilities and its log. With
# `log` TRUE the densities are given as logs and the path's terms are added
# in log space from the first time point on, so paths far below the
# smallest double keep their order.
all_paths <- function(dens, tpm, delta, log = FALSE) {
  n <- nrow(dens)
  nt <- ncol(dens)
  paths <- unname(as.matrix(expand.grid(rep(list(seq_len(n)), nt))))
  if (log) {
    logprob <- apply(paths, 1, function(s) {
      v <- base::log(delta[s[1]]) + dens[s[1], 1]
      for (t in seq_len(nt)[-1]) v <- v + base::log(tpm[s[t - 1], s[t]]) + dens[s[t], t]
      v
    })
    return(list(paths = paths, prob = exp(logprob), logprob = logprob))
  }
  prob <- apply(paths, 1, function(s) {
    p <- delta[s[1]] * dens[s[1], 1]
    for (t in seq_len(nt)[-1]) p <- p * tpm[s[t - 1], s[t]] * dens[s[t], t]
    p
  })
  list(paths = paths, prob = prob, logprob = base::log(prob))
}

brute_posteriors <- function(dens, tpm, delta) {
  n <- nrow(dens)
  nt <- ncol(dens)
  e <- all_paths(dens, tpm, delta)
  lik <- sum(e$prob)
  post <- matrix(0, n, nt)
  xi <- array(0, c(n, n, nt - 1))
  for (r in seq_len(nrow(e$paths))) {
    s <- e$paths[r, ]
    for (t in seq_len(nt)) post[s[t], t] <- post[s[t], t] + e$prob[r]
    for (t in seq_len(nt - 1)) xi[s[t], s[t + 1], t] <- xi[s[t], s[t + 1], t] + e$prob[r]
  }
  list(loglik = log(lik), post = post / lik, xi = xi / lik)
}

# A Poisson HMM with covariates. theta holds tpm[i, j], j < N, row by row,
# then the K regression coefficients; tpm[i, N] takes the rest of its row.
poisson_fixture <- function(n = 3, nt = 12, k = 2, seed = 11) {
  set.seed(seed)
  xdes <- array(0, c(k, n, nt))
  xdes[1, , ] <- seq_len(n) / n                   # differs by state
  if (k > 1) xdes[2:k, , ] <- rnorm((k - 1) * n * nt, sd = 0.7)
  off <- matrix(runif(n * n, 0.05, 0.2), n, n)
  diag(off) <- 0
  trans <- t(off + diag(1 - rowSums(off)))[-n, , drop = FALSE]  # (N - 1) x N
  theta <- c(as.vector(trans), seq(0.6, -0.4, length.out = k))
  y <- rpois(nt, 4)
  miss <- integer(nt)
  list(n = n, nt = nt, k = k, xdes = xdes, y = y, miss = miss, theta = theta,
       delta = rep(1 / n, n))
}

poisson_model <- function(fx, theta) {
  n <- fx$n
  nc <- n * (n - 1)
  tpm <- matrix(0, n, n)
  if (n > 1) {
    tpm[, -n] <- matrix(theta[seq_len(nc)], n, n - 1, byrow = TRUE)
    tpm[, n] <- 1 - rowSums(tpm[, -n, drop = FALSE])
  } else {
    tpm[1, 1] <- 1
  }
  beta <- theta[nc + seq_len(fx$k)]
  eta <- apply(fx$xdes, c(2, 3), function(x) sum(x * beta))
  mu <- exp(eta)
  dens <- dpois(matrix(fx$y, n, fx$nt, byrow = TRUE), mu)
  dens[, fx$miss > 0] <- 1
  list(tpm = tpm, mu = mu, dens = dens)
}

poisson_loglik <- function(fx, theta) {
  m <- poisson_model(fx, theta)
  r_forward_loglik(m$dens, m$tpm, fx$delta)
}

# The golden fixture: name -> numeric vector with dim, read from hex floats.
read_golden <- function(file) {
  lines <- strsplit(readLines(file), " ", fixed = TRUE)
  out <- list()
  for (l in lines) {
    dims <- as.integer(strsplit(l[2], "x", fixed = TRUE)[[1]])
    vals <- l[-(1:2)]
    v <- if (any(grepl("0x", vals, fixed = TRUE))) as.numeric(vals) else as.integer(vals)
    if (length(dims) > 1) dim(v) <- dims
    out[[l[1]]] <- v
  }
  out
}
