#!/usr/bin/env bash
# Runs the desktop smoke test on a virtual display with its own session bus and a fresh data directory.
set -euo pipefail
data_home=$(mktemp -d)
trap 'rm -rf "$data_home"' EXIT
export XDG_DATA_HOME=$data_home XDG_CACHE_HOME=$data_home/cache NO_AT_BRIDGE=1
xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$1"
