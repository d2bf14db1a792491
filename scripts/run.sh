#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs the service in the foreground
# against the local Firebird server: installs the packages, starts Firebird,
# builds, makes the program folder (ORVALIS_HOME, default /var/lib/orvalis)
# with its databases when they are absent, and starts Orvalis. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/start-firebird.sh
bash scripts/build.sh --target Orvalis Orvadock

home="${ORVALIS_HOME:-/var/lib/orvalis}"
bash scripts/prepare-home.sh "$home"
exec "build/${BUILD_TYPE:-RelWithDebInfo}/Orvalis" --console --home "$home"
