# The negative binomial count family: mean mu, size k = exp(a), variance
# mu + mu^2 / k. The size is carried on the log scale so that the Poisson
# limit (k -> Inf) is approached smoothly as a grows; every quantity below
# is therefore written so that it stays accurate when k is many orders of
# magnitude larger than y and mu, where the textbook forms
# lgamma(y + k) - lgamma(k) and digamma(y + k) - digamma(k) lose all their
# digits to cancellation.

# log(1 + exp(x)) without overflow or loss for large negative x.
fam_softplus <- function(x) {
  out <- log1p(exp(-abs(x)))
  big <- x > 0
  out[big] <- out[big] + x[big]
  out
}

# t - log1p(t) for t > -1. Near 0 the two terms agree to many digits, so
# there the alternating series t^2/2 - t^3/3 + ... is summed instead (17
# terms keep the truncation below 1e-17 relative for |t| < 0.1).
fam_tmlog1p <- function(t) {
  out <- t - log1p(t)
  small <- abs(t) < 0.1
  if (any(small)) {
    s <- t[small]
    acc <- 0
    for (n in 18:2) acc <- s * (((-1)^n) / n + acc)
    out[small] <- s * acc
  }
  out
}

# Remainders of the Stirling series beyond their leading terms, for x >= 10
# (truncation below 1e-17 relative there):
#   lgamma(x)   = (x - 1/2) log x - x + log(2 pi) / 2 + nb_rem_lgamma(x)
#   digamma(x)  = log x - 1/(2x) - nb_rem_digamma(x)
#   trigamma(x) = 1/x + 1/(2x^2) + nb_rem_trigamma(x)
nb_rem_lgamma <- function(x) {
  z <- 1 / (x * x)
  (1/12 + z * (-1/360 + z * (1/1260 + z * (-1/1680 + z * (1/1188 +
    z * (-691/360360 + z * (1/156 + z * (-3617/122400)))))))) / x
}
nb_rem_digamma <- function(x) {
  z <- 1 / (x * x)
  z * (1/12 + z * (-1/120 + z * (1/252 + z * (-1/240 + z * (1/132 +
    z * (-691/32760 + z * (1/12 + z * (-3617/8160))))))))
}
nb_rem_trigamma <- function(x) {
  z <- 1 / (x * x)
  z / x * (1/6 + z * (-1/30 + z * (1/42 + z * (-1/30 + z * (5/66 +
    z * (-691/2730 + z * (7/6 + z * (-3617/510))))))))
}

# The size-dependent part of the log density that does not involve mu,
#   g0 = lgamma(y + k) - lgamma(k) - y log k,
# with its first and second derivatives in a = log k:
#   g1 = k (digamma(y + k) - digamma(k)) - y,
#   g2 = k (digamma(y + k) - digamma(k)) + k^2 (trigamma(y + k) - trigamma(k)).
# All three vanish as k -> Inf (like y^2 / k); for k >= 10 they are taken
# from the Stirling series written in t = y / k, which keeps their relative
# accuracy at any size, and for small k directly.
nb_size_terms <- function(y, k, a, order = 0L) {
  # They depend on (y, k) alone, and a series has few distinct counts and
  # one size per state: each distinct pair is computed once (the same bits,
  # every operation being elementwise).
  n <- length(y)
  if (n > 64L) {
    uk <- unique(k)
    uy <- unique(y)
    code <- (match(k, uk) - 1) * length(uy) + match(y, uy)
    first <- which(!duplicated(code))
    if (length(first) < n / 2) {
      r <- nb_size_terms_each(y[first], k[first], a[first], order)
      at <- match(code, code[first])
      return(list(g0 = r$g0[at], g1 = r$g1[at], g2 = r$g2[at]))
    }
  }
  nb_size_terms_each(y, k, a, order)
}

