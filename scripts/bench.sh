#!/usr/bin/env bash
# Throughput benchmark (not a test): pulls generated files through the MPEG
# source and compares with ffmpeg reading the same file
# (ffmpeg -i F -map 0 -c copy -f null -). Prints per file the bytes per
# second of both and their ratio, the time to open, and the peak memory; the
# half-length copy shows that memory does not grow with the file.
#   scripts/bench.sh            (BENCH_SECONDS=300 gives a few hundred MB)
# Files go to build/bench (override the build tree with BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${BENCH_SECONDS:-300}

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" >/dev/null
cmake --build "$build" --target VXFMpgSource mfbench >/dev/null

dir=$build/bench
mkdir -p "$dir"
ff() { ffmpeg -nostdin -hide_banner -v error -y "$@"; }
make_files() {
  local full=$dir/mpeg2_ac3_${seconds}s.mpg half=$dir/mpeg2_ac3_$((seconds / 2))s.mpg
  if [ ! -s "$full" ]; then
    echo "making $full" >&2
    ff -f lavfi -i "testsrc2=size=720x576:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
      -t "$seconds" -c:v mpeg2video -b:v 8M -maxrate 9M -bufsize 1835k -g 12 -c:a ac3 -b:a 192k \
      -f dvd "$full.part"
    mv "$full.part" "$full"
  fi
  if [ ! -s "$half" ]; then
    ff -i "$full" -map 0:v -map 0:a -t $((seconds / 2)) -c copy -f dvd "$half.part"
    mv "$half.part" "$half"
  fi
  if [ ! -s "$dir/mpeg2_${seconds}s.mpeg" ]; then
    # The elementary stream under an extension the handler is registered for.
    ff -i "$full" -map 0:v -c copy -f mpeg2video "$dir/mpeg2_${seconds}s.part"
    mv "$dir/mpeg2_${seconds}s.part" "$dir/mpeg2_${seconds}s.mpeg"
  fi
}
make_files

export WINEPREFIX="$build/wineprefix"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
"$root/cmake/wine-run.sh" regsvr32 /s "Z:$build/src/VXFMpgSource.dll"

printf '%-26s %9s %12s %12s %7s %9s %10s %10s\n' file MB "source MB/s" "ffmpeg MB/s" ratio "open ms" "peak WS MB" "peak PB MB"
for f in "$dir"/mpeg2_ac3_${seconds}s.mpg "$dir"/mpeg2_ac3_$((seconds / 2))s.mpg "$dir"/mpeg2_${seconds}s.mpeg; do
  size=$(stat -c %s "$f")
  start=$(date +%s.%N)
  ff -v fatal -i "$f" -map 0 -c copy -f null -
  end=$(date +%s.%N)
  ffseconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  read -r rate payload samples open play peakws peakpb status < <("$root/cmake/wine-run.sh" "$build/tools/mfbench.exe" "Z:$f")
  awk -v name="$(basename "$f")" -v size="$size" -v rate="$rate" -v ffs="$ffseconds" -v open="$open" \
      -v ws="$peakws" -v pb="$peakpb" -v tail="$status ($samples samples, $payload payload bytes in $play s)" 'BEGIN {
    mb = 1048576; ff = size / ffs
    printf "%-26s %9.1f %12.1f %12.1f %7.2f %9.1f %10.1f %10.1f %s\n", name, size / mb, rate / mb, ff / mb,
      rate / ff, open * 1000, ws / mb, pb / mb, tail
  }'
done
