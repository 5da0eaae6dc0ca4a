#!/usr/bin/env bash
# Streams a generated sample screen through pixrelay the way the tablet would, decodes the stream
# with the lz4 command, checks that every decoded pass equals the screen, and prints the
# compression ratio and throughput; then shows the screen through pixrelay-view, in a window when
# there is a display, otherwise as a PNG. Installs what is missing and builds first.
#
#   scripts/run-sample.sh [PASSES]     (default 20 passes over a screen of 1404 x 1872 x 2 bytes)
set -euo pipefail
cd "$(dirname "$0")/.."

passes=${1:-20}
height=1872 width=1404 bytes=2
pass=$((height * width * bytes))
work=build/sample
mkdir -p "$work"

scripts/quiet-setup.sh "$work/setup.log"
pixrelay=build/host/pixrelay
sample_page=build/host/bench/pixrelay_sample_page
tablet_screen=build/host/bench/pixrelay_tablet_screen
viewer=build/host/pixrelay-view

"$sample_page" 1 >"$work/page.raw"

# A framebuffer file of the page repeated, as a screen that stays still shows it pass after
# pass. The window asked for is one row longer than the file, so pixrelay reads the file once;
# its last read returns 0, and that ends the frame with its end mark and content checksum.
for ((i = 0; i < passes; i++)); do cat "$work/page.raw"; done >"$work/passes.raw"
input=$((pass * passes))
echo "Streaming $passes passes over a sample screen ($width x $height, $bytes bytes a pixel)"
start=$(date +%s%N)
"$pixrelay" -h "$((height * passes + 1))" -w "$width" -b "$bytes" -f "$work/passes.raw" \
  >"$work/stream.lz4"
end=$(date +%s%N)
output=$(stat -c %s "$work/stream.lz4")

lz4 -d -q -c "$work/stream.lz4" >"$work/decoded.raw"
if [ "$(stat -c %s "$work/decoded.raw")" -ne "$input" ]; then
  echo "FAILED: the decoded stream holds $(stat -c %s "$work/decoded.raw") bytes, not $input" >&2
  exit 1
fi
for ((i = 0; i < passes; i++)); do
  if ! cmp -s -n "$pass" -i "$((i * pass)):0" "$work/decoded.raw" "$work/page.raw"; then
    echo "FAILED: decoded pass $((i + 1)) differs from the screen" >&2
    exit 1
  fi
done
echo "lz4 -d decoded the stream and verified its checksum; all $passes passes equal the screen"
awk -v input="$input" -v output="$output" -v ns="$((end - start))" 'BEGIN {
  printf "compression ratio %.1f : 1 (%d bytes -> %d bytes)\n", input / output, input, output
  printf "throughput %.0f MB/s (%.3f s for %d bytes)\n", input / (ns / 1e3), ns / 1e9, input
}'
rm -f "$work/passes.raw"

# The window of exactly one screen, as on the tablet: pixrelay loops over it without end, here
# until the viewer has seen three passes and goes away, which ends pixrelay with its report.
set +o pipefail
"$pixrelay" -h "$height" -w "$width" -b "$bytes" -f "$work/page.raw" 2>"$work/loop.err" |
  lz4 -d -q -c 2>/dev/null | head -c "$((3 * pass))" >"$work/loop.raw"
loop_status=${PIPESTATUS[0]}
set -o pipefail
for ((i = 0; i < 3; i++)); do
  if ! cmp -s -n "$pass" -i "$((i * pass)):0" "$work/loop.raw" "$work/page.raw" ||
    [ "$(stat -c %s "$work/loop.raw")" -ne "$((3 * pass))" ]; then
    echo "FAILED: looping over one screen, decoded pass $((i + 1)) differs from the screen" >&2
    exit 1
  fi
done
if [ "$loop_status" -ne 1 ] || ! grep -q 'Broken pipe' "$work/loop.err"; then
  echo "FAILED: pixrelay did not end with its broken-pipe report (status $loop_status):" >&2
  cat "$work/loop.err" >&2
  exit 1
fi
echo "looping over one screen: 3 decoded passes equal it; when the viewer left, pixrelay" \
  "reported it and ended with status 1"

# The sample screen laid out as the newer firmware keeps it in memory (4-byte pixels after 2,629,632
# bytes of other data), streamed as on the tablet and shown by the viewer, which finds the layout
# by itself: in a window when there is a display, otherwise as a PNG snapshot.
"$tablet_screen" bgra <"$work/page.raw" >"$work/window.raw"
tablet_geometry=(-h 1 -w "$(stat -c %s "$work/window.raw")" -b 1)
rm -f "$work/decoded.raw" "$work/loop.raw" "$work/loop.err"
# pixrelay ends with its broken-pipe report when the viewer goes; the viewer's status is the one
# that counts.
set +o pipefail
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "showing the sample screen in a window: press q to quit"
  "$pixrelay" "${tablet_geometry[@]}" -f "$work/window.raw" 2>/dev/null | "$viewer" --input -
  viewer_status=${PIPESTATUS[1]}
else
  "$pixrelay" "${tablet_geometry[@]}" -f "$work/window.raw" 2>/dev/null |
    "$viewer" --input - --snapshot "$work/screen.png"
  viewer_status=${PIPESTATUS[1]}
  [ "$viewer_status" -ne 0 ] ||
    echo "no display here: the viewer saved the sample screen as $work/screen.png"
fi
set -o pipefail
rm -f "$work/window.raw"
if [ "$viewer_status" -ne 0 ]; then
  echo "FAILED: pixrelay-view ended with status $viewer_status" >&2
  exit 1
fi
