#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address + undefined-behaviour
# sanitizers, every report fatal) and runs each for a bounded time on a
# fresh copy of its checked-in seed corpus. Fails on any crash, sanitizer
# report, property failure (abort), timeout or leak; prints each target's
# number of executions.
#
#   FUZZ_SECONDS  run time per target (default 30)
#   FUZZ_BUILD    build directory (default build-fuzz in the checkout)
#   FUZZ_TARGETS  families to run (default: every directory in fuzz/corpus)
#   JOBS          build parallelism (default 4)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"
jobs="${JOBS:-4}"

# Warnings are held to errors by the GCC builds; clang's own set is not
# made fatal here, so a clang-only diagnostic cannot hide a fuzzing run.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVREL_BUILD_FUZZERS=ON -DTAVREL_BUILD_TESTS=OFF -DTAVREL_WARNINGS_AS_ERRORS=OFF >/dev/null
cmake --build "$build" --target tavrel_fuzzers -j"$jobs"

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a families <<<"$FUZZ_TARGETS"
else
  families=()
  for d in "$root"/fuzz/corpus/*/; do families+=("$(basename "$d")"); done
fi

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"

status=0
summary=()
for family in "${families[@]}"; do
  exe="$build/fuzz/fuzz_$family"
  if [ ! -x "$exe" ]; then
    echo "fuzz: no target for corpus '$family'" >&2
    status=1
    continue
  fi
  run="$build/fuzz-run/$family"
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  cp -R "$root/fuzz/corpus/$family/." "$run/corpus/"
  log="$run/log.txt"
  echo "--- fuzz_$family: ${seconds}s"
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$run/artifacts/" "$run/corpus" >"$log" 2>&1; then
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    summary+=("fuzz_$family: ${execs:-?} executions, corpus $(ls "$run/corpus" | wc -l) inputs")
  else
    echo "fuzz_$family FAILED; log tail:" >&2
    tail -n 60 "$log" >&2
    ls -l "$run/artifacts" >&2 || true
    summary+=("fuzz_$family: FAILED (see $log)")
    status=1
  fi
done

echo "=== fuzz summary (${seconds}s per target) ==="
printf '%s\n' "${summary[@]}"
exit $status
