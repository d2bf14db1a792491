#!/usr/bin/env bash
# The WebSocket fan-out benchmark (bench/ws_fanout; see scripts/run-bench.sh).
# Arguments go to it: -c clients, -k controllers, --rates R1,R2,..., -d seconds
# per step, --grace, -t client threads; --help lists them.
exec bash "$(dirname "$0")/run-bench.sh" ws_fanout "$@"
