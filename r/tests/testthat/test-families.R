# Fits with count families other than the Poisson: one-state fits against
# independent regressions (MASS::glm.nb, pscl::zeroinfl), the generic
# derivatives (Fisher's identity, the differenced Hessian) against the
# library's analytic Poisson ones, every method on a fit of each family,
# the likelihood, residuals and standard errors of two-state fits against
# R's own densities, identical bits on workers, the limits of the family
# parameters and the refusals of the family arguments.

# Counts from a two-state chain with one covariate x, of the family named,
# with the state sizes 2 and 6 and zero probabilities 0.3 and 0.1 where the
# family has them; w and g play no part in them.
fam_sim <- function(family, T = 300, seed = 1) {
  set.seed(seed)
  s <- sim_chain(T, matrix(c(0.92, 0.1, 0.08, 0.9), 2), c(0.5, 0.5))
  x <- rnorm(T)
  mu <- exp(c(0.7, 2.2)[s] + 0.4 * x)
  size <- c(2, 6)[s]
  pz <- c(0.3, 0.1)[s]
  struct <- runif(T) < pz
  y <- switch(family,
              poisson = rpois(T, mu),
              negbin = rnbinom(T, size = size, mu = mu),
              zip = ifelse(struct, 0, rpois(T, mu)),
              zinb = ifelse(struct, 0, rnbinom(T, size = size, mu = mu)))
  data.frame(y = y, x = x, w = rnorm(T), g = rep(c("a", "b"), each = T / 2), s = s)
}

fam_names <- c("poisson", "negbin", "zip", "zinb")
fam_data <- lapply(stats::setNames(fam_names, fam_names), fam_sim)
# (the calls hold the family and the data by value, so that update() can
# evaluate them again)
fam_fits <- lapply(fam_names, function(f)
  eval(bquote(count_hmm(y ~ x, fam_data[[.(f)]], nstates = 2, family = .(f), seed = 1, nstart = 2))))
names(fam_fits) <- fam_names

# A fit's family parameters per state on their natural scales: the size
# (Inf for counts with Poisson count parts) and the zero probability (0
# without zero inflation).
fam_pars <- function(fit) {
  fc <- coef(fit, "family")
  size <- fc[grepl("^log\\(size\\)", names(fc))]
  zero <- fc[grepl("^logit\\(zero\\)", names(fc))]
  list(k = if (length(size)) exp(size) else Inf, pz = if (length(zero)) plogis(zero) else 0)
}

# The state means and variances of the counts (N x T) from the fit's
# count-part means and its family parameters.
fam_moments <- function(fit) {
  p <- fam_pars(fit)
  mu <- fit$mu
  list(mean = (1 - p$pz) * mu, var = (1 - p$pz) * (mu + mu^2 / p$k + p$pz * mu^2))
}

# The states' densities of the counts y (N x T) and their distribution
# functions at a fit's parameters, from R's own distribution functions.
fam_dist <- function(fit, y) {
  p <- fam_pars(fit)
  mu <- fit$mu
  Y <- matrix(y, nrow(mu), ncol(mu), byrow = TRUE)
  list(dens = p$pz * (Y == 0) + (1 - p$pz) * dnbinom(Y, size = p$k, mu = mu),
       cdf = function(q) ifelse(q < 0, 0, p$pz + (1 - p$pz) * pnbinom(q, size = p$k, mu = mu)))
}

