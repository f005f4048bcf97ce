#!/usr/bin/env bash
# A private three-node MariaDB Galera cluster with HAProxy in front as its one writer
# endpoint, for the tests of Corvane on a replicated database.
#
#   galera.sh start DIR          picks free loopback ports, writes each node's option file
#                                under DIR/galera/nN, prints the export lines the tests read
#                                (nothing else on stdout) and returns at once; the cluster
#                                comes up in the background (bootstrap n1, then n2 and n3
#                                join by rsync SST, then HAProxy), so that it neither delays
#                                the other peers nor stops them from starting if it fails
#   galera.sh wait DIR           waits (bounded) until that start has finished; exits 0 when
#                                the cluster is up, or 1 with the reason and log tails
#   galera.sh stop DIR           stops HAProxy and every node, whatever state they are in,
#                                and waits until each process has ended
#   galera.sh stop-node DIR N    shuts node N (1-3) down cleanly and waits for its end
#   galera.sh kill-node DIR N    kills node N with SIGKILL and waits for its end
#   galera.sh start-node DIR N   starts node N again: it rejoins the cluster and catches up
#                                (by IST where it can: after a kill its position is
#                                recovered with --wsrep-recover first); returns when the
#                                node is synced
#   galera.sh status DIR         one line per node: its name, whether it runs, its state
#
# HAProxy sends every connection to n1 while n1 is synced, to n2 when it is not, to n3
# when neither is. An external check asks each node for wsrep_local_state = 4 (synced)
# and wsrep_ready = ON, so a node that accepts logins but is not part of the primary
# component (or is still catching up) gets no writes. When a node is marked down its
# sessions are cut, and when n1 comes back the sessions on the backups are cut too: at
# no time do two nodes take writes through the proxy for long.
#
# Like the single MariaDB peer it reads no system option file, touches nothing outside
# DIR and never looks up a host name. Everything besides the export lines goes to
# DIR/galera/peer.log; each node logs to DIR/galera/nN/error.log, HAProxy to
# DIR/galera/haproxy/haproxy.log.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/../../../scripts/lib.sh"

cmd=${1:-}
dir=${2:-}
usage() {
  echo "usage: $0 start|wait|stop|status DIR, or $0 stop-node|kill-node|start-node DIR N" >&2
  exit 2
}
[[ -n $cmd && -n $dir ]] || usage
mkdir -p "$dir"
base=$(cd "$dir" && pwd)/galera
logf=$base/peer.log
statef=$base/state
readyf=$base/ready
self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
nodes=(1 2 3)

note() { echo "$(date +%T.%N | cut -c1-12) $*" >>"$logf"; }

# The last lines of every log that can tell why, on standard error.
show_logs() {
  local f
  for f in "$logf" "$base"/n?/install.log "$base"/n?/error.log "$base"/n?/recover.log "$base/haproxy/haproxy.log"; do
    show_log "$f" 25
  done
}

fail() {
  echo "galera.sh: $*" >&2
  show_logs
  exit 1
}

# True while the process runs. A process whose parent is gone may stay a zombie where
# nothing reaps it; a zombie has ended.
alive() {
  local pid=$1 state
  [[ -n $pid ]] || return 1
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z && $state != X ]]
}

