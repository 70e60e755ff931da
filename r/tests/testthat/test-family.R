# Count families: their log densities and derivatives (central differences,
# the Poisson limit), their distribution functions against each other, and
# their likelihoods and scores at the maximum of independent fits
# (MASS::glm.nb, pscl::zeroinfl).

fam_all <- list(negbin = negbin(), zip = zipoisson(), zinb = zinegbin())

# a list for a family from size (log) and zero (logit) values.
fam_aux <- function(fam, size = NULL, zero = NULL)
  list(size = size, zero = zero)[fam$aux]

test_that("records carry the interface the fit relies on", {
  fields <- c("family", "label", "aux", "links", "settings", "analytic", "logdens",
              "derivs", "density", "cdf", "quantile", "random", "mean", "variance",
              "start_aux", "nests", "limits")
  for (nm in names(fam_all)) {
    f <- fam_all[[nm]]
    expect_s3_class(f, "tavrel_family")
    expect_setequal(names(f), fields)
    expect_identical(f$family, nm)
    expect_identical(names(f$links), f$aux)
    expect_false(f$analytic)
  }
  expect_identical(fam_all$zinb$aux, c("size", "zero"))
  expect_identical(fam_all$zinb$links, c(size = "log", zero = "logit"))
  expect_identical(negbin("shared")$settings, list(size = "shared"))
  expect_identical(zinegbin(zero = ~ 1)$settings, list(size = "state", zero = ~ 1))
  expect_output(print(negbin()), "^Count family: negative binomial \\(size per state\\)$")
  expect_output(print(zinegbin("sh")), "zero-inflated negative binomial \\(size shared by the states; zero-inflation ~1\\)")
})

test_that("log densities match R's density functions plus lgamma(y + 1)", {
  y <- c(0, 1, 3, 17, 240, 5e4, 1e7)
  mu <- c(0.2, 2.5, 3, 30, 200, 5e4, 9.9e6)
  for (la in c(-10, -2, 0, 2.3, 2.31, 5, 12)) {
    k <- exp(la)
    ref <- dnbinom(y, size = k, mu = mu, log = TRUE) + lgamma(y + 1)
    expect_equal(fam_all$negbin$logdens(y, log(mu), mu, list(size = la)), ref,
                 tolerance = 1e-11)
    for (lz in c(-30, -2, 0, 3, 30)) {
      zinb_ref <- ifelse(y == 0, log(plogis(lz) + plogis(-lz) * dnbinom(0, size = k, mu = mu)),
                         plogis(-lz, log.p = TRUE) + dnbinom(y, size = k, mu = mu, log = TRUE)) +
        lgamma(y + 1)
      fin <- is.finite(zinb_ref)
      expect_equal(fam_all$zinb$logdens(y, log(mu), mu, list(size = la, zero = lz))[fin],
                   zinb_ref[fin], tolerance = 1e-11)
    }
  }
  for (lz in c(-30, -2, 0, 3, 30)) {
    ref <- ifelse(y == 0, log(plogis(lz) + plogis(-lz) * dpois(0, mu)),
                  plogis(-lz, log.p = TRUE) + dpois(y, mu, log = TRUE)) + lgamma(y + 1)
    fin <- is.finite(ref)
    expect_equal(fam_all$zip$logdens(y, log(mu), mu, list(zero = lz))[fin], ref[fin],
                 tolerance = 1e-11)
  }
  # Where exp() of the parts underflows the log-space forms stay finite and
  # exact: a zero at mu = 1e8 under inflation 1e-13 is log(pi) up to
  # exp(-1e8), and a count under tiny mu is Poisson's y log(mu) - mu.
  expect_equal(fam_all$zip$logdens(0, log(1e8), 1e8, list(zero = -30)), plogis(-30, log.p = TRUE))
  expect_equal(fam_all$zinb$logdens(0, log(1e8), 1e8, list(size = 25, zero = -30)),
               plogis(-30, log.p = TRUE))
  expect_equal(fam_all$negbin$logdens(c(0, 3, 1e7), log(1e-300), 1e-300, list(size = 0)),
               c(0, 3 * log(1e-300) + lgamma(4), 1e7 * log(1e-300) + lgamma(1e7 + 1)),
               tolerance = 1e-13)
})

