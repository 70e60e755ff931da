# What a step of the fit will cost, worked out before it starts.
#
# The Hessian and information recursions carry N x P x P arrays and do of
# the order of T N^2 P^2 multiply-adds per call; the gradient recursion
# N x P arrays and T N^2 P. The rates below were measured on a 2.5 GHz x86-64
# core for the library's routines called from R (copies of the arguments
# included); they only need to be right within a factor of a few.
kernel_rates <- c(hessian = 3e8, gradient = 9e8)

# Bytes held while one second-order call runs: d2delta, d2dens, omega and
# d2work, each allocated in R and copied by .C, plus dtpm.
refine_cost <- function(N, P, T, calls = 20) {
  N <- as.double(N); P <- as.double(P); T <- as.double(T)
  list(bytes = 8 * (8 * N * P * P + 2 * N * N * P),
       seconds_call = T * N * N * P * P / kernel_rates[["hessian"]],
       seconds = calls * T * N * N * P * P / kernel_rates[["hessian"]])
}

gradient_cost <- function(N, P, T, calls = 200) {
  N <- as.double(N); P <- as.double(P); T <- as.double(T)
  list(bytes = 8 * (10 * N * P + 2 * N * N * P),
       seconds_call = T * N * N * P / kernel_rates[["gradient"]],
       seconds = calls * T * N * N * P / kernel_rates[["gradient"]])
}

format_bytes <- function(b) {
  u <- c("bytes", "KB", "MB", "GB", "TB")
  k <- max(0, min(floor(log(max(b, 1), 1024)), 4))
  sprintf("%.3g %s", b / 1024^k, u[k + 1L])
}

format_seconds <- function(s) {
  if (s < 120) sprintf("%.3g s", s) else if (s < 7200) sprintf("%.3g min", s / 60) else
    sprintf("%.3g h", s / 3600)
}

# Whether the second-order refinement of a model is affordable under the
# limits in ctrl; the reason when it is not.
refine_affordable <- function(N, P, T, ctrl) {
  c2 <- refine_cost(N, P, T)
  if (c2$bytes > ctrl$max_memory)
    return(sprintf("its N x P x P arrays (N = %d, P = %d) would need %s, more than control$max_memory (%s)",
                   N, P, format_bytes(c2$bytes), format_bytes(ctrl$max_memory)))
  if (c2$seconds > ctrl$max_seconds)
    return(sprintf("its T N^2 P^2 = %.3g multiply-adds per call would take about %s for the refinement, more than control$max_seconds (%s)",
                   as.double(T) * N * N * P * P, format_seconds(c2$seconds),
                   format_seconds(ctrl$max_seconds)))
  NULL
}
