#!/usr/bin/env bash
# The creation script makes a dialect 3, WIN1251 database on the running server.
set -euo pipefail
scripts="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
# The server needs its way through the test's folder.
chmod 755 "$dir"
export ISC_USER=SYSDBA
export ISC_PASSWORD="${ISC_PASSWORD:-masterkey}"

# Prints the character set and dialect of a database file.
describe() {
  isql-fb -q "localhost:$1" <<'SQL'
SELECT 'CS=' || TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE;
SELECT 'DIALECT=' || MON$SQL_DIALECT FROM MON$DATABASE;
SQL
}

bash "$scripts/create-db.sh" "$dir/T.FDB"
out="$(describe "$dir/T.FDB")"
echo "$out"
grep -q 'CS=WIN1251' <<<"$out"
grep -q 'DIALECT=3' <<<"$out"
# A second run on the same file must refuse rather than touch it.
if bash "$scripts/create-db.sh" "$dir/T.FDB" 2>/dev/null; then
  echo "second creation of the same file succeeded" >&2
  exit 1
fi

# The path goes into SQL as a string: quotes, a semicolon and shell words in
# it make a database at exactly that path, and nowhere else.
odd="$dir/it's; a \"test\" \$HOME \`x\`"
bash "$scripts/create-db.sh" "$odd/T'1.FDB"
out="$(describe "$odd/T'1.FDB")"
grep -q 'CS=WIN1251' <<<"$out"
made="$(cd "$dir" && find . -name '*.FDB' | sort | paste -sd '|' -)"
if [ "$made" != "./T.FDB|./it's; a \"test\" \$HOME \`x\`/T'1.FDB" ]; then
  echo "databases made: $made" >&2
  exit 1
fi

# A line break cannot be put into the SQL: the path is refused, nothing made.
if err="$(bash "$scripts/create-db.sh" "$dir/two
lines.FDB" 2>&1)"; then
  echo "a path with a line break was taken" >&2
  exit 1
fi
echo "$err"
grep -q 'control character' <<<"$err"
[ ! -e "$dir/two
lines.FDB" ]

# A folder the server's user cannot reach is named in the refusal, before the
# server is asked for anything.
if [ "$(id -u)" -eq 0 ] && id firebird >/dev/null 2>&1; then
  mkdir -m 700 "$dir/closed"
  if err="$(bash "$scripts/create-db.sh" "$dir/closed/db/T.FDB" 2>&1)"; then
    echo "a database was made in a folder the server cannot reach" >&2
    exit 1
  fi
  echo "$err"
  grep -qF "user firebird, which cannot reach the folder $dir/closed/db" <<<"$err"
  if grep -q 'Statement failed' <<<"$err"; then
    echo "the server was asked anyway" >&2
    exit 1
  fi
else
  echo "skipped: the unreachable folder needs root and the firebird user"
fi