test_that("one-state fits are those of MASS::glm.nb and pscl::zeroinfl", {
  set.seed(21)
  n <- 400
  x <- rnorm(n); z <- rnorm(n); expo <- runif(n, 0.5, 2)
  mu <- expo * exp(0.8 + 0.5 * x)
  struct <- runif(n) < plogis(-1 + 0.8 * z)
  d <- data.frame(x, z, expo, ynb = rnbinom(n, size = 1.7, mu = mu),
                  yzp = ifelse(struct, 0, rpois(n, mu)),
                  yzn = ifelse(struct, 0, rnbinom(n, size = 2, mu = mu)))

  # negative binomial: glm.nb's estimates; the full covariance against the
  # inverse of a numerical Hessian of the likelihood written with dnbinom
  # (glm.nb's own vcov() is the expected information with theta held); and
  # the information in log theta alone against MASS::theta.ml's observed
  # one, run to convergence (glm.nb's SE.theta is from one step before its
  # last theta, good to its tolerance eps^(1/4) only)
  for (off in c(FALSE, TRUE)) {
    fo <- if (off) ynb ~ x + offset(log(expo)) else ynb ~ x
    g <- MASS::glm.nb(fo, data = d, control = glm.control(epsilon = 1e-13, maxit = 100))
    f <- count_hmm(fo, d, nstates = 1, family = "negbin")
    expect_s3_class(f, c("negbin_hmm", "count_hmm"), exact = TRUE)
    expect_equal(unname(coef(f, "regression")), unname(coef(g)), tolerance = 1e-7)
    expect_equal(unname(coef(f, "family")), log(g$theta), tolerance = 1e-7)
    expect_identical(names(coef(f, "family")), "log(size):state1")
    expect_equal(as.numeric(logLik(f)), as.numeric(logLik(g)), tolerance = 1e-10)
    expect_identical(attr(logLik(f), "df"), attr(logLik(g), "df"))
    offs <- if (off) log(d$expo) else numeric(n)
    ll <- function(th) sum(dnbinom(d$ynb, size = exp(th[3]), mu = exp(th[1] + th[2] * d$x + offs),
                                   log = TRUE))
    V <- solve(-numDeriv::hessian(ll, c(coef(g), log(g$theta))))
    expect_equal(unname(vcov(f)), V, tolerance = 1e-6)
    th <- MASS::theta.ml(d$ynb, fitted(g), limit = 100, eps = 1e-12)
    expect_equal(solve(vcov(f))[3, 3], (as.numeric(th) / attr(th, "SE"))^2, tolerance = 1e-5)
  }

  # zero-inflated: zeroinfl's covariance is the inverse of its optimiser's
  # Hessian (good to about 1e-6); its zero coefficients are the logits of
  # the zero probability and its theta the size
  cases <- list(
    list(y = "yzp", dist = "poisson", fam = zipoisson(), zero = "1"),
    list(y = "yzn", dist = "negbin", fam = zinegbin(), zero = "1"),
    list(y = "yzp", dist = "poisson", fam = zipoisson(zero = ~ z), zero = "z"),
    list(y = "yzn", dist = "negbin", fam = zinegbin(zero = ~ z), zero = "z"),
    # half the counts zeros, whose fit once stepped to sizes where the
    # densities are undefined
    list(y = "y", dist = "negbin", fam = zinegbin(), zero = "1", rhs = "1",
         data = local({
           set.seed(9)
           data.frame(y = c(rep(0, 50), rpois(50, 3)))
         })))
  for (cs in cases) {
    lab <- paste(cs$dist, "|", cs$zero)
    rhs <- if (is.null(cs$rhs)) "x + offset(log(expo))" else cs$rhs
    dat <- if (is.null(cs$data)) d else cs$data
    r <- pscl::zeroinfl(as.formula(paste(cs$y, "~", rhs, "|", cs$zero)), data = dat, dist = cs$dist,
                        control = pscl::zeroinfl.control(reltol = 1e-15, maxit = 5000))
    expect_warning(f <- count_hmm(as.formula(paste(cs$y, "~", rhs)), dat, nstates = 1,
                                  family = cs$fam), NA)
    expect_s3_class(f, paste0(cs$fam$family, "_hmm"))
    nb <- cs$dist == "negbin"
    fc <- coef(f, "family")
    expect_equal(unname(coef(f, "regression")), unname(r$coefficients$count), tolerance = 1e-6,
                 label = lab)
    expect_equal(unname(fc[grepl("^logit", names(fc))]), unname(r$coefficients$zero),
                 tolerance = 1e-6, label = lab)
    if (nb) expect_equal(exp(unname(fc[1])), r$theta, tolerance = 1e-6, label = lab)
    expect_equal(as.numeric(logLik(f)), as.numeric(logLik(r)), tolerance = 1e-10, label = lab)
    ia <- length(coef(f, "regression")) + 1L
    keep <- setdiff(seq_len(nrow(vcov(f))), if (nb) ia)
    se <- sqrt(diag(vcov(f)))
    expect_equal(unname(se[keep]), unname(sqrt(diag(vcov(r)))), tolerance = 1e-5, label = lab)
    if (nb) expect_equal(unname(se[ia]), r$SE.logtheta, tolerance = 1e-5, label = lab)
    if (cs$zero == "z") expect_true("logit(zero):z:state1" %in% names(fc))
  }
})

# The Poisson record on the generic path: derivatives by Fisher's identity
# and differences of the gradient instead of the library's recursions.
fam_generic <- local({
  rec <- poisson_record
  rec$analytic <- FALSE
  rec$stats <- NULL
  rec
})

