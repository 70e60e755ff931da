# Monthly van drivers killed on British roads, 1969-1984 (R's Seatbelts),
# as a two-state Poisson hidden Markov regression: each state has its own
# intercept, the seat-belt law (from February 1983) and the petrol price act
# on the log-mean of both states alike.
library(tavrel)

# Warnings (such as standard errors left NA on the boundary) are shown as
# they arise rather than after the script ends.
fit <- withCallingHandlers(
  poisson_hmm(VanKilled ~ law + PetrolPrice, data = Seatbelts, nstates = 2),
  warning = function(w) {
    message("Warning: ", conditionMessage(w))
    invokeRestart("muffleWarning")
  })
print(summary(fit))

out <- Sys.getenv("TAVREL_DEMO_PNG", file.path(tempdir(), "seatbelts_hmm.png"))
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
grDevices::png(out, width = 1000, height = 720, res = 110)
plot(fit)
invisible(grDevices::dev.off())
cat("\nPlot of the series by most probable state and the state probabilities:\n",
    normalizePath(out), "\n", sep = "")
