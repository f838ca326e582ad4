#!/usr/bin/env bash
# Makes the test files with ffmpeg into OUTDIR (default build/fixtures) and
# writes ffprobe's view of each beside it:
#   NAME.streams.json  ffprobe -show_streams -of json
#   NAME.format.json   ffprobe -show_format -of json (container tags, ID3 fields)
#   NAME.packets.csv   ffprobe packet=stream_index,pts,dts,size,pos,flags -of csv
# for transport streams
#   NAME.programs.txt  ffprobe program=program_num,pmt_pid,pcr_pid,nb_streams
#                      with each program's stream id and codec_tag, -of flat
# and for elementary video streams
#   NAME.frames.csv    ffprobe -count_frames frame=key_frame,pict_type -of csv
#                      (decoded frames, in display order)
#   NAME.headers.txt   the trace_headers filter's syntax elements (MPEG-2,
#                      H.264, H.265), its log prefix removed
# Files are short and small so that the whole set is made in a few seconds.
# What ffmpeg cannot write (AMR, program stream maps, damaged files) the tests
# build from bytes themselves.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
out=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/fixtures}
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -nostdin -hide_banner -v error -y "$@"; }
# Sources: testsrc2 tells two clips apart by their bytes; a 440 Hz sine.
V() { echo "-f lavfi -i testsrc2=size=${2:-176x144}:rate=${3:-25} -t ${1}"; }
A() { echo "-f lavfi -i sine=frequency=${2:-440}:sample_rate=48000 -t ${1}"; }
BITEXACT="-fflags +bitexact"
YUV="-pix_fmt yuv420p"

probe() {
  local f=$1
  ffprobe -v error -show_streams -of json "$f" >"$f.streams.json"
  ffprobe -v error -show_format -of json "$f" >"$f.format.json"
  ffprobe -v error -show_entries packet=stream_index,pts,dts,pos,size,flags -of csv "$f" >"$f.packets.csv"
  case "$f" in
  es_*.m1v | es_*.m2v | es_*.h264 | es_*.hevc | es_*.m4v)
    ffprobe -v error -count_frames -select_streams v -show_entries frame=key_frame,pict_type -of csv=p=0 "$f" |
      grep -v '^side_data' | grep -v '^$' >"$f.frames.csv"
    ;;
  esac
  case "$f" in
  ts_*.ts)
    ffprobe -v error -show_entries program=program_num,pmt_pid,pcr_pid,nb_streams:program_stream=id,codec_tag \
      -of flat "$f" >"$f.programs.txt"
    ;;
  esac
  case "$f" in
  es_*.m2v | es_*.h264 | es_*.hevc)
    ffmpeg -nostdin -hide_banner -v info -i "$f" -c copy -bsf:v trace_headers -f null - 2>&1 >/dev/null |
      sed -n 's/^\[trace_headers @ [^]]*\] //p' >"$f.headers.txt"
    ;;
  esac
}

