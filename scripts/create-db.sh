#!/usr/bin/env bash
# Creates an empty database file (dialect 3, character set WIN1251) on the
# local Firebird server. Usage: create-db.sh /path/to/FILE.FDB
# The folder is made and handed to the firebird user, since the server process
# is the one that writes the file; a folder that user cannot reach is refused
# before anything is made.
set -euo pipefail

file="${1:?usage: create-db.sh FILE.FDB}"
user="${ISC_USER:-SYSDBA}"
password="${ISC_PASSWORD:-masterkey}"
server_user=firebird

# The path goes into an SQL string below: a line break (or any control
# character) would end the statement there, so such a path is refused.
if [[ "$file" == *[[:cntrl:]]* ]]; then
  echo "create-db.sh: the path contains a control character; choose another" >&2
  exit 1
fi

dir="$(dirname "$file")"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
file="$dir/$(basename "$file")"
if [ -e "$file" ]; then
  echo "create-db.sh: $file already exists" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ] && id "$server_user" >/dev/null 2>&1; then
  chown "$server_user:$server_user" "$dir"
  # The server needs to pass through every folder above this one as well,
  # which no chown here can give it.
  if ! runuser -u "$server_user" -- test -x "$dir" -a -w "$dir"; then
    echo "create-db.sh: the Firebird server runs as user $server_user, which cannot reach the folder $dir" \
      "(it must be able to enter every folder on the way and to write in this one)" >&2
    exit 1
  fi
fi

# In an SQL string a single quote is written twice.
quoted="${file//\'/\'\'}"
# isql reads the password from the environment rather than the command line,
# so it does not show up in the process list.
ISC_USER="$user" ISC_PASSWORD="$password" isql-fb -q -bail -sqldialect 3 <<SQL
CREATE DATABASE 'localhost:${quoted}' PAGE_SIZE 16384 DEFAULT CHARACTER SET WIN1251;
EXIT;
SQL
