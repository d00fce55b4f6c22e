#!/usr/bin/env bash
# A Galera cluster of three MariaDB nodes on this machine, for tests of several collectors.
#
#   galera-cluster.sh start DIR [LAUNCHER]   start three nodes in DIR/node1..3; prints one line
#                                            per node: "node<N> <client port> <pid>"
#   galera-cluster.sh stop DIR               stop every node started in DIR (SIGTERM, then
#                                            SIGKILL after 30 s) and remove DIR
#
# Each node is the program's own database launcher (data/Mysql/bin/KiteSoft-mysql, or
# LAUNCHER) in a program folder of its own, with its options (loopback only, own socket,
# secure_file_priv, ...) plus those of a cluster node. Every port — client, group
# communication, incremental and snapshot transfer — is bound to 127.0.0.1 and chosen free.
#
# No snapshot transfer is needed: node 1 makes the data folder and starts a new cluster once,
# is stopped cleanly, and its data folder is copied to nodes 2 and 3; then node 1 starts the
# cluster again and the others join it with the same data. What they miss (the cluster's
# configuration events) comes by incremental transfer; the state transfer method is the
# project's own galera/wsrep_sst_rizede_local, which only hands the position on (no rsync
# or backup tool runs).
set -euo pipefail

command="${1:-}"
dir="${2:-}"
[ -n "$command" ] && [ -n "$dir" ] || {
  echo "usage: $0 start|stop DIR [LAUNCHER]" >&2
  exit 2
}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
launcher="${3:-$here/../data/Mysql/bin/KiteSoft-mysql}"
provider="${GALERA_PROVIDER:-/usr/lib/galera/libgalera_smm.so}"
nodes=3

node_pid() { cat "$dir/node$1/Mysql/run/server.pid" 2>/dev/null || true; }

alive() { [ -n "$1" ] && [ -e "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

stop_node() {
  local pid
  pid="$(node_pid "$1")"
  alive "$pid" || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 300); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  while alive "$pid"; do sleep 0.1; done
}

stop_all() {
  for n in $(seq "$nodes" -1 1); do stop_node "$n"; done
}

# A loopback port nothing listens on now (the kernel's choice of a free one).
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits until node N answers and is a synced member of a primary cluster.
wait_ready() {
  local n="$1" port="${client[$1]}" pid state
  for _ in $(seq 1200); do
    pid="$(node_pid "$n")"
    state="$(mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$port" -uroot -N -B \
      -e "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='wsrep_local_state_comment'" 2>/dev/null || true)"
    [ "$state" = "Synced" ] && return 0
    alive "$pid" || break
    sleep 0.1
  done
  echo "galera-cluster: node $n did not come up; its log:" >&2
  tail -n 40 "$dir/node$n/Mysql/data/log.txt" >&2 2>/dev/null || true
  tail -n 5 "$dir/node$n/Mysql/run/launcher.log" >&2 2>/dev/null || true
  return 1
}

start_node() {
  local n="$1"
  shift
  local peers=""
  for m in $(seq "$nodes"); do peers+="${peers:+,}127.0.0.1:${gcomm[$m]}"; done
  local options="gmcast.listen_addr=tcp://127.0.0.1:${gcomm[$n]};ist.recv_addr=127.0.0.1:${ist[$n]}"
  options+=";base_host=127.0.0.1;base_port=${gcomm[$n]};gcache.size=64M;pc.recovery=FALSE"
  # A killed node is noticed within seconds, not the default quarter minute.
  options+=";evs.keepalive_period=PT1S;evs.inactive_check_period=PT1S"
  options+=";evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.install_timeout=PT6S"
  PATH="$here/galera:$PATH" RIZEDE_GALERA_DIR="$dir" RIZEDE_GALERA_NODE="node$n" \
    setsid "$dir/node$n/Mysql/bin/KiteSoft-mysql" --port="${client[$n]}" \
    --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-name="$cluster_name" \
    --wsrep-cluster-address="gcomm://$peers" --wsrep-node-name="node$n" \
    --wsrep-node-address="127.0.0.1:${gcomm[$n]}" \
    --wsrep-node-incoming-address="127.0.0.1:${client[$n]}" \
    --wsrep-sst-receive-address="127.0.0.1:${sst[$n]}" --wsrep-sst-method=rizede_local \
    --wsrep-provider-options="$options" \
    --binlog-format=ROW --innodb-autoinc-lock-mode=2 "$@" </dev/null >/dev/null 2>&1 &
  # setsid and the launcher replace themselves by the server: this is its process.
  echo "$!" >"$dir/node$n/Mysql/run/server.pid"
}

case "$command" in
  stop)
    [ -d "$dir" ] || exit 0
    stop_all
    rm -rf "$dir"
    exit 0
    ;;
  start) ;;
  *)
    echo "usage: $0 start|stop DIR [LAUNCHER]" >&2
    exit 2
    ;;
esac

[ -x "$launcher" ] || { echo "galera-cluster: no launcher at $launcher" >&2; exit 1; }
[ -f "$provider" ] || { echo "galera-cluster: no Galera provider at $provider (package galera-4)" >&2; exit 1; }
mkdir -p "$dir"
declare -A client gcomm ist sst
for n in $(seq "$nodes"); do
  mkdir -p "$dir/node$n/Mysql/bin" "$dir/node$n/Mysql/run"
  cp "$launcher" "$dir/node$n/Mysql/bin/KiteSoft-mysql"
  client[$n]="$(free_port)"
  gcomm[$n]="$(free_port)"
  ist[$n]="$(free_port)"
  sst[$n]="$(free_port)"
done
cluster_name="rizede-test-$$-$RANDOM"
trap 'stop_all' ERR

# Node 1 alone: the data folder and a new cluster's state, then a clean stop.
start_node 1 --wsrep-new-cluster
wait_ready 1
stop_node 1
for n in $(seq 2 "$nodes"); do
  rm -rf "$dir/node$n/Mysql/data"
  cp -a "$dir/node1/Mysql/data" "$dir/node$n/Mysql/data"
  rm -f "$dir/node$n/Mysql/data/log.txt"
done

# The cluster: node 1 starts it again, the others join with the same state.
start_node 1 --wsrep-new-cluster
wait_ready 1
for n in $(seq 2 "$nodes"); do start_node "$n"; done
for n in $(seq 2 "$nodes"); do wait_ready "$n"; done
trap - ERR
for n in $(seq "$nodes"); do echo "node$n ${client[$n]} $(node_pid "$n")"; done
