#!/usr/bin/env bash
# Makes a program folder ready for the service: the folder, a settings.ini
# naming its DB/ folder, and both databases there, each only when absent.
# Usage: prepare-home.sh DIR
# settings.ini comes to hold the database password, so a new one is readable
# by its owner alone; one that is there is left as it is, mode included.
set -euo pipefail

home="${1:?usage: prepare-home.sh DIR}"
here="$(cd "$(dirname "$0")" && pwd)"

mkdir -p "$home"
home="$(cd "$home" && pwd)"
if [ ! -f "$home/settings.ini" ]; then
  # Made with the final mode, never readable by others on the way.
  (umask 077 && printf '[main]\r\nDB_path=%s\r\n' "$home/DB" > "$home/settings.ini")
fi
if [ ! -f "$home/DB/CBASE.FDB" ]; then
  bash "$here/create-databases.sh" "$home/DB"
fi
# The pages' shared files, as the repository has them now.
mkdir -p "$home/webinc"
cp "$here/../server/resources/web/"* "$home/webinc/"