# Waits up to $2 tenths of a second for process $1 to end; true when it has.
wait_gone() {
  local pid=$1 tenths=$2 i
  for ((i = 0; i < tenths; i++)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  ! alive "$pid"
}

# Ends process $1: SIGTERM, a bounded wait, then SIGKILL and a wait for its end.
end_process() {
  local pid=$1
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait_gone "$pid" 300 && return 0
  kill -KILL "$pid" 2>/dev/null || true
  wait_gone "$pid" 100 || true
}

# A random loopback port on which nothing answers now and that this start has not handed
# out yet. It lies below the kernel's range for outgoing connections: a port in that range
# can be taken as the local end of any connection between this check and the node's bind
# (a busy test run opens thousands), and Galera then aborts with "Address already in use".
taken=" "
port_low=10000
port_span=$(($(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768) - port_low))
((port_span >= 2000)) || { port_low=20000; port_span=40000; }
free_port() {
  local port i
  for ((i = 0; i < 200; i++)); do
    port=$((port_low + (RANDOM * 32768 + RANDOM) % port_span))
    [[ $taken == *" $port "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      taken+="$port "
      echo "$port"
      return 0
    fi
  done
  return 1
}

random_secret() { od -An -tx1 -N16 /dev/urandom | tr -d ' \n'; }

load_state() {
  [[ -f $statef ]] || fail "no cluster in $base (run: $0 start DIR)"
  # shellcheck disable=SC1090
  source "$statef"
}

node_dir() { echo "$base/n$1"; }
node_sock() { echo "$base/n$1/mariadbd.sock"; }
node_pid() { cat "$base/n$1/node.pid" 2>/dev/null || true; }

root_sql() {
  local n=$1
  shift
  "$client" --no-defaults --socket="$(node_sock "$n")" --user=root --connect-timeout=2 -N -B "$@"
}

# "<wsrep_local_state> <wsrep_ready> <wsrep_cluster_size>" of node $1, or nothing.
node_state() {
  root_sql "$1" -e "SELECT
    (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS
      WHERE VARIABLE_NAME = 'WSREP_LOCAL_STATE'),
    (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS
      WHERE VARIABLE_NAME = 'WSREP_READY'),
    (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS
      WHERE VARIABLE_NAME = 'WSREP_CLUSTER_SIZE')" 2>/dev/null || true
}

write_node_config() {
  local n=$1 d
  d=$(node_dir "$n")
  local sql_var=sql$n gm_var=gm$n ist_var=ist$n sst_var=sst$n
  local members="127.0.0.1:$gm1,127.0.0.1:$gm2,127.0.0.1:$gm3"
  mkdir -p "$d/data" "$d/tmp"
  # Short failure detection (suspect after 2 s instead of 5 s) keeps the stall of the
  # survivors' writes after a node dies short; the buffers are small because the tests
  # write little.
  cat >"$d/my.cnf" <<CNF
[mysqld]
user=$me
datadir=$d/data
tmpdir=$d/tmp
socket=$d/mariadbd.sock
pid-file=$d/mariadbd.pid
log-error=$d/error.log
port=${!sql_var}
bind-address=127.0.0.1
skip-name-resolve
max-connections=300
innodb-buffer-pool-size=64M
innodb-log-file-size=16M
innodb-flush-log-at-trx-commit=2
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
wsrep_on=ON
wsrep_provider=$provider
wsrep_cluster_name=corvane_test
wsrep_cluster_address=gcomm://$members
wsrep_node_name=n$n
wsrep_node_address=127.0.0.1:${!gm_var}
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:${!gm_var};ist.recv_addr=127.0.0.1:${!ist_var};gcache.size=32M;evs.keepalive_period=PT0.5S;evs.suspect_timeout=PT2S;evs.inactive_timeout=PT4S;evs.install_timeout=PT4S"
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:${!sst_var}
wsrep_slave_threads=2

[client]
socket=$d/mariadbd.sock
CNF
}

# Starts mariadbd of node $1 in the background with the extra options given; its
# process id goes to nN/node.pid (the server's own pid file disappears before the
# process has ended, so it is no use for waiting).
launch_node() {
  local n=$1 d
  shift
  d=$(node_dir "$n")
  note "starting n$n $*"
  "$server" --defaults-file="$d/my.cnf" "$@" >>"$d/stdout.log" 2>&1 </dev/null &
  echo $! >"$d/node.pid"
}

# Waits until node $1 is synced in a primary component of at least $2 nodes; gives up
# after $3 seconds or when the process has ended.
wait_synced() {
  local n=$1 size=$2 seconds=$3 pid i state
  pid=$(node_pid "$n")
  for ((i = 0; i < seconds * 5; i++)); do
    state=$(node_state "$n")
    if [[ $state =~ ^4[[:space:]]+ON[[:space:]]+([0-9]+) ]] && ((BASH_REMATCH[1] >= size)); then
      note "n$n synced (cluster size ${BASH_REMATCH[1]})"
      return 0
    fi
    alive "$pid" || {
      note "n$n ended while starting"
      return 1
    }
    sleep 0.2
  done
  note "n$n not synced after ${seconds}s (state: ${state:-none})"
  return 1
}

write_haproxy_config() {
  local h=$base/haproxy
  mkdir -p "$h"
  cat >"$h/check.sh" <<CHECK
#!/bin/sh
# HAProxy's external check: the node takes writes only when it is synced and ready.
# Arguments: proxy address, proxy port, server address, server port.
out=\$("$client" --no-defaults --protocol=tcp --host="\$3" --port="\$4" \\
  --user=$checkuser --password=$checkpass --connect-timeout=1 -N -B -e \\
  "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_local_state', 'wsrep_ready')" 2>/dev/null) ||
  exit 1
echo "\$out" | grep -q '^wsrep_local_state[[:space:]]*4\$' || exit 1
echo "\$out" | grep -q '^wsrep_ready[[:space:]]*ON\$' || exit 1
exit 0
CHECK
  chmod 700 "$h/check.sh"
  cat >"$h/haproxy.cfg" <<CFG
global
  external-check
  insecure-fork-wanted
  maxconn 2000

defaults
  mode tcp
  timeout connect 2s
  timeout client 1h
  timeout server 1h
  timeout check 2s

listen writer
  bind 127.0.0.1:$proxy
  option external-check
  external-check path "/usr/bin:/bin:/usr/sbin:/sbin"
  external-check command $h/check.sh
  default-server inter 300ms fastinter 300ms downinter 500ms fall 2 rise 2 on-marked-down shutdown-sessions
  server n1 127.0.0.1:$sql1 check on-marked-up shutdown-backup-sessions
  server n2 127.0.0.1:$sql2 check backup
  server n3 127.0.0.1:$sql3 check backup
CFG
}

launch_haproxy() {
  local h=$base/haproxy
  haproxy -c -f "$h/haproxy.cfg" >>"$h/haproxy.log" 2>&1 || return 1
  haproxy -db -f "$h/haproxy.cfg" >>"$h/haproxy.log" 2>&1 </dev/null &
  echo $! >"$h/haproxy.pid"
}

# Through the proxy with the ordinary login: the proxy is up and routes to a node that
# takes writes.
proxy_answers() {
  "$client" --no-defaults --protocol=tcp --host=127.0.0.1 --port="$proxy" --user="$user" \
    --password="$pass" --connect-timeout=2 -N -B -e "SELECT @@wsrep_node_name" 2>/dev/null
}

# The background part of start: bootstrap, users, the joiners, HAProxy. Its outcome goes
# to DIR/galera/ready: "ok", or "failed: <reason>".
bring_up() {
  local install
  install=$(find_bin mariadb-install-db mysql_install_db) || {
    echo "failed: mariadb-install-db not found" >"$readyf"
    return 1
  }
  local d1
  d1=$(node_dir 1)
  # --force: no check that this machine's host name resolves; a temporary directory of
  # its own (both: see mariadb.sh).
  if ! "$install" --no-defaults --datadir="$d1/data" --tmpdir="$d1/tmp" --user="$me" --force \
    --skip-name-resolve --auth-root-authentication-method=normal --skip-test-db \
    >"$d1/install.log" 2>&1; then
    echo "failed: mariadb-install-db failed" >"$readyf"
    return 1
  fi
  launch_node 1 --wsrep-new-cluster
  if ! wait_synced 1 1 60; then
    echo "failed: n1 did not bootstrap the cluster" >"$readyf"
    return 1
  fi
  # Users before the joiners start: they receive them with the data (SST).
  if ! root_sql 1 >>"$logf" 2>&1 <<SQL; then
DELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host <> 'localhost');
FLUSH PRIVILEGES;
CREATE USER '$user'@'%' IDENTIFIED BY '$pass';
CREATE USER '$adminuser'@'%' IDENTIFIED BY '$adminpass';
GRANT ALL PRIVILEGES ON *.* TO '$adminuser'@'%' WITH GRANT OPTION;
CREATE USER '$checkuser'@'%' IDENTIFIED BY '$checkpass';
CREATE DATABASE \`$db\`;
GRANT ALL PRIVILEGES ON \`$db\`.* TO '$user'@'%';
FLUSH PRIVILEGES;
SQL
    echo "failed: creating the users and the database on n1 failed" >"$readyf"
    return 1
  fi
  # The joiners start from a copy of n1's data taken at a clean shutdown, so their
  # position matches the cluster's and no state transfer is needed: that is faster than
  # rsync SST, and SST through rsync's daemon does not work when the servers run as root
  # (the daemon then writes as "nobody").
  local admin
  admin=$(find_bin mariadb-admin mysqladmin) || {
    echo "failed: mariadb-admin not found" >"$readyf"
    return 1
  }
  "$admin" --no-defaults --socket="$(node_sock 1)" --user=root shutdown >>"$logf" 2>&1 || true
  if ! wait_gone "$(node_pid 1)" 300; then
    echo "failed: n1 did not shut down after the set-up" >"$readyf"
    return 1
  fi
  local n
  for n in 2 3; do
    rm -rf "$(node_dir "$n")/data"
    cp -a "$d1/data" "$(node_dir "$n")/data"
    rm -f "$(node_dir "$n")/data/gvwstate.dat"
    sed -i 's/^safe_to_bootstrap:.*/safe_to_bootstrap: 0/' "$(node_dir "$n")/data/grastate.dat"
  done
  launch_node 1 --wsrep-new-cluster
  if ! wait_synced 1 1 60; then
    echo "failed: n1 did not bootstrap the cluster again" >"$readyf"
    return 1
  fi
  launch_node 2
  launch_node 3
  for n in 2 3; do
    if ! wait_synced "$n" 2 180; then
      # On a busy machine a joiner's state transfer now and then fails (its rsync daemon
      # ends early, "Device or resource busy") and the node exits: it is started once
      # more.
      if alive "$(node_pid "$n")" || { launch_node "$n" && ! wait_synced "$n" 2 180; }; then
        echo "failed: n$n did not join the cluster" >"$readyf"
        return 1
      fi
    fi
  done
  if ! wait_synced 1 3 60; then
    echo "failed: the cluster did not reach three nodes" >"$readyf"
    return 1
  fi
  if ! launch_haproxy; then
    echo "failed: haproxy did not accept its configuration" >"$readyf"
    return 1
  fi
  local i
  for ((i = 0; i < 100; i++)); do
    if [[ $(proxy_answers) == n1 ]]; then
      note "haproxy routes to n1"
      echo ok >"$readyf"
      return 0
    fi
    alive "$(cat "$base/haproxy/haproxy.pid")" || break
    sleep 0.2
  done
  echo "failed: haproxy did not route to n1" >"$readyf"
  return 1
}

start() {
  server=$(find_bin mariadbd mysqld) || fail "mariadbd not found (run scripts/install-deps)"
  client=$(find_bin mariadb mysql) || fail "mariadb client not found"
  command -v haproxy >/dev/null 2>&1 || fail "haproxy not found (run scripts/install-deps)"
  command -v rsync >/dev/null 2>&1 || fail "rsync not found (run scripts/install-deps)"
  provider=
  local p
  for p in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so \
    /usr/lib/x86_64-linux-gnu/galera/libgalera_smm.so; do
    [[ -f $p ]] && provider=$p && break
  done
  [[ -n $provider ]] || fail "libgalera_smm.so not found (run scripts/install-deps)"

  # A leftover cluster in DIR is stopped first.
  [[ -f $statef ]] && stop_all
  rm -rf "$base"
  mkdir -p "$base"
  : >"$logf"
  me=$(id -un)
  # As root the servers run as the mysql account, as a packaged server does: state
  # transfers (even the small one of IST) go through an rsync daemon that the server
  # spawns, and an rsync daemon started by root writes as "nobody", which cannot write
  # into root's directories.
  if [[ $(id -u) -eq 0 ]]; then
    id mysql >/dev/null 2>&1 || fail "running as root needs the mysql account (mariadb-server makes it)"
    me=mysql
    chmod a+x "$(cd "$dir" && pwd)"
  fi

  local n port
  for n in "${nodes[@]}"; do
    for kind in sql gm ist sst; do
      port=$(free_port) || fail "no free loopback port found"
      printf -v "$kind$n" '%s' "$port"
    done
  done
  proxy=$(free_port) || fail "no free loopback port found"
  user=corvane
  pass=$(random_secret)
  adminuser=corvane_admin
  adminpass=$(random_secret)
  checkuser=haproxy_check
  checkpass=$(random_secret)
  db=corvane

  {
    for n in "${nodes[@]}"; do
      for kind in sql gm ist sst; do
        port_var=$kind$n
        printf '%s=%q\n' "$port_var" "${!port_var}"
      done
    done
    for v in proxy server client provider me user pass adminuser adminpass checkuser checkpass db; do
      printf '%s=%q\n' "$v" "${!v}"
    done
  } >"$statef"
  chmod 600 "$statef"
  for n in "${nodes[@]}"; do write_node_config "$n"; done
  write_haproxy_config
  if [[ $me != "$(id -un)" ]]; then
    for n in "${nodes[@]}"; do chown -R "$me:" "$(node_dir "$n")"; done
    runuser -u "$me" -- test -w "$(node_dir 1)/data" ||
      fail "the $me account cannot reach $(node_dir 1) (a directory above it is closed)"
  fi

  (bring_up || true) >>"$logf" 2>&1 </dev/null &
  echo $! >"$base/starter.pid"

  printf 'export CORVANE_TEST_GALERA_HOST=%q\n' "127.0.0.1:$proxy"
  printf 'export CORVANE_TEST_GALERA_NODES=%q\n' "127.0.0.1:$sql1,127.0.0.1:$sql2,127.0.0.1:$sql3"
  printf 'export CORVANE_TEST_GALERA_USER=%q\n' "$user"
  printf 'export CORVANE_TEST_GALERA_PASSWORD=%q\n' "$pass"
  printf 'export CORVANE_TEST_GALERA_DB=%q\n' "$db"
  printf 'export CORVANE_TEST_GALERA_ROOT_USER=%q\n' "$adminuser"
  printf 'export CORVANE_TEST_GALERA_ROOT_PASSWORD=%q\n' "$adminpass"
  printf 'export CORVANE_TEST_GALERA_PEER=%q\n' "$self"
  printf 'export CORVANE_TEST_GALERA_DIR=%q\n' "$(cd "$dir" && pwd)"
}

wait_ready() {
  load_state
  local i
  for ((i = 0; i < 1500; i++)); do
    if [[ -s $readyf ]]; then
      local outcome
      outcome=$(cat "$readyf")
      [[ $outcome == ok ]] && return 0
      fail "the cluster did not come up: ${outcome#failed: }"
    fi
    alive "$(cat "$base/starter.pid" 2>/dev/null)" || {
      [[ -s $readyf ]] && continue
      fail "the cluster's start ended without an outcome"
    }
    sleep 0.1
  done
  fail "the cluster is not up after 150 s"
}

check_node_arg() {
  [[ ${1:-} =~ ^[123]$ ]] || usage
}

stop_node() {
  local n=$1 pid
  pid=$(node_pid "$n")
  alive "$pid" || return 0
  local admin
  admin=$(find_bin mariadb-admin mysqladmin) || admin=
  if [[ -n $admin && -S $(node_sock "$n") ]]; then
    timeout 30 "$admin" --no-defaults --socket="$(node_sock "$n")" --user=root \
      --connect-timeout=2 shutdown >>"$logf" 2>&1 || true
  fi
  wait_gone "$pid" 300 || end_process "$pid"
  note "n$n stopped"
}

kill_node() {
  local n=$1 pid
  pid=$(node_pid "$n")
  alive "$pid" || return 0
  kill -KILL "$pid" 2>/dev/null || true
  wait_gone "$pid" 100 || true
  note "n$n killed"
}

# Node $1 back into the running cluster. After a clean shutdown grastate.dat holds the
# node's position and it joins by IST as it is; after a kill the position is -1, so it
# is recovered from InnoDB first (--wsrep-recover) and handed over, which again lets the
# node catch up by IST instead of a full copy.
start_node() {
  local n=$1 d pid
  d=$(node_dir "$n")
  pid=$(node_pid "$n")
  if alive "$pid"; then
    wait_synced "$n" 2 60 || fail "n$n runs but is not synced"
    return 0
  fi
  local extra=() seqno
  seqno=$(awk '/^seqno:/ {print $2}' "$d/data/grastate.dat" 2>/dev/null || true)
  if [[ -z $seqno || $seqno == -1 ]]; then
    rm -f "$d/recover.log"
    note "recovering the position of n$n"
    "$server" --defaults-file="$d/my.cnf" --wsrep-recover --log-error="$d/recover.log" \
      >>"$d/stdout.log" 2>&1 </dev/null || fail "--wsrep-recover of n$n failed"
    local position
    position=$(sed -n 's/.*Recovered position: *\([0-9a-f-]*:-\{0,1\}[0-9]*\).*/\1/p' \
      "$d/recover.log" | tail -n 1)
    [[ -n $position ]] || fail "no recovered position in $d/recover.log"
    note "n$n recovered position $position"
    extra=(--wsrep-start-position="$position")
  fi
  launch_node "$n" "${extra[@]}"
  wait_synced "$n" 2 90 || fail "n$n did not rejoin the cluster"
}

stop_all() {
  load_state
  local pid n
  # A start still in progress first, so that it launches nothing more.
  pid=$(cat "$base/starter.pid" 2>/dev/null || true)
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    wait_gone "$pid" 50 || kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid" 50 || true
  fi
  end_process "$(cat "$base/haproxy/haproxy.pid" 2>/dev/null || true)"
  # The joiners first, the first node last: each shutdown leaves a clean position.
  for n in 3 2 1; do
    stop_node "$n"
    # The server's own pid file, in case the start was cut off before node.pid was written.
    pid=$(cat "$(node_dir "$n")/mariadbd.pid" 2>/dev/null || true)
    end_process "$pid"
  done
}

status() {
  load_state
  local n pid
  for n in "${nodes[@]}"; do
    pid=$(node_pid "$n")
    if alive "$pid"; then
      echo "n$n running $(node_state "$n" | tr '\t' ' ')"
    else
      echo "n$n stopped"
    fi
  done
}

case $cmd in
  start) start ;;
  wait) wait_ready ;;
  stop) [[ -f $statef ]] && stop_all || true ;;
  status) status ;;
  stop-node | kill-node | start-node)
    check_node_arg "${3:-}"
    load_state
    case $cmd in
      stop-node) stop_node "$3" ;;
      kill-node) kill_node "$3" ;;
      start-node) start_node "$3" ;;
    esac
    ;;
  *) usage ;;
esac
