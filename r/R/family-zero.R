# Zero-inflated count families: with probability pi = plogis(z) the count is
# a structural zero, otherwise it is drawn from the count component (Poisson
# or negative binomial) of mean mu, so that
#   P(Y = 0) = pi + (1 - pi) f(0),   P(Y = y) = (1 - pi) f(y) for y > 0.
# mu is the count component's mean, as in the usual zero-inflated
# regressions; the mean of Y is (1 - pi) mu. Both components share the code
# below, which only needs the count component's log density and its
# derivatives in (eta, size parameters).

# The count components, in the form the mixture needs: ld(y, eta, mu, a) as
# log f(y) + lgamma(y + 1), derivs() returning ld, the n x mc matrix of its
# first derivatives and the n x mc x mc array of minus its second
# derivatives, and the distribution functions in (mu, a).
zero_count_poisson <- list(
  aux = character(0),
  ld = function(y, eta, mu, a) y * eta - mu,
  derivs = function(y, eta, mu, a, order = 2L) {
    n <- length(y)
    mu <- rep_len(mu, n)
    list(ld = y * rep_len(eta, n) - mu, d = matrix(y - mu, n),
         h = if (order >= 2L) array(mu, c(n, 1L, 1L)))
  },
  # Non-integer y has probability 0, as in nb_density(), without dpois()'s warning.
  logd = function(y, mu, a) suppressWarnings(stats::dpois(y, mu, log = TRUE)),
  cdf = function(q, mu, a, lower.tail) stats::ppois(q, mu, lower.tail = lower.tail),
  quantile = function(p, mu, a) stats::qpois(p, mu),
  random = function(mu, a) stats::rpois(length(mu), mu),
  variance = function(mu, a) mu,
  logf0 = function(mu, a) -mu
)

zero_count_negbin <- list(
  aux = "size",
  ld = nb_logdens,
  derivs = nb_derivs,
  logd = function(y, mu, a) nb_density(y, mu, exp(a[["size"]]), log = TRUE),
  cdf = function(q, mu, a, lower.tail) nb_cdf(q, mu, exp(a[["size"]]), lower.tail),
  quantile = function(p, mu, a) nb_quantile(p, mu, exp(a[["size"]])),
  random = function(mu, a) nb_random(mu, exp(a[["size"]])),
  variance = function(mu, a) mu + mu^2 / exp(a[["size"]]),
  logf0 = function(mu, a) {
    k <- exp(a[["size"]])
    -k * log1p(mu / k)
  }
)

# Smallest q with cdf(q) >= p, given a candidate from a quantile function
# whose search may stop one step off the cdf it is checked against.
fam_quantile_fix <- function(q, p, cdf) {
  ok <- !is.na(q) & is.finite(q)
  down <- ok & q > 0
  down[down] <- (cdf(q - 1) >= p)[down]
  q[down] <- q[down] - 1
  up <- ok & !down
  up[up] <- (cdf(q) < p)[up]
  q[up] <- q[up] + 1
  q
}

# Recycles mu and every element of a to a common length n (at least that
# of the extra vector x, when given).
zero_recycle <- function(mu, a, x = NULL) {
  n <- max(length(x), length(mu), lengths(a))
  list(n = n, mu = rep_len(mu, n), a = lapply(a, rep_len, n))
}

# log P(Y = y) + lgamma(y + 1) from the count component's value lc:
# log(1 - pi) + lc for y > 0, and at y = 0 the log of
# pi + (1 - pi) exp(lc) as log(pi) + softplus(lc - z), which holds its
# digits whichever of the two terms dominates.
zero_mix_logdens <- function(y, z, lc) {
  out <- lc - fam_softplus(z)
  zero <- y == 0
  out[zero] <- -fam_softplus(-z[zero]) + fam_softplus(lc[zero] - z[zero])
  out
}

zero_logdens <- function(count) {
  force(count)
  function(y, eta, mu, a) {
    n <- length(y)
    zero_mix_logdens(y, rep_len(a[["zero"]], n), count$ld(y, eta, mu, a))
  }
}

