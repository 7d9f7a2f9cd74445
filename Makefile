# make run   installs what is missing, pins the approved model downloads when the model hub can be
#            reached (and something is unpinned), builds and starts the app
# make test  installs what is missing, builds and runs every test, then builds the tests again with
#            AddressSanitizer and UndefinedBehaviorSanitizer and runs them once more
# make test-plain / make test-sanitized  one of the two passes
BUILD_DIR          ?= build
SANITIZE_BUILD_DIR ?= build-sanitize
BUILD_TYPE         ?= RelWithDebInfo
JOBS               ?= $(shell nproc)
# Each test executable runs as this many CTest entries; 0 gives one entry per test, to run a
# single test with `ctest -R`. A process per test costs more than the tests on two cores.
TEST_SHARDS        ?= 4
# ccache takes the dependencies from the compiler's own dependency file instead of running the
# preprocessor once more: a build from a fresh clone misses every time and pays nothing extra.
export CCACHE_DEPEND ?= 1

# Any sanitizer report fails its test (UndefinedBehaviorSanitizer only warns by default), a leak
# included. The suppressions file names the leaks of libraries outside the project, each with
# its reason.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/Tests/lsan-suppressions.txt \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# After a failed pass: the failed tests and their first assertions again, last, where a log cut
# to its beginning and end still shows them.
FAILURE_SUMMARY = { echo "== failed tests"; grep -h -A4 ': Failure$$' $(1)/Testing/Temporary/LastTest.log | head -80; \
	grep -h '^\[  FAILED  \] .*(' $(1)/Testing/Temporary/LastTest.log | sort -u; exit 1; }

.PHONY: deps configure build test test-plain test-sanitized run bench clean format

deps:
	@bash scripts/install-deps.sh

# Line tables only: backtraces keep their files and lines, and the product compiles in three
# quarters of the time full debug information takes. CMAKE_ARGS can ask for -g again.
configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
		-DHLV_TEST_SHARDS=$(TEST_SHARDS) $(CMAKE_ARGS)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: test-plain
	@$(MAKE) --no-print-directory test-sanitized

test-plain: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300 || $(call FAILURE_SUMMARY,$(BUILD_DIR))

# The second pass: the test executables and the programs they start, without benchmarks. -O0
# without debug information compiles in half the time of -O1 -g1 (reports still name the
# functions); each test executable runs as a few shards, since a sanitized process takes seconds
# to start. UndefinedBehaviorSanitizer leaves out its null and alignment checks, which instrument
# every member access and cost a fifth of the build: a null dereference crashes its test anyway,
# and x86 does not fault on misaligned access.
test-sanitized: deps
	@cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" \
		-DHLV_SANITIZE=address,undefined -DHLV_SANITIZE_EXCLUDE=alignment,null \
		-DHLV_BUILD_BENCHMARKS=OFF -DHLV_TEST_SHARDS=6 $(CMAKE_ARGS)
	@cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)
	@$(SANITIZER_ENV) ctest --test-dir $(SANITIZE_BUILD_DIR) --output-on-failure -j $(JOBS) || \
		$(call FAILURE_SUMMARY,$(SANITIZE_BUILD_DIR))

run: deps
	@python3 tools/pin-manifest --when-needed
	@$(MAKE) --no-print-directory build
	@$(BUILD_DIR)/bundle/Halvane/bin/HLVPrototype

bench: deps
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	@cmake --build build-release -j $(JOBS) --target benchmarks
	@status=0; for b in build-release/bench/bench-*; do echo "== $$b"; $$b || { echo "== $$b failed"; status=1; }; done; exit $$status

format:
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	@rm -rf $(BUILD_DIR) $(SANITIZE_BUILD_DIR)
