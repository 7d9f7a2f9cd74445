# make run   installs what is missing, pins the approved model downloads when the model hub can be
#            reached (and something is unpinned), builds and starts the app
# make test  installs what is missing, builds and runs every test
# make test-sanitized  builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and
#            runs them (not yet part of make test: the whole suite has not run green under it)
BUILD_DIR          ?= build
SANITIZE_BUILD_DIR ?= build-sanitize
BUILD_TYPE         ?= RelWithDebInfo
JOBS               ?= $(shell nproc)

# Any sanitizer report fails its test (UndefinedBehaviorSanitizer only warns by default). Leak
# checking is off: a coroutine left suspended when its task is dropped is never freed by QCoro,
# and such test-only leaks would hide the memory errors this pass is for.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: deps configure build test test-sanitized run bench clean format

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# The second pass: the test executables and the programs they start, without benchmarks. -O1
# with line tables only compiles in about half the time of -O2 -g and still names file:line.
test-sanitized: deps
	@cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
		-DHLV_SANITIZE=address,undefined -DHLV_BUILD_BENCHMARKS=OFF $(CMAKE_ARGS)
	@cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)
	@$(SANITIZER_ENV) ctest --test-dir $(SANITIZE_BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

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
