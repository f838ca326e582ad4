#!/usr/bin/env bash
# The main job: installs what is missing, builds, registers the DLL in the
# build's Wine prefix and opens a media file through Media Foundation's
# source resolver with mfprobe, which prints the streams (media types,
# selection, duration) and what each stream delivers.
#   scripts/run.sh [FILE]
# Without FILE a 20-second MPEG-2 program stream with AC-3 audio is made
# first. Build tree: build/ (override with BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" >/dev/null
cmake --build "$build" --target VXFMpgSource mfprobe >/dev/null

mkdir -p "$build/sample"
if [ $# -ge 1 ]; then
  input=$(realpath "$1")
else
  input=$build/sample/sample.mpg
  if [ ! -s "$input" ]; then
    echo "making $input" >&2
    ffmpeg -nostdin -hide_banner -v error -y \
      -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
      -t 20 -c:v mpeg2video -b:v 6M -c:a ac3 -f dvd "$input.part"
    mv "$input.part" "$input"
  fi
fi
# The resolver picks the handler by extension: other names are reached
# through a link named .mpg.
case "${input,,}" in
  *.mpg|*.mpeg|*.ts) url=$input ;;
  *) url=$build/sample/input.mpg; ln -sf "$input" "$url" ;;
esac

export WINEPREFIX="$build/wineprefix"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
"$root/cmake/wine-run.sh" regsvr32 /s "Z:$build/src/VXFMpgSource.dll"
"$root/cmake/wine-run.sh" "$build/tools/mfprobe.exe" "Z:$url"
