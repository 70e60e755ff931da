# The R path (argument checks, conversions, .C) must hand the library exactly
# the bits a direct C++ caller hands it and return exactly the bits it
# writes. The fixture holds the inputs and the outputs of direct C++ calls as
# hex floats (r/tools/golden.cpp); tools/r-check.sh also passes the output of
# that program rebuilt from today's sources in TAVREL_GOLDEN_CPP.

golden_files <- function() {
  files <- test_path("golden", "fixture.txt")
  fresh <- Sys.getenv("TAVREL_GOLDEN_CPP")
  if (nzchar(fresh)) files <- c(files, fresh)
  files
}

test_that("the fixture reader gives back every bit, the extents and the integers", {
  # hex floats as C's printf("%a") writes them: 0.1, -1/3, the smallest
  # subnormal, the largest double and -0
  file <- tempfile(fileext = ".txt")
  on.exit(unlink(file))
  writeLines(c("v 5 0x1.999999999999ap-4 -0x1.5555555555555p-2 0x0.0000000000001p-1022 0x1.fffffffffffffp+1023 -0x0p+0",
               "m 2x3 0x1p+0 0x1p+1 0x1.8p+1 0x1p+2 0x1.4p+2 0x1.8p+2",
               "path 4 2 3 1 2"), file)
  g <- read_golden(file)
  expect_identical(g$v[1:4], c(0.1, -1 / 3, 2^-1074, .Machine$double.xmax))
  expect_identical(1 / g$v[5], -Inf)
  expect_identical(g$m, matrix(c(1, 2, 3, 4, 5, 6), 2, 3))
  expect_identical(g$path, c(2L, 3L, 1L, 2L))
})

for (file in golden_files()) {
  test_that(paste("R and C++ give identical bits:", basename(file)), {
    g <- read_golden(file)
    f <- hmm_forward(g$dens, g$tpm, g$delta)
    expect_identical(f$scale, g$getl.scale)
    expect_identical(f$phi, g$getl.phi)

    e <- hmm_estep(g$dens, g$tpm, g$delta)
    expect_identical(e$scale, g$recurse.scale)
    expect_identical(e$alpha, g$recurse.alpha)
    expect_identical(e$beta, g$recurse.beta)
    expect_identical(e$post, g$recurse.post)
    expect_identical(e$xi, g$recurse.xi)

    a <- hmm_forward_probs(g$dens, g$tpm, g$delta, tol = g$afun.tol)
    expect_identical(a$scale, g$afun.scale)
    expect_identical(a$alpha, g$afun.alpha)

    h <- hmm_hessian(g$dens, g$mu, g$y, g$miss, g$xdes, g$tpm, g$delta)
    expect_identical(h$scale, g$gethgl.scale)
    expect_identical(h$psi, g$gethgl.psi)
    expect_identical(h$hessian, g$gethgl.hess)
    expect_identical(hmm_information(g$dens, g$mu, g$y, g$miss, g$xdes, g$tpm,
                                     g$delta)$information, g$covrec.info)
    expect_identical(hmm_gradient(g$dens, g$mu, g$y, g$miss, g$xdes, g$tpm,
                                  g$delta)$psi, g$getgl.psi)
    nx <- dim(g$xdes)
    expect_identical(dens_deriv1(g$dens[, 3], g$mu[, 3], g$y[3], g$miss[3],
                                 matrix(g$xdes[, , 3], nx[1], nx[2])), g$deriv1f.t3)
    expect_identical(dens_deriv2(g$dens[, 3], g$mu[, 3], g$y[3], g$miss[3],
                                 matrix(g$xdes[, , 3], nx[1], nx[2])), g$deriv2f.t3)

    s <- sample_states(e$xi, seed = 1)
    expect_identical(s$path, g$states.seed1)
    expect_identical(estimate_tpm(s$path, 3), g$esttpm.rowwise)
    expect_identical(estimate_tpm(s$path, 3, pooled = TRUE), g$esttpm.pooled)
  })
}
