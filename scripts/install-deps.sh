#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the service need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive

# The Firebird package asks for the SYSDBA password at install time. Answer it
# up front so the install never waits for a terminal. The value is the
# server's factory default, the same one the service falls back to.
FB_SYSDBA_PASSWORD="${FB_SYSDBA_PASSWORD:-masterkey}"
echo "firebird3.0-server shared/firebird/enabled boolean true" | debconf-set-selections
echo "firebird3.0-server shared/firebird/sysdba_password/first_install password ${FB_SYSDBA_PASSWORD}" | debconf-set-selections
echo "firebird3.0-server shared/firebird/sysdba_password/new_password password ${FB_SYSDBA_PASSWORD}" | debconf-set-selections

packages=(
  build-essential cmake ninja-build g++ pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  firebird3.0-server firebird3.0-utils firebird-dev
  libboost-dev nlohmann-json3-dev libcrypto++-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libjpeg-dev
  libpcap-dev
  qt6-base-dev xvfb xauth dbus imagemagick
  rabbitmq-server
  chromium
  openssl netcat-openbsd procps iproute2
  python3-aiosmtpd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
