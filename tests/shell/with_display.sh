#!/usr/bin/env bash
# Runs a command on a virtual display of its own. Xvfb chooses a free display number itself and writes it out
# (-displayfd) once it accepts clients, so display tests started side by side, here or by another build on the
# same machine, never race for one number and one cookie as `xvfb-run -a` calls do. KALVENOR_SCREEN sets the screen
# (1280x900x24 unless given).
set -uo pipefail
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 "${KALVENOR_SCREEN:-1280x900x24}" -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 300); do
  [[ -s $dir/display ]] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "with_display: Xvfb ended before it gave a display:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
number=$(head -n1 "$dir/display")
if [[ -z $number ]]; then
  echo "with_display: Xvfb gave no display within 30 s" >&2
  exit 1
fi
DISPLAY=:$number "$@"