test_that("the negative binomial tends smoothly to the Poisson as log size grows", {
  y <- c(0:40, 150, 1000)
  mu <- c(rep(7, 41), 160, 980)
  eta <- log(mu)
  pois <- y * eta - mu
  for (la in c(25, 30)) {
    k <- exp(la)
    # Expansion in 1/k: ld = pois + ((y - mu)^2 - y) / (2k) + O(y^3 / k^2),
    # whose terms in a = log k give the size score and its curvature.
    c1 <- ((y - mu)^2 - y) / (2 * k)
    tol <- if (la == 30) 1e-11 else 1e-8
    nb <- fam_all$negbin$derivs(y, eta, mu, list(size = la))
    expect_equal(fam_all$negbin$logdens(y, eta, mu, list(size = la)), pois + c1,
                 tolerance = 1e-13)
    expect_equal(nb$ld, pois + c1, tolerance = 1e-13)
    expect_equal(nb$d[, 1], y - mu, tolerance = 1e-8)
    expect_equal(nb$d[, 2], -c1, tolerance = tol)
    expect_equal(nb$h[, 1, 1], mu, tolerance = 1e-8)
    expect_equal(nb$h[, 2, 2], -c1, tolerance = tol)
    expect_equal(nb$h[, 1, 2], (mu - y) * mu / k, tolerance = 1e-8)
    if (la == 30) {
      expect_equal(nb$ld, pois, tolerance = 1e-10)
      zn <- fam_all$zinb$derivs(y, eta, mu, list(size = la, zero = -1))
      zp <- fam_all$zip$derivs(y, eta, mu, list(zero = -1))
      expect_equal(zn$ld, zp$ld, tolerance = 1e-10)
      expect_equal(zn$d[, c(1, 3)], zp$d, tolerance = 1e-9)
      expect_equal(zn$h[, c(1, 3), c(1, 3)], zp$h, tolerance = 1e-9)
    }
  }
})

# Central differences of an elementwise function g(P) (P an n x m matrix of
# parameters, one case per row) in column j, Richardson-extrapolated over
# four halvings of a step relative to the parameter's size.
fam_central <- function(g, P, j) {
  h0 <- 1e-3 * (abs(P[, j]) + 1)
  D <- lapply(0:3, function(k) {
    h <- h0 / 2^k
    up <- P; up[, j] <- up[, j] + h
    dn <- P; dn[, j] <- dn[, j] - h
    (g(up) - g(dn)) / (2 * h)
  })
  for (l in 1:3) {
    D <- lapply(seq_len(length(D) - 1L), function(k) (4^l * D[[k + 1L]] - D[[k]]) / (4^l - 1))
  }
  D[[1]]
}

