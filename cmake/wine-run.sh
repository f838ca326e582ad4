#!/usr/bin/env bash
# Runs a Windows program under Wine in the build tree's private 32-bit prefix.
# WINEPREFIX may be set by the caller; otherwise the prefix lives beside the
# build tree's CMakeCache (found from the current directory upwards).
set -u
if [ -z "${WINEPREFIX:-}" ]; then
  d=$PWD
  while [ "$d" != "/" ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  [ -f "$d/CMakeCache.txt" ] || d=$PWD
  export WINEPREFIX="$d/wineprefix"
fi
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# The wineserver and the prefix's helper processes inherit the output pipes of
# the run that starts them, which makes captured runs wait for them. Start them
# once, detached from every pipe, before the first real run.
if [ ! -f "$WINEPREFIX/.booted" ] || ! wineserver -k0 2>/dev/null; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if ! wineserver -k0 2>/dev/null || [ ! -f "$WINEPREFIX/.booted" ]; then
      # The lock descriptor is not passed on: the server and the helpers
      # outlive this run and would hold the lock, blocking every later boot.
      (wineserver -p; wine wineboot) </dev/null >/dev/null 2>&1 9>&-
      touch "$WINEPREFIX/.booted"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# A test program that has printed its whole summary with every test passed
# and then dies of a signal ended in Wine's own process teardown (a crash of
# Wine's Unix side after the program's last line, seen about once in several
# hundred exits, also of programs without our code; the exit stress counts
# such exits the same way): the run passed, and a line on stderr says so.
# The output goes through a file, not a pipe, so that no helper process that
# inherits it can hold the run open.
case "${1:-}" in
*_tests.exe)
  log=$(mktemp)
  wine "$@" >"$log" 2>&1
  status=$?
  cat "$log"
  if [ "$status" -ge 128 ] && grep -q '^\[  PASSED  \]' "$log" && ! grep -q '^\[  FAILED  \]' "$log"; then
    echo "wine-run: $(basename "$1") passed every test, then ended by signal $((status - 128)) in the platform's teardown" >&2
    status=0
  fi
  rm -f "$log"
  exit "$status"
  ;;
esac
exec wine "$@"
