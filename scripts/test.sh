#!/usr/bin/env bash
# Sets everything up, both tablet builds included, and runs the whole test suite: the host
# build's tests, each tablet build's unit tests under its emulator (qemu-arm, qemu-aarch64), and
# the end-to-end suites again against each tablet binary (build/armhf/pixrelay,
# build/aarch64/pixrelay), then the host suite once more built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzzer for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --armhf --aarch64 clang-16 libclang-rt-16-dev
ctest --preset host
ctest --preset armhf
ctest --preset armhf-e2e
ctest --preset aarch64
ctest --preset aarch64-e2e
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
ctest --preset fuzz
