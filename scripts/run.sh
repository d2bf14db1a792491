#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and builds the service.
# The service itself (start-up, stop, systemd unit) is not wired yet, so this
# stops after the build; build/RelWithDebInfo/Orvalis is the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/start-firebird.sh
bash scripts/build.sh
