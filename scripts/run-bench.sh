#!/usr/bin/env bash
# Runs one benchmark of bench/ on this machine: installs the packages, starts
# Firebird, builds the RelWithDebInfo benchmark (and the service, where it
# starts one) and runs it against the local server. The first argument names
# the benchmark; the rest go to it (--help lists them). BUILD_DIR picks
# another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bench="$1"
shift
bash scripts/install-deps.sh
bash scripts/start-firebird.sh

# The benchmark connects as SYSDBA with ISC_PASSWORD; the password given to
# Firebird at install time is the default.
export ISC_PASSWORD="${ISC_PASSWORD:-${FB_SYSDBA_PASSWORD:-masterkey}}"

build_dir="${BUILD_DIR:-build/RelWithDebInfo}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target "$bench"
exec "$build_dir/bench/$bench" "$@"
