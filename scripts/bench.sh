#!/usr/bin/env bash
# Throughput and memory benchmark (not a test): pulls generated files
# through the MPEG source and compares with ffmpeg reading the same file
# (ffmpeg -i F -map 0 -c copy -f null -). Prints per file the bytes per
# second of both and their ratio, the time to open and the peak memory, for
# the project's client (requests in flight on every stream) and for a
# player-order client (one request, on the stream furthest behind). The 4x
# file is four byte-level copies of the 1x one joined (timestamps restart at
# each join): memory must not grow with the file, every byte must arrive
# (payload against ffprobe's packets) and the sample times must run on
# across each join (largest time against the duration, no steps back).
#   scripts/bench.sh            (BENCH_SECONDS=300: 1x about 300 MB, 4x 1.2 GB)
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
  local full=$dir/mpeg2_ac3_${seconds}s.mpg joined=$dir/mpeg2_ac3_${seconds}s_x4.mpg
  if [ ! -s "$full" ]; then
    echo "making $full" >&2
    ff -f lavfi -i "testsrc2=size=720x576:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
      -t "$seconds" -c:v mpeg2video -b:v 8M -maxrate 9M -bufsize 1835k -g 12 -c:a ac3 -b:a 192k \
      -f dvd "$full.part"
    mv "$full.part" "$full"
  fi
  if [ ! -s "$joined" ]; then
    cat "$full" "$full" "$full" "$full" >"$joined.part"
    mv "$joined.part" "$joined"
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

# The payload ffprobe finds in a file: the sum of its video and audio packets.
probed_payload() {
  { ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 "$1"
    ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 "$1"; } |
    awk '{ n += $1 } END { printf "%.0f", n }'
}

full=$dir/mpeg2_ac3_${seconds}s.mpg
one=$(probed_payload "$full")
printf '%-28s %-7s %8s %11s %11s %6s %8s %9s %9s %s\n' file client MB "source MB/s" "ffmpeg MB/s" ratio "open ms" \
  "peak WS MB" "peak PB MB" "payload / times"
for f in "$full" "$dir"/mpeg2_ac3_${seconds}s_x4.mpg "$dir"/mpeg2_${seconds}s.mpeg; do
  size=$(stat -c %s "$f")
  case "$f" in
    *_x4.mpg) expected=$((one * 4)) ;;
    "$full") expected=$one ;;
    *) expected=$(probed_payload "$f") ;;
  esac
  start=$(date +%s.%N)
  ff -v fatal -i "$f" -map 0 -c copy -f null -
  end=$(date +%s.%N)
  ffseconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  for client in project player; do
    flag=""
    [ "$client" = player ] && flag=--player
    # shellcheck disable=SC2086
    read -r rate payload samples open play peakws peakpb status mintime maxtime duration backsteps < <(
      "$root/cmake/wine-run.sh" "$build/tools/mfbench.exe" $flag "Z:$f")
    awk -v name="$(basename "$f")" -v client="$client" -v size="$size" -v rate="$rate" -v ffs="$ffseconds" \
        -v open="$open" -v ws="$peakws" -v pb="$peakpb" -v payload="$payload" -v expected="$expected" \
        -v mint="$mintime" -v maxt="$maxtime" -v dur="$duration" -v back="$backsteps" -v status="$status" \
        -v samples="$samples" 'BEGIN {
      mb = 1048576; ff = size / ffs
      bytes = payload == expected ? "every byte" : sprintf("%.0f of %.0f bytes", payload, expected)
      times = sprintf("times %.2f .. %.2f s of %.2f, %d steps back", mint, maxt, dur, back)
      printf "%-28s %-7s %8.1f %11.1f %11.1f %6.3f %8.1f %9.1f %9.1f %s, %s, %d samples, %s\n", name, client,
        size / mb, rate / mb, ff / mb, rate / ff, open * 1000, ws / mb, pb / mb, bytes, times, samples, status
    }'
  done
done
