#!/usr/bin/env bash
# Measures pixrelay-view side by side with the least work its stream costs (LZ4F decoding alone)
# and with `lz4 -d`: its decoding side for changing and still screens, the window under Xvfb, the
# delay from a pass's last byte to the screen, and its peak memory in each mode. Installs what is
# missing and builds first. Not part of the test suite: it prints figures, ratios and how they
# stand against the goals; it fails only when something could not be run or did not check out.
#
#   scripts/bench-viewer.sh [--rounds N] [--pages N] [--rate PASSES_PER_S] [--seconds S]
#                           [--latency-passes N] [--work DIR]
#
# Defaults: 7 rounds over 12 distinct screens, the window fed 40 passes at 10 a second, pixrelay's
# own rate over 3 s; the files go to build/host/bench/viewer-bench-work.
set -euo pipefail
cd "$(dirname "$0")/.."
# /usr/bin/time (Debian "time") reads the peak memory of the viewer's runs.
scripts/quiet-setup.sh build/bench-viewer-setup.log time
exec build/host/bench/pixrelay_view_bench "$@"
