# Argument checks shared by the user-facing functions and the model's inputs.
#
# The library checks nothing: a short array is read past its end and a wrong
# type is reinterpreted bit for bit. Every user-facing function therefore runs
# each argument through one of these helpers before it calls the routine's
# wrapper in kernels.R, whose .C call then passes NAOK = TRUE so that R does
# not scan the vectors a second time. Each helper returns the value converted
# to the storage the ABI needs (double or 32-bit integer) and stops through
# stop_arg(), with a message that names the argument and the expected shape.

# A short description of what was passed, for error messages.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.factor(x)) return(sprintf("a factor of length %d", length(x)))
  d <- dim(x)
  type <- if (is.numeric(x)) "numeric" else typeof(x)
  if (!is.null(d)) {
    kind <- if (length(d) == 2L) "matrix" else "array"
    return(sprintf("a %s %s %s", paste(d, collapse = " x "), type, kind))
  }
  sprintf("a %s vector of length %d", type, length(x))
}

# "got 3 x 2" when only the extents are wrong, a fuller description otherwise.
got_text <- function(x, rank) {
  d <- dim(x)
  if (is.numeric(x) && !is.data.frame(x) && length(d) == rank) {
    return(paste("got", paste(d, collapse = " x ")))
  }
  paste("got", describe_value(x))
}

# A single number (or NA) as itself, anything else described.
value_text <- function(x) {
  if (is.atomic(x) && length(x) == 1L && is.null(dim(x)) && (is.numeric(x) || is.na(x))) {
    return(format(x))
  }
  describe_value(x)
}

# x with double storage, attributes kept. A double argument is returned as
# it is: assigning storage.mode would copy a value the caller still holds.
as_real <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

stop_arg <- function(...) stop(sprintf(...), call. = FALSE)

# Stops unless every element of the (double) vector x is finite. A finite
# sum proves it in one pass without allocating (NA, NaN and +-Inf all make
# the sum non-finite); only a non-finite sum, which may also come from
# overflow, pays for the elementwise test.
check_finite <- function(x, name) {
  if (is.finite(sum(x))) return(invisible(x))
  bad <- !is.finite(x)
  if (!any(bad)) return(invisible(x))
  pos <- which(bad)[1L]
  d <- dim(x)
  where <- if (is.null(d)) {
    sprintf("element %d", pos)
  } else {
    sprintf("element [%s]", paste(arrayInd(pos, d), collapse = ", "))
  }
  stop_arg("`%s` must be finite, but %s is %s", name, where, format(x[pos]))
}

# As check_finite, for the elements where `where` (a logical vector as long
# as x) is TRUE; the others may hold anything.
check_finite_where <- function(x, name, where) {
  if (all(where)) return(check_finite(x, name))
  bad <- where & !is.finite(x)
  if (!any(bad)) return(invisible(x))
  pos <- which(bad)[1L]
  d <- dim(x)
  at <- if (is.null(d)) sprintf("element %d", pos) else
    sprintf("element [%s]", paste(arrayInd(pos, d), collapse = ", "))
  stop_arg("`%s` must be finite where `miss` is not set, but %s is %s",
           name, at, format(x[pos]))
}

# A numeric matrix of exactly nrow x ncol, returned as doubles.
check_matrix <- function(x, name, nrow, ncol, finite = TRUE, what = NULL) {
  d <- dim(x)
  if (!is.numeric(x) || is.data.frame(x) || length(d) != 2L ||
        d[1L] != nrow || d[2L] != ncol) {
    shape <- if (is.null(what)) sprintf("%d x %d", nrow, ncol) else what
    stop_arg("`%s` must be a %s numeric matrix, %s", name, shape, got_text(x, 2L))
  }
  x <- as_real(x)
  if (finite) check_finite(x, name)
  x
}

# A numeric array with exactly the extents dims, returned as doubles.
check_array <- function(x, name, dims, finite = TRUE, what = NULL) {
  d <- dim(x)
  if (!is.numeric(x) || is.data.frame(x) || length(d) != length(dims) ||
        any(d != dims)) {
    shape <- if (is.null(what)) paste(dims, collapse = " x ") else what
    stop_arg("`%s` must be a %s numeric array, %s", name, shape,
             got_text(x, length(dims)))
  }
  x <- as_real(x)
  if (finite) check_finite(x, name)
  x
}

