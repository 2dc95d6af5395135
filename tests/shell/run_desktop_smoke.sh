#!/usr/bin/env bash
# Runs the desktop smoke test on a virtual display with its own session bus and a fresh data directory, once
# under the C locale and once under a Chinese one: GTK's own dialog words must follow the interface language under
# either.
set -euo pipefail
source "$(dirname "$0")/require_locale.sh"
require_locale zh_CN.UTF-8
for locale in C zh_CN.UTF-8; do
  data_home=$(mktemp -d)
  # WebKit's helper processes may still be writing their shader cache for a moment after the application ends.
  trap 'for _ in 1 2 3 4 5; do rm -rf "$data_home" 2>/dev/null && break; sleep 1; done' EXIT
  echo "desktop smoke: LANG=$locale"
  env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG="$locale" XDG_DATA_HOME="$data_home" XDG_CACHE_HOME="$data_home/cache" \
    NO_AT_BRIDGE=1 "$(dirname "$0")/with_display.sh" dbus-run-session -- "$1"
  for _ in 1 2 3 4 5; do rm -rf "$data_home" 2>/dev/null && break; sleep 1; done
done
