#!/usr/bin/env bash
# The test bridge beside a legacy data directory: good data is moved before the bridge announces itself; data
# that cannot be moved ends the start with the migration message on standard error and no first line.
set -uo pipefail
bridge=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Moved: the bridge's first line appears and the legacy file is in the data directory, owner-only.
mkdir -p "$work/ok/com.kalvenor.app/stores"
printf 'legacy settings' >"$work/ok/com.kalvenor.app/stores/settings.json"
coproc BRIDGE { exec "$bridge" --data-dir "$work/ok/com.kalvenor.desktop" 2>"$work/ok.err"; }
# Kept at once: bash unsets BRIDGE_PID as soon as it has reaped the coprocess.
bridge_pid=$BRIDGE_PID
if read -r -t 20 first <&"${BRIDGE[0]}" && [[ $first == KALVENOR_BRIDGE* ]] &&
  [[ $(cat "$work/ok/com.kalvenor.desktop/stores/settings.json" 2>/dev/null) == 'legacy settings' ]] &&
  [[ $(stat -c %a "$work/ok/com.kalvenor.desktop") == 700 ]] &&
  [[ -f "$work/ok/com.kalvenor.app/stores/settings.json" ]]; then
  echo "ok   legacy data moved before the bridge serves"
else
  echo "FAIL legacy data moved before the bridge serves: first line '${first:-}'"
  cat "$work/ok.err"
  failures=$((failures + 1))
fi
if ! kill "$bridge_pid" 2>/dev/null; then
  wait "$bridge_pid" 2>/dev/null
  echo "note: the bridge had ended by itself, status $?"
  cat "$work/ok.err"
fi
wait "$bridge_pid" 2>/dev/null

# Refused: a symbolic link in the legacy tree stops the start.
mkdir -p "$work/bad/com.kalvenor.app"
ln -s /etc/hostname "$work/bad/com.kalvenor.app/link"
timeout 20 "$bridge" --data-dir "$work/bad/com.kalvenor.desktop" >"$work/bad.out" 2>"$work/bad.err"
status=$?
if [[ $status -ne 0 && $status -ne 124 && ! -s "$work/bad.out" ]] &&
  grep -qF '应用数据迁移失败，已阻止数据库初始化。' "$work/bad.err" &&
  grep -qF "不支持迁移符号链接或特殊文件：$work/bad/com.kalvenor.app/link" "$work/bad.err" &&
  [[ -z $(ls -A "$work/bad/com.kalvenor.desktop") ]]; then
  echo "ok   a legacy tree that cannot be moved stops the start"
else
  echo "FAIL a legacy tree that cannot be moved stops the start: status $status"
  cat "$work/bad.out" "$work/bad.err"
  failures=$((failures + 1))
fi

exit $((failures > 0))
