# A block keeps its design as model-matrix columns and forms it again per
# call: the arrays it forms must be the fit's expansion to the bit, whichever
# form the block was given (model-matrix columns, or the design array that a
# serial fit passes), including a column of -0, which is not +0 to the bit.

test_that("a block's design, formed again, is the fit's expansion bit for bit", {
  set.seed(3)
  n <- 40L
  mm <- cbind("(Intercept)" = 1, a = rnorm(n), z = c(rep(0, n - 1L), -0), k = 2.5)
  s <- 7:23
  for (N in 1:3) for (specific in list(c(TRUE, FALSE, FALSE, FALSE), c(TRUE, TRUE, FALSE, TRUE),
                                       rep(FALSE, 4L), rep(TRUE, 4L))) {
    r <- tavrel:::design_recipe(colnames(mm), N, specific)
    xdes <- tavrel:::expand_rows(t(unname(mm)), r$src, N)
    X <- t(matrix(xdes, nrow = dim(xdes)[1L]))
    cols <- lapply(seq_len(ncol(mm)), function(j) {
      v <- unname(mm[, j])
      if (v[1L] != 0 && all(v == v[1L])) v[1L] else v
    })
    given <- list(columns = list(cols = cols, src = r$src, N = N),
                  array = tavrel:::design_columns(xdes))
    for (form in names(given)) {
      des <- c(given[[form]], list(K = dim(xdes)[1L], n = n))
      what <- sprintf("N = %d, specific = %s, from the %s", N, paste(specific, collapse = " "), form)
      expect_true(identical(tavrel:::design_X(des), X, num.eq = FALSE), label = what)
      expect_true(identical(tavrel:::design_slice(des, s), xdes[, , s, drop = FALSE], num.eq = FALSE),
                  label = what)
    }
  }
})
