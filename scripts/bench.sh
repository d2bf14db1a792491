#!/usr/bin/env bash
# Runs the event ingest benchmark on this machine: installs the packages,
# starts Firebird, builds the RelWithDebInfo service and benchmark, and runs
# bench/event_ingest against the local server. Arguments go to the benchmark
# (-k controllers, -r records per packet, -n packets per controller, -w window;
# --help lists them). BUILD_DIR picks another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/start-firebird.sh

# The benchmark connects as SYSDBA with ISC_PASSWORD; the password given to
# Firebird at install time is the default.
export ISC_PASSWORD="${ISC_PASSWORD:-${FB_SYSDBA_PASSWORD:-masterkey}}"

build_dir="${BUILD_DIR:-build/RelWithDebInfo}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target event_ingest
exec "$build_dir/bench/event_ingest" "$@"
