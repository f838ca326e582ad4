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
exec wine "$@"
