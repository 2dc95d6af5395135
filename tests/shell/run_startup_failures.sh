#!/usr/bin/env bash
# The application's start-up failures end the process with status 101 and say why on standard error.
set -uo pipefail
app=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect_failure() {  # name, expected text, command...
  local name=$1 text=$2
  shift 2
  "$@" >"$work/out" 2>"$work/err"
  local status=$?
  if [[ $status -ne 101 ]] || ! grep -qF -- "$text" "$work/err"; then
    echo "FAIL $name: status $status, standard error:"
    cat "$work/err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# No display: the application cannot run at all.
expect_failure "no display" "error while running the application:" \
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$work" "$app"

# The data directory cannot be created: the set-up step fails after the window appeared.
touch "$work/not-a-directory"
expect_failure "data directory" \
  "error during application set-up: 创建目录 $work/not-a-directory/com.kalvenor.desktop 失败：文件或目录不存在" \
  env XDG_DATA_HOME="$work/not-a-directory" XDG_CACHE_HOME="$work/cache" NO_AT_BRIDGE=1 \
  "$(dirname "$0")/with_display.sh" dbus-run-session -- "$app"

[[ $failures -eq 0 ]]
