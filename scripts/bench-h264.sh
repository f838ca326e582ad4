#!/usr/bin/env bash
# Decoding speed of the H.264 decoder beside ffmpeg's single-threaded
# decoding of the same streams, in one run. The streams (libx264, made on
# first use in BUILD/bench) are CAVLC and CABAC intra pictures at 720p and
# 1080p, and CAVLC and CABAC Main-profile streams of P and B pictures
# (libx264's defaults: 3 B frames, 3 references) at 720p and 1080p.
#   scripts/bench-h264.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${1:-3}
bench="$build/bench"
mkdir -p "$bench"
make() {
  local name=$1
  shift
  [ -f "$bench/$name" ] || ffmpeg -nostdin -hide_banner -v error -y "$@" -f h264 "$bench/$name"
}
make intra_720.h264 -f lavfi -i testsrc2=size=1280x720:rate=25 -t 2 -c:v libx264 -pix_fmt yuv420p \
  -profile:v main -x264-params keyint=1:cabac=0
make intra_1080.h264 -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 2 -c:v libx264 -pix_fmt yuv420p \
  -profile:v main -x264-params keyint=1:cabac=0
make cabac_intra_720.h264 -f lavfi -i testsrc2=size=1280x720:rate=25 -t 2 -c:v libx264 -pix_fmt yuv420p \
  -profile:v main -x264-params keyint=1
make cabac_intra_1080.h264 -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 2 -c:v libx264 -pix_fmt yuv420p \
  -profile:v main -x264-params keyint=1
make inter_720.h264 -f lavfi -i testsrc2=size=1280x720:rate=25 -t 4 -c:v libx264 -pix_fmt yuv420p \
  -profile:v main -x264-params cabac=0
make inter_1080.h264 -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 4 -c:v libx264 -pix_fmt yuv420p \
  -profile:v main -x264-params cabac=0
make cabac_720.h264 -f lavfi -i testsrc2=size=1280x720:rate=25 -t 4 -c:v libx264 -pix_fmt yuv420p -profile:v main
make cabac_1080.h264 -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 4 -c:v libx264 -pix_fmt yuv420p -profile:v main
# ffmpeg's own decoding time (-benchmark rtime, without its start-up) beside
# ours (the benchmark's timing leaves Wine's start-up out too), and the ratio.
for f in intra_720.h264 intra_1080.h264 cabac_intra_720.h264 cabac_intra_1080.h264 inter_720.h264 inter_1080.h264 \
  cabac_720.h264 cabac_1080.h264; do
  ours=$("$root/cmake/wine-run.sh" "$build/benchmarks/h264_benchmark.exe" "$bench/$f" "$runs")
  echo "$ours"
  frames=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 "$bench/$f")
  best=
  for _ in $(seq "$runs"); do
    ms=$(ffmpeg -nostdin -hide_banner -threads 1 -benchmark -i "$bench/$f" -f null - 2>&1 |
      sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' | awk '{printf "%d", $1 * 1000}')
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$bench/$f: ffmpeg -threads 1: $frames frames, best of $runs runs $best ms, $(echo "scale=1; $frames * 1000 / $best" | bc) fps"
  ourMs=$(echo "$ours" | sed -n 's/.* runs \([0-9.]*\) ms.*/\1/p')
  echo "$bench/$f: time ratio to ffmpeg $(echo "scale=2; $ourMs / $best" | bc)"
done
