#!/usr/bin/env bash
# The event ingest benchmark (bench/event_ingest; see scripts/run-bench.sh).
# Arguments go to it: -k controllers, -r records per packet, -n packets per
# controller, -w window; --help lists them.
exec bash "$(dirname "$0")/run-bench.sh" event_ingest "$@"