test_that("derivatives agree with central differences across the parameter range", {
  cases <- expand.grid(y = c(0, 1, 6, 300), mu = c(1e-6, 0.8, 5, 280), la = c(-6, -1, 2.3, 2.31, 4, 12),
                       lz = c(-12, -1, 0.5, 8))
  cases <- rbind(cases, data.frame(y = c(1e7, 1e7, 0, 2, 0), mu = c(9.99e6, 1e7, 1e-300, 1e-300, 1e8),
                                   la = c(3, 25, 0, 1, 5), lz = c(-2, 1, -30, 30, -3)))
  for (nm in names(fam_all)) {
    f <- fam_all[[nm]]
    m <- 1L + length(f$aux)
    P <- cbind(log(cases$mu), cases$la, cases$lz)[, c(TRUE, "size" %in% f$aux, "zero" %in% f$aux)]
    split <- function(P) stats::setNames(lapply(2:m, function(j) P[, j]), f$aux)
    ldf <- function(P) f$logdens(cases$y, P[, 1], exp(P[, 1]), split(P))
    dv <- f$derivs(cases$y, P[, 1], exp(P[, 1]), split(P))
    expect_equal(dv$ld, ldf(P))
    expect_equal(dv$h, aperm(dv$h, c(1, 3, 2)))
    # The differences carry the rounding of ld (and of d) divided by the
    # step: allow for it on top of a relative tolerance.
    scale_d <- 1e-9 * (abs(dv$ld) + 1)
    scale_h <- 2e-8 * (apply(abs(dv$d), 1, max) + abs(dv$ld) * 1e-3 + 1e-12)
    for (j in seq_len(m)) {
      num_d <- fam_central(ldf, P, j)
      bad <- which(abs(dv$d[, j] - num_d) > 1e-9 * abs(num_d) + scale_d)
      expect_identical(bad, integer(0), label = sprintf("%s: cases whose d[, %d] is off", nm, j))
      for (i in seq_len(m)) {
        num_h <- -fam_central(function(P) f$derivs(cases$y, P[, 1], exp(P[, 1]), split(P))$d[, i], P, j)
        bad <- which(abs(dv$h[, i, j] - num_h) > 2e-8 * abs(num_h) + scale_h)
        expect_identical(bad, integer(0), label = sprintf("%s: cases whose h[, %d, %d] is off", nm, i, j))
      }
    }
  }
})

test_that("density, cdf, quantile, moments and draws are one distribution", {
  settings <- list(
    list(fam = "negbin", mu = c(0.3, 4, 60), a = list(size = c(-1, 1.5, 30))),
    list(fam = "zip", mu = c(0.3, 4, 60), a = list(zero = c(-3, 0.4, 2))),
    list(fam = "zinb", mu = c(0.3, 4, 60), a = list(size = c(-1, 1.5, 30), zero = c(-3, 0.4, 2))))
  set.seed(11)
  for (s in settings) {
    f <- fam_all[[s$fam]]
    for (j in seq_along(s$mu)) {
      mu <- s$mu[j]
      a <- lapply(s$a, `[`, j)
      y <- 0:4000
      d <- f$density(y, mu, a)
      expect_equal(sum(d), 1, tolerance = 1e-12)
      ld <- f$density(y, mu, a, log = TRUE)
      expect_equal(ld[d > 1e-300], log(d[d > 1e-300]))
      expect_equal(ld, f$logdens(y, log(mu), mu, a) - lgamma(y + 1), tolerance = 1e-11)
      expect_equal(f$cdf(y, mu, a), cumsum(d), tolerance = 1e-12)
      expect_equal(f$cdf(-1, mu, a), 0)
      expect_equal(f$cdf(-1, mu, a, lower.tail = FALSE), 1)
      # The upper tail keeps its relative accuracy far beyond 1 - cdf.
      far <- which(d > 0 & d < 1e-40)[1:3]
      far <- far[!is.na(far)]
      up <- vapply(far, function(i) sum(d[(i + 1):length(d)]), 0)
      expect_equal(f$cdf(y[far], mu, a, lower.tail = FALSE), up, tolerance = 1e-8)
      near <- 0:30
      expect_equal(f$cdf(near, mu, a, lower.tail = FALSE), 1 - f$cdf(near, mu, a),
                   tolerance = 1e-12)
      m <- sum(y * d)
      expect_equal(f$mean(mu, a), m, tolerance = 1e-10)
      expect_equal(f$variance(mu, a), sum((y - m)^2 * d), tolerance = 1e-9)
      p <- c(0, runif(40), 1)
      q <- f$quantile(p, mu, a)
      yq <- unique(f$quantile(c(0.2, 0.5, 0.7, 0.95), mu, a))
      expect_identical(f$quantile(f$cdf(yq, mu, a), mu, a), yq)
      expect_true(all(f$cdf(q, mu, a) >= p))
      fin <- p > 0 & p < 1
      expect_true(all(q[fin] == 0 | f$cdf(q[fin] - 1, mu, a) < p[fin]))
      expect_identical(q[length(q)], Inf)
      x <- f$random(rep(mu, 20000), a)
      expect_true(all(x == round(x) & x >= 0))
      se <- sqrt(f$variance(mu, a) / length(x))
      expect_lt(abs(mean(x) - f$mean(mu, a)), 5 * se)
      expect_lt(abs(mean(x == 0) - d[1]), 5 * sqrt(d[1] * (1 - d[1]) / length(x)) + 1e-12)
    }
    # Vectorised over mu and a, with recycling of length-one values.
    mus <- c(0.5, 3, 9)
    a1 <- lapply(s$a, `[`, 1)
    expect_equal(f$density(c(0, 2, 5), mus, a1),
                 vapply(1:3, function(i) f$density(c(0, 2, 5)[i], mus[i], a1), 0))
    expect_equal(f$cdf(2, mus, s$a), vapply(1:3, function(i) f$cdf(2, mus[i], lapply(s$a, `[`, i)), 0))
    expect_length(f$random(mus, a1), 3)
    expect_length(f$mean(mus, a1), 3)
    set.seed(3); r1 <- f$random(mus, s$a)
    set.seed(3); expect_identical(f$random(mus, s$a), r1)
  }
})

