# The fit object: the same documented components from both entry points,
# and accessors that agree with them.

obj_data <- sim_counts(120, matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE), c(0.5, 0.5),
                       c(1, 6), 0.3, 2, seed = 3)
obj_formula <- poisson_hmm(y ~ x, data = obj_data, nstates = 2, nstart = 2, id = id, seed = 1)
obj_design <- poisson_hmm_fit(obj_data$y, obj_formula$xdes, id = obj_data$id, nstart = 2,
                              seed = 1)

test_that("both entry points return exactly the documented components, in order", {
  documented <- names(tavrel:::fit_fields())
  for (fit in list(obj_formula, obj_design)) expect_identical(names(fit), documented)
  # the formula components are there, NULL, on a design-array fit
  expect_true(all(vapply(obj_design[tavrel:::formula_fields], is.null, NA)))
  expect_false(is.null(obj_formula$terms))
  expect_identical(obj_formula$seq_labels, 1:2)
  expect_identical(obj_design$seq_labels, obj_formula$seq_labels)
  expect_null(poisson_hmm_fit(obj_data$y, obj_formula$xdes, nstart = 1, seed = 1)$seq_labels)
})

test_that("the installed help page lists every component", {
  rd <- tools::Rd_db("tavrel")[["poisson_hmm_object.Rd"]]
  txt <- paste(capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE))),
               collapse = "\n")
  items <- regmatches(txt, gregexpr("(?m)^ {5}['\u2018]([A-Za-z_.]+)['\u2019] ", txt, perl = TRUE))[[1L]]
  items <- gsub("^ +['\u2018]|['\u2019] $", "", items)
  expect_identical(items, names(tavrel:::fit_fields()))
})

test_that("coef(), vcov() and the accessors agree with the components", {
  for (fit in list(obj_formula, obj_design)) {
    expect_identical(coef(fit), fit$coefficients)
    expect_identical(names(coef(fit)), rownames(vcov(fit)))
    expect_identical(coef(fit, "regression"), fit$beta)
    expect_identical(unname(coef(fit, "transition")), unname(fit$tpm[, 1]))
    expect_identical(tpm(fit), fit$tpm)
    expect_identical(delta(fit), fit$delta)
    expect_equal(unname(rowSums(tpm(fit))), c(1, 1))
    # the posterior of predict() is the stored one, by time point
    expect_equal(unname(predict(fit, type = "posterior")), unname(t(fit$post)))
  }
  # the estimates do not depend on the entry point
  expect_equal(obj_design$coefficients, obj_formula$coefficients, tolerance = 1e-6)
  expect_error(tpm(obj_formula, se = TRUE), "se")
  expect_error(delta(obj_formula, 1), "delta")
})

test_that("the starts table accounts for every start and the best one", {
  st <- obj_formula$starts
  expect_identical(names(st), c("start", "kind", "recipe", "round", "explored", "refined", "best"))
  expect_identical(st$best, !is.na(st$refined) &
                     st$refined >= max(st$refined, na.rm = TRUE) - 1e-8 * abs(obj_formula$loglik))
  expect_identical(obj_formula$search$starts, nrow(st))
  expect_identical(st$explored, obj_formula$start_loglik)
  expect_equal(max(st$refined, na.rm = TRUE), obj_formula$loglik, tolerance = 1e-6)
  best <- max(st$refined, na.rm = TRUE)
  expect_identical(sum(st$refined >= best - 1e-8 * abs(best), na.rm = TRUE), obj_formula$n_best)
})
