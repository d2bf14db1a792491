#!/usr/bin/env bash
# The program folder that run.sh makes: settings.ini naming DB/, readable by
# its owner alone whatever the umask, and both databases; a second run leaves
# what is there as it is.
# Usage: prepare_home_test.sh SCRIPTS_DIR
set -euo pipefail
scripts="$1"
dir="$(mktemp -d)"
export ISC_USER=SYSDBA
export ISC_PASSWORD="${ISC_PASSWORD:-masterkey}"
home="$dir/home"
cleanup() {
  local file
  for file in "$home/DB/CBASE.FDB" "$home/DB/GBASE.FDB"; do
    if [ -e "$file" ]; then
      isql-fb -q "localhost:$file" <<<"DROP DATABASE;" >/dev/null 2>&1 || true
    fi
  done
  rm -rf "$dir"
}
trap cleanup EXIT
# The server needs its way through the test's folder.
chmod 755 "$dir"
umask 022

mode() { stat -c %a "$1"; }
fail() {
  echo "$1" >&2
  exit 1
}

bash "$scripts/prepare-home.sh" "$home"
[ "$(mode "$home/settings.ini")" = 600 ] || fail "settings.ini is mode $(mode "$home/settings.ini"), not 600"
[ "$(cat "$home/settings.ini")" = "$(printf '[main]\r\nDB_path=%s\r' "$home/DB")" ] ||
  fail "settings.ini holds: $(cat -A "$home/settings.ini")"
for file in CBASE.FDB GBASE.FDB; do
  [ -f "$home/DB/$file" ] || fail "DB/$file was not made"
done

# What is there stays: the settings with the mode their owner gave them, and
# the databases (a second creation would refuse and fail the run).
printf '[main]\r\nDB_path=%s\r\nDB_pass=x\r\n' "$home/DB" > "$home/settings.ini"
chmod 640 "$home/settings.ini"
before="$(cat "$home/settings.ini")"
bash "$scripts/prepare-home.sh" "$home"
[ "$(mode "$home/settings.ini")" = 640 ] || fail "an existing settings.ini changed its mode"
[ "$(cat "$home/settings.ini")" = "$before" ] || fail "an existing settings.ini was rewritten"
echo "ok: prepare-home.sh"