test_that("starting values recover overdispersion and zero excess, and fall back inside the range", {
  set.seed(5)
  nt <- 4000
  mu <- rbind(rep(3, nt), exp(1 + 0.3 * sin(1:nt / 50)))
  yn <- rbind(rnbinom(nt, size = 1.5, mu = mu[1, ]), rpois(nt, mu[2, ]))
  w <- matrix(1, 2, nt)
  w[, 1:10] <- 0
  yn[, 1:10] <- NA
  st <- negbin()$start_aux(c(yn), c(w), c(mu), 2L)
  expect_named(st, "size")
  expect_equal(st$size[1], log(1.5), tolerance = 0.15)
  expect_gt(st$size[2], 4)
  # No excess of the squared residuals over the mean: the largest size.
  expect_identical(negbin()$start_aux(c(2, 4, 3, 3), rep(1, 4), c(3, 3, 3, 3), 1L)$size, 12)
  yz <- rbind(ifelse(runif(nt) < 0.3, 0, rpois(nt, mu[1, ])), rpois(nt, mu[2, ]))
  yz[, 1:10] <- NA
  mz <- mu
  mz[1, ] <- mean(yz[1, ], na.rm = TRUE)
  st <- zipoisson()$start_aux(c(yz), c(w), c(mz), 2L)
  expect_named(st, "zero")
  expect_gt(plogis(st$zero[1]), 0.15)
  expect_lt(plogis(st$zero[1]), 0.4)
  expect_identical(st$zero[2], -6)
  st <- zinegbin()$start_aux(c(yz), c(w), c(mz), 2L)
  expect_named(st, c("size", "zero"))
  expect_true(all(st$size >= -3 & st$size <= 12 & st$zero >= -6 & st$zero <= 3))
  # All zeros: the size and inflation stay at the ends of their ranges.
  st <- zinegbin()$start_aux(rep(0, 20), rep(1, 20), rep(0.01, 20), 1L)
  expect_true(st$size >= -3 && st$size <= 12 && st$zero >= -6 && st$zero <= 3)
})

# Scores with respect to the regression coefficients (through eta = X beta)
# and the auxiliary parameters, summed over the counts.
fam_scores <- function(f, y, X, beta, a) {
  eta <- drop(X %*% beta)
  dv <- f$derivs(y, eta, exp(eta), a)
  list(ll = sum(dv$ld) - sum(lgamma(y + 1)),
       score = c(colSums(dv$d[, 1] * X), colSums(dv$d[, -1, drop = FALSE])),
       info = cbind(rbind(crossprod(X, dv$h[, 1, 1] * X),
                          crossprod(dv$h[, -1, 1, drop = FALSE][, , 1], X)),
                    rbind(crossprod(X, dv$h[, 1, -1, drop = FALSE][, 1, ]),
                          apply(dv$h[, -1, -1, drop = FALSE], c(2, 3), sum))))
}

