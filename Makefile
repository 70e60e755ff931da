# Entry points: `make check` runs every test (C++ through CTest, then the R
# package's tests in a real R); `make sanitize` and `make tsan` run the C++
# suite under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer. The portability legs build the C++ suite for other
# targets and compilers: `make aarch64` and `make riscv64` (cross builds run
# under qemu-user), `make fma` (x86-64-v3, where contraction could change
# bits) and `make clang` (Clang, warnings as errors).
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake
CTEST   ?= ctest

.PHONY: check deps cpp-check r-check sanitize tsan bench aarch64 riscv64 fma clang

check: cpp-check r-check

deps:
	bash tools/deps.sh

cpp-check:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTAVREL_WARNINGS_AS_ERRORS=ON
	$(CMAKE) --build $(BUILD) -j$(JOBS)
	$(CTEST) --test-dir $(BUILD) --output-on-failure -j$(JOBS)

r-check:
	bash tools/r-check.sh

sanitize:
	$(CMAKE) -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVREL_SANITIZE=address,undefined -DTAVREL_WARNINGS_AS_ERRORS=ON
	$(CMAKE) --build $(BUILD)-asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) --test-dir $(BUILD)-asan --output-on-failure -j$(JOBS) -LE no-sanitize

tsan:
	$(CMAKE) -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVREL_SANITIZE=thread -DTAVREL_WARNINGS_AS_ERRORS=ON
	$(CMAKE) --build $(BUILD)-tsan -j$(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  $(CTEST) --test-dir $(BUILD)-tsan --output-on-failure -j$(JOBS) -LE no-sanitize

# The golden test's record of every array (architecture, path, checksums),
# so that the logs of two machines can be laid side by side.
show_golden = $(CTEST) --test-dir $(1) -R '^Golden[.]' -V | sed -n 's/^[0-9]*: golden /golden /p'

# Cross builds: GoogleTest is built from Debian's source package for the
# target; CTest runs every test binary under qemu-user.
GTEST_SOURCE ?= /usr/src/googletest
aarch64 riscv64:
	$(CMAKE) -S . -B $(BUILD)-$@ -DCMAKE_BUILD_TYPE=Release -DTAVREL_WARNINGS_AS_ERRORS=ON \
	  --toolchain cmake/$@-linux-gnu.cmake -DTAVREL_GTEST_SOURCE=$(GTEST_SOURCE)
	$(CMAKE) --build $(BUILD)-$@ -j$(JOBS)
	$(CTEST) --test-dir $(BUILD)-$@ --output-on-failure -j$(JOBS) --timeout 900
	$(call show_golden,$(BUILD)-$@)

# The whole suite with FMA in the instruction set, then the contraction test
# built without the exact-arithmetic flags, where it must fail: proof that
# it guards something on this machine. Skipped where the CPU has no FMA.
fma:
	@if ! grep -qw fma /proc/cpuinfo || ! grep -qw avx2 /proc/cpuinfo; then \
	  echo "fma: this CPU has no FMA/AVX2, nothing to run"; exit 0; fi; \
	set -e; \
	$(CMAKE) -S . -B $(BUILD)-fma -DCMAKE_BUILD_TYPE=Release -DTAVREL_WARNINGS_AS_ERRORS=ON \
	  -DCMAKE_CXX_FLAGS=-march=x86-64-v3; \
	$(CMAKE) --build $(BUILD)-fma -j$(JOBS); \
	$(CTEST) --test-dir $(BUILD)-fma --output-on-failure -j$(JOBS); \
	$(CMAKE) -S . -B $(BUILD)-fma-contract -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS=-march=x86-64-v3 -DTAVREL_EXACT_FLAGS=OFF; \
	$(CMAKE) --build $(BUILD)-fma-contract -j$(JOBS) --target frame_test; \
	if $(BUILD)-fma-contract/tests/frame/frame_test --gtest_filter='Contraction.*'; then \
	  echo "fma: the contraction test passed without -ffp-contract=off: it guards nothing"; \
	  exit 1; fi; \
	echo "fma: without the exact-arithmetic flags the contraction test fails, as it must"

clang:
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(BUILD)-clang -DCMAKE_BUILD_TYPE=Release \
	  -DTAVREL_WARNINGS_AS_ERRORS=ON
	$(CMAKE) --build $(BUILD)-clang -j$(JOBS)
	$(CTEST) --test-dir $(BUILD)-clang --output-on-failure -j$(JOBS)

bench:
	$(CMAKE) -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DTAVREL_BUILD_BENCHMARKS=ON -DTAVREL_BUILD_TESTS=OFF
	$(CMAKE) --build $(BUILD)-bench -j$(JOBS)

# Quick start: install what is missing, build and install the R package into
# a library inside the checkout, and fit the demo model.
.PHONY: demo
demo: deps
	bash tools/demo.sh