# A numeric vector of length len (dims are dropped), returned as doubles.
check_vector <- function(x, name, len, finite = TRUE) {
  if (!is.numeric(x) || is.data.frame(x) || length(x) != len ||
        length(dim(x)) > 2L) {
    stop_arg("`%s` must be a numeric vector of length %d, got %s",
             name, len, describe_value(x))
  }
  x <- as.double(x)
  if (finite) check_finite(x, name)
  x
}

# The first dimension-defining argument: a numeric matrix with at least one
# row and one column.
check_leading_matrix <- function(x, name, what) {
  d <- dim(x)
  if (!is.numeric(x) || is.data.frame(x) || length(d) != 2L || any(d < 1L)) {
    stop_arg("`%s` must be a numeric %s matrix with at least one row and one column, got %s",
             name, what, describe_value(x))
  }
  x <- as_real(x)
  check_finite(x, name)
  x
}

# Elementwise: is x[i] a whole number in the range of a 32-bit signed
# integer? NA counts as valid only if allow_na.
int32_ok <- function(x, allow_na = FALSE) {
  if (is.integer(x)) return(allow_na | !is.na(x))
  (is.finite(x) & x == trunc(x) & abs(x) <= .Machine$integer.max) | (allow_na & is.na(x))
}

# A single whole number >= min, returned as an integer.
check_count <- function(x, name, min = 0L) {
  if (!is.numeric(x) || length(x) != 1L || !int32_ok(x) || x < min) {
    stop_arg("`%s` must be a single whole number >= %d, got %s",
             name, min, value_text(x))
  }
  as.integer(x)
}

# A vector of length len of whole numbers (or logicals, as 0/1), returned as
# integers.
check_int_vector <- function(x, name, len, allow_na = FALSE, what = "whole numbers") {
  if (!(is.numeric(x) || is.logical(x)) || is.data.frame(x) || length(x) != len) {
    stop_arg("`%s` must be a vector of %d %s, got %s", name, len, what, describe_value(x))
  }
  if (is.logical(x)) {
    if (!allow_na && anyNA(x)) {
      stop_arg("`%s` must not contain NA, but element %d is NA", name, which(is.na(x))[1L])
    }
    return(as.integer(x))
  }
  ok <- int32_ok(x, allow_na)
  if (!all(ok)) {
    pos <- which(!ok)[1L]
    stop_arg("`%s` must hold %s, but element %d is %s", name, what, pos, format(x[pos]))
  }
  as.integer(x)
}

# The `miss` flags of T time points: NULL means every point observed.
check_miss <- function(miss, ntimes) {
  if (is.null(miss)) return(integer(ntimes))
  check_int_vector(miss, "miss", ntimes, what = "whole numbers or logicals (NULL for none)")
}

# The underflow threshold of the expectation pass: any number but NaN; +Inf
# (every sum guarded) and -Inf (no guard) are meaningful.
check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol)) {
    stop_arg("`tol` must be a single number (Inf allowed), got %s", value_text(tol))
  }
  as.double(tol)
}

# The control word of a draw. NULL takes one from R's own generator, in
# 2..2147483646: never 0 (which would continue the library's sequence, so
# the draw would depend on every earlier one in the process), never 1 and
# never 2147483647, which both restart the library's fixed sequence, so
# that set.seed() alone decides the draw. (123459876 restarts it too; R
# draws it once in 2^31.) An explicit seed passes through unchanged.
check_seed <- function(seed) {
  if (is.null(seed)) return(sample.int(.Machine$integer.max - 2L, 1L) + 1L)
  if (!is.numeric(seed) || length(seed) != 1L || !int32_ok(seed)) {
    stop_arg("`seed` must be NULL or a single whole number in [-2147483647, 2147483647], got %s",
             value_text(seed))
  }
  as.integer(seed)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg("`%s` must be TRUE or FALSE, got %s", name, value_text(x))
  }
  x
}

# Stops unless an array of extents dims (doubles, so that products of large
# dimensions do not overflow) can be allocated and handed over by .C, which
# passes no vector of more than 2^31 - 1 elements.
check_size <- function(dims, what, from) {
  size <- prod(as.double(dims))
  if (size > .Machine$integer.max) {
    stop_arg("%s would be %s with %.15g elements, more than .C can pass (2^31 - 1); reduce %s",
             what, paste(format(as.double(dims), scientific = FALSE, trim = TRUE), collapse = " x "),
             size, from)
  }
  invisible(size)
}

