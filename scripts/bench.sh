#!/usr/bin/env bash
# Throughput and memory benchmark (not a test): pulls generated files
# through the MPEG source and compares with ffmpeg reading the same file
# (ffmpeg -i F -map 0 -c copy -f null -). Prints per file the bytes per
# second of both (whole process against whole process) and their ratio, the
# source's play time alone, samples per second, the time to open, the peak
# memory, the process's CPU per PES packet (per sample for elementary files)
# and the source's kernel-event calls per sample (counted by the DLL in
# every build type but Release; "-" when not counted), for
# the project's client (requests in flight on every stream) and for a
# player-order client (one request, on the stream furthest behind). The 4x
# file is four byte-level copies of the 1x one joined (timestamps restart at
# each join): memory must not grow with the file, every byte must arrive
# (payload against ffprobe's packets) and the sample times must run on
# across each join (largest time against the duration, no steps back).
#   scripts/bench.sh            (BENCH_SECONDS=300: 1x about 300 MB, 4x 1.2 GB)
# A DVD-style 1080p MPEG-2 (18 Mb/s) + AC-3 program stream of about 280 MB
# and its elementary video come beside them (BENCH_DVD_SECONDS, 120 by
# default).
# Files go to build/bench (override the build tree with BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${BENCH_SECONDS:-300}
dvd_seconds=${BENCH_DVD_SECONDS:-120}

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
  local dvd=$dir/dvd1080_mpeg2_ac3_${dvd_seconds}s.mpg
  if [ ! -s "$dvd" ]; then
    echo "making $dvd" >&2
    ff -f lavfi -i "testsrc2=size=1920x1080:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
      -t "$dvd_seconds" -c:v mpeg2video -b:v 18M -minrate 18M -maxrate 18M -bufsize 9781k -g 12 \
      -c:a ac3 -b:a 448k -muxrate 25M -f dvd "$dvd.part"
    mv "$dvd.part" "$dvd"
  fi
  if [ ! -s "$dir/dvd1080_mpeg2_${dvd_seconds}s.mpeg" ]; then
    ff -i "$dvd" -map 0:v -c copy -f mpeg2video "$dir/dvd1080_mpeg2_${dvd_seconds}s.part"
    mv "$dir/dvd1080_mpeg2_${dvd_seconds}s.part" "$dir/dvd1080_mpeg2_${dvd_seconds}s.mpeg"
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

# The PES packets of a program stream: start codes of the audio, video and
# private streams (0 for an elementary file).
pes_packets() {
  case "$1" in
    *.mpg) python3 -c '
import re, sys
data = open(sys.argv[1], "rb").read()
print(len(re.findall(rb"\x00\x00\x01[\xbd\xc0-\xef]", data)))' "$1" ;;
    *) echo 0 ;;
  esac
}

full=$dir/mpeg2_ac3_${seconds}s.mpg
one=$(probed_payload "$full")
pes_one=$(pes_packets "$full")
printf '%-30s %-7s %7s %11s %11s %6s %7s %9s %7s %8s %8s %8s %9s %s\n' file client MB "source MB/s" "ffmpeg MB/s" \
  ratio "play s" samples/s "open ms" "peak WS" "peak PB" "CPU us" "kev/smp" "payload / times"
printf '%-30s %-7s %7s %11s %11s %6s %7s %9s %7s %8s %8s %8s %9s\n' "" "" "" "" "" "" "" "" "" MB MB "per PES" ""
for f in "$full" "$dir"/mpeg2_ac3_${seconds}s_x4.mpg "$dir"/mpeg2_${seconds}s.mpeg \
  "$dir"/dvd1080_mpeg2_ac3_${dvd_seconds}s.mpg "$dir"/dvd1080_mpeg2_${dvd_seconds}s.mpeg; do
  size=$(stat -L -c %s "$f")
  case "$f" in
    *_x4.mpg) expected=$((one * 4)) ;;
    "$full") expected=$one ;;
    *) expected=$(probed_payload "$f") ;;
  esac
  start=$(date +%s.%N)
  ff -v fatal -i "$f" -map 0 -c copy -f null -
  end=$(date +%s.%N)
  ffseconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  case "$f" in
    *_x4.mpg) pes=$((pes_one * 4)) ;;
    *) pes=$(pes_packets "$f") ;;
  esac
  for client in project player; do
    flag=""
    [ "$client" = player ] && flag=--player
    # shellcheck disable=SC2086
    read -r rate payload samples open play peakws peakpb status mintime maxtime duration backsteps kcalls cpu < <(
      "$root/cmake/wine-run.sh" "$build/tools/mfbench.exe" $flag "Z:$f")
    awk -v name="$(basename "$f")" -v client="$client" -v size="$size" -v rate="$rate" -v ffs="$ffseconds" \
        -v open="$open" -v ws="$peakws" -v pb="$peakpb" -v payload="$payload" -v expected="$expected" \
        -v mint="$mintime" -v maxt="$maxtime" -v dur="$duration" -v back="$backsteps" -v status="$status" \
        -v samples="$samples" -v play="$play" -v kcalls="$kcalls" -v cpu="$cpu" -v pes="$pes" 'BEGIN {
      mb = 1048576; ff = size / ffs
      bytes = payload == expected ? "every byte" : sprintf("%.0f of %.0f bytes", payload, expected)
      times = sprintf("times %.2f .. %.2f s of %.2f, %d steps back", mint, maxt, dur, back)
      units = pes > 0 ? pes : samples
      percpu = units > 0 ? sprintf("%.2f", cpu * 1e6 / units) : "-"
      if (pes == 0 && units > 0) percpu = percpu "/smp"
      kev = kcalls >= 0 && samples > 0 ? sprintf("%.3f", kcalls / samples) : "-"
      printf "%-30s %-7s %7.1f %11.1f %11.1f %6.3f %7.2f %9.0f %7.1f %8.1f %8.1f %8s %9s %s, %s, %d samples, %s\n",
        name, client, size / mb, rate / mb, ff / mb, rate / ff, play, (play > 0 ? samples / play : 0), open * 1000,
        ws / mb, pb / mb, percpu, kev, bytes, times, samples, status
    }'
  done
done