# One recipe per line: output file name, then the ffmpeg arguments.
recipes() {
  # Program streams: MPEG-2 (vob, dvd) and MPEG-1 system streams (mpeg, vcd).
  echo "ps_mpeg2_mp2.vob      $(V 1) $(A 1) -c:v mpeg2video -c:a mp2 -f vob"
  echo "ps_h264_mp2.vob       $(V 1) $(A 1) -c:v libx264 $YUV -c:a mp2 -f vob"
  echo "ps_hevc_mp2.vob       $(V 1) $(A 1) -c:v libx265 $YUV -x265-params log-level=none -c:a mp2 -f vob"
  echo "ps_mpeg4_mp2.vob      $(V 1) $(A 1) -c:v mpeg4 -c:a mp2 -f vob"
  echo "ps_mpeg2_lpcm.vob     $(V 1) $(A 1) -c:v mpeg2video -c:a pcm_s16be -f vob"
  echo "ps_mpeg2_ac3.vob      $(V 1) $(A 1) -c:v mpeg2video -c:a ac3 -f dvd"
  echo "ps_mpeg2_3streams.vob $(V 1) $(A 1) $(A 1 880) -map 0:v -map 1:a -map 2:a -c:v mpeg2video -c:a:0 mp2 -c:a:1 ac3 -f dvd"
  # Two private stream 1 substreams: AC-3 0x80 and LPCM 0xA0.
  echo "ps_mpeg2_ac3_lpcm.vob $(V 1) $(A 1) $(A 1 880) -map 0:v -map 1:a -map 2:a -c:v mpeg2video -c:a:0 ac3 -c:a:1 pcm_s16be -f vob"
  echo "ps_mpeg1_mp2.mpg      $(V 1) $(A 1) -c:v mpeg1video -c:a mp2 -f mpeg"
  echo "ps_mpeg1_mp3.mpg      $(V 1) $(A 1) -c:v mpeg1video -c:a libmp3lame -f mpeg"
  echo "ps_vcd.mpg            $(V 1 352x288) $(A 1) -c:v mpeg1video -c:a mp2 -ar 44100 -f vcd"

  # Elementary streams.
  echo "es_mpeg1.m1v          $(V 1) -c:v mpeg1video -f mpeg1video"
  echo "es_mpeg1_169.m1v      $(V 1) -c:v mpeg1video -aspect 16:9 -f mpeg1video"
  echo "es_mpeg2.m2v          $(V 1) -c:v mpeg2video -f mpeg2video"
  echo "es_mpeg2_169.m2v      $(V 1) -c:v mpeg2video -aspect 16:9 -seq_disp_ext 1 -f mpeg2video"
  echo "es_mpeg2_ilace.m2v    $(V 1) -c:v mpeg2video -flags +ilme+ildct -f mpeg2video"
  echo "es_mpeg2_ntsc.m2v     $(V 1 352x240 30000/1001) -c:v mpeg2video -bf 2 -b:v 1500k -maxrate 1500k -bufsize 1000k -f mpeg2video"
  echo "es_h264.h264          $(V 1) -c:v libx264 $YUV -f h264"
  echo "es_h264_aud.h264      $(V 2 320x240) -c:v libx264 $YUV -qp 4 -x264-params aud=1 -f h264"
  echo "es_h264_sar.h264      $(V 1) -vf setsar=16/11 -c:v libx264 $YUV -f h264"
  echo "es_h264_mbaff.h264    $(V 1) -c:v libx264 $YUV -x264-params interlaced=1 -f h264"
  # SPS matrix: cropping, gray / 4:2:2 10-bit / 4:4:4 profiles, SAR from the
  # table and extended, frame rates, HRD parameters.
  echo "es_h264_1080.h264     $(V 0.12 1920x1080) -c:v libx264 -preset ultrafast $YUV -f h264"
  echo "es_h264_gray.h264     $(V 1) -c:v libx264 -pix_fmt gray -f h264"
  echo "es_h264_422p10.h264   $(V 0.2) -c:v libx264 -pix_fmt yuv422p10le -f h264"
  echo "es_h264_444.h264      $(V 0.2) -c:v libx264 -pix_fmt yuv444p -f h264"
  echo "es_h264_sarext.h264   $(V 0.2) -vf setsar=5/3 -c:v libx264 $YUV -f h264"
  echo "es_h264_hrd.h264      $(V 0.2 176x144 30000/1001) -c:v libx264 $YUV -x264-params nal-hrd=cbr -b:v 200k -maxrate 200k -bufsize 200k -f h264"
  echo "es_h264_60.h264       $(V 0.2 176x144 60) -c:v libx264 $YUV -f h264"
  echo "es_h264_120.h264      $(V 0.2 176x144 120) -c:v libx264 $YUV -f h264"
  echo "es_h264_slices4.h264  $(V 0.4) -c:v libx264 $YUV -x264-params slices=4 -f h264"
  echo "es_hevc.hevc          $(V 1) -c:v libx265 $YUV -x265-params log-level=none -f hevc"
  echo "es_hevc_1080.hevc     $(V 0.1 1920x1080 50) -vf setsar=5/3 -c:v libx265 -preset ultrafast $YUV -x265-params log-level=none -f hevc"
  echo "es_mpeg4.m4v          $(V 1) -c:v mpeg4 -f m4v"
  echo "es_mpeg4_sar.m4v      $(V 1) -vf setsar=16/11 -c:v mpeg4 -f m4v"
  echo "es_mpeg4_ntsc.m4v     $(V 1 176x144 30000/1001) -c:v mpeg4 -f m4v"
  echo "es_mpeg4_film.m4v     $(V 1 176x144 24000/1001) -c:v mpeg4 -bf 2 -f m4v"
  echo "es_mp2.mp2            $(A 1) -c:a mp2 -f mp2"
  echo "es_mp3_id3v23.mp3     $(A 1) -c:a libmp3lame -id3v2_version 3 -write_id3v1 1 -metadata title=Fixture_Title -metadata artist=Fixture_Artist -metadata album=Fixture_Album -metadata date=2024 -metadata comment=Fixture_Comment -f mp3"
  echo "es_mp3_id3v24.mp3     $(A 1) -c:a libmp3lame -metadata title=Fixture_Title -f mp3"
  echo "es_mp3_plain.mp3      $(A 1) -c:a libmp3lame -id3v2_version 0 -f mp3"
  # An ID3v2.3 tag with the fields the automation reads besides title and artist.
  echo "es_mp3_tags.mp3       $(A 1) -c:a libmp3lame -id3v2_version 3 -metadata title=Tag_Title -metadata artist=Tag_Artist -metadata copyright=Tag_Copyright -metadata genre=Tag_Genre -metadata comment=Tag_Comment -f mp3"
  echo "es_aac.adts           $(A 1) -c:a aac -f adts"
  echo "es_ac3.ac3            $(A 1) -c:a ac3 -f ac3"
  # Audio at set rates: layer II 192 kb/s 48 kHz; layer III 128 kb/s 44.1 kHz
  # (padded frames, an ID3v2.3 tag) and MPEG-2 layer III 64 kb/s 22.05 kHz;
  # ADTS 44.1 kHz stereo; AC-3 5.1 at 448 kb/s.
  echo "es_mp2_192k.mp2       $(A 1) -c:a mp2 -b:a 192k -f mp2"
  echo "es_mp3_128k_44k.mp3   $(A 1) -c:a libmp3lame -b:a 128k -ar 44100 -id3v2_version 3 -metadata title=Fixture_Title -f mp3"
  echo "es_mp3_64k_22k.mp3    $(A 1) -c:a libmp3lame -b:a 64k -ar 22050 -id3v2_version 0 -f mp3"
  echo "es_aac_44k.adts       $(A 1) -c:a aac -ar 44100 -ac 2 -f adts"
  echo "es_ac3_51.ac3         $(A 1) -c:a ac3 -ac 6 -b:a 448k -f ac3"
  echo "es_eac3.eac3          $(A 1) -c:a eac3 -f eac3"
  # AC-3 frames of 3840 bytes (640 kb/s at 32 kHz): three of them do not fit
  # the first probe of the detection.
  echo "es_ac3_640k_32k.ac3   $(A 1) -c:a ac3 -ar 32000 -ac 6 -b:a 640k -f ac3"

  # Inputs the source refuses: transport streams and foreign containers.
  echo "ts_188.ts             $(V 1) $(A 1) -c:v mpeg2video -c:a mp2 -f mpegts"
  # Two programs: MPEG-2 video with MPEG audio, H.264 with AC-3 (stream_type
  # 0x81 with an "AC-3" registration descriptor).
  echo "ts_programs.ts        $(V 1) $(A 1) -map 0:v -map 1:a -map 0:v -map 1:a -c:v:0 mpeg2video -c:v:1 libx264 $YUV -c:a:0 mp2 -c:a:1 ac3 -program title=One:program_num=1:st=0:st=1 -program title=Two:program_num=7:st=2:st=3 -f mpegts"
  echo "ts_192.m2ts           $(V 1) $(A 1) -c:v mpeg2video -c:a mp2 -f mpegts -mpegts_m2ts_mode 1"
  echo "foreign.mp4           $(V 1) $(A 1) -c:v libx264 $YUV -c:a aac -f mp4"
  echo "foreign.avi           $(V 1) $(A 1) -c:v mpeg4 -c:a mp2 -f avi"
  echo "foreign.ogg           $(A 1) -c:a flac -f ogg"

  # Timestamps: a 33-bit PTS wrap about 5 s into a 10-s clip, and clips with
  # distinct offsets for the concatenations below.
  echo "ts_wrap.mpg           $(V 10 96x64 10) -c:v mpeg2video -b:v 100k -f vob -output_ts_offset 95438.7"
  echo "c0.mpg                $(V 1 96x64) -c:v mpeg2video -f vob"
  echo "c100.mpg              $(V 1 96x64) -c:v mpeg2video -f vob -output_ts_offset 100"
  echo "c1000.mpg             $(V 1 96x64) -c:v mpeg2video -f vob -output_ts_offset 1000"
  # A clip that continues c0 seamlessly (one frame after its end), and a
  # 200-s clip whose PTS wraps 190 s in: its first PTS lies below the last
  # 0x1000000 ticks before the wrap.
  echo "c1.mpg                $(V 1 96x64) -c:v mpeg2video -f vob -output_ts_offset 1"
  echo "wrap200.mpg           $(V 200 96x64 5) -c:v mpeg2video -g 25 -b:v 30k -f vob -output_ts_offset 95253.2"

  # Seeking: clips of several GOPs of one second (25 frames, B frames), a
  # program stream with audio and an elementary stream.
  echo "seek_mpeg2.vob        $(V 8 96x64) $(A 8) -c:v mpeg2video -g 25 -bf 2 -c:a mp2 -f vob"
  echo "seek_mpeg2.m2v        $(V 6 96x64) -c:v mpeg2video -g 25 -bf 2 -f mpeg2video"
  # The same GOPs on a DVD with AC-3 audio, in an MPEG-1 system stream, and
  # H.264 (an IDR picture a second, B pictures) in a program stream.
  echo "seek_dvd_ac3.vob      $(V 8 96x64) $(A 8) -c:v mpeg2video -g 25 -bf 2 -c:a ac3 -f dvd"
  echo "seek_mpeg1.mpg        $(V 6 96x64) $(A 6) -c:v mpeg1video -g 25 -bf 2 -c:a mp2 -f mpeg"
  echo "seek_h264.vob         $(V 8 96x64) $(A 8) -c:v libx264 $YUV -g 25 -keyint_min 25 -sc_threshold 0 -bf 2 -c:a mp2 -f vob"

  # Transport streams for the timestamp searches, which tests drive directly:
  # GOPs of one second with B frames in 188- and 192-byte packets, and clips
  # with distinct offsets for the concatenations below.
  echo "ts_seek.ts            $(V 8 96x64) $(A 8) -c:v mpeg2video -g 25 -bf 2 -c:a mp2 -f mpegts"
  echo "ts_seek.m2ts          $(V 8 96x64) $(A 8) -c:v mpeg2video -g 25 -bf 2 -c:a mp2 -f mpegts -mpegts_m2ts_mode 1"
  echo "ts_c0.ts              $(V 1 96x64) -c:v mpeg2video -f mpegts"
  echo "ts_c100.ts            $(V 1 96x64) -c:v mpeg2video -f mpegts -output_ts_offset 100"
  echo "ts_c1000.ts           $(V 1 96x64) -c:v mpeg2video -f mpegts -output_ts_offset 1000"
}

