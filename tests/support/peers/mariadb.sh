#!/usr/bin/env bash
# A private MariaDB server for the ledger tests.
#
#   mariadb.sh start DIR   initialises DIR/mariadb, starts mariadbd on a free loopback
#                          port with its own socket and pid file, creates a user with a
#                          password, a database and an admin login, and prints the
#                          export lines the tests read (nothing else on stdout)
#   mariadb.sh stop DIR    shuts that server down
#
# It reads no option file (--no-defaults), so neither /etc/mysql nor a running system
# server is touched. It never looks up a host name (a machine without /etc/hosts or DNS
# works): the server listens on 127.0.0.1 with --skip-name-resolve and the tests log in
# from '%'. Everything it writes besides the export lines goes to DIR/mariadb/peer.log
# (the server's own log is DIR/mariadb/error.log); on failure it names the step and
# shows the last lines of both.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/../../../scripts/lib.sh"

cmd=${1:-}
dir=${2:-}
if [[ -z $cmd || -z $dir ]]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
mkdir -p "$dir"
base=$(cd "$dir" && pwd)/mariadb
data=$base/data
tmp=$base/tmp
sock=$base/mariadb.sock
pidf=$base/mariadb.pid
logf=$base/peer.log

fail() {
  echo "mariadb.sh: $*" >&2
  local f
  for f in "$logf" "$base/error.log"; do show_log "$f" 30; done
  exit 1
}

# A random high loopback port on which nothing answers now; if the server still cannot
# bind it, the start below tries another one. Bash only: a fresh machine may lack python.
free_port() {
  local port i
  for ((i = 0; i < 50; i++)); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

random_secret() {
  od -An -tx1 -N16 /dev/urandom | tr -d ' \n'
}

admin() {
  "$client_admin" --no-defaults --socket="$sock" --user=root "$@"
}

start() {
  local server install client
  server=$(find_bin mariadbd mysqld) || fail "mariadbd not found (run scripts/install-deps)"
  install=$(find_bin mariadb-install-db mysql_install_db) || fail "mariadb-install-db not found"
  client=$(find_bin mariadb mysql) || fail "mariadb client not found"
  client_admin=$(find_bin mariadb-admin mysqladmin) || fail "mariadb-admin not found"

  rm -rf "$base"
  mkdir -p "$data" "$tmp"
  : >"$logf"
  local me
  me=$(id -un)

  # --force skips the script's check that this machine's host name (or "localhost")
  # resolves, which fails where /etc/hosts is missing; nothing here needs a name, and the
  # rows it writes for the host name are deleted below.
  # A temporary directory of its own: the server names its temporary tables without
  # regard to other servers, so two initialising at once in a shared /tmp (the Galera
  # peer's, another checkout's) take each other's files and one fails.
  "$install" --no-defaults --datadir="$data" --tmpdir="$tmp" --user="$me" --force \
    --skip-name-resolve --auth-root-authentication-method=normal --skip-test-db >>"$logf" 2>&1 ||
    fail "mariadb-install-db failed"

  local port attempt up=0
  for attempt in 1 2 3 4 5; do
    port=$(free_port) || fail "no free loopback port found"
    "$server" --no-defaults --user="$me" --datadir="$data" --tmpdir="$tmp" --socket="$sock" \
      --pid-file="$pidf" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
      --log-error="$base/error.log" --innodb-buffer-pool-size=64M \
      --innodb-log-file-size=16M --max-connections=500 >>"$logf" 2>&1 </dev/null &
    local spid=$!
    # Bounded wait: 60 s for the server to answer on its socket.
    local i
    for ((i = 0; i < 300; i++)); do
      if admin --connect-timeout=2 ping >>"$logf" 2>&1; then
        up=1
        break
      fi
      if ! kill -0 "$spid" 2>/dev/null; then
        break
      fi
      sleep 0.2
    done
    ((up)) && break
    kill "$spid" 2>/dev/null || true
    wait "$spid" 2>/dev/null || true
    echo "attempt $attempt on port $port failed" >>"$logf"
  done
  ((up)) || fail "mariadbd did not start"

  local user=corvane pass adminuser=corvane_admin adminpass db=corvane
  pass=$(random_secret)
  adminpass=$(random_secret)
  "$client" --no-defaults --socket="$sock" --user=root >>"$logf" 2>&1 <<SQL ||
-- Only the socket login of root stays; the tests log in over TCP with their own users.
DELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host <> 'localhost');
FLUSH PRIVILEGES;
CREATE USER '$user'@'%' IDENTIFIED BY '$pass';
CREATE USER '$adminuser'@'%' IDENTIFIED BY '$adminpass';
GRANT ALL PRIVILEGES ON *.* TO '$adminuser'@'%' WITH GRANT OPTION;
CREATE DATABASE \`$db\`;
GRANT ALL PRIVILEGES ON \`$db\`.* TO '$user'@'%';
FLUSH PRIVILEGES;
SQL
    fail "creating the users and the database failed"

  printf 'export CORVANE_TEST_MYSQL_HOST=%q\n' "127.0.0.1:$port"
  printf 'export CORVANE_TEST_MYSQL_USER=%q\n' "$user"
  printf 'export CORVANE_TEST_MYSQL_PASSWORD=%q\n' "$pass"
  printf 'export CORVANE_TEST_MYSQL_DB=%q\n' "$db"
  printf 'export CORVANE_TEST_MYSQL_ROOT_USER=%q\n' "$adminuser"
  printf 'export CORVANE_TEST_MYSQL_ROOT_PASSWORD=%q\n' "$adminpass"
}

stop() {
  [[ -d $base ]] || return 0
  client_admin=$(find_bin mariadb-admin mysqladmin) || client_admin=
  if [[ -n $client_admin && -S $sock ]]; then
    timeout 30 "$client_admin" --no-defaults --socket="$sock" --user=root \
      --connect-timeout=5 shutdown >>"$logf" 2>&1 || true
  fi
  if [[ -f $pidf ]]; then
    local pid i
    pid=$(cat "$pidf" 2>/dev/null || true)
    if [[ -n $pid ]]; then
      for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
      done
      if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for ((i = 0; i < 50; i++)); do
          kill -0 "$pid" 2>/dev/null || break
          sleep 0.2
        done
        kill -KILL "$pid" 2>/dev/null || true
      fi
    fi
  fi
}

case $cmd in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