nb_size_terms_each <- function(y, k, a, order = 0L) {
  n <- length(y)
  g0 <- g1 <- g2 <- numeric(n)
  st <- k >= 10
  if (any(st)) {
    ys <- y[st]; ks <- k[st]; ts <- ys / ks; yk <- ys + ks
    dt <- fam_tmlog1p(ts)
    g0[st] <- (ys - 0.5) * log1p(ts) - ks * dt +
      (nb_rem_lgamma(yk) - nb_rem_lgamma(ks))
    if (order >= 1L) {
      drc <- nb_rem_digamma(yk) - nb_rem_digamma(ks)
      g1[st] <- -ks * dt + ys / (2 * yk) - ks * drc
      if (order >= 2L) {
        g2[st] <- ys * ys / yk - ks * dt - ys * ks / (2 * yk * yk) - ks * drc +
          ks * ks * (nb_rem_trigamma(yk) - nb_rem_trigamma(ks))
      }
    }
  }
  dr <- !st
  if (any(dr)) {
    yd <- y[dr]; kd <- k[dr]
    g0[dr] <- lgamma(yd + kd) - lgamma(kd) - yd * a[dr]
    if (order >= 1L) {
      dg <- kd * (digamma(yd + kd) - digamma(kd))
      g1[dr] <- dg - yd
      if (order >= 2L) g2[dr] <- dg + kd * kd * (trigamma(yd + kd) - trigamma(kd))
    }
  }
  list(g0 = g0, g1 = g1, g2 = g2)
}

# log f(y) + lgamma(y + 1) for the negative binomial, in d = eta - a:
#   g0 + y eta - (y + k) log1p(mu / k)                (mu <= k)
#   g0 + y a - k d - (y + k) log1p(k / mu)            (mu > k)
# the two forms of y eta + k log(k / (k + mu)) - y log(k + mu) + y a that
# avoid exp overflow and large cancelling terms.
nb_logdens_raw <- function(y, eta, a, g0) {
  k <- exp(a)
  d <- eta - a
  out <- numeric(length(y))
  lo <- d <= 0
  out[lo] <- g0[lo] + y[lo] * eta[lo] - (y[lo] + k[lo]) * log1p(exp(d[lo]))
  hi <- !lo
  out[hi] <- g0[hi] + y[hi] * a[hi] - k[hi] * d[hi] -
    (y[hi] + k[hi]) * log1p(exp(-d[hi]))
  out
}

nb_logdens <- function(y, eta, mu, a) {
  n <- length(y)
  eta <- rep_len(eta, n)
  la <- rep_len(a[["size"]], n)
  k <- exp(la)
  nb_logdens_raw(y, eta, la, nb_size_terms(y, k, la)$g0)
}

# The log density and its derivatives in (eta, a), the second ones with
# order 2. With p = k / (k + mu),
# q = mu / (k + mu) and E = log(1 / p) - q (the k-weighted remainder of the
# size score, small like q^2 / 2 at large k):
#   d/deta       = (y - mu) p
#   d/da         = g1 + y q - k E
#   -d2/deta2    = p (mu p + y q)
#   -d2/deta da  = (mu - y) p q
#   -d2/da2      = k E - g2 - (mu - y) p q
nb_derivs <- function(y, eta, mu, a, order = 2L) {
  n <- length(y)
  eta <- rep_len(eta, n)
  mu <- rep_len(mu, n)
  la <- rep_len(a[["size"]], n)
  k <- exp(la)
  st <- nb_size_terms(y, k, la, order = order)
  ld <- nb_logdens_raw(y, eta, la, st$g0)
  d <- eta - la
  q <- stats::plogis(d)
  p <- stats::plogis(-d)
  sp <- fam_softplus(d)
  # E = -log1p(-q) - q; for small q through the series, for q near 1
  # through softplus, whose log(1/p) keeps the digits 1 - q would lose.
  E <- sp - q
  sm <- q < 0.5
  E[sm] <- fam_tmlog1p(-q[sm])
  de <- (y - mu) * p
  da <- st$g1 + y * q - k * E
  # (order 1: the gradient alone needs no second derivatives)
  if (order < 2L) return(list(ld = ld, d = cbind(de, da, deparse.level = 0L), h = NULL))
  pq <- p * q
  h <- array(0, c(n, 2L, 2L))
  h[, 1L, 1L] <- p * (mu * p + y * q)
  h[, 1L, 2L] <- h[, 2L, 1L] <- (mu - y) * pq
  h[, 2L, 2L] <- k * E - st$g2 - (mu - y) * pq
  list(ld = ld, d = cbind(de, da, deparse.level = 0L), h = h)
}

