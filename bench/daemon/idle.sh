#!/bin/sh
# The idle daemon's resident set and threads beside two other host agents at rest, in the same
# run. Each program runs as a child of this script in a temporary folder and is stopped by it;
# nothing listens beyond 127.0.0.1.
#
#   zelk     the built tolzelkd on a temporary socket, nothing loaded, no task
#   node     Debian's prometheus-node-exporter with its default collectors on 127.0.0.1, scraped
#            once so that its collectors have run
#   collectd Debian's collectd with cpu, load, memory, swap, df, disk and interface every 10 s,
#            written by csv into the temporary folder
#
#   before   optionally, the tolzelkd of a second build dir (an earlier commit), started the same
#            way once the others were measured and measured after the same settling, alone: the
#            kernel reclaims only file pages no other process maps, and two daemons map the same
#            libraries
#
# Each is measured <settle> seconds after it answered (default 80: past the 10 s after which the
# daemon gives back its start-up's file pages and the minute its parked threads then wait for
# work): VmRSS, RssAnon and RssFile from /proc/<pid>/status and the threads in /proc/<pid>/task,
# with the names of the daemon's threads.
#
#   bench/daemon/idle.sh <build dir> [settle seconds] [earlier build dir]
set -eu
build=${1:?usage: idle.sh <build dir> [settle seconds] [earlier build dir]}
settle=${2:-80}
before=${3:-}
node_exporter=${ZELK_IDLE_NODE_EXPORTER:-/usr/bin/prometheus-node-exporter}
collectd=${ZELK_IDLE_COLLECTD:-/usr/sbin/collectd}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
. "$(dirname "$0")/../support/lib.sh"
need_programs "$tolzelkd" "$tolzelk" "$node_exporter" "$collectd"
bench_folder

log "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

mkdir -p "$dir/zelk/tasks.d" "$dir/zelk/autoload.d" "$dir/zelk/plugins.d"
printf 'control:\n  plugin_upload_path: %s\n  task_path: %s\n  tasks_autoload_path: %s\n  plugins:\n    include: %s\n' \
  "$dir/zelk/uploaded" "$dir/zelk/tasks.d" "$dir/zelk/autoload.d" "$dir/zelk/plugins.d" \
  > "$dir/zelk/config.yaml"
start_zelkd "$tolzelkd" "$tolzelk" "$dir/zelk" "$dir/zelk/config.yaml"
rows="zelk $zpid"
port=$(free_port)
"$node_exporter" --web.listen-address="127.0.0.1:$port" > "$dir/node.log" 2>&1 &
npid=$!
pids="$pids $npid"
wait_until 60 "node_exporter" sh -c "curl -sf http://127.0.0.1:$port/metrics > /dev/null"

start_collectd_host "$collectd" "$dir" 10
pids="$pids $cpid"

log "settling for $settle s"
sleep "$settle"
threads() { ls "/proc/$1/task" | wc -l; }
mib() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb / 1024}'; }
printf '%-10s %10s %10s %10s %8s\n' program "RSS MiB" "anon MiB" "file MiB" threads
set -- $rows node $npid collectd $cpid
while [ $# -ge 2 ]; do
  printf '%-10s %10s %10s %10s %8s\n' "$1" "$(mib "$(status_kb "$2" VmRSS)")" \
    "$(mib "$(status_kb "$2" RssAnon)")" "$(mib "$(status_kb "$2" RssFile)")" "$(threads "$2")"
  shift 2
done
z_rss=$(status_kb $zpid VmRSS)
z_threads=$(threads $zpid)
awk -v z="$z_rss" -v n="$(status_kb $npid VmRSS)" -v c="$(status_kb $cpid VmRSS)" \
  -v zt="$z_threads" -v nt="$(threads $npid)" -v ct="$(threads $cpid)" 'BEGIN {
  printf "zelk / node: RSS %.2fx, threads %.2fx; zelk / collectd: RSS %.2fx, threads %.2fx\n",
    z / n, zt / nt, z / c, zt / ct
  printf "goals (at most 20 MiB, 12 threads): RSS %s, threads %s\n",
    (z <= 20 * 1024 ? "met" : "missed"), (zt <= 12 ? "met" : "missed")
}'
echo "zelk threads: $(for t in /proc/$zpid/task/*; do cat "$t/comm"; done | sort | uniq -c |
  awk '{printf "%s%s x%d", sep, $2, $1; sep = ", "}')"
echo "zelk proportional set: $(awk '/^Pss:|^Pss_File:|^Pss_Anon:/ {printf "%s%s %.1f MiB", sep, $1, $2 / 1024; sep = ", "}' /proc/$zpid/smaps_rollup)"

if [ -n "$before" ]; then
  need_programs "$before/src/cmd/tolzelkd/tolzelkd"
  kill -TERM "$zpid"
  while alive "$zpid"; do sleep 0.2; done
  mkdir -p "$dir/before/tasks.d" "$dir/before/autoload.d" "$dir/before/plugins.d"
  sed "s|$dir/zelk/|$dir/before/|g" "$dir/zelk/config.yaml" > "$dir/before/config.yaml"
  start_zelkd "$before/src/cmd/tolzelkd/tolzelkd" "$tolzelk" "$dir/before" "$dir/before/config.yaml"
  log "the earlier build's daemon: settling for $settle s"
  sleep "$settle"
  printf '%-10s %10s %10s %10s %8s\n' before "$(mib "$(status_kb "$zpid" VmRSS)")" \
    "$(mib "$(status_kb "$zpid" RssAnon)")" "$(mib "$(status_kb "$zpid" RssFile)")" \
    "$(threads "$zpid")"
  echo "before threads: $(for t in /proc/$zpid/task/*; do cat "$t/comm"; done | sort | uniq -c |
    awk '{printf "%s%s x%d", sep, $2, $1; sep = ", "}')"
fi
