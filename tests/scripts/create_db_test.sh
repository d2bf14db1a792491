#!/usr/bin/env bash
# The creation script makes a dialect 3, WIN1251 database on the running server.
set -euo pipefail
scripts="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
bash "$scripts/create-db.sh" "$dir/T.FDB"
out="$(ISC_USER=SYSDBA ISC_PASSWORD="${ISC_PASSWORD:-masterkey}" isql-fb -q "localhost:$dir/T.FDB" <<'SQL'
SELECT 'CS=' || TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE;
SELECT 'DIALECT=' || MON$SQL_DIALECT FROM MON$DATABASE;
SQL
)"
echo "$out"
grep -q 'CS=WIN1251' <<<"$out"
grep -q 'DIALECT=3' <<<"$out"
# A second run on the same file must refuse rather than touch it.
if bash "$scripts/create-db.sh" "$dir/T.FDB" 2>/dev/null; then
  echo "second creation of the same file succeeded" >&2
  exit 1
fi
