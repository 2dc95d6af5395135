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

# ctest counts a skipped case as passed: the skips are named once at the end, and under CI (CI set) they fail the run.
test: build
	@rc=0; ctest --test-dir $(BUILD_DIR) -j $(TEST_JOBS) --output-on-failure --timeout 900 || rc=$$?; \
	python3 scripts/report_skips.py $${CI:+--strict} $(BUILD_DIR)/Testing/Temporary/LastTest.log || rc=1; \
	exit $$rc

clean:
	@rm -rf $(BUILD_DIR)