make_one() {
  local name=$1
  shift
  # shellcheck disable=SC2086
  ff "$@" $BITEXACT "$name.part"
  mv "$name.part" "$name"
  probe "$name"
}

# Runs MAKER NAME ARGS... for every line of the recipe list LIST, in parallel.
run_recipes() {
  local list=$1 maker=$2 pids=() status=0 name args p
  while read -r name args; do
    # shellcheck disable=SC2086
    $maker "$name" $args &
    pids+=($!)
  done < <($list)
  for p in "${pids[@]}"; do wait "$p" || status=1; done
  return $status
}

run_recipes recipes make_one || { echo "make-fixtures: a recipe failed" >&2; exit 1; }

# ffmpeg writes no program end code, so byte-level concatenations are valid
# program streams with a timestamp jump at a pack boundary.
cat c100.mpg c0.mpg >cat_back.mpg     # jumps back
cat c0.mpg c1000.mpg >cat_fwd.mpg     # jumps forward
cat c0.mpg c0.mpg >cat_repeat.mpg     # repeats timestamps
cat c0.mpg c1.mpg >cat_seamless.mpg   # continues without a jump
for f in cat_back.mpg cat_fwd.mpg cat_repeat.mpg cat_seamless.mpg; do probe "$f" & done
wait

# Transport streams joined packet for packet: a jump back and a jump forward.
cat ts_c100.ts ts_c0.ts >ts_cat_back.ts
cat ts_c0.ts ts_c1000.ts >ts_cat_fwd.ts
for f in ts_cat_back.ts ts_cat_fwd.ts; do probe "$f" & done
wait

