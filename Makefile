# make run  — installs what the application needs, builds only the application, starts it
# make test — installs what the tests need too, builds everything, runs every test suite
# make format, make format-check — lays out the C++ and the TypeScript, or checks the layout without writing
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most suites wait on real peers and devices rather than compute, so they run wider than the core count.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 8 ? n : 8 )))

.PHONY: setup configure build run test clean format format-check check-layout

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
# A file out of the tree's layout fails the run too (`make format` lays it out).
test: build
	@rc=0; ctest --test-dir $(BUILD_DIR) -j $(TEST_JOBS) --output-on-failure --timeout 900 || rc=$$?; \
	python3 scripts/report_skips.py $${CI:+--strict} $(BUILD_DIR)/Testing/Temporary/LastTest.log || rc=1; \
	$(MAKE) --no-print-directory check-layout || rc=1; \
	exit $$rc

clean:
	@rm -rf $(BUILD_DIR)

# One layout for the tree: clang-format (.clang-format) for the C++, Prettier (.prettierrc.json, an npm package of ui/)
# for the TypeScript and the scripts. `make format` rewrites the files; `make format-check` names those that differ.
FORMAT_FILES = git ls-files --cached --others --exclude-standard
CXX_FILES = $(FORMAT_FILES) '*.cpp' '*.hpp'
SCRIPT_FILES = $(FORMAT_FILES) 'ui/*.ts' 'ui/*.tsx' 'ui/*.js' 'e2e/*.mjs' 'bench/*.mjs' 'tests/peers/*.mjs'
PRETTIER = ui/node_modules/.bin/prettier

format: setup
	@$(CXX_FILES) | xargs -r clang-format -i
	@$(SCRIPT_FILES) | xargs -r $(PRETTIER) --log-level warn --write

format-check: setup check-layout

check-layout:
	@differ=$$($(CXX_FILES) | xargs -r clang-format --dry-run 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u); \
	[ -z "$$differ" ] || { echo "$$differ" | sed 's/^/[warn] /'; echo "[warn] C++ style issues found: run make format"; }; \
	$(SCRIPT_FILES) | xargs -r $(PRETTIER) --log-level warn --check; scripts=$$?; \
	[ -z "$$differ" ] && [ $$scripts -eq 0 ]
