#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs the service in the foreground
# against the local Firebird server: installs the packages, starts Firebird,
# builds, makes the program folder (ORVALIS_HOME, default /var/lib/orvalis)
# with its databases when they are absent, and starts Orvalis. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/start-firebird.sh
bash scripts/build.sh

home="${ORVALIS_HOME:-/var/lib/orvalis}"
mkdir -p "$home"
if [ ! -f "$home/settings.ini" ]; then
  printf '[main]\r\nDB_path=%s\r\n' "$home/DB" > "$home/settings.ini"
  chmod 600 "$home/settings.ini"
fi
if [ ! -f "$home/DB/CBASE.FDB" ]; then
  bash scripts/create-databases.sh "$home/DB"
fi
exec "build/${BUILD_TYPE:-RelWithDebInfo}/Orvalis" --console --home "$home"