# ffmpeg has no AMR encoder: a hand-built AMR-NB file, the magic followed by
# 240 speech frames that cycle through the frame types 0 to 7 (the
# table-of-contents byte FT << 3 | Q), their bodies filled with 0x7C, a byte
# of no valid frame type.
amr_sizes=(13 14 16 18 20 21 27 32)
{
  printf '#!AMR\n'
  for i in $(seq 0 239); do
    t=$((i % 8))
    printf "\\x$(printf %02x $((t * 8 + 4)))"
    head -c $((amr_sizes[t] - 1)) /dev/zero | tr '\0' '\174'
  done
} >es_amr_frames.amr
probe es_amr_frames.amr

# ffmpeg's decoding of the LPCM stream as little-endian PCM (NAME.s16le): the
# byte order a PCM consumer gets.
ff -i ps_mpeg2_lpcm.vob -map 0:a -f s16le ps_mpeg2_lpcm.vob.s16le

# The payload of the streams of program streams, byte for byte as a
# demultiplexer must deliver it; in a directory of their own, apart from the
# inputs.
mkdir -p copy
ff -i ps_mpeg2_mp2.vob -map 0:v:0 -c copy -f mpeg2video copy/ps_mpeg2_mp2.vob.video
ff -i ps_mpeg1_mp2.mpg -map 0:v:0 -c copy -f mpeg1video copy/ps_mpeg1_mp2.mpg.video
ff -i ps_mpeg4_mp2.vob -map 0:v:0 -c copy -f m4v copy/ps_mpeg4_mp2.vob.video
ff -i ps_mpeg2_3streams.vob -map 0:v:0 -c copy -f mpeg2video copy/ps_mpeg2_3streams.vob.video
ff -i ps_mpeg2_3streams.vob -map 0:a:0 -c copy -f mp2 copy/ps_mpeg2_3streams.vob.mp2
ff -i ps_mpeg2_3streams.vob -map 0:a:1 -c copy -f ac3 copy/ps_mpeg2_3streams.vob.ac3
ff -i ps_mpeg2_ac3.vob -map 0:v:0 -c copy -f mpeg2video copy/ps_mpeg2_ac3.vob.video
ff -i ps_mpeg2_ac3.vob -map 0:a:0 -c copy -f ac3 copy/ps_mpeg2_ac3.vob.ac3
ff -i ps_mpeg2_mp2.vob -map 0:a:0 -c copy -f mp2 copy/ps_mpeg2_mp2.vob.mp2
ff -i ps_mpeg1_mp2.mpg -map 0:a:0 -c copy -f mp2 copy/ps_mpeg1_mp2.mpg.mp2
ff -i ps_vcd.mpg -map 0:v:0 -c copy -f mpeg1video copy/ps_vcd.mpg.video
ff -i ps_vcd.mpg -map 0:a:0 -c copy -f mp2 copy/ps_vcd.mpg.mp2
ff -i ps_mpeg1_mp3.mpg -map 0:v:0 -c copy -f mpeg1video copy/ps_mpeg1_mp3.mpg.video
ff -i ps_mpeg1_mp3.mpg -map 0:a:0 -c copy -f data copy/ps_mpeg1_mp3.mpg.mp3
ff -i ps_mpeg2_lpcm.vob -map 0:v:0 -c copy -f mpeg2video copy/ps_mpeg2_lpcm.vob.video
# The parts of the concatenations and the wrapping file.
for f in c0.mpg c100.mpg c1000.mpg ts_wrap.mpg; do
  ff -i $f -map 0:v:0 -c copy -f mpeg2video copy/$f.video
