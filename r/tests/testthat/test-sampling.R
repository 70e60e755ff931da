test_that("estimate_tpm reproduces the worked counts, row-wise and pooled", {
  expect_identical(estimate_tpm(c(1, 2, 2, 1), 2), rbind(c(0, 1), c(0.5, 0.5)))
  expect_identical(estimate_tpm(c(1L, 2L, 2L, 1L), 2, pooled = TRUE),
                   rbind(c(1, 2), c(1, 2)) / 3)
  # A path of one time point: nothing counted.
  expect_identical(estimate_tpm(2, 3), matrix(1 / 3, 3, 3))
  expect_true(all(is.nan(estimate_tpm(2, 3, pooled = TRUE))))
  expect_identical(estimate_tpm(integer(0), 2), matrix(0.5, 2, 2))
})

test_that("states outside 1..N and NA break the transitions through them", {
  # Transitions 1->2, 2->(0), (0)->1, 1->NA, NA->2, 2->2 leave 1->2 and 2->2.
  expect_identical(estimate_tpm(c(1, 2, 0, 1, NA, 2, 2), 2), rbind(c(0, 1), c(0, 1)))
  expect_identical(estimate_tpm(c(1, 3, 1, 1), 2), rbind(c(1, 0), c(0.5, 0.5)))
})

test_that("the counted matrix follows an R count of the same path", {
  set.seed(3)
  path <- sample(1:4, 200, replace = TRUE)
  counts <- table(factor(path[-200], 1:4), factor(path[-1], 1:4))
  expect_equal(estimate_tpm(path, 4), unclass(counts / rowSums(counts)),
               ignore_attr = TRUE, tolerance = 0)
})

test_that("draw_category reproduces the worked draw and the failure value", {
  # Control word 1 gives the number 520932930, so u = 0.093293.
  expect_identical(draw_category(c(0.05, 0.05, 0.9), seed = 1), 2L)
  expect_identical(draw_category(c(0.09, 0.0033), seed = 1), 2L)
  expect_identical(draw_category(c(0.09, 0.003), seed = 1), NA_integer_)
  # After control word 1, the library's sequence continues with 28925691:
  # u = 0.8925691.
  draw_category(1, seed = 1)
  expect_identical(draw_category(c(0.5, 0.39, 0.2), seed = 0), 3L)
})

test_that("default seeds come from R's generator, explicit seeds pass through", {
  p <- rep(0.1, 10)
  set.seed(42)
  a <- replicate(20, draw_category(p))
  set.seed(42)
  b <- replicate(20, draw_category(p))
  expect_identical(a, b)
  set.seed(43)
  expect_false(identical(a, replicate(20, draw_category(p))))
  # The default consumes R's stream: the control word is its next draw.
  set.seed(42)
  word <- sample.int(.Machine$integer.max - 2L, 1L) + 1L
  set.seed(42)
  expect_identical(draw_category(p), draw_category(p, seed = word))
  # Explicit control words give the same draw whatever R's state.
  set.seed(1)
  x <- draw_category(p, seed = 123456789)
  set.seed(2)
  expect_identical(draw_category(p, seed = 123456789), x)
})

test_that("sample_states follows the rows of xi and reports a failed time point", {
  n <- 3
  # A deterministic chain: 2 -> 3 -> 1 -> 2 ...; time 1 from the row sums.
  xi <- array(0, c(n, n, 5))
  for (s in 1:5) xi[cbind(1:3, c(2, 3, 1), s)] <- 1
  xi[, , 1] <- 0
  xi[2, 3, 1] <- 1
  r <- sample_states(xi, seed = 1)
  expect_identical(r, list(path = c(2L, 3L, 1L, 2L, 3L, 1L), status = -1L))

  # The row of the drawn state at step 3 -> 4 is all zero.
  xi[1, , 3] <- 0
  r <- sample_states(xi, seed = 99)
  expect_identical(r$status, 4L)
  expect_identical(r$path, c(2L, 3L, 1L, NA, NA, NA))

  # A matrix is one slab: a path of two time points.
  expect_identical(sample_states(diag(c(0, 1)), seed = 5)$path, c(2L, 2L))
})

test_that("posterior paths are repeatable and follow the posterior frequencies", {
  m <- random_hmm(2, 4, seed = 8)
  e <- hmm_estep(m$dens, m$tpm, m$delta)
  expect_identical(sample_states(e$xi, seed = 1), sample_states(e$xi, seed = 1))
  set.seed(10)
  a <- sample_states(e$xi)
  set.seed(10)
  expect_identical(sample_states(e$xi), a)
  set.seed(1)
  paths <- replicate(4000, sample_states(e$xi)$path)
  freq <- rowMeans(paths == 1)
  # The binomial standard error at 4000 draws is below 0.008.
  expect_lt(max(abs(freq - e$post[1, ])), 0.04)
})