test_that("the generic derivatives give the analytic Poisson fit", {
  tpm2 <- matrix(c(0.9, 0.15, 0.1, 0.85), 2)
  d1 <- sim_counts(300, tpm2, c(0.5, 0.5), c(2, 8), 0.3, 1, 4)
  d8 <- sim_counts(400, tpm2, c(0.5, 0.5), c(2, 8), 0.3, 8, 5)
  dm <- d1
  dm$y[c(3, 50:55, 200)] <- NA
  dm$x[51] <- NA
  set.seed(6)
  do <- d1
  do$expo <- runif(nrow(do), 0.5, 2)
  do$y <- rpois(nrow(do), do$expo * (do$y + 1))
  # a chain that never moves from state 1 to state 3
  tpm3 <- matrix(c(0.85, 0.15, 0, 0.1, 0.8, 0.1, 0.05, 0.15, 0.8), 3, byrow = TRUE)
  set.seed(7)
  s3 <- sim_chain(300, tpm3)
  d3 <- data.frame(y = rpois(300, c(1, 5, 14)[s3]))
  cases <- list(
    vertex = list(f = y ~ x, d = d1, N = 2, args = list()),
    sequences = list(f = y ~ x, d = d8, N = 2, args = list(id = "id")),
    stationary = list(f = y ~ x, d = d1, N = 2, args = list(delta = "stationary")),
    missing = list(f = y ~ x, d = dm, N = 2, args = list()),
    offset = list(f = y ~ x + offset(log(expo)), d = do, N = 2, args = list()),
    boundary = list(f = y ~ 1, d = d3, N = 3, args = list()))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- function(family) do.call(count_hmm, c(list(cs$f, cs$d, nstates = cs$N, seed = 1,
                                                       nstart = 2, family = family), cs$args))
    a <- fit("poisson")
    g <- fit(fam_generic)
    expect_equal(g$loglik, a$loglik, tolerance = 1e-9, label = nm)
    expect_equal(g$coefficients, a$coefficients, tolerance = 1e-6, label = nm)
    expect_identical(g$held_entries, a$held_entries, label = nm)
    expect_identical(is.na(g$vcov_full), is.na(a$vcov_full), label = nm)
    expect_equal(g$vcov_full, a$vcov_full, tolerance = 1e-6, label = nm)
    expect_equal(g$tpm_se, a$tpm_se, tolerance = 1e-6, label = nm)
    expect_equal(g$delta_se, a$delta_se, tolerance = 1e-6, label = nm)
    expect_true(g$converged, label = nm)
    # what the case is there for
    switch(nm,
           vertex = expect_true(g$delta_vertex),
           sequences = expect_false(any(g$held_entries$delta)),
           boundary = expect_true(any(g$held_entries$tpm)),
           NULL)
  }
})

test_that("the generic gradient and Hessian at a point off the maximum are the library's", {
  tpm2 <- matrix(c(0.9, 0.15, 0.1, 0.85), 2)
  d <- sim_counts(400, tpm2, c(0.5, 0.5), c(2, 8), 0.3, 8, 5)
  d$y[c(7, 90:93)] <- NA
  fit <- count_hmm(y ~ x, d, nstates = 2, id = "id", seed = 1, nstart = 1)
  engine <- function(family, stationary = FALSE) {
    dat <- list(y = fit$y, xdes = fit$xdes, offset = fit$offset, miss = fit$miss,
                seqs = fit$seqs, nocov = fit$nocov, family = family, stationary = stationary)
    # several blocks, so that the block sums are exercised too
    fit_engine(dat, 150, NULL)
  }
  par <- list(tpm = matrix(c(0.7, 0.4, 0.3, 0.6), 2),
              beta = unname(fit$beta) + c(0.2, -0.3, 0.1), delta = c(0.3, 0.7))
  for (cs in list(list(nd = 0L, st = FALSE), list(nd = 1L, st = FALSE), list(nd = 0L, st = TRUE))) {
    lab <- sprintf("nd = %d, stationary = %s", cs$nd, cs$st)
    fa <- engine(poisson_record, cs$st)
    fg <- engine(fam_generic, cs$st)
    expect_gt(fg$nblocks, 1L)
    a <- engine_derivs(fa, cs$nd, par, "hessian")
    g <- engine_derivs(fg, cs$nd, par, "gradient")
    expect_equal(g$loglik, a$loglik, tolerance = 1e-12, label = lab)
    expect_equal(g$gradient, a$gradient, tolerance = 1e-9, label = lab)
    expect_gt(max(abs(a$gradient)), 10)
    h <- engine_derivs(fg, cs$nd, par, "hessian")
    expect_equal(h$gradient, g$gradient, label = lab)
    # each entry relative to the largest curvature of its row, the accuracy
    # of the differences
    expect_lt(max(abs(h$matrix - a$matrix) / apply(abs(a$matrix), 1, max)), 1e-6, label = lab)
  }
})