done
# LPCM packets as ffmpeg demultiplexes them: each begins with the 3-byte
# LPCM header, which the packets' sizes in NAME.packets.csv let a test strip.
ff -i ps_mpeg2_lpcm.vob -map 0:a:0 -c copy -f data copy/ps_mpeg2_lpcm.vob.lpcm
ff -i seek_mpeg2.vob -map 0:v:0 -c copy -f mpeg2video copy/seek_mpeg2.vob.video
ff -i seek_dvd_ac3.vob -map 0:v:0 -c copy -f mpeg2video copy/seek_dvd_ac3.vob.video
ff -i seek_h264.vob -map 0:v:0 -c copy -f h264 copy/seek_h264.vob.video
ff -i seek_mpeg1.mpg -map 0:v:0 -c copy -f mpeg1video copy/seek_mpeg1.mpg.video
ff -i cat_fwd.mpg -map 0:v:0 -c copy -f mpeg2video copy/cat_fwd.mpg.video
ff -i cat_back.mpg -map 0:v:0 -c copy -f mpeg2video copy/cat_back.mpg.video
ff -i ps_h264_mp2.vob -map 0:v:0 -c copy -f h264 copy/ps_h264_mp2.vob.video
ff -i ps_hevc_mp2.vob -map 0:v:0 -c copy -f hevc copy/ps_hevc_mp2.vob.video
ff -i ps_h264_mp2.vob -map 0:a:0 -c copy -f mp2 copy/ps_h264_mp2.vob.mp2
ff -i ps_hevc_mp2.vob -map 0:a:0 -c copy -f mp2 copy/ps_hevc_mp2.vob.mp2
ff -i ps_mpeg4_mp2.vob -map 0:a:0 -c copy -f mp2 copy/ps_mpeg4_mp2.vob.mp2

