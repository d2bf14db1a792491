#!/usr/bin/env bash
# Everything the tests need on a fresh Debian 12 machine: the packages, a
# running Firebird server, a build (AddressSanitizer + UBSan unless BUILD_TYPE
# says otherwise) and the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/start-firebird.sh
export BUILD_TYPE="${BUILD_TYPE:-Sanitize}"
export BUILD_DIR="${BUILD_DIR:-build/${BUILD_TYPE}}"
bash scripts/build.sh
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" "$@"