test_that("the Poisson family, by name or as glm's family, is poisson_hmm()", {
  d <- fam_data$poisson
  ref <- poisson_hmm(y ~ x, d, nstates = 2, seed = 1, nstart = 2)
  for (fam in list("poisson", stats::poisson(), "pois")) {
    fit <- count_hmm(y ~ x, d, nstates = 2, family = fam, seed = 1, nstart = 2)
    expect_s3_class(fit, c("poisson_hmm", "count_hmm"), exact = TRUE)
    for (fld in c("coefficients", "vcov_full", "loglik", "post"))
      expect_identical(fit[[fld]], ref[[fld]], label = fld)
  }
})

test_that("print and summary show the family and its parameters", {
  titles <- c(poisson = "Poisson", negbin = "Negative binomial", zip = "Zero-inflated Poisson",
              zinb = "Zero-inflated negative binomial")
  for (f in fam_names) {
    fit <- fam_fits[[f]]
    expect_s3_class(fit, c(paste0(f, "_hmm"), "count_hmm"), exact = TRUE)
    expect_true(fit$converged, label = f)
    p <- capture.output(print(fit))
    s <- capture.output(print(summary(fit)))
    expect_true(any(grepl(paste0("^", titles[[f]], " hidden Markov model, 2 states"), p)), label = f)
    expect_true(any(grepl(paste0("^", titles[[f]], " hidden Markov model, 2 states"), s)), label = f)
    fc <- coef(fit, "family")
    if (f == "poisson") {
      expect_length(fc, 0L)
      expect_false(any(grepl("Family parameters", c(p, s))))
      next
    }
    expect_true(any(grepl("^Family parameters", p)), label = f)
    head <- grep("^Family parameters \\(estimates on the link scale; Value on the natural scale\\)", s)
    expect_length(head, 1L)
    tab <- s[head + seq_along(fc) + 1L]
    se <- sqrt(diag(vcov(fit)))[names(fc)]
    val <- ifelse(grepl("^log\\(", names(fc)), exp(fc), plogis(fc))
    for (j in seq_along(fc)) {
      row <- strsplit(trimws(tab[j]), " +")[[1]]
      expect_identical(row[1], names(fc)[j])
      expect_equal(as.numeric(row[2:4]), unname(c(fc[j], se[j], val[j])), tolerance = 1e-3,
                   label = paste(f, names(fc)[j]))
    }
  }
})

test_that("coef, vcov and confint hold the family's coefficients after the regression's", {
  for (f in fam_names) {
    fit <- fam_fits[[f]]
    reg <- coef(fit, "regression")
    fc <- coef(fit, "family")
    expect_identical(names(reg), c("(Intercept):state1", "(Intercept):state2", "x"))
    expect_identical(names(fc), names(fit$aux))
    expect_equal(unname(fc), unname(fit$aux))
    nm_fam <- list(poisson = character(0), negbin = c("log(size):state1", "log(size):state2"),
                   zip = c("logit(zero):state1", "logit(zero):state2"),
                   zinb = c("log(size):state1", "log(size):state2", "logit(zero):state1",
                            "logit(zero):state2"))[[f]]
    expect_identical(names(fc), nm_fam)
    expect_identical(coef(fit, "all"), c(coef(fit, "transition"), reg, fc))
    V <- vcov(fit)
    expect_identical(rownames(V), names(coef(fit)))
    expect_true(all(is.finite(V)) && isSymmetric(unname(V)))
    expect_true(all(eigen(V, only.values = TRUE)$values > 0))
    ci <- confint(fit)
    z <- qnorm(0.975)
    for (nm in c(names(reg), names(fc))) {
      est <- c(reg, fc)[[nm]]
      expect_equal(unname(ci[nm, ]), est + c(-1, 1) * z * sqrt(V[nm, nm]), tolerance = 1e-4,
                   label = paste(f, nm))
    }
    expect_error(coef(fit, "size"), "`type`")
  }
})

test_that("fitted values and residuals follow the family's moments", {
  for (f in fam_names) {
    fit <- fam_fits[[f]]
    y <- fam_data[[f]]$y
    mo <- fam_moments(fit)
    m <- colSums(fit$post * mo$mean)
    expect_equal(unname(fitted(fit)), m, tolerance = 1e-10, label = f)
    expect_equal(unname(predict(fit)), m, tolerance = 1e-10, label = f)
    v <- colSums(fit$post * (mo$var + (mo$mean - rep(m, each = 2))^2))
    expect_equal(unname(residuals(fit, type = "response")), y - m, tolerance = 1e-10, label = f)
    expect_equal(unname(residuals(fit, type = "pearson")), (y - m) / sqrt(v), tolerance = 1e-8,
                 label = f)
    for (ty in c("pseudo", "forecast")) {
      r <- residuals(fit, type = ty)
      expect_true(all(is.finite(r)), label = paste(f, ty))
      expect_true(all(attr(r, "lower") <= r & r <= attr(r, "upper")), label = paste(f, ty))
    }
    # randomised residuals, given the past or all other counts, are
    # standard normal under the model the data came from (the fit standing
    # in for it)
    for (given in c("past", "others")) {
      r <- residuals(fit, type = "randomised", given = given, seed = 2)
      expect_true(all(is.finite(r)))
      expect_lt(abs(mean(r)), 0.2, label = paste(f, given))
      expect_gt(sd(r), 0.85)
      expect_lt(sd(r), 1.15)
    }
  }
})