test_that("at the maximum of MASS::glm.nb the scores vanish and the likelihoods agree", {
  set.seed(21)
  n <- 400
  x <- rnorm(n)
  y <- rnbinom(n, size = 1.7, mu = exp(0.8 + 0.5 * x))
  fit <- MASS::glm.nb(y ~ x, control = glm.control(epsilon = 1e-13, maxit = 100))
  X <- model.matrix(fit)
  r <- fam_scores(negbin(), y, X, coef(fit), list(size = log(fit$theta)))
  expect_equal(r$ll, as.numeric(logLik(fit)), tolerance = 1e-12)
  expect_true(all(abs(r$score) < 1e-8))
  # The information in log size is that of glm.nb's theta by the chain rule.
  # glm.nb's standard error of theta is from its observed information
  # with the means held fixed: that of log size by the chain rule.
  expect_equal(sqrt(r$info[3, 3]) / fit$theta, 1 / fit$SE.theta, tolerance = 1e-6)
})

test_that("at the maximum of pscl::zeroinfl the scores vanish and the likelihoods agree", {
  set.seed(22)
  n <- 500
  x <- rnorm(n)
  mu <- exp(1 + 0.4 * x)
  struct <- runif(n) < 0.25
  for (dist in c("poisson", "negbin")) {
    y <- ifelse(struct, 0, if (dist == "poisson") rpois(n, mu) else rnbinom(n, size = 2, mu = mu))
    fit <- pscl::zeroinfl(y ~ x | 1, dist = dist,
                          control = pscl::zeroinfl.control(reltol = 1e-15, maxit = 5000))
    X <- cbind(1, x)
    f <- if (dist == "poisson") zipoisson() else zinegbin()
    a <- list(size = if (dist == "negbin") log(fit$theta), zero = fit$coefficients$zero)[f$aux]
    r <- fam_scores(f, y, X, fit$coefficients$count, a)
    expect_equal(r$ll, as.numeric(logLik(fit)), tolerance = 1e-10, info = dist)
    expect_true(all(abs(r$score) < 1e-4), info = dist)
    # zeroinfl's covariance is its optimiser's inverse Hessian of the
    # coefficients: compare with the inverse of the exact information.
    keep <- if (dist == "poisson") 1:3 else c(1, 2, 4)
    expect_equal(unname(solve(r$info)[keep, keep]), unname(vcov(fit)), tolerance = 1e-5,
                 info = dist)
  }
})

test_that("constructors and the normaliser refuse what they cannot use, naming the argument", {
  expect_error(negbin("per-state"), "`size`")
  expect_error(negbin(1), "`size`")
  expect_error(negbin(c("state", "state")), "`size`")
  expect_error(zinegbin(size = NA), "`size`")
  expect_error(zipoisson(zero = "x"), "`zero`")
  expect_error(zipoisson(zero = y ~ x), "`zero`.*two-sided")
  expect_error(zinegbin(zero = 0.3), "`zero`")
  expect_identical(negbin("sh")$settings$size, "shared")
  expect_identical(zipoisson(~ x)$settings$zero, ~ x)

  accepted <- list(list("negbin", "negbin"), list("neg", "negbin"), list("zip", "zip"),
                   list("zin", "zinb"), list("NEGBIN", "negbin"), list(negbin, "negbin"),
                   list(zinegbin, "zinb"), list(negbin("shared"), "negbin"))
  for (x in accepted) expect_identical(as_count_family(x[[1]])$family, x[[2]])
  nb <- negbin("shared")
  expect_identical(as_count_family(nb), nb)

  refused <- list("zi", "binomial", "", c("zip", "zinb"), NA_character_, 3, NULL,
                  stats::binomial(), stats::poisson(link = "identity"),
                  MASS::negative.binomial(2), function() 1, mean, list(family = "negbin"))
  for (x in refused) expect_error(as_count_family(x), "`family`")
  expect_error(as_count_family(stats::Gamma()), "Gamma.*inverse")
  expect_error(as_count_family("gaussian"), "\"poisson\", \"negbin\", \"zip\" or \"zinb\"")
})
