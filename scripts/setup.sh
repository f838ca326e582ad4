#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12: the 32-bit Windows
# cross compiler, Wine (32-bit), CMake, Ninja, GoogleTest sources, ffmpeg and
# the 32-bit GStreamer plugins through which Wine's decoders decode.
# Does nothing when everything is already there.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_cmd i686-w64-mingw32-g++-posix || need+=(g++-mingw-w64-i686)
have_cmd i686-w64-mingw32-widl || need+=(mingw-w64-tools)
have_cmd i686-w64-mingw32-windres || need+=(binutils-mingw-w64-i686)
have_cmd wine || need+=(wine wine64)
dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_cmd ffmpeg || need+=(ffmpeg)
have_cmd ffprobe || need+=(ffmpeg)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
# Wine's decoder transforms (H.264, AAC) decode through 32-bit GStreamer.
for p in gstreamer1.0-libav gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad; do
  dpkg -s "$p:i386" >/dev/null 2>&1 || need+=("$p:i386")
done

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${need[*]}); run this script as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  wine wine32:i386 wine64 g++-mingw-w64-i686 mingw-w64-tools binutils-mingw-w64-i686 \
  cmake ninja-build googletest ffmpeg \
  gstreamer1.0-libav:i386 gstreamer1.0-plugins-base:i386 gstreamer1.0-plugins-good:i386 \
  gstreamer1.0-plugins-bad:i386 >/dev/null