test_that("the log-likelihood and forecast residuals are those of the family's densities", {
  for (f in fam_names) {
    fit <- fam_fits[[f]]
    y <- fam_data[[f]]$y
    dd <- fam_dist(fit, y)
    fw <- log_forward(log(dd$dens), fit$tpm, fit$delta)
    expect_equal(sum(fw$logscale), fit$loglik, tolerance = 1e-10, label = f)
    # the one-step-ahead state distribution and the mid-point of the
    # count's interval under it
    filt <- exp(fw$logphi)
    pred <- cbind(fit$delta, t(fit$tpm) %*% filt[, -ncol(filt)])
    lo <- colSums(pred * dd$cdf(matrix(y - 1, 2, length(y), byrow = TRUE)))
    hi <- colSums(pred * dd$cdf(matrix(y, 2, length(y), byrow = TRUE)))
    r <- residuals(fit, type = "forecast")
    expect_equal(unname(as.vector(r)), qnorm((lo + hi) / 2), tolerance = 1e-8, label = f)
    expect_equal(attr(r, "upper"), qnorm(hi), tolerance = 1e-8, label = f)
  }
})

test_that("the standard errors of a two-state zero-inflated negative binomial fit are those of its likelihood", {
  # the likelihood in coef(fit)'s parameters, by the forward pass on R's
  # densities with delta at the fit's vertex, differenced numerically
  fit <- fam_fits$zinb
  y <- fam_data$zinb$y
  x <- fam_data$zinb$x
  Y <- matrix(y, 2, length(y), byrow = TRUE)
  ll <- function(th) {
    tpm <- rbind(c(th[1], 1 - th[1]), c(th[2], 1 - th[2]))
    mu <- rbind(exp(th[3] + th[5] * x), exp(th[4] + th[5] * x))
    pz <- plogis(th[8:9])
    dens <- pz * (Y == 0) + (1 - pz) * dnbinom(Y, size = exp(th[6:7]), mu = mu)
    forward_loglik(log(dens), tpm, fit$delta)
  }
  th <- coef(fit)
  expect_identical(names(th)[c(1:2, 6, 9)], c("tpm[1,1]", "tpm[2,1]", "log(size):state1",
                                             "logit(zero):state2"))
  expect_equal(ll(th), fit$loglik, tolerance = 1e-12)
  V <- solve(-numDeriv::hessian(ll, th, method.args = list(d = 1e-3, r = 2)))
  # on the scale of the correlations
  expect_lt(max(abs(unname(vcov(fit)) - V) / sqrt(outer(diag(V), diag(V)))), 1e-5)
})

test_that("predict gives link, posterior, filtered and state values, with newdata too", {
  for (f in fam_names) {
    fit <- fam_fits[[f]]
    d <- fam_data[[f]]
    link <- predict(fit, type = "link")
    expect_equal(unname(t(link)), unname(log(fit$mu)), tolerance = 1e-12, label = f)
    post <- predict(fit, type = "posterior")
    expect_equal(unname(t(post)), unname(fit$post), label = f)
    filt <- predict(fit, type = "filtered")
    expect_equal(unname(rowSums(filt)), rep(1, nrow(d)), tolerance = 1e-12)
    st <- predict(fit, type = "state")
    expect_identical(unname(st), unname(decode(fit, "posterior")))
    # with newdata: the state means of the count at new covariate values,
    # and the fitted series given again scores as the fit itself
    nd <- data.frame(x = c(-1, 0, 2))
    pm <- predict(fit, newdata = nd)
    mu <- exp(outer(nd$x * coef(fit, "regression")[["x"]],
                    coef(fit, "regression")[1:2], "+"))
    # (the share of the count part's mean that is the count's is one per state)
    share <- fam_moments(fit)$mean[, 1] / fit$mu[, 1]
    expect_equal(unname(pm), unname(sweep(mu, 2, share, "*")), tolerance = 1e-10, label = f)
    expect_equal(unname(predict(fit, newdata = d, type = "posterior")), unname(post), tolerance = 1e-10)
    expect_equal(unname(predict(fit, newdata = d, type = "filtered")), unname(filt), tolerance = 1e-10)
  }
})

