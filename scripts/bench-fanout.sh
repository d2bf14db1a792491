#!/usr/bin/env bash
# Runs the WebSocket fan-out benchmark on this machine: installs the packages,
# starts Firebird, builds the RelWithDebInfo service and benchmark, and runs
# bench/ws_fanout against the local server. Arguments go to the benchmark
# (-c clients, -k controllers, --rates R1,R2,..., -d seconds per step, --grace,
# -t client threads; --help lists them). BUILD_DIR picks another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/start-firebird.sh

# The benchmark connects as SYSDBA with ISC_PASSWORD; the password given to
# Firebird at install time is the default.
export ISC_PASSWORD="${ISC_PASSWORD:-${FB_SYSDBA_PASSWORD:-masterkey}}"

build_dir="${BUILD_DIR:-build/RelWithDebInfo}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target ws_fanout
exec "$build_dir/bench/ws_fanout" "$@"
