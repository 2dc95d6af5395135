# Sourced by the desktop run scripts: fails (never skips) where a locale they run under is not installed, since glibc
# would quietly fall back to C and the run would check nothing (scripts/setup installs every locale).
require_locale() {
  local want=${1,,}
  want=${want/.utf-8/.utf8}
  if ! locale -a | tr "[:upper:]" "[:lower:]" | grep -x -- "$want" >/dev/null; then
    echo "the locale $1 is not installed: run scripts/setup" >&2
    exit 1
  fi
}
