#!/usr/bin/env bash
# Sets everything up, the tablet build included, and runs the whole test suite: the host build's
# tests, the tablet build's unit tests under qemu-arm, and the end-to-end suites a second time
# against the tablet binary (qemu-arm build/armhf/pixrelay), then the host suite once more built
# with AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzzer for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --armhf clang-16 libclang-rt-16-dev
ctest --preset host
ctest --preset armhf
ctest --preset armhf-e2e
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
ctest --preset fuzz