test_that("forecasts of every family are distributions whose quantiles are the limits", {
  for (f in fam_names) {
    fit <- fam_fits[[f]]
    nd <- data.frame(x = c(-0.5, 0, 0.5, 1))
    fc <- predict(fit, newdata = nd, n.ahead = 4, level = 0.9)
    tab <- as.data.frame(fc)
    grid <- 0:2000
    P <- fc$dist(grid)
    expect_equal(rowSums(P), rep(1, 4), tolerance = 1e-10, label = f)
    cdf <- t(apply(P, 1, cumsum))
    expect_equal(tab$lower, apply(cdf, 1, function(p) grid[which(p >= 0.05 - 1e-12)[1]]), label = f)
    expect_equal(tab$upper, apply(cdf, 1, function(p) grid[which(p >= 0.95 - 1e-12)[1]]), label = f)
    expect_equal(tab$mean, as.vector(P %*% grid), tolerance = 1e-8, label = f)
  }
})

test_that("decode, simulate and logLik(newdata) read the family", {
  for (f in fam_names) {
    fit <- fam_fits[[f]]
    d <- fam_data[[f]]
    # the states are recovered from data of the model itself
    agree <- mean(decode(fit) == d$s)
    expect_gt(max(agree, 1 - agree), 0.8)
    expect_equal(as.numeric(logLik(fit, newdata = d)), fit$loglik, tolerance = 1e-10, label = f)
    expect_identical(nobs(fit), nrow(d))
    df <- 2 + 3 + 1 + length(coef(fit, "family"))
    expect_identical(attr(logLik(fit), "df"), as.integer(df))
    expect_equal(AIC(fit), -2 * fit$loglik + 2 * df)
    expect_equal(BIC(fit), -2 * fit$loglik + log(nrow(d)) * df)
    # simulated counts given the simulated states have the family's mean
    # and variance in each state
    sm <- simulate(fit, nsim = 20, seed = 3)
    states <- attr(sm, "states")
    expect_identical(dim(states), c(nrow(d), 20L))
    yy <- as.matrix(sm)
    expect_true(all(yy >= 0 & yy == round(yy)))
    mo <- fam_moments(fit)
    for (s in 1:2) {
      at <- which(states == s, arr.ind = TRUE)
      ys <- yy[at]
      m <- mo$mean[cbind(s, at[, 1])]
      v <- mo$var[cbind(s, at[, 1])]
      z <- sum(ys - m) / sqrt(sum(v))
      expect_lt(abs(z), 4, label = paste(f, "state", s, "mean"))
      # the squared deviations against the variances, within a loose ratio
      expect_equal(sum((ys - m)^2) / sum(v), 1, tolerance = 0.15, label = paste(f, "state", s, "var"))
    }
  }
})

test_that("anova, update, compare_nstates, poisson_hmm_by and bootstrap keep the family", {
  fit <- fam_fits$negbin
  d <- fam_data$negbin
  big <- update(fit, . ~ . + w)
  expect_s3_class(big, "negbin_hmm")
  expect_true(all(c("log(size):state1", "w") %in% names(coef(big, "all"))))
  a <- anova(fit, big)
  expect_equal(a[2, "Chisq"], 2 * (big$loglik - fit$loglik), tolerance = 1e-8)
  expect_equal(a[2, "Chi Df"], 1)
  expect_output(print(a), "^Likelihood-ratio test for negative binomial hidden Markov models",
                ignore.case = TRUE)
  pois <- update(fit, family = "poisson")
  expect_s3_class(pois, "poisson_hmm")
  expect_lt(pois$loglik, fit$loglik)
  # fits of two families together
  expect_output(print(compare_nstates(list(pois, fit))), "^Hidden Markov models by family and number of states")

  cn <- compare_nstates(y ~ x, d, nstates = 1:2, family = "negbin", seed = 1, nstart = 2)
  one <- count_hmm(y ~ x, d, nstates = 1, family = "negbin")
  expect_true(all(vapply(attr(cn, "fits"), inherits, TRUE, "negbin_hmm")))
  expect_equal(cn$logLik[1], one$loglik, tolerance = 1e-8)
  expect_identical(cn$df, c(3L, 8L))
  expect_output(print(cn), "^Negative binomial hidden Markov models by number of states")

  by <- poisson_hmm_by(y ~ x, d, by = "g", nstates = 2, family = "negbin", seed = 1, nstart = 2)
  expect_true(all(vapply(by$fits, inherits, TRUE, "negbin_hmm")))
  expect_identical(names(by$fits), c("a", "b"))
  expect_true(all(c("log(size):state1", "log(size):state2") %in% names(coef(by$fits$b))))
  expect_output(print(by), "^Negative binomial hidden Markov models by group")

  bt <- bootstrap(fit, B = 3, seed = 1, nstart = 1)
  expect_identical(bt$status, rep("converged", 3))
  expect_true(all(c("log(size):state1", "log(size):state2") %in% colnames(bt$estimates)))
  expect_true(all(is.finite(bt$estimates[, "log(size):state1"])))
  expect_output(print(bt), "^Parametric bootstrap of a 2-state negative binomial hidden Markov model")
})

