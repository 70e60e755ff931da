# Entry points: `make check` runs every test (C++ through CTest, then the R
# package's tests in a real R); `make sanitize` and `make tsan` run the C++
# suite under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake
CTEST   ?= ctest

.PHONY: check deps cpp-check r-check sanitize tsan bench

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

bench:
	$(CMAKE) -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DTAVREL_BUILD_BENCHMARKS=ON -DTAVREL_BUILD_TESTS=OFF
	$(CMAKE) --build $(BUILD)-bench -j$(JOBS)

# Quick start: install what is missing, build and install the R package into
# a library inside the checkout, and fit the demo model.
.PHONY: demo
demo: deps
	bash tools/demo.sh
