# Count families: their log densities and derivatives (central differences,
# the Poisson limit), their distribution functions against each other, and
# their likelihoods and scores at the maximum of independent fits
# (MASS::glm.nb, pscl::zeroinfl).

fam_all <- list(negbin = negbin(), zip = zip(), zinb = zinb())

# a list for a family from size (log) and zero (logit) values.
fam_aux <- function(fam, size = NULL, zero = NULL)
  list(size = size, zero = zero)[fam$aux]

test_that("records carry the interface the fit relies on", {
  fields <- c("family", "label", "aux", "links", "settings", "analytic", "logdens",
              "derivs", "density", "cdf", "quantile", "random", "mean", "variance",
              "start_aux")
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
  expect_identical(zinb(zero = ~ 1)$settings, list(size = "state", zero = ~ 1))
  expect_output(print(negbin()), "^Count family: negative binomial \\(size per state\\)$")
  expect_output(print(zinb("sh")), "zero-inflated negative binomial \\(size shared by the states; zero-inflation ~1\\)")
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

test_that("derivatives agree with central differences across the parameter range", {
  cases <- expand.grid(y = c(0, 1, 6, 300), mu = c(1e-6, 0.8, 5, 280), la = c(-6, -1, 2.3, 2.31, 4, 12),
                       lz = c(-12, -1, 0.5, 8))
  cases <- rbind(cases, data.frame(y = c(1e7, 1e7, 0, 2, 0), mu = c(9.99e6, 1e7, 1e-300, 1e-300, 1e8),
                                   la = c(3, 25, 0, 1, 5), lz = c(-2, 1, -30, 30, -3)))
  for (nm in names(fam_all)) {
    f <- fam_all[[nm]]
    m <- 1L + length(f$aux)
    for (i in seq_len(nrow(cases))) {
      cs <- cases[i, ]
      par <- c(log(cs$mu), cs$la, cs$lz)[c(TRUE, "size" %in% f$aux, "zero" %in% f$aux)]
      split <- function(p) {
        a <- as.list(p[-1])
        names(a) <- f$aux
        a
      }
      ldf <- function(p) f$logdens(cs$y, p[1], exp(p[1]), split(p))
      dv <- f$derivs(cs$y, par[1], exp(par[1]), split(par))
      expect_equal(dv$ld, ldf(par))
      num_d <- numDeriv::grad(ldf, par)
      num_h <- -numDeriv::jacobian(function(p) f$derivs(cs$y, p[1], exp(p[1]), split(p))$d[1, ], par)
      # The differences carry the rounding of ld (and of d) divided by the
      # step: allow for it on top of a relative tolerance.
      scale_d <- 1e-7 * (abs(dv$ld) + 1)
      scale_h <- 1e-6 * (max(abs(dv$d)) + abs(dv$ld) * 1e-3 + 1e-12)
      where <- sprintf("%s at y = %g, mu = %g, a = (%s)", nm, cs$y, cs$mu,
                       paste(format(par[-1]), collapse = ", "))
      expect_true(all(abs(dv$d[1, ] - num_d) <= 1e-7 * abs(num_d) + scale_d), info = where)
      h <- matrix(dv$h[1, , ], m)
      expect_equal(h, t(h), info = where)
      expect_true(all(abs(h - num_h) <= 1e-6 * abs(num_h) + scale_h), info = where)
    }
  }
})
