#!/usr/bin/env bash
# Runs scripts/setup.sh with its output kept in LOG, showing the end of the log if it fails.
#
#   scripts/quiet-setup.sh LOG [setup.sh arguments...]
set -euo pipefail
log=$1
shift
mkdir -p "$(dirname "$log")"
echo "Setting up and building (log: $log) ..."
if ! "$(dirname "$0")/setup.sh" "$@" >"$log" 2>&1; then
  tail -n 30 "$log"
  exit 1
fi