# P = N(N - 1) + K, formed in doubles and checked to fit a 32-bit integer.
n_params <- function(n, k, from) {
  p <- as.double(n) * (as.double(n) - 1) + as.double(k)
  if (p > .Machine$integer.max) {
    stop_arg("P = N(N - 1) + K = %.15g parameters is more than a 32-bit integer holds; reduce %s",
             p, from)
  }
  as.integer(p)
}

# The model arrays of the likelihood routines: dens (N x T) defines N and T,
# tpm and delta must agree with it.
check_hmm <- function(dens, tpm, delta) {
  dens <- check_leading_matrix(dens, "dens", "N x T (states x time points)")
  n <- nrow(dens)
  list(dens = dens,
       tpm = check_matrix(tpm, "tpm", n, n),
       delta = check_vector(delta, "delta", n),
       N = as.integer(n), T = as.integer(ncol(dens)))
}

# The coverage of an interval: confint(), bootstrap() and the forecasts
# share it.
check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 ||
      level >= 1)
    stop_arg("`level` must be a single number strictly between 0 and 1, got %s",
             value_text(level))
  as.double(level)
}

# Stops when a function was handed arguments it has no use for, naming them
# (in a method's `...` they would otherwise vanish). The function's name
# comes after the dots, so no argument of the caller (say `method =`) can be
# matched to it; `.hint` is added to the message.
refuse_unused <- function(..., .fn, .hint = "") {
  if (!...length()) return(invisible())
  exprs <- as.list(substitute(list(...)))[-1L]
  nm <- ...names()
  if (is.null(nm)) nm <- rep("", length(exprs))
  shown <- ifelse(nzchar(nm), sprintf("`%s`", nm),
                  vapply(exprs, function(e) sprintf("`%s` (unnamed)", deparse1(e)), ""))
  stop_arg("%s() does not use the argument%s %s%s", .fn,
           if (length(shown) == 1L) "" else "s", paste(shown, collapse = ", "), .hint)
}

# One of `choices`, as match.arg() picks it (the first when the default
# vector is passed), but with an error that names the argument.
choose_one <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x) ||
      is.na(pos <- pmatch(x, choices)))
    stop_arg("`%s` must be one of %s, got %s", name,
             paste0("\"", choices, "\"", collapse = ", "),
             if (is.character(x) && length(x) == 1L) sprintf("\"%s\"", x) else describe_value(x))
  choices[pos]
}

# ---- the inputs of a fit, in the user's terms ----------------------------------

# Stops at an infinite covariate or offset where the count is observed,
# naming the model-matrix column (or the offset term) and the rows of the
# data. NA values are reported elsewhere; an infinite value at a missing
# count is never read. `offset_arg` is the expression given as `offset`.
check_infinite_inputs <- function(mm, mf, mt, miss, offset_arg, rows_text) {
  if (is.finite(sum(mm, na.rm = TRUE))) {
    inf_x <- NULL
  } else {
    inf_x <- is.infinite(mm) & !miss
    if (!any(inf_x)) inf_x <- NULL
  }
  if (!is.null(inf_x)) {
    cols <- colnames(mm)[colSums(inf_x) > 0]
    rows <- rowSums(inf_x) > 0
    stop_arg("%s %s infinite at observed counts (rows %s); a covariate may be infinite only where the response is NA",
             paste(sQuote(cols, FALSE), collapse = ", "),
             if (length(cols) == 1L) "is" else "are", rows_text(rows))
  }
  # the offset terms one by one, so that the message names the one at fault
  terms_off <- attr(mt, "offset")
  parts <- c(stats::setNames(lapply(terms_off, function(j) mf[[j]]),
                             sprintf("the offset term %s", sQuote(names(mf)[terms_off], FALSE))),
             if (!is.null(mf[["(offset)"]]))
               stats::setNames(list(mf[["(offset)"]]),
                               sprintf("the offset %s (argument 'offset')", sQuote(deparse1(offset_arg), FALSE))))
  for (nm in names(parts)) {
    bad <- !miss & is.infinite(parts[[nm]])
    if (any(bad))
      stop_arg("%s is infinite at observed counts (rows %s); an offset may be infinite only where the response is NA",
               nm, rows_text(bad))
  }
  invisible()
}

