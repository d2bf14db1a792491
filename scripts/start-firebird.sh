#!/usr/bin/env bash
# Starts the local Firebird 3.0 server when it is not running yet, without
# systemd: the Debian package's guardian as user firebird, as its init script
# does. Waits until port 3050 answers.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

port="${FB_PORT:-3050}"

answers() { (exec 3<>"/dev/tcp/127.0.0.1/${port}") 2>/dev/null; }

if ! pidof /usr/sbin/fbguard >/dev/null 2>&1 && ! answers; then
  run=/var/run/firebird3.0
  mkdir -p "$run"
  chmod 0770 "$run"
  chown firebird:firebird "$run"
  rm -f "$run/firebird.pid"
  start-stop-daemon --start --quiet --chuid firebird --pidfile "$run/firebird.pid" \
    --exec /usr/sbin/fbguard -- -daemon -forever -pidfile "$run/firebird.pid"
fi

for _ in $(seq 1 300); do
  if answers; then
    exit 0
  fi
  sleep 0.1
done
echo "Firebird did not answer on port ${port}" >&2
exit 1
