#!/usr/bin/env bash
# Starts the local RabbitMQ broker with its STOMP plugin when port 61613 does
# not answer yet, without systemd: the Debian package's server in the
# background as user rabbitmq, as its unit does. Every listener binds to
# loopback only, so tests never open the broker to the network; the default
# guest/guest login is allowed from loopback only, which is all the tests need.
# Waits until the STOMP port answers. Safe to run again.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

port="${STOMP_PORT:-61613}"

answers() { (exec 3<>"/dev/tcp/127.0.0.1/${port}") 2>/dev/null; }

if answers; then
  exit 0
fi

conf=/etc/rabbitmq/rabbitmq.conf
marker="# Orvalis tests: loopback only"
if ! grep -qF "$marker" "$conf" 2>/dev/null; then
  mkdir -p /etc/rabbitmq
  cat >>"$conf" <<CONF
${marker}
listeners.tcp.1 = 127.0.0.1:5672
stomp.listeners.tcp.1 = 127.0.0.1:${port}
loopback_users.guest = true
management.tcp.ip = 127.0.0.1
CONF
fi
envconf=/etc/rabbitmq/rabbitmq-env.conf
if ! grep -qF "$marker" "$envconf" 2>/dev/null; then
  cat >>"$envconf" <<CONF
${marker}
NODENAME=rabbit@localhost
NODE_IP_ADDRESS=127.0.0.1
SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
CONF
fi

# The plugin list is a file; --offline writes it without a running node.
rabbitmq-plugins enable --offline rabbitmq_stomp >/dev/null

if ! pgrep -u rabbitmq -f 'beam.*rabbit' >/dev/null 2>&1; then
  mkdir -p /var/log/rabbitmq /var/lib/rabbitmq
  chown rabbitmq:rabbitmq /var/log/rabbitmq /var/lib/rabbitmq
  # epmd, which the node starts, listens on loopback only too.
  setsid -f runuser -u rabbitmq -- env HOME=/var/lib/rabbitmq ERL_EPMD_ADDRESS=127.0.0.1 \
    /usr/lib/rabbitmq/bin/rabbitmq-server </dev/null >/var/log/rabbitmq/startup_log 2>/var/log/rabbitmq/startup_err
fi

for _ in $(seq 1 1200); do
  if answers; then
    exit 0
  fi
  sleep 0.1
done
echo "RabbitMQ did not answer on STOMP port ${port}; see /var/log/rabbitmq/" >&2
exit 1
