#!/usr/bin/env bash
# Installs what is missing, builds the 32-bit Windows binaries and runs every
# test program under Wine. Build tree: build/ (override with BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

bash "$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" >/dev/null
cmake --build "$build" -- -k 0

export WINEPREFIX="$build/wineprefix"
# Stop the prefix's wineserver when the run ends; the runner restarts it detached.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
status=0
# Every program finishes in well under a minute. Under Wine a program can
# hang at exit while the prefix is still starting up: such a run is killed
# after 240 s and run again, at most twice; a test that fails is not rerun.
(cd "$build" && ctest --output-on-failure --timeout 240 --repeat after-timeout:3 -j "$(nproc)") || status=$?
exit $status
