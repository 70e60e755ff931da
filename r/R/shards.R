# Data given as shards: files, or functions that return a data frame, each
# holding whole sequences. A shard is read where its blocks are built (on a
# worker, or here one at a time), and every read is checked against the
# fingerprint of the first one, so that a shard that changes between the
# passes of a fit is an error rather than a silent mix of two data sets.

is_shard_input <- function(data) {
  (is.character(data) && !is.null(data) && length(data) >= 1L && is.null(dim(data))) ||
    (is.list(data) && !is.data.frame(data) && length(data) >= 1L &&
       all(vapply(data, is.function, NA)))
}

# The sources of the shards, each with the label errors name it by.
shard_set <- function(data, reader) {
  if (!is.null(reader) && !is.function(reader))
    stop_arg("`reader` must be a function of a file name that returns a data frame, got %s",
             describe_value(reader))
  if (is.character(data)) {
    if (anyNA(data) || any(!nzchar(data)))
      stop_arg("`data`: the file names of the shards must not be NA or empty")
    if (anyDuplicated(data))
      stop_arg("`data` names the shard %s twice", sQuote(data[anyDuplicated(data)], FALSE))
    if (is.null(reader)) {
      known <- grepl("\\.(rds|csv|csv\\.gz)$", data, ignore.case = TRUE)
      if (!all(known))
        stop_arg("`data`: no reader for the type of the file %s (RDS and CSV files are read as they are): give `reader =`, a function of the file name that returns a data frame",
                 sQuote(data[!known][1L], FALSE))
    }
    return(lapply(data, function(f) list(path = f, label = paste("shard", sQuote(f, FALSE)), reader = reader)))
  }
  if (!is.null(reader))
    stop_arg("`reader` reads files: the shards given are functions, which read themselves")
  nm <- names(data)
  lapply(seq_along(data), function(k)
    list(fun = data[[k]],
         label = if (!is.null(nm) && nzchar(nm[k])) sprintf("shard %s (%d of `data`)", sQuote(nm[k], FALSE), k)
                 else sprintf("shard %d of `data` (a function)", k)))
}

# The data frame of a shard and its fingerprint (size and MD5 checksum of
# the file, or of the serialised data frame a function returns). `fp`, a
# fingerprint taken before, must match.
read_shard <- function(src, fp = NULL) {
  fail <- function(why) stop(sprintf("%s cannot be read: %s", src$label, why), call. = FALSE)
  if (!is.null(src$path)) {
    if (!file.exists(src$path)) fail("there is no such file")
    size <- file.size(src$path)
    sum <- unname(tools::md5sum(src$path))
    if (!is.null(fp) && (!identical(size, fp$size) || !identical(sum, fp$md5)))
      stop(sprintf("%s changed since the fit first read it (%s): the fit cannot mix two versions of its data",
                   src$label, if (!identical(size, fp$size)) sprintf("its size was %.0f bytes, now %.0f", fp$size, size)
                              else "its checksum differs"), call. = FALSE)
    d <- tryCatch({
      if (!is.null(src$reader)) src$reader(src$path)
      else if (grepl("\\.rds$", src$path, ignore.case = TRUE)) readRDS(src$path)
      else utils::read.csv(src$path, stringsAsFactors = FALSE)
    }, error = function(e) fail(conditionMessage(e)))
  } else {
    d <- tryCatch(src$fun(), error = function(e) fail(conditionMessage(e)))
  }
  if (!is.data.frame(d))
    fail(sprintf("it gives %s, not a data frame", describe_value(d)))
  if (is.null(src$path)) {
    tmp <- tempfile()
    on.exit(unlink(tmp))
    con <- file(tmp, "wb")
    serialize(d, con, xdr = TRUE)
    close(con)
    size <- file.size(tmp)
    sum <- unname(tools::md5sum(tmp))
    if (!is.null(fp) && (!identical(size, fp$size) || !identical(sum, fp$md5)))
      stop(sprintf("%s changed since the fit first read it (the data frame it returns differs): the fit cannot mix two versions of its data",
                   src$label), call. = FALSE)
  }
  if (nrow(d) < 1L) fail("it has no rows")
  list(data = d, fp = list(size = size, md5 = sum))
}
