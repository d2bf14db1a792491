#!/usr/bin/env bash
# Creates the two databases of a new installation, DIR/CBASE.FDB and
# DIR/GBASE.FDB, on the local Firebird server, with the tables they come with.
# The service's schema upgrade adds the rest at its first start.
# Usage: create-databases.sh DIR
# The password is taken from ISC_PASSWORD (default masterkey), the user from
# ISC_USER (default SYSDBA).
# The Firebird server (user firebird) writes the files: a folder that user
# cannot reach is refused, with its name, before anything is made.
set -euo pipefail

dir="${1:?usage: create-databases.sh DIR}"
here="$(cd "$(dirname "$0")" && pwd)"
sql="$here/../server/resources/sql"
export ISC_USER="${ISC_USER:-SYSDBA}"
export ISC_PASSWORD="${ISC_PASSWORD:-masterkey}"

for script in cbase_create.sql gbase_create.sql; do
  if [ ! -r "$sql/$script" ]; then
    echo "create-databases.sh: $sql/$script not found" >&2
    exit 1
  fi
done

mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
cbase="$dir/CBASE.FDB"
gbase="$dir/GBASE.FDB"

# Both names are checked before anything is made, so an existing installation
# is never half overwritten.
for file in "$cbase" "$gbase"; do
  if [ -e "$file" ]; then
    echo "create-databases.sh: $file already exists" >&2
    exit 1
  fi
done

# Databases made by this run; dropped again when a later step fails, so that
# a second attempt does not trip over a half-built file.
made=()
cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    local file
    for file in "${made[@]}"; do
      echo "create-databases.sh: dropping $file" >&2
      isql-fb -q "localhost:$file" <<<"DROP DATABASE;" >/dev/null 2>&1 || true
    done
  fi
  exit "$rc"
}
trap cleanup EXIT

# The credentials travel through the environment (exported above), never on
# the command line, so they do not show up in the process list.
build() {
  local file="$1" script="$2"
  bash "$here/create-db.sh" "$file"
  made+=("$file")
  isql-fb -q -bail -i "$sql/$script" "localhost:$file"
}

build "$cbase" cbase_create.sql
build "$gbase" gbase_create.sql
echo "created $cbase and $gbase"
