# make run  — installs what the application needs, builds only the application, starts it
# make test — installs what the tests need too, builds everything, runs every test suite
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most suites wait on real peers and devices rather than compute, so they run wider than the core count.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 8 ? n : 8 )))

.PHONY: setup configure build run test clean

setup:
	@scripts/setup test

# Configured once; later builds re-run CMake by themselves when a CMake file changed.
configure:
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: setup configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run:
	@scripts/setup run
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kalvenor
	@$(BUILD_DIR)/src/shell/kalvenor

test: build
	@ctest --test-dir $(BUILD_DIR) -j $(TEST_JOBS) --output-on-failure --timeout 900

clean:
	@rm -rf $(BUILD_DIR)