test_that("fits on workers or under a future plan are the serial fit, bit for bit", {
  # a negative binomial panel, and a zero-inflated one whose zero formula's
  # design travels to the workers with the blocks, with missing counts
  nb <- fam_sim("negbin", T = 240)
  zi <- fam_sim("zip", T = 240)
  zi$y[c(3, 50)] <- NA
  zi$w[50] <- NA
  cases <- list(zip = list(d = zi, family = zipoisson(zero = ~ w), workers = 2, nstart = 1),
                negbin = list(d = nb, family = negbin(), workers = 1:2, nstart = 2))
  fields <- c("coefficients", "vcov_full", "tpm_se", "delta_se", "loglik", "aux", "gradient",
              "starts", "post", "mu")
  cl <- local_workers(2)
  on.exit(stop_workers(cl), add = TRUE)
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    cs$d$id <- rep(1:6, each = 40)
    fit <- function(cluster = NULL) count_hmm(y ~ x, cs$d, nstates = 2, id = "id", family = cs$family,
                                              seed = 1, nstart = cs$nstart, cluster = cluster,
                                              control = list(block_pairs = 120))
    serial <- fit()
    expect_gt(serial$nblocks, 2L)
    for (k in cs$workers) {
      par <- fit(cl[seq_len(k)])
      for (fld in fields)
        expect_identical(par[[fld]], serial[[fld]], label = sprintf("%s, %d worker(s): %s", nm, k, fld))
    }
  }
  # the negative binomial fit's starts under a future plan, on the same
  # workers (a multisession plan is this plan on fresh local workers)
  skip_if_not_installed("future.apply")
  old <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(old), add = TRUE)
  fut <- fit()
  for (fld in fields) expect_identical(fut[[fld]], serial[[fld]], label = paste("future:", fld))
})

test_that("counts without overdispersion give the Poisson limit of the negative binomial", {
  # binomial counts, less dispersed than Poisson ones: the likelihood grows
  # with the size to the Poisson limit
  set.seed(9)
  s <- sim_chain(300, matrix(c(0.9, 0.1, 0.1, 0.9), 2), c(0.5, 0.5))
  d <- data.frame(y = rbinom(300, c(10, 60)[s], 0.25))
  nb <- count_hmm(y ~ 1, d, nstates = 2, family = "negbin", seed = 1, nstart = 2)
  po <- count_hmm(y ~ 1, d, nstates = 2, seed = 1, nstart = 2)
  expect_true(all(coef(nb, "family") > log(1e8)))
  expect_lt(abs(nb$loglik - po$loglik), 1e-6)
  expect_equal(unname(coef(nb, "regression")), unname(coef(po, "regression")), tolerance = 1e-4)
  V <- vcov(nb)
  expect_true(all(is.na(V[names(coef(nb, "family")), ])))
  expect_true(all(is.finite(V[1:2, 1:2])))
  s <- capture.output(print(summary(nb)))
  rows <- grep("^log\\(size\\):state[12] ", s, value = TRUE)
  expect_length(rows, 2L)
  for (r in rows) {
    v <- strsplit(trimws(r), " +")[[1]]
    expect_identical(v[3:4], c("NA", "Inf"))
  }
  expect_true(any(grepl("runs to infinity", nb$se_notes)))
  expect_true(any(grepl("runs to infinity", s)))
  # one shared size runs to infinity too
  sh <- count_hmm(y ~ 1, d, nstates = 2, family = negbin("shared"), seed = 1, nstart = 2)
  expect_named(coef(sh, "family"), "log(size)")
  expect_gt(coef(sh, "family"), log(1e8))
  expect_true(any(grepl("size of every state runs to infinity", sh$se_notes)))
})

test_that("a zero-inflation probability running to 0 is reported at its boundary", {
  # Poisson counts: the state of mean about 9 has no zeros to explain, and
  # its logit runs off to -Inf, a direction in which the likelihood is flat
  # as it is in a size running to infinity
  fit <- count_hmm(y ~ x, fam_data$poisson, nstates = 2, family = "zip", seed = 1, nstart = 1)
  fc <- coef(fit, "family")
  expect_lt(fc[["logit(zero):state2"]], qlogis(1e-8))
  expect_true(is.na(vcov(fit)["logit(zero):state2", "logit(zero):state2"]))
  expect_true(all(is.finite(vcov(fit)[1:5, 1:5])))
  expect_true(any(grepl("zero-inflation probability of state2 runs to 0", fit$se_notes)))
  row <- grep("^logit\\(zero\\):state2 ", capture.output(print(summary(fit))), value = TRUE)
  v <- strsplit(trimws(row), " +")[[1]]
  expect_identical(v[3], "NA")
  expect_identical(as.numeric(v[4]), 0)
})

