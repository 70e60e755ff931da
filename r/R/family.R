# Count families for the fitting functions: the user constructors, their
# print method, and the normaliser that turns whatever was passed as
# `family` into a family record (family-negbin.R, family-zero.R,
# family-poisson.R).

check_family_size <- function(size) {
  if (!is.character(size) || length(size) < 1L || anyNA(size)) {
    stop_arg("`size` must be \"state\" or \"shared\", but got %s", describe_value(size))
  }
  if (length(size) > 1L) {
    if (identical(size, c("state", "shared"))) return("state")
    stop_arg("`size` must be a single string, \"state\" or \"shared\", but got %s",
             describe_value(size))
  }
  hit <- pmatch(size, c("state", "shared"))
  if (is.na(hit)) {
    stop_arg("`size` must be \"state\" or \"shared\", but got \"%s\"", size)
  }
  c("state", "shared")[hit]
}

check_family_zero <- function(zero) {
  if (!inherits(zero, "formula") || length(zero) != 2L) {
    what <- if (inherits(zero, "formula")) "a two-sided formula" else describe_value(zero)
    stop_arg("`zero` must be a one-sided formula such as ~ 1 or ~ x, but got %s", what)
  }
  zero
}

#' Count families for hidden Markov regressions
#'
#' Choose the distribution of the counts given the state, for the `family`
#' argument of the fitting functions. Every family has the state means
#' `mu` of the regression; the others add auxiliary parameters:
#'
#' * `negbin()`: negative binomial with mean `mu` and variance
#'   `mu + mu^2 / size`; `size` is estimated on the log scale, and as it
#'   grows the distribution approaches the Poisson.
#' * `zipoisson()`: zero-inflated Poisson: with probability `pi` the count is a
#'   structural zero, otherwise it is Poisson with mean `mu`, so that
#'   `P(Y = 0) = pi + (1 - pi) exp(-mu)` and the mean of the count is
#'   `(1 - pi) mu`. `pi` is estimated on the logit scale.
#' * `zinegbin()`: zero-inflated negative binomial, the same mixture with a
#'   negative binomial count part.
#'
#' As in `pscl::zeroinfl()`, `mu` is the mean of the count part, not of the
#' zero-inflated count. The strings `"zip"` and `"zinb"` name the
#' zero-inflated families with their defaults (the constructors have longer
#' names, so that attaching the package does not mask `utils::zip()`).
#'
#' A size or a zero-inflation probability at the limit of its range (a size
#' above 1e8, a probability below 1e-8) makes the likelihood flat: the fit
#' holds it at a cap far beyond (1e12, 1e-12), where the counts of the state
#' follow the smaller family to rounding, and reports it as such, with no
#' standard error, the others conditional on it.
#'
#' @param size `"state"` for a size parameter in each state, `"shared"` for
#'   one size common to all states.
#' @param zero a one-sided formula for the logit of the zero-inflation
#'   probability; `~ 1` (the default) is one probability per state.
#' @return A count family object, printed as its description; pass it (or
#'   its name as a string, such as `family = "negbin"`) to the fitting
#'   functions.
#' @examples
#' negbin()
#' negbin(size = "shared")
#' zipoisson()
#' zinegbin(zero = ~ 1)
#' @export
negbin <- function(size = c("state", "shared")) {
  family_negbin(size = check_family_size(size))
}

#' @rdname negbin
#' @export
zipoisson <- function(zero = ~1) {
  family_zero("poisson", zero = check_family_zero(zero))
}

#' @rdname negbin
#' @export
zinegbin <- function(size = c("state", "shared"), zero = ~1) {
  size <- check_family_size(size)
  family_zero("negbin", zero = check_family_zero(zero), size = size)
}

#' @rdname negbin
#' @param x a count family.
#' @param ... unused.
#' @export
print.tavrel_family <- function(x, ...) {
  s <- x$settings
  parts <- character(0)
  if (!is.null(s$size)) {
    parts <- c(parts, if (s$size == "shared") "size shared by the states" else "size per state")
  }
  if (!is.null(s$zero)) {
    parts <- c(parts, paste("zero-inflation", paste(deparse(s$zero), collapse = " ")))
  }
  cat("Count family: ", x$label,
      if (length(parts)) paste0(" (", paste(parts, collapse = "; "), ")"), "\n", sep = "")
  invisible(x)
}

count_family_names <- c("poisson", "negbin", "zip", "zinb")

# What the fitting functions accept as `family`, for error messages.
count_family_accepted <- paste(
  "\"poisson\", \"negbin\", \"zip\" or \"zinb\", a family from negbin(), zipoisson() or zinegbin(),",
  "or stats::poisson() with its log link")

count_family_from_name <- function(name) {
  switch(name,
         poisson = family_poisson(),
         negbin = negbin(),
         zip = zipoisson(),
         zinb = zinegbin())
}

# The family record for the `family` argument of the fitting functions: a
# name (partially matched), a record, a constructor such as negbin (called
# with its defaults), or glm's poisson() family with the log link.
as_count_family <- function(family) {
  if (is.function(family)) {
    fun <- family
    family <- tryCatch(fun(), error = function(e) NULL)
    if (is.null(family) || is.function(family)) {
      stop_arg("`family` must be %s; a function passed as `family` must return one of them when called with no arguments",
               count_family_accepted)
    }
  }
  if (inherits(family, "tavrel_family")) return(family)
  if (is.character(family)) {
    if (length(family) != 1L || is.na(family)) {
      stop_arg("`family` must be a single string, one of %s, but got %s",
               "\"poisson\", \"negbin\", \"zip\", \"zinb\"", describe_value(family))
    }
    hit <- pmatch(tolower(family), count_family_names)
    if (is.na(hit)) {
      stop_arg("`family` must be %s, but got \"%s\"", count_family_accepted, family)
    }
    return(count_family_from_name(count_family_names[hit]))
  }
  if (inherits(family, "family")) {
    if (identical(family$family, "poisson") && identical(family$link, "log")) {
      return(family_poisson())
    }
    stop_arg("`family` must be %s, but got the glm family %s with link \"%s\"",
             count_family_accepted, family$family, family$link)
  }
  stop_arg("`family` must be %s, but got %s", count_family_accepted, describe_value(family))
}