# Presentation order: elementary video with B pictures (H.264 Main profile
# with a B pyramid, closed and open GOPs, and without B pictures; H.265 Main
# with open and closed GOPs; MPEG-1, MPEG-2 with open and closed GOPs; MPEG-4
# Part 2), an MPEG-4 program stream with B-VOPs, in a directory of their own.
# NAME.display.csv is ffprobe's decoding: the frames in display order, each
# with the file position of the access unit it came from and its picture
# type; also for other elementary files and the video payloads of program
# streams with B pictures.
mkdir -p order
display() {
  ffprobe -v error -select_streams v -show_entries frame=pkt_pos,pict_type -of csv=p=0 "$1" |
    grep -v '^side_data' | grep -v '^$' >"$1.display.csv"
}
order_recipes() {
  X264="-c:v libx264 -profile:v main $YUV"
  X265="-c:v libx265 -profile:v main $YUV"
  echo "order/h264_main.h264      $(V 2) $X264 -x264-params bframes=3:b-pyramid=normal:keyint=12 -f h264"
  echo "order/h264_opengop.h264   $(V 2) $X264 -x264-params bframes=3:b-pyramid=normal:keyint=12:open-gop=1 -f h264"
  echo "order/h264_nob.h264       $(V 1) $X264 -x264-params bframes=0:keyint=12 -f h264"
  echo "order/hevc_open.hevc      $(V 2) $X265 -x265-params log-level=none:bframes=3:keyint=12:min-keyint=12 -f hevc"
  echo "order/hevc_closed.hevc    $(V 2) $X265 -x265-params log-level=none:bframes=3:keyint=12:min-keyint=12:open-gop=0 -f hevc"
  echo "order/mpeg1.m1v           $(V 2) -c:v mpeg1video -bf 2 -g 12 -f mpeg1video"
  echo "order/mpeg2_open.m2v      $(V 2) -c:v mpeg2video -bf 2 -g 12 -f mpeg2video"
  echo "order/mpeg2_closed.m2v    $(V 2) -c:v mpeg2video -bf 2 -g 12 -flags +cgop -sc_threshold 1000000000 -f mpeg2video"
  echo "order/mpeg4.m4v           $(V 2) -c:v mpeg4 -bf 2 -g 12 -f m4v"
  echo "order/ps_mpeg4.vob        $(V 2) $(A 2) -c:v mpeg4 -bf 2 -g 12 -c:a mp2 -f vob"
}
order_one() {
  local name=$1
  shift
  # shellcheck disable=SC2086
  make_one "$name" "$@" && display "$name"
}
run_recipes order_recipes order_one || { echo "make-fixtures: an order recipe failed" >&2; exit 1; }
ff -i order/ps_mpeg4.vob -map 0:v:0 -c copy -f m4v copy/ps_mpeg4.vob.video
for f in es_h264.h264 es_h264_mbaff.h264 es_hevc.hevc es_mpeg2_ntsc.m2v es_mpeg4_film.m4v \
  copy/seek_h264.vob.video copy/seek_mpeg2.vob.video copy/ps_hevc_mp2.vob.video copy/ps_mpeg4.vob.video; do
  display "$f" &
done
wait

# H.264 decoder test files, in a directory of their own, each with ffmpeg's
# view of its decoded frames beside it (display order):
#   NAME.frames.txt  ffprobe frame=key_frame,pict_type,coded_picture_number
#                    -of compact (coded_picture_number is the decoding order)
#   NAME.framemd5    ffmpeg -f framemd5 -autoscale 0 (size and hash of each
#                    cropped frame)
# The profile is named: libx264 writes High by default, which the decoder
# refuses (high.h264 is that case; mbaff.h264 the refused MBAFF one).
h264dec_recipes() {
  echo "baseline_intra.h264   $(V 1) -c:v libx264 $YUV -profile:v baseline -x264-params keyint=1"
  echo "baseline_p.h264       $(V 2) -c:v libx264 $YUV -profile:v baseline -g 20"
  echo "main_pyramid.h264     $(V 2) -c:v libx264 $YUV -profile:v main -x264-params bframes=3:b-pyramid=normal"
  echo "main_ref16.h264       $(V 3) -c:v libx264 $YUV -profile:v main -x264-params ref=16:bframes=0"
  echo "main_crop.h264        $(V 1 184x104) -c:v libx264 $YUV -profile:v main"
  echo "main_opengop.h264     $(V 2) -c:v libx264 $YUV -profile:v main -x264-params keyint=15:open-gop=1:bframes=3:scenecut=0"
  echo "switch_a.part         $(V 0.6) -c:v libx264 $YUV -profile:v baseline"
  echo "switch_b.part         $(V 0.6 352x288) -c:v libx264 $YUV -profile:v main -x264-params bframes=2"
  echo "high.h264             $(V 0.5) -c:v libx264 $YUV"
  echo "mbaff.h264            $(V 0.5) -c:v libx264 $YUV -profile:v main -x264-params interlaced=1"
  # Intra pictures decoded to pixels: CAVLC, deblocking off and on, long
  # levels (QP 1 with noise), QP 51, slices, a wide picture, filter offsets;
  # with P pictures for constrained intra prediction.
  echo "intra_nodeblock.h264  $(V 0.4) -c:v libx264 $YUV -profile:v baseline -x264-params keyint=1:no-deblock=1"
  echo "intra_deblock.h264    $(V 0.4) -c:v libx264 $YUV -profile:v baseline -x264-params keyint=1"
  echo "intra_main.h264       $(V 0.4 352x288) -c:v libx264 $YUV -profile:v main -x264-params keyint=1:cabac=0"
  echo "intra_qp1.h264        $(V 0.2) -vf noise=alls=60:allf=t -c:v libx264 $YUV -profile:v baseline -qp 1 -x264-params keyint=1"
  echo "intra_qp51.h264       $(V 0.4) -c:v libx264 $YUV -profile:v baseline -qp 51 -x264-params keyint=1"
  echo "intra_slices4.h264    $(V 0.4 352x288) -c:v libx264 $YUV -profile:v baseline -x264-params keyint=1:slices=4"
  echo "intra_1080.h264       $(V 0.12 1920x1080) -c:v libx264 $YUV -profile:v main -x264-params keyint=1:cabac=0"
  echo "intra_offsets_a.h264  $(V 0.4) -c:v libx264 $YUV -profile:v baseline -x264-params keyint=1:deblock=-3,2"
  echo "intra_offsets_b.h264  $(V 0.4) -c:v libx264 $YUV -profile:v baseline -x264-params keyint=1:deblock=6,6"
  echo "constrained_p.h264    $(V 1) -c:v libx264 $YUV -profile:v baseline -x264-params constrained-intra=1:keyint=10"
}

