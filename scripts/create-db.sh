#!/usr/bin/env bash
# Creates an empty database file (dialect 3, character set WIN1251) on the
# local Firebird server. Usage: create-db.sh /path/to/FILE.FDB
# The folder is made and handed to the firebird user, since the server process
# is the one that writes the file.
set -euo pipefail

file="${1:?usage: create-db.sh FILE.FDB}"
user="${ISC_USER:-SYSDBA}"
password="${ISC_PASSWORD:-masterkey}"
dir="$(dirname "$file")"

mkdir -p "$dir"
file="$(cd "$dir" && pwd)/$(basename "$file")"
if [ "$(id -u)" -eq 0 ] && id firebird >/dev/null 2>&1; then
  chown firebird:firebird "$dir"
fi
if [ -e "$file" ]; then
  echo "create-db.sh: $file already exists" >&2
  exit 1
fi

# isql reads the password from the environment rather than the command line,
# so it does not show up in the process list.
ISC_USER="$user" ISC_PASSWORD="$password" isql-fb -q -sqldialect 3 <<SQL
CREATE DATABASE 'localhost:${file}' PAGE_SIZE 16384 DEFAULT CHARACTER SET WIN1251;
EXIT;
SQL
