#!/usr/bin/env bash
# Measures pixrelay side by side with the lz4 command and with the least work its stream costs,
# and its memory over an endless run. Installs what is missing and builds first. Not part of the
# test suite: it prints figures and ratios, and whether they meet the goals; it fails only when
# something could not be run or a stream did not check out.
#
#   scripts/bench.sh [--rounds N] [--pages N] [--seconds S] [--work DIR]
#
# Defaults: 11 rounds over 20 distinct screens (105 MB), endless runs of 3 s; the files go to
# build/host/bench/bench-work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/quiet-setup.sh build/bench-setup.log
exec build/host/bench/pixrelay_bench "$@"