# Derivatives of the mixture's log density. For y > 0 the count part and
# the zero part separate: d/dz = -pi, -d2/dz2 = pi (1 - pi). At y = 0 the
# log density is the log of a sum of two terms, log(pi) and
# log(1 - pi) + l0, with weights w1 = plogis(z - l0) (a structural zero)
# and w2 = 1 - w1; with c the count parameters,
#   d/dc = w2 dl0/dc,
#   d/dz = pi (1 - pi) (1 - f(0)) / P(0)    (the form free of w1 - pi),
#   -d2/dc2  = w2 (-d2l0/dc2) - w1 w2 (dl0/dc)(dl0/dc)',
#   -d2/dcdz = w1 w2 dl0/dc,
#   -d2/dz2  = g (g - (1 - 2 pi)), g = d/dz.
zero_derivs <- function(count) {
  force(count)
  function(y, eta, mu, a, order = 2L) {
    n <- length(y)
    z <- rep_len(a[["zero"]], n)
    cd <- count$derivs(y, eta, mu, a, order = order)
    mc <- ncol(cd$d)
    m <- mc + 1L
    ld <- zero_mix_logdens(y, z, cd$ld)
    pi <- stats::plogis(z)
    pq <- pi * stats::plogis(-z)
    d <- cbind(cd$d, -pi, deparse.level = 0L)
    if (order < 2L) {
      zero <- which(y == 0)
      if (length(zero)) {
        l0 <- cd$ld[zero]
        zz <- z[zero]
        d[zero, seq_len(mc)] <- stats::plogis(l0 - zz) * cd$d[zero, , drop = FALSE]
        d[zero, m] <- exp(-fam_softplus(zz) - fam_softplus(-zz) + log(-expm1(l0)) - ld[zero])
      }
      return(list(ld = ld, d = d, h = NULL))
    }
    h <- array(0, c(n, m, m))
    h[, seq_len(mc), seq_len(mc)] <- cd$h
    h[, m, m] <- pq
    zero <- which(y == 0)
    if (length(zero)) {
      l0 <- cd$ld[zero]
      zz <- z[zero]
      w2 <- stats::plogis(l0 - zz)
      w12 <- w2 * stats::plogis(zz - l0)
      dc <- cd$d[zero, , drop = FALSE]
      g <- exp(-fam_softplus(zz) - fam_softplus(-zz) + log(-expm1(l0)) - ld[zero])
      d[zero, seq_len(mc)] <- w2 * dc
      d[zero, m] <- g
      for (i in seq_len(mc)) {
        for (j in seq_len(mc)) {
          h[zero, i, j] <- w2 * cd$h[zero, i, j] - w12 * dc[, i] * dc[, j]
        }
        h[zero, i, m] <- h[zero, m, i] <- w12 * dc[, i]
      }
      h[zero, m, m] <- g * (g + tanh(zz / 2))
    }
    list(ld = ld, d = d, h = h)
  }
}

# Starting zero-inflation for each state: the weighted share of zeros in
# excess of what the count model at its start (mu, and the size for the
# negative binomial) gives them, as a fraction of the non-zero mass.
zero_start <- function(y, w, mu, N, logf0) {
  use <- w > 0 & !is.na(y)
  w <- ifelse(use, w, 0)
  y <- ifelse(use, y, 1)
  sw <- rowSums(matrix(w, N))
  z0 <- rowSums(matrix(w * (y == 0), N)) / sw
  f0 <- rowSums(matrix(w * exp(logf0), N)) / sw
  pi <- (z0 - f0) / (1 - f0)
  lz <- rep(-6, N)
  ok <- is.finite(pi) & pi > 0
  lz[ok] <- stats::qlogis(pmin(pi[ok], 1))
  pmin(pmax(lz, -6), 3)
}