test_that("family arguments that cannot be used are refused, naming what is wrong", {
  d <- fam_data$negbin
  for (bad in list("binom", stats::binomial(), stats::poisson(link = "identity"), 2))
    expect_error(count_hmm(y ~ x, d, nstates = 2, family = bad), "`family`")
  expect_error(count_hmm_fit(d$y, fam_fits$negbin$xdes, family = "gamma"), "`family`")
  dz <- d
  dz$w[c(5, 9)] <- NA
  expect_error(count_hmm(y ~ x, dz, nstates = 2, family = zipoisson(zero = ~ w)),
               "`zero`.*'w' in rows 5, 9")
  expect_error(count_hmm_fit(d$y, fam_fits$negbin$xdes, family = zipoisson(zero = ~ w)),
               "`family` has a formula.*count_hmm\\(\\)")
  # a start from a fit of another family lacks the coefficients of this one
  expect_error(count_hmm(y ~ x, d, nstates = 2, family = "zip", start = fam_fits$negbin),
               "`start.*lacks 'logit\\(zero\\):state1', 'logit\\(zero\\):state2'")
  expect_error(count_hmm(y ~ x, d, nstates = 2, family = "negbin", start = fam_fits$poisson),
               "`start.*log\\(size\\):state1")
})

test_that("a zero-inflation formula follows the covariates of the data and of newdata", {
  set.seed(12)
  d <- fam_data$zip
  d$w <- rnorm(nrow(d))
  # an NA covariate of the formula is allowed at a missing count
  d$y[c(5, 9)] <- NA
  d$w[c(5, 9)] <- NA
  fit <- count_hmm(y ~ x, d, nstates = 2, family = zipoisson(zero = ~ w), seed = 1, nstart = 2)
  fc <- coef(fit, "family")
  expect_identical(names(fc), c("logit(zero):state1", "logit(zero):w:state1",
                                "logit(zero):state2", "logit(zero):w:state2"))
  expect_true(all(is.finite(fc)) && all(is.finite(diag(vcov(fit)))))
  # print shows the formula's coefficients, on the logit scale
  p <- capture.output(print(fit))
  at <- grep("^Family parameters", p)
  expect_match(p[at + 1L], "logit\\(zero\\):state1 +logit\\(zero\\):w:state1")
  expect_equal(as.numeric(strsplit(trimws(p[at + 2L]), " +")[[1]])[1:2], unname(fc[1:2]),
               tolerance = 1e-3)
  expect_equal(as.numeric(logLik(fit, newdata = d)), fit$loglik, tolerance = 1e-10)
  expect_equal(unname(predict(fit, newdata = d, type = "posterior")),
               unname(predict(fit, type = "posterior")), tolerance = 1e-10)
  # the state means at new rows: the count part's mean times the chance
  # of no structural zero there
  nd <- data.frame(x = c(0, 1, -1), w = c(-2, 0, 3))
  b <- coef(fit, "regression")
  mu <- exp(outer(nd$x * b[["x"]], b[1:2], "+"))
  pz <- plogis(cbind(fc[1] + fc[2] * nd$w, fc[3] + fc[4] * nd$w))
  expect_equal(unname(predict(fit, newdata = nd)), unname((1 - pz) * mu), tolerance = 1e-10)
  expect_error(predict(fit, newdata = nd["x"]), "`newdata` lacks what the `zero` formula needs")
  nd$y <- c(1, 2, NA)
  nd$w <- c(NA, 0, NA)
  expect_error(logLik(fit, newdata = nd), "`zero` formula .* observed counts of `newdata` \\('w' in rows 1\\)")
  nd$w[1] <- 0
  expect_equal(as.numeric(logLik(fit, newdata = nd)), as.numeric(logLik(fit, newdata = nd[1:2, ])))
  expect_true(all(is.na(simulate(fit, nsim = 1, seed = 1)[c(5, 9), 1])))
  # the fitted means carry the formula too; where its covariate is NA (at
  # a missing count) the mean is unknown, as where a regression covariate is
  pz_t <- plogis(rbind(fc[1] + fc[2] * d$w, fc[3] + fc[4] * d$w))
  expect_equal(unname(fitted(fit)), colSums(fit$post * (1 - pz_t) * fit$mu), tolerance = 1e-10)
})