# Weighted method of moments for the size of each state: with the state
# means mu held at their Poisson values, E (y - mu)^2 = mu + mu^2 / k, so
# 1 / k is the weighted excess of the squared residuals over mu per unit
# of mu^2. No excess means no evidence of overdispersion: the largest
# size of the range.
nb_start_size <- function(y, w, mu, N) {
  use <- w > 0 & !is.na(y)
  w <- ifelse(use, w, 0)
  y <- ifelse(use, y, 0)
  num <- rowSums(matrix(w * ((y - mu)^2 - mu), N))
  den <- rowSums(matrix(w * mu^2, N))
  la <- rep(12, N)
  ok <- num > 0 & den > 0
  la[ok] <- log(den[ok] / num[ok])
  pmin(pmax(la, -3), 12)
}

# R's dnbinom() loses digits (1e-10 relative at size 1e13) once the size
# dwarfs the mean; there the density is the Poisson one times the
# negative binomial's correction, exp(g0 - y log1p(mu/k) + k (mu/k -
# log1p(mu/k))), whose terms are all small and accurate.
nb_density <- function(y, mu, k, log = FALSE) {
  out <- suppressWarnings(stats::dnbinom(y, size = k, mu = mu, log = TRUE))
  big <- which(k >= 1e4 & mu <= k & is.finite(out))
  if (length(big)) {
    yb <- y[big]; kb <- k[big]; r <- mu[big] / kb
    out[big] <- stats::dpois(yb, mu[big], log = TRUE) +
      nb_size_terms(yb, kb, log(kb))$g0 - yb * log1p(r) + kb * fam_tmlog1p(r)
  }
  if (log) out else exp(out)
}
nb_cdf <- function(q, mu, k, lower.tail = TRUE)
  stats::pnbinom(q, size = k, mu = mu, lower.tail = lower.tail)
nb_quantile <- function(p, mu, k)
  fam_quantile_fix(stats::qnbinom(p, size = k, mu = mu), p,
                   function(q) nb_cdf(q, mu, k))
nb_random <- function(mu, k) stats::rnbinom(length(mu), size = k, mu = mu)

family_negbin <- function(size = "state") {
  size_exp <- function(a, n) rep_len(exp(a[["size"]]), n)
  structure(list(
    family = "negbin",
    label = "negative binomial",
    aux = "size",
    links = c(size = "log"),
    settings = list(size = size),
    analytic = FALSE,
    # the families it reduces to, and the parameters it then loses, each
    # at the boundary of its range (anova's mixture reference)
    nests = list(poisson = "size"),
    limits = nb_limits,
    logdens = nb_logdens,
    derivs = nb_derivs,
    density = function(y, mu, a, log = FALSE) {
      n <- max(length(y), length(mu), length(a[["size"]]))
      if (!n) return(numeric(0))
      nb_density(rep_len(y, n), rep_len(mu, n), size_exp(a, n), log = log)
    },
    cdf = function(q, mu, a, lower.tail = TRUE) {
      n <- max(length(q), length(mu), length(a[["size"]]))
      nb_cdf(rep_len(q, n), rep_len(mu, n), size_exp(a, n), lower.tail)
    },
    quantile = function(p, mu, a) {
      n <- max(length(p), length(mu), length(a[["size"]]))
      nb_quantile(rep_len(p, n), rep_len(mu, n), size_exp(a, n))
    },
    random = function(mu, a) nb_random(mu, size_exp(a, length(mu))),
    mean = function(mu, a) {
      n <- max(length(mu), length(a[["size"]]))
      rep_len(mu, n)
    },
    variance = function(mu, a) {
      n <- max(length(mu), length(a[["size"]]))
      mu <- rep_len(mu, n)
      mu + mu^2 / size_exp(a, n)
    },
    start_aux = function(y, w, mu, N) list(size = nb_start_size(y, w, mu, N))
  ), class = "tavrel_family")
}

# Where the size is at its Poisson limit: beyond 1e8 the likelihood does not
# depend on it beyond rounding.
nb_limits <- list(size = list(above = log(1e8), cap = log(1e12), shown = Inf,
  note = "the negative binomial size of %s runs to infinity (above 1e8): the counts there show no overdispersion, the fit is that of Poisson counts there, and the size has no standard error"))
