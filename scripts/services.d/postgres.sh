#!/usr/bin/env bash
# Starts a private PostgreSQL server for the data store tests and benchmarks.
#
# The cluster lives in a fresh temporary folder, is created with encoding SQL_ASCII (8-bit mail is
# stored byte for byte) and the C locale (case folding is ASCII only, as in the program), and
# listens only on a Unix socket in that folder. The superuser "merrowtide" gets a random password
# and every connection must give it, so the tests exercise the password path of the connect string.
#
# Output (read by scripts/run-tests): export lines for the tests and one 'cleanup:' line that stops
# the server and removes the folder. Everything else goes to stderr.
# PG_DURABLE=1 keeps fsync on (benchmarks); the tests run without it for speed.
set -euo pipefail

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [[ -z "$bindir" || ! -x "$bindir/initdb" ]]; then
  echo "postgres.sh: no PostgreSQL server installed; PostgreSQL tests will fail" >&2
  exit 0
fi

base=$(mktemp -d /tmp/merrowtide-pg.XXXXXX)
chmod 0755 "$base"
run=()
if [[ $(id -u) -eq 0 ]]; then
  # The server refuses to run as root.
  chown nobody "$base"
  run=(runuser -u nobody --)
fi

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n' "$password" >"$base/pwfile"
chmod 0600 "$base/pwfile"
[[ ${#run[@]} -eq 0 ]] || chown nobody "$base/pwfile"

# A port is still needed to name the socket file; pick one that no local server uses.
port=$(( 20000 + RANDOM % 30000 ))

fsync=off
[[ "${PG_DURABLE:-0}" == 1 ]] && fsync=on

cd "$base"
"${run[@]}" "$bindir/initdb" -D "$base/data" -E SQL_ASCII --locale=C -U merrowtide \
  --auth=scram-sha-256 --pwfile="$base/pwfile" >"$base/initdb.log" 2>&1 \
  || { cat "$base/initdb.log" >&2; rm -rf "$base"; exit 1; }
rm -f "$base/pwfile"
"${run[@]}" "$bindir/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t 60 \
  -o "-k $base -p $port -c listen_addresses= -c fsync=$fsync -c synchronous_commit=$fsync -c full_page_writes=$fsync -c max_connections=200" \
  start >&2 || { cat "$base/server.log" >&2; rm -rf "$base"; exit 1; }

stop="${run[*]} $bindir/pg_ctl -D $base/data -m immediate -w stop >/dev/null 2>&1; rm -rf $base"
echo "export MERROWTIDE_TEST_PG_HOST=$base"
echo "export MERROWTIDE_TEST_PG_PORT=$port"
echo "export MERROWTIDE_TEST_PG_USER=merrowtide"
echo "export MERROWTIDE_TEST_PG_PASSWORD=$password"
echo "cleanup: $stop"
