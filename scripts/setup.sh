#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building pixrelay, then configures and
# builds the host preset. Safe to run again: it installs only what is missing.
#
#   scripts/setup.sh [--armhf] [--aarch64] [extra Debian packages...]
#
# --armhf also sets up the 32-bit tablet build, for the reMarkable 1 and 2 (the
# arm-linux-gnueabihf cross compiler, the armhf libraries and qemu-arm to run its tests) and
# builds the armhf preset; --aarch64 the 64-bit one, for the Paper tablets (aarch64-linux-gnu,
# the arm64 libraries, qemu-aarch64) and the aarch64 preset.
set -euo pipefail
cd "$(dirname "$0")/.."

armhf=false
aarch64=false
while [ $# -gt 0 ]; do
  case $1 in
    --armhf) armhf=true ;;
    --aarch64) aarch64=true ;;
    *) break ;;
  esac
  shift
done

packages=(g++ cmake make liblz4-dev libxxhash-dev lz4 libgtest-dev googletest)
# /bin/pidof, which the :mem: end-to-end suite runs for real.
packages+=(sysvinit-utils)
# pixrelay-view reaches the tablet with the system's ssh; its tests play the tablet with a local
# sshd and with dropbear (the tablet's own server), whose commands run under BusyBox's sh, the
# tablet's shell.
packages+=(openssh-client openssh-server dropbear-bin busybox)
# pixrelay-view, and its window tests: a virtual display, screenshots and typed keys.
packages+=(pkg-config libsdl2-dev libx11-dev libpng-dev zlib1g-dev libcli11-dev xvfb imagemagick xdotool)
# ... and under a window manager, whose frame the window must fit with.
packages+=(openbox x11-utils)
# The video tests read what the viewer writes with an independent decoder.
packages+=(ffmpeg)
# pixrelay-view's recordings: FFmpeg's libraries (libx264, AAC and Opus, MP4 and Matroska; the
# microphone through libavdevice's PulseAudio input).
packages+=(libavformat-dev libavcodec-dev libavutil-dev libavdevice-dev)
# The sound test runs a PulseAudio server of its own and plays a tone into it.
packages+=(pulseaudio pulseaudio-utils)
# The recording tests play the files in GStreamer too (gst-discoverer-1.0, its MP4 and
# Matroska demuxers and its H.264 decoder), as users' players do.
packages+=(gstreamer1.0-tools gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good
           gstreamer1.0-plugins-bad gstreamer1.0-libav)
# The browser view: Boost.Beast (header-only) serves it, headless Chromium shows it in its tests.
packages+=(libboost-dev chromium)
# ... its address as a QR code on the terminal; its tests read the code back with zbarimg.
packages+=(libqrencode-dev zbar-tools)
# ... and, behind an HTTPS proxy (socat ending TLS), in its tests.
packages+=(socat)
if $armhf; then
  packages+=(g++-arm-linux-gnueabihf liblz4-dev:armhf libxxhash-dev:armhf libgtest-dev:armhf
             qemu-user)
fi
if $aarch64; then
  packages+=(g++-aarch64-linux-gnu liblz4-dev:arm64 libxxhash-dev:arm64 libgtest-dev:arm64
             qemu-user)
fi
packages+=("$@")

# Only installing needs root; a machine that has everything needs neither root nor sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "setup.sh must install Debian packages: run it as root, or install sudo" >&2
    exit 1
  fi
}

if $armhf && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  as_root dpkg --add-architecture armhf
fi
if $aarch64 && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  as_root dpkg --add-architecture arm64
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

# Each tablet preset builds every program of the tree that is made for the tablet.
if $armhf; then
  cmake --preset armhf >/dev/null
  cmake --build --preset armhf -j "$(nproc)"
fi
if $aarch64; then
  cmake --preset aarch64 >/dev/null
  cmake --build --preset aarch64 -j "$(nproc)"
fi
# Configured after the tablet tools are in place: the host build then also registers its
# end-to-end suites against build/armhf/pixrelay under qemu-arm and build/aarch64/pixrelay
# under qemu-aarch64.
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)"