# The first non-finite entry of a design array (K x N x T; NULL when the
# design came as model-matrix rows, checked before) or of the offset at an
# observed count, by its index.
stop_design_nonfinite <- function(xdes, offset, miss) {
  obs_t <- function(t) sprintf("time point %d, whose count is observed", t)
  if (!is.null(xdes)) {
    bad <- which(!is.finite(xdes))
    if (length(bad)) {
      ind <- arrayInd(bad[1L], dim(xdes))
      stop_arg("`xdes[%s]` is %s at %s%s; the design may be non-finite only where `y` is NA",
               paste(ind, collapse = ", "), format(xdes[bad[1L]]), obs_t(ind[3L]),
               if (length(bad) > 1L) sprintf(" (%d non-finite entries in all)", length(bad)) else "")
    }
  }
  bad <- which(!is.finite(offset))
  if (length(bad))
    stop_arg("`offset[%d]` is %s at %s%s; the offset may be non-finite only where `y` is NA",
             bad[1L], format(offset[bad[1L]]), obs_t(bad[1L]),
             if (length(bad) > 1L) sprintf(" (%d non-finite values in all)", length(bad)) else "")
  stop_arg("the design has non-finite values at observed counts")
}

# The `id` value of each sequence (its first row's), or NULL without `id`.
sequence_labels <- function(id, seqs) {
  if (is.null(id)) return(NULL)
  id[vapply(seqs, function(s) s[1L], 1L)]
}

# What keeps x from being a probability vector of length n (NULL when
# nothing does), for messages that say which entry or sum is at fault.
prob_vector_problem <- function(x, n) {
  if (!is.numeric(x) || length(x) != n || !is.null(dim(x)) && length(dim(x)) != 1L)
    return(paste("got", describe_value(x)))
  if (anyNA(x)) return(sprintf("entry %d is NA", which(is.na(x))[1L]))
  if (any(x < 0)) {
    j <- which(x < 0)[1L]
    return(sprintf("entry %d is negative (%s)", j, format(x[j])))
  }
  if (abs(sum(x) - 1) > 1e-8) return(sprintf("its entries sum to %s", format(sum(x), digits = 15L)))
  NULL
}

# The same for an n x n transition matrix, row by row.
tpm_problem <- function(x, n) {
  if (!is.numeric(x) || !identical(dim(x), c(n, n)) || is.data.frame(x))
    return(paste("got", describe_value(x)))
  if (anyNA(x)) {
    ij <- arrayInd(which(is.na(x))[1L], dim(x))
    return(sprintf("entry [%d, %d] is NA", ij[1L], ij[2L]))
  }
  if (any(x < 0)) {
    pos <- which(x < 0)[1L]
    ij <- arrayInd(pos, dim(x))
    return(sprintf("entry [%d, %d] is negative (%s)", ij[1L], ij[2L], format(x[pos])))
  }
  off <- abs(rowSums(x) - 1) > 1e-8
  if (any(off)) {
    i <- which(off)[1L]
    return(sprintf("row %d sums to %s", i, format(sum(x[i, ]), digits = 15L)))
  }
  NULL
}

# The counts of a model: a single vector of non-negative whole numbers, NA
# allowed (a missing count).
check_counts <- function(y) {
  if (is.null(y)) stop_arg("the model has no response")
  if (is.matrix(y) && ncol(y) != 1L)
    stop_arg("the response must be a single count vector")
  if (is.factor(y))
    stop_arg("the response must be non-negative whole-number counts, got a factor (if its labels are the counts, use as.numeric(as.character(.)))")
  if (!(is.numeric(y) || is.logical(y) && all(is.na(y))))
    stop_arg("the response must be non-negative whole-number counts, got %s", describe_value(y))
  y <- as.numeric(y)
  ok <- if (anyNA(y)) y[!is.na(y)] else y
  # range() first: one pass finds a negative or infinite count
  if (length(ok) && (!all(is.finite(r <- range(ok))) || r[1L] < 0 || any(ok != trunc(ok))))
    stop_arg("the response must be non-negative whole-number counts")
  y
}

# The counts of poisson_hmm(): as check_counts() takes them, with the first
# row at fault named when a count is negative, fractional or infinite.
check_response <- function(y, name, rows) {
  tryCatch(check_counts(y), error = function(e) {
    if (is.numeric(y) && NCOL(y) == 1L) {
      v <- as.vector(y)
      bad <- which(!is.na(v) & (!is.finite(v) | v < 0 | v != trunc(v)))
      if (length(bad))
        stop_arg("the response %s must be non-negative whole-number counts, but row %s is %s%s",
                 sQuote(name, FALSE), rows[bad[1L]], format(v[bad[1L]]),
                 if (length(bad) > 1L) sprintf(" (%d such rows)", length(bad)) else "")
    }
    stop(e)
  })
}
