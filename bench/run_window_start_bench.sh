#!/usr/bin/env bash
# Runs bench_window_start on a virtual display with its own session bus: run_window_start_bench.sh <build dir> [runs]
set -euo pipefail
build=${1:?usage: run_window_start_bench.sh <build dir> [runs]}
xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$build/bench/bench_window_start" "${2:-5}"
