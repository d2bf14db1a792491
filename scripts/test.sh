#!/usr/bin/env bash
# Everything the tests need on a fresh Debian 12 machine: the packages, a
# running Firebird server, the builds and the test runs. Without BUILD_TYPE the
# suite runs twice: under AddressSanitizer + UBSan, then under ThreadSanitizer.
# Extra arguments go to ctest (for example -R Settings). The Tsan build holds
# only the tests that start threads (tests/CMakeLists.txt) and no benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/start-firebird.sh
bash scripts/start-rabbitmq.sh

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# A compiler cache, when the machine has one, makes the second run cheap
# (CCACHE_DISABLE=1 builds without it).
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && [ -z "${CCACHE_DISABLE:-}" ] &&
   command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
# Many tests wait on sockets, the database or timers rather than compute, so
# CTest runs a few more of them than there are processors.
jobs="${CTEST_JOBS:-$(( $(nproc) + 2 ))}"
# The sanitizers' other settings are built into the programs (sanitizer_options.cpp).

run_suite() {
  local build_type="$1"
  local build_dir="build/${build_type}"
  echo "== ${build_type} build"
  BUILD_TYPE="$build_type" BUILD_DIR="$build_dir" bash scripts/build.sh
  (cd "$build_dir" && ctest --output-on-failure -j "$jobs" "${@:2}")
}

# The programs as scripts/run.sh builds them: an optimised build warns of
# things the sanitizer builds do not see, and any warning fails it.
build_programs() {
  echo "== RelWithDebInfo programs"
  BUILD_TYPE=RelWithDebInfo BUILD_DIR=build/RelWithDebInfo bash scripts/build.sh --target Orvalis Orvadock
}

if [ -n "${BUILD_TYPE:-}" ]; then
  run_suite "$BUILD_TYPE" "$@"
else
  build_programs
  run_suite Sanitize "$@"
  run_suite Tsan "$@"
fi
