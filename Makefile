# make run  — installs what is missing, builds, starts the application
# make test — installs what is missing, builds, runs every test suite
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most suites wait on real peers rather than compute, so they run wider than the core count.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 8 ? n : 8 )))

.PHONY: setup build run test clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/src/shell/kalvenor

test: build
	@ctest --test-dir $(BUILD_DIR) -j $(TEST_JOBS) --output-on-failure --timeout 900

clean:
	@rm -rf $(BUILD_DIR)
