#!/usr/bin/env bash
# The exit stress: RUNS runs (1,000 by default) of the mfexit client, each on
# one of the real test files with a seed of its own (how much it plays,
# whether and where it seeks, how it stops, shuts down and exits). A run whose
# process has not ended after EXIT_STRESS_TIMEOUT seconds (60) is a hang and
# is killed. A run whose client failed, or whose process died before the
# client's last line, is a failure. A process that died of a signal after that
# line ended in the platform's own teardown (a Unix-side crash of Wine while
# its threads are torn down, seen without this DLL too): counted and listed,
# but not a failure. Prints every hang and failure, then the counts, and
# exits 1 when any run hung or failed.
#   scripts/exit-stress.sh [RUNS]
# Build tree: build/ (BUILD_DIR), with the DLL and mfexit built and the test
# files made. The DLL is registered in the build's prefix first, unless
# EXIT_STRESS_REGISTERED=1 says it already is. EXIT_STRESS_JOBS (4) runs go at
# a time; EXIT_STRESS_SEED (1) is the first seed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${1:-1000}
timeout_s=${EXIT_STRESS_TIMEOUT:-60}
jobs=${EXIT_STRESS_JOBS:-4}
first_seed=${EXIT_STRESS_SEED:-1}

client=$build/tools/mfexit.exe
[ -f "$client" ] || { echo "exit-stress: $client is not built" >&2; exit 2; }
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
if [ "${EXIT_STRESS_REGISTERED:-0}" != 1 ]; then
  "$root/cmake/wine-run.sh" regsvr32 /s "Z:$build/src/VXFMpgSource.dll"
fi

# Program streams and elementary streams of every coding, some with seek
# points; copied under names the handler is registered for.
inputs=(ps_mpeg2_mp2.vob ps_mpeg2_ac3.vob ps_mpeg2_3streams.vob ps_mpeg2_lpcm.vob ps_mpeg1_mp2.mpg ps_h264_mp2.vob
  seek_mpeg2.vob seek_dvd_ac3.vob seek_h264.vob seek_mpeg1.mpg ts_wrap.mpg cat_back.mpg
  es_mpeg2.m2v es_h264.h264 es_hevc.hevc es_mp2.mp2 es_mp3_id3v23.mp3 es_aac.adts es_ac3.ac3 es_amr_frames.amr)
work=$(mktemp -d "$build/exit-stress.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"
for name in "${inputs[@]}"; do
  cp "$build/fixtures/$name" "$work/in/$name.mpg"
done

run_one() {
  local seed=$1 file=$2 status=0 started=$SECONDS log
  log=$work/out/$seed.log
  timeout -k 5 "$timeout_s" "$root/cmake/wine-run.sh" "$client" "Z:$file" "$seed" >"$log" 2>&1 </dev/null ||
    status=$?
  local what="seed $seed, $(basename "$file" .mpg)"
  if [ $status -eq 0 ]; then
    rm -f "$log"
  elif [ $status -eq 124 ] || { [ $status -eq 137 ] && [ $((SECONDS - started)) -ge "$timeout_s" ]; }; then
    echo "hang: $what: $(tr '\n' ' ' <"$log")" | tee -a "$work/hangs"
  elif [ $status -gt 128 ] && grep -q '^done: ' "$log"; then
    echo "signal $((status - 128)) at exit: $what" >>"$work/exit-signals"
  else
    echo "failed ($status): $what: $(tr '\n' ' ' <"$log")" | tee -a "$work/failures"
  fi
}
export -f run_one
export root client timeout_s work

for ((i = 0; i < runs; i++)); do
  seed=$((first_seed + i))
  echo "$seed $work/in/${inputs[$((seed % ${#inputs[@]}))]}.mpg"
done | xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _

count() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
hangs=$(count "$work/hangs")
failures=$(count "$work/failures")
signals=$(count "$work/exit-signals")
[ "$signals" -eq 0 ] || cat "$work/exit-signals"
bad=$((hangs + failures))
echo "exit stress: $runs runs, $hangs hangs, $failures failures, $signals ended by a signal in the platform's teardown"
echo "$((runs - bad)) passed, $bad failed"
[ "$bad" -eq 0 ]
