# make run   installs what is missing, pins the approved model downloads when the model hub can be
#            reached (and something is unpinned), builds and starts the app
# make test  installs what is missing, builds and runs every test
BUILD_DIR  ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)

.PHONY: deps configure build test run bench clean format

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

run: deps
	@python3 tools/pin-manifest --when-needed
	@$(MAKE) --no-print-directory build
	@$(BUILD_DIR)/bundle/Halvane/bin/HLVPrototype

bench: deps
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	@cmake --build build-release -j $(JOBS) --target benchmarks
	@for b in build-release/bench/bench-*; do echo "== $$b"; $$b; done

format:
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	@rm -rf $(BUILD_DIR)
