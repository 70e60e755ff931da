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

.PHONY: check deps cpp-check r-check sanitize tsan bench aarch64 riscv64 fma fma-suite clang

check: cpp-check r-check

deps:
	bash tools/deps.sh

r-check:
	bash tools/r-check.sh

# Every C++ leg is the same three steps: configure a build directory, build
# it, run CTest in it. Each leg sets only what differs, as variables of its
# target: the directory (LEG_DIR), the CMake settings (LEG_CMAKE), the
# environment of the configure step (LEG_CONFIGURE_ENV, e.g. the compiler)
# and of the test run (LEG_TEST_ENV, e.g. sanitizer options), extra CTest
# arguments (LEG_CTEST) and a last command (LEG_AFTER).
CPP_LEGS = cpp-check sanitize tsan aarch64 riscv64 fma-suite clang

$(CPP_LEGS):
	$(LEG_CONFIGURE_ENV) $(CMAKE) -S . -B $(LEG_DIR) $(LEG_CMAKE) -DTAVREL_WARNINGS_AS_ERRORS=ON
	$(CMAKE) --build $(LEG_DIR) -j$(JOBS)
	$(LEG_TEST_ENV) $(CTEST) --test-dir $(LEG_DIR) --output-on-failure -j$(JOBS) $(LEG_CTEST)
	$(LEG_AFTER)

cpp-check: LEG_DIR = $(BUILD)
cpp-check: LEG_CMAKE = -DCMAKE_BUILD_TYPE=Release

sanitize: LEG_DIR = $(BUILD)-asan
sanitize: LEG_CMAKE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_SANITIZE=address,undefined
sanitize: LEG_TEST_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
sanitize: LEG_CTEST = -LE no-sanitize

tsan: LEG_DIR = $(BUILD)-tsan
tsan: LEG_CMAKE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_SANITIZE=thread
tsan: LEG_TEST_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
tsan: LEG_CTEST = -LE no-sanitize

# The golden test's record of every array (architecture, path, checksums),
# so that the logs of two machines can be laid side by side.
show_golden = $(CTEST) --test-dir $(1) -R '^Golden[.]' -V | sed -n 's/^[0-9]*: golden /golden /p'

# Cross builds: GoogleTest is built from Debian's source package for the
# target; CTest runs every test binary under qemu-user.
GTEST_SOURCE ?= /usr/src/googletest
aarch64 riscv64: LEG_DIR = $(BUILD)-$@
aarch64 riscv64: LEG_CMAKE = -DCMAKE_BUILD_TYPE=Release --toolchain cmake/$@-linux-gnu.cmake \
  -DTAVREL_GTEST_SOURCE=$(GTEST_SOURCE)
aarch64 riscv64: LEG_CTEST = --timeout 900
aarch64 riscv64: LEG_AFTER = $(call show_golden,$(LEG_DIR))

# The whole suite with FMA in the instruction set, then the contraction test
# built without the exact-arithmetic flags, where it must fail: proof that
# it guards something on this machine. Skipped where the CPU has no FMA.
fma-suite: LEG_DIR = $(BUILD)-fma
fma-suite: LEG_CMAKE = -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-march=x86-64-v3

fma:
	@if ! grep -qw fma /proc/cpuinfo || ! grep -qw avx2 /proc/cpuinfo; then \
	  echo "fma: this CPU has no FMA/AVX2, nothing to run"; exit 0; fi; \
	set -e; \
	$(MAKE) --no-print-directory fma-suite; \
	$(CMAKE) -S . -B $(BUILD)-fma-contract -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS=-march=x86-64-v3 -DTAVREL_EXACT_FLAGS=OFF; \
	$(CMAKE) --build $(BUILD)-fma-contract -j$(JOBS) --target frame_test; \
	if $(BUILD)-fma-contract/tests/frame/frame_test --gtest_filter='Contraction.*'; then \
	  echo "fma: the contraction test passed without -ffp-contract=off: it guards nothing"; \
	  exit 1; fi; \
	echo "fma: without the exact-arithmetic flags the contraction test fails, as it must"

clang: LEG_DIR = $(BUILD)-clang
clang: LEG_CONFIGURE_ENV = CC=clang CXX=clang++
clang: LEG_CMAKE = -DCMAKE_BUILD_TYPE=Release

bench:
	$(CMAKE) -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DTAVREL_BUILD_BENCHMARKS=ON -DTAVREL_BUILD_TESTS=OFF
	$(CMAKE) --build $(BUILD)-bench -j$(JOBS)

# Quick start: install what is missing, build and install the R package into
# a library inside the checkout, and fit the demo model.
.PHONY: demo
demo: deps
	bash tools/demo.sh