family_zero <- function(count = c("poisson", "negbin"), zero = ~1,
                        size = "state") {
  count <- match.arg(count)
  comp <- if (count == "poisson") zero_count_poisson else zero_count_negbin
  aux <- c(comp$aux, "zero")
  links <- c(size = "log", zero = "logit")[aux]
  settings <- if (count == "poisson") list(zero = zero) else
    list(size = size, zero = zero)
  structure(list(
    family = if (count == "poisson") "zip" else "zinb",
    label = if (count == "poisson") "zero-inflated Poisson" else
      "zero-inflated negative binomial",
    aux = aux,
    links = links,
    settings = settings,
    analytic = FALSE,
    nests = if (count == "poisson") list(poisson = "zero") else
      list(negbin = "zero", zip = "size", poisson = c("size", "zero")),
    limits = c(if (count == "negbin") nb_limits, zero_limits),
    logdens = zero_logdens(comp),
    derivs = zero_derivs(comp),
    density = function(y, mu, a, log = FALSE) {
      r <- zero_recycle(mu, a, y)
      y <- rep_len(y, r$n)
      ld <- zero_mix_logdens(y, r$a[["zero"]], comp$logd(y, r$mu, r$a))
      if (log) ld else exp(ld)
    },
    cdf = function(q, mu, a, lower.tail = TRUE) {
      r <- zero_recycle(mu, a, q)
      q <- rep_len(q, r$n)
      z <- r$a[["zero"]]
      fc <- comp$cdf(q, r$mu, r$a, lower.tail)
      out <- if (lower.tail) stats::plogis(z) + stats::plogis(-z) * fc else
        stats::plogis(-z) * fc
      # pi + (1 - pi) may round below 1.
      if (lower.tail) out[!is.na(fc) & fc == 1] <- 1
      neg <- !is.na(q) & q < 0
      out[neg] <- if (lower.tail) 0 else 1
      out
    },
    quantile = function(p, mu, a) {
      r <- zero_recycle(mu, a, p)
      p <- rep_len(p, r$n)
      z <- r$a[["zero"]]
      pi <- stats::plogis(z)
      pc <- (p - pi) / stats::plogis(-z)
      q <- comp$quantile(pmin(pmax(pc, 0), 1), r$mu, r$a)
      q <- fam_quantile_fix(q, p, function(x) {
        stats::plogis(z) + stats::plogis(-z) * comp$cdf(x, r$mu, r$a, TRUE)
      })
      q[!is.na(p) & p == 1 & z < Inf] <- Inf
      q
    },
    random = function(mu, a) {
      r <- zero_recycle(mu, a)
      u <- stats::runif(r$n)
      x <- comp$random(r$mu, r$a)
      x[u < stats::plogis(r$a[["zero"]])] <- 0
      x
    },
    mean = function(mu, a) {
      r <- zero_recycle(mu, a)
      stats::plogis(-r$a[["zero"]]) * r$mu
    },
    variance = function(mu, a) {
      r <- zero_recycle(mu, a)
      z <- r$a[["zero"]]
      stats::plogis(-z) * (comp$variance(r$mu, r$a) + stats::plogis(z) * r$mu^2)
    },
    start_aux = function(y, w, mu, N) {
      if (count == "poisson") {
        return(list(zero = zero_start(y, w, mu, N, -mu)))
      }
      la <- nb_start_size(y, w, mu, N)
      k <- rep_len(exp(la), length(mu))
      list(size = la, zero = zero_start(y, w, mu, N, -k * log1p(mu / k)))
    }
  ), class = "tavrel_family")
}

# Where the zero-inflation probability is at its limit 0: below 1e-8 the
# counts of the state are those of the count part alone.
zero_limits <- list(zero = list(below = stats::qlogis(1e-8), cap = stats::qlogis(1e-12), shown = 0,
  note = "the zero-inflation probability of %s runs to 0 (below 1e-8): the counts there have no excess zeros, the fit is that of the count distribution alone there, and the probability has no standard error"))
