# development stand-ins (not committed)
vary_forward <- function(dens, tpm, delta, N, T) {
  dens <- matrix(dens, N); sc <- numeric(T)
  phi <- delta * dens[, 1]; sc[1] <- sum(phi); phi <- phi / sc[1]
  if (T > 1) for (t in 2:T) { w <- as.vector(phi %*% tpm[, , t - 1]) * dens[, t]; sc[t] <- sum(w); phi <- w / sc[t] }
  list(phi = phi, scale = sc)
}
vary_afun <- function(dens, delta, tpm, tol, T, N) {
  dens <- matrix(dens, N); sc <- numeric(T); al <- matrix(0, N, T)
  phi <- delta * dens[, 1]; sc[1] <- sum(phi); al[, 1] <- phi / sc[1]
  if (T > 1) for (t in 2:T) { w <- as.vector(al[, t - 1] %*% tpm[, , t - 1]) * dens[, t]; sc[t] <- sum(w); al[, t] <- w / sc[t] }
  list(scale = sc, alpha = al)
}
vary_bfun <- function(dens, tpm, tol, T, N) {
  dens <- matrix(dens, N); be <- matrix(1, N, T)
  if (T > 1) for (t in (T - 1):1) { b <- as.vector(tpm[, , t] %*% (be[, t + 1] * dens[, t + 1])); be[, t] <- b / sum(b) }
  be
}
vary_recurse <- function(dens, delta, tpm, tol, N, T) {
  a <- vary_afun(dens, delta, tpm, tol, T, N); b <- vary_bfun(dens, tpm, tol, T, N)
  dens <- matrix(dens, N)
  post <- a$alpha * b; post <- sweep(post, 2, colSums(post), "/")
  xi <- array(0, c(N, N, max(T - 1, 0)))
  if (T > 1) for (t in 2:T) { x <- outer(a$alpha[, t - 1], dens[, t] * b[, t]) * tpm[, , t - 1]; xi[, , t - 1] <- x / sum(x) }
  list(scale = a$scale, alpha = a$alpha, beta = b, post = post, xi = xi)
}
