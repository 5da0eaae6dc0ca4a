#!/usr/bin/env bash
# Makes docs/screenshot.png, the README's picture of the viewer's window: the sample screen laid
# out as the newer firmware keeps it, streamed through pixrelay into pixrelay-view in a window on
# a virtual display (Xvfb), photographed once the window shows it. Run it again whenever the
# window changes. Installs what is missing and builds first.
#
#   scripts/screenshot.sh [OUTPUT.png]     (default docs/screenshot.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/screenshot.png}
work=build/screenshot
mkdir -p "$work" "$(dirname "$out")"

scripts/quiet-setup.sh "$work/setup.log"
"build/host/bench/pixrelay_sample_page" 1 >"$work/page.raw"
"build/host/bench/pixrelay_tablet_screen" bgra <"$work/page.raw" >"$work/window.raw"

# A display of its own, on the first free number from 90.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
viewer=""
cleanup() {
  [ -z "$viewer" ] || pkill -P $$ -f pixrelay 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.05
done
export DISPLAY=":$display"

# A live stream, as from the tablet: pixrelay reads the window of one screen over and over.
size=$(stat -c %s "$work/window.raw")
build/host/pixrelay -h 1 -w "$size" -b 1 -f "$work/window.raw" 2>/dev/null |
  build/host/pixrelay-view --input - 2>"$work/viewer.log" &
viewer=$!
# The title shows the stream's figures once the first picture is up; a second later they have
# settled.
shown=false
for _ in $(seq 200); do
  if xdotool search --name 'pixrelay-view' getwindowname %@ 2>/dev/null | grep -q 'passes/s'; then
    shown=true
    break
  fi
  sleep 0.05
done
if ! $shown; then
  echo "FAILED: the window did not show the sample screen:" >&2
  cat "$work/viewer.log" >&2
  exit 1
fi
sleep 1
id=$(xdotool search --name 'pixrelay-view' | head -n 1)
import -window "$id" "$out"
echo "$out: $(identify -format '%w x %h' "$out")"