h264dec_truth() {
  local f=$1
  ffprobe -v error -show_entries frame=key_frame,pict_type,coded_picture_number -of compact=p=0 "$f" |
    grep '^key_frame' >"$f.frames.txt"
  ffmpeg -nostdin -hide_banner -v error -i "$f" -autoscale 0 -f framemd5 - >"$f.framemd5"
  # The same without the deblocking filter.
  ffmpeg -nostdin -hide_banner -v error -skip_loop_filter all -i "$f" -autoscale 0 -f framemd5 - >"$f.noloop.framemd5"
}

h264dec_one() {
  local name=$1
  shift
  # shellcheck disable=SC2086
  ff "$@" $BITEXACT -f h264 "h264dec/$name.tmp"
  mv "h264dec/$name.tmp" "h264dec/$name"
  case "$name" in *.h264) h264dec_truth "h264dec/$name" ;; esac
}

mkdir -p h264dec
run_recipes h264dec_recipes h264dec_one || { echo "make-fixtures: an H.264 decoder recipe failed" >&2; exit 1; }
# A new SPS of another picture size under the same identifier, and back.
cat h264dec/switch_a.part h264dec/switch_b.part h264dec/switch_a.part >h264dec/switch.h264
h264dec_truth h264dec/switch.h264
# Hand-made streams with every intra prediction mode at every block position.
python3 "$scripts/gen-h264-intra-modes.py" h264dec
h264dec_truth h264dec/intra_modes.h264
h264dec_truth h264dec/intra_modes_deblock.h264
h264dec_truth h264dec/intra_fields.h264

# CABAC streams (Main profile, which libx264 codes with CABAC) for the
# decoder, with the same truth beside each: intra only, P with several
# references, weighted P over a fade, B pyramids with spatial and temporal
# direct prediction, many slices with constrained intra prediction, QP
# changing per macroblock, extreme QPs, a 1080p picture, filter offsets.
h264cabac_recipes() {
  local main="-c:v libx264 $YUV -profile:v main"
  echo "cabac_intra.h264      $(V 0.4) $main -x264-params keyint=1"
  echo "cabac_p_ref3.h264     $(V 1) $main -x264-params ref=3:bframes=0"
  echo "cabac_weightp.h264    $(V 1.2) -vf fade=t=in:st=0:d=0.6,fade=t=out:st=0.7:d=0.5 $main -x264-params weightp=2:bframes=0"
  echo "cabac_bpyramid.h264   $(V 1.2) $main -x264-params bframes=3:b-pyramid=normal:direct=spatial:weightb=1:ref=4"
  echo "cabac_temporal.h264   $(V 1.2) $main -x264-params 8x8dct=0:bframes=3:b-pyramid=strict:direct=temporal"
  echo "cabac_slices.h264     $(V 0.8) $main -x264-params slice-max-size=400:constrained-intra=1:keyint=10"
  echo "cabac_aq.h264         $(V 0.8) $main -x264-params aq-mode=1:aq-strength=2.0"
  echo "cabac_qp1.h264        $(V 0.32) -vf noise=alls=60:allf=t $main -qp 1"
  echo "cabac_qp51.h264       $(V 0.8) $main -qp 51"
  echo "cabac_1080.h264       $(V 0.12 1920x1080) $main -x264-params keyint=2"
  echo "cabac_offsets.h264    $(V 0.8) $main -x264-params deblock=-3,2"
}
run_recipes h264cabac_recipes h264dec_one || { echo "make-fixtures: an H.264 CABAC recipe failed" >&2; exit 1; }

