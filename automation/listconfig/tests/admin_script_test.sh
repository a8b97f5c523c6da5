#!/usr/bin/env bash
# A whole administration task through merrowtide-script only, in a private instance: create a
# list, add three subscribers, set their options, read them back, delete the list. The database is
# checked apart, with the sqlite3 client.
#
# usage: admin_script_test.sh MERROWTIDE-SCRIPT MERROWTIDE-DBINIT LIBRUDDOCK
set -euo pipefail
script=$1 dbinit=$2 library=$3

root=$(mktemp -d /tmp/merrowtide-script-test.XXXXXX)
trap 'rm -rf "$root"' EXIT
# The instance is found from its root alone: every program reads the data source from the
# instance's own ODBC files.
export MERROWTIDE_ROOT=$root
unset ODBCSYSINI ODBCINI
"$dbinit" >/dev/null
# Registration as an installer does it: the component's own DllRegisterServer. A sanitizer build
# of the library needs its runtime loaded first into the Python that calls it (whose own leaks
# are not ours to count).
preload=$(ldd "$library" | awk '/libasan/ { print $3 }')
LD_PRELOAD=${preload:-} ASAN_OPTIONS=detect_leaks=0 \
  python3 -c 'import ctypes, sys; sys.exit(ctypes.CDLL(sys.argv[1]).DllRegisterServer() & 0xff)' "$library"

ini=$root/etc/merrowtide/odbc.ini
db=$(sed -n 's/^Database *= *//p' "$ini" | head -n 1)
[[ -n "$db" && -f "$db" ]] || { echo "no SQLite database in $ini" >&2; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }
run() { "$script" Ruddock.ListServerConfig "$@"; }
expect() {  # expect WANTED -- merrowtide-script steps...
  local wanted=$1; shift
  local got
  got=$(run "$@") || fail "merrowtide-script $* failed"
  [[ "$got" == "$wanted" ]] || fail "merrowtide-script $*: got [$got], wanted [$wanted]"
}
sql() { sqlite3 -batch -noheader "$db" "$1"; }

# Create the list with its options, and three users.
expect $'[object]\nTrue' call NewListItem -- put Name Chat -- put ListType 77 -- put AllowDigest -1 \
  -- put Moderator mod@example.org -- call Save
for u in ann bob cy; do
  expect $'[object]\nTrue' call NewUser -- put email "$u@example.org" -- call Save
done
[[ $(sql "select count(*) from listname where name = 'Chat' and list_type = 'M'") == 1 ]] || fail "list row"

# Three subscribers, added at once through the list.
expect "[object]" call GetListItem chat -- call AddUser ann@example.org -- call AddUser BOB@example.org \
  -- call AddUser cy@example.org
[[ $(sql "select count(*) from subscrib s, listname l where s.area_id = l.area_id and l.name = 'Chat'") == 3 ]] \
  || fail "three memberships"

# Options of one member, then everything read back.
expect $'[object]\nTrue' call GetListSubscriber bob@example.org Chat -- put DigestMode -1 -- put NoMail -1 \
  -- put Conceal 0 -- call Save
expect $'[object]\nTrue\nTrue\nFalse\nFalse' call GetListSubscriber bob@example.org Chat -- get DigestMode \
  -- get NoMail -- get Conceal -- get Banned
expect $'[object]\nChat\n77\nTrue\nmod@example.org' call GetListItem CHAT -- get Name -- get ListType \
  -- get AllowDigest -- get Moderator
[[ $(sql "select digest || no_mail || conceal from subscrib s, users u where s.user_id = u.user_id and u.email_addr = 'bob@example.org'") == 110 ]] \
  || fail "member options in the database"

# Delete the list: its memberships go with it, and it is no longer found.
expect "" call DeleteListItem Chat
[[ $(sql "select count(*) from listname") == 0 && $(sql "select count(*) from subscrib") == 0 ]] \
  || fail "list deleted"
if err=$(run call GetListItem Chat 2>&1); then fail "deleted list still found"; fi
[[ "$err" == *"0x80040202"*"List not found."* ]] || fail "missing list reported as: $err"
echo "admin script: ok"
