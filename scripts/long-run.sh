#!/usr/bin/env bash
# A long run: pixrelay streams an endless window (a sample screen of the tablet's size, read
# pass after pass) to standard output until GIB gibibytes of it have been decoded by `lz4 -d`
# and compared with the screen repeated; then the reader leaves and pixrelay must end with its
# broken-pipe report. Meanwhile its resident memory is sampled; once the stream is under way it
# may grow by at most 512 KiB. Not part of the test suite: it takes a while.
#
#   scripts/long-run.sh [GIB]     (default 4, at least 3)
set -euo pipefail
cd "$(dirname "$0")/.."

gib=${1:-4}
if ((gib < 3)); then
  echo "usage: scripts/long-run.sh [GIB]   (GIB at least 3)" >&2
  exit 2
fi
total=$((gib * 1024 * 1024 * 1024))
limit_kib=512
warm_up=$((256 * 1024 * 1024)) # bytes read before the baseline sample
height=1872 width=1404 bytes=2
work=build/long-run
mkdir -p "$work"

scripts/quiet-setup.sh "$work/setup.log"
pixrelay=build/host/pixrelay
build/host/bench/pixrelay_sample_page 1 >"$work/page.raw"
pass=$(stat -c %s "$work/page.raw")

rm -f "$work/stream" "$work/samples"
mkfifo "$work/stream"
start=$(date +%s%N)
"$pixrelay" -h "$height" -w "$width" -b "$bytes" -f "$work/page.raw" \
  >"$work/stream" 2>"$work/pixrelay.err" &
pid=$!

# Bytes read so far (rchar) and resident memory in KiB (VmRSS), every 20 ms while it runs.
(
  while rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) &&
    read_bytes=$(awk '/^rchar:/ { print $2 }' "/proc/$pid/io" 2>/dev/null) &&
    [ -n "$rss" ]; do
    echo "$read_bytes $rss"
    sleep 0.02
  done
) >"$work/samples" &
sampler=$!

# The screen repeated without end; a cat killed by the closed pipe ends the loop.
screens() { while cat "$work/page.raw"; do :; done; }

echo "Streaming $gib GiB through an endless window of $pass bytes ($width x $height x $bytes)"
set +e +o pipefail
lz4 -d -q -c <"$work/stream" 2>/dev/null | head -c "$total" | cmp -s - <(screens | head -c "$total")
compared=$?
wait "$pid"
status=$?
set -e -o pipefail
end=$(date +%s%N)
wait "$sampler" || true

failed=0
if ((compared != 0)); then
  echo "FAILED: the decoded stream is not the screen repeated for $total bytes" >&2
  failed=1
fi
report="Error: Error while compressing framebuffer stream

Caused by:
    0: error writing to the output you gave me
    1: Broken pipe (os error 32)"
if ((status != 1)) || [ "$(cat "$work/pixrelay.err")" != "$report" ]; then
  echo "FAILED: pixrelay did not end with its broken-pipe report (status $status):" >&2
  cat "$work/pixrelay.err" >&2
  failed=1
fi

awk -v warm_up="$warm_up" -v limit="$limit_kib" -v ns="$((end - start))" -v total="$total" '
  { read_bytes = $1; rss = $2; samples++
    if (samples == 1 || rss > peak) peak = rss
    if (base == "" && read_bytes >= warm_up) { base = rss; base_read = read_bytes }
    if (base != "" && rss > peak_after) peak_after = rss
    last_read = read_bytes; last = rss }
  END {
    if (base == "") { print "FAILED: too few samples after the warm-up"; exit 1 }
    growth = peak_after - base
    printf "decoded and compared %.0f bytes (%.2f GiB) in %.1f s (%.0f MB/s)\n",
           total, total / 2^30, ns / 1e9, total / (ns / 1e3)
    printf "pixrelay read %.0f bytes (%.2f GiB); %d memory samples\n", last_read, last_read / 2^30,
           samples
    printf "resident memory: %d KiB after %d MiB read, at most %d KiB after it, %d KiB at the end;" \
           " peak %d KiB\n", base, base_read / 2^20, peak_after, last, peak
    printf "growth %d KiB (limit %d KiB): %s\n", growth, limit, growth <= limit ? "ok" : "TOO MUCH"
    exit growth <= limit ? 0 : 1
  }' "$work/samples" || failed=1

rm -f "$work/stream"
if ((failed)); then
  exit 1
fi
echo "long run passed"