# Inter-predicted CAVLC streams decoded to pixels, every frame against
# ffmpeg's (truth as for the files above): P pictures of several references
# and every partition size (with slices), explicit weights over a fade, B
# pictures with temporal and with spatial direct prediction, pyramids and
# several references, implicit weights over a fade, a scrolling picture
# searched widely (vectors at and beyond its edges), filter offsets, and an
# odd size in several slices.
h264inter_recipes() {
  local main="-c:v libx264 $YUV -profile:v main -x264-params cabac=0"
  echo "inter_p_ref3.h264      $(V 1.2) -c:v libx264 $YUV -profile:v baseline -x264-params ref=3:partitions=all:keyint=30"
  echo "inter_p_slices.h264    $(V 1) -c:v libx264 $YUV -profile:v baseline -x264-params ref=3:slices=2:partitions=all"
  echo "inter_weightp.h264     $(V 1.2) -vf fade=in:0:24 $main:weightp=2:bframes=0:ref=3"
  echo "inter_temporal.h264    $(V 1.2) $main:bframes=2:b-pyramid=none:direct=temporal:partitions=all:ref=2:weightb=0:weightp=0"
  echo "inter_spatial.h264     $(V 1.2) $main:bframes=3:b-pyramid=normal:direct=spatial:partitions=all:ref=4"
  echo "inter_weightb.h264     $(V 1.2) -vf fade=out:6:24 $main:bframes=3:b-pyramid=normal:weightb=1:weightp=0"
  echo "inter_scroll.h264      $(V 1.2 128x96) -vf scroll=h=0.03:v=-0.02 $main:bframes=2:me=umh:merange=64:partitions=all:ref=3"
  echo "inter_deblock.h264     $(V 1) $main:bframes=2:deblock=-2,3:direct=auto"
  echo "inter_odd.h264         $(V 1 200x120) $main:bframes=3:slices=3:direct=temporal:partitions=all"
}
run_recipes h264inter_recipes h264dec_one || { echo "make-fixtures: an H.264 inter recipe failed" >&2; exit 1; }
# Hand-made P and B pictures of random macroblocks, frames and field pairs.
python3 "$scripts/gen-h264-inter.py" h264dec
h264dec_truth h264dec/inter_gen_frames.h264
h264dec_truth h264dec/inter_gen_fields.h264

# Stream time across timestamp jumps and a 33-bit wrap, with audio and video,
# in a directory of their own: byte-level joins of two program streams (jump
# back, jump forward, repeated timestamps) and a clip whose timestamps wrap
# about 5 s in; each with the stream copy of its video and audio beside it
# (NAME.video, NAME.mp2).
st_recipes() {
  local av="-c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f vob"
  echo "stime/av0.part      $(V 2 96x64) $(A 2) $av"
  echo "stime/av100.part    $(V 2 96x64) $(A 2) $av -output_ts_offset 100"
  echo "stime/av1000.part   $(V 2 96x64) $(A 2) $av -output_ts_offset 1000"
  echo "stime/wrap.mpg      $(V 10 96x64) $(A 10) $av -output_ts_offset 95438.7"
}
st_copy() {
  ff -i "$1" -map 0:v:0 -c copy -f mpeg2video "$1.video"
  ff -i "$1" -map 0:a:0 -c copy -f mp2 "$1.mp2"
}
mkdir -p stime
run_recipes st_recipes make_one || { echo "make-fixtures: a stream-time recipe failed" >&2; exit 1; }
cat stime/av100.part stime/av0.part >stime/back.mpg
cat stime/av0.part stime/av1000.part >stime/forward.mpg
cat stime/av0.part stime/av0.part >stime/repeat.mpg
for f in back forward repeat; do probe stime/$f.mpg; done
for f in back forward repeat wrap; do st_copy stime/$f.mpg & done
wait

# Pictures as ffmpeg decodes them, for the platform's decoders fed by the
# source: decode/NAME.framemd5 of the first video stream, planar 4:2:0.
mkdir -p decode
for f in ps_h264_mp2.vob es_h264.h264 seek_h264.vob; do
  ffmpeg -nostdin -hide_banner -v error -i "$f" -map 0:v:0 -pix_fmt yuv420p -f framemd5 - >"decode/$f.framemd5" &
done
wait
