#!/usr/bin/env bash
# The synchronisation benchmark (bench/sync_upload; see scripts/run-bench.sh).
# Arguments go to it: --rounds N, --fanout K.
exec bash "$(dirname "$0")/run-bench.sh" sync_upload "$@"
