#!/bin/sh
# Container logs read live and after the fact: a busybox container on a private dockerd writes L
# lines of 100 bytes (2,000,000 unless told otherwise) at full speed (`yes <99 characters> | head
# -n L`) into the engine's default json-file log, and two readers follow it:
#
#   pump  zelk-bench-dockerreader pump: the docker-logs collector's container pump (the Engine
#         client, the StreamReader on its reading thread, the lines of each read handed to the
#         pump's loop in batches, sendAll, OneLine and the collector's adder into a counting
#         collect context), in a process of its own.
#   cli   `docker -H unix://<socket> logs -f <id>`, its output counted by zelk-bench-dockerreader
#         cli, which takes the CLI's CPU and peak RSS from wait4.
#
#   live   both readers started together with the container (which waits 1 s before writing, so
#          that both follow it from its first line): lines/s from the engine's time of the first
#          entry to the reader's last line, the lag of the last line behind the engine's time of
#          the last entry, CPU per line, peak RSS (and the pump's RSS once it has read all).
#   after  the exited container's log read from its start by each reader alone, by the pump
#          without its reading thread ("pump direct") and with every line handed over on its own
#          through a channel of no places, as the pump did before ("pump line"): lines/s over the
#          read, CPU per line, RSS.
#
#   bench/containerlogs/docker/run.sh <build dir> [lines] [runs]
#
# runs (default 1) repeats both phases, each time with a new container. The engine runs as root
# from a temporary folder (data root, exec root, socket, pid file) with --bridge=none and
# --iptables=false; its containers get no network. Nothing of the system's own engine is used.
# Needs docker.io's dockerd and docker, busybox-static and setpriv (util-linux).
# ZELK_CONTAINERLOGS_PERF=<path> records the pumps of the after phase with perf (-g) into
# <path>.batched, <path>.direct and <path>.line; their figures then include perf's own cost.
# ZELK_CONTAINERLOGS_NOLINE=1 leaves "pump line" out (at 2,000,000 lines it takes two minutes).
set -eu
build=${1:?usage: run.sh <build dir> [lines] [runs]}
total=${2:-2000000}
runs=${3:-1}
reader=$build/bench/containerlogs/docker/zelk-bench-dockerreader
for p in "$reader" "$(command -v dockerd)" "$(command -v docker)" /bin/busybox; do
  if [ ! -x "$p" ]; then echo "run.sh: ${p:-dockerd or docker} is missing (see bench/README.md)" >&2; exit 2; fi
done
if [ "$(id -u)" != 0 ]; then echo "run.sh: dockerd needs root" >&2; exit 2; fi
dir=$(mktemp -d /tmp/zelk-bench-dockerd-XXXXXX)
sock=$dir/d.sock
dpid=""
cleanup() {
  if [ -n "$dpid" ]; then
    docker -H "unix://$sock" ps -aq 2>/dev/null | xargs -r docker -H "unix://$sock" rm -f >/dev/null 2>&1 || true
    kill "$dpid" 2>/dev/null || true
    i=0
    while kill -0 "$dpid" 2>/dev/null && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$dpid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
d() { docker -H "unix://$sock" "$@"; }
log() { echo "run.sh: $*" >&2; }

mkdir -p "$dir/rootfs/bin"
cp /bin/busybox "$dir/rootfs/bin/busybox"
for t in sh sleep yes head; do ln -s busybox "$dir/rootfs/bin/$t"; done
setpriv --pdeathsig TERM -- dockerd --bridge=none --iptables=false --data-root "$dir/data" \
  --exec-root "$dir/exec" -H "unix://$sock" --pidfile "$dir/d.pid" >"$dir/dockerd.log" 2>&1 &
dpid=$!
i=0
until d version >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 "$dpid" 2>/dev/null; then
    log "dockerd did not answer within 60 s:"; tail -20 "$dir/dockerd.log" >&2; exit 1
  fi
  sleep 0.1
done
tar -C "$dir/rootfs" -c . | d import - local/busybox:1 >/dev/null
log "dockerd $(d version --format '{{.Server.Version}}') on $sock; $total lines a run"

# 99 characters and the line feed.
line=$(printf '%099d' 0 | tr 0 x | sed 's/^\(.\{10\}\)/zelk-bench/')
ns() { date -d "$1" +%s%N; }
field() { sed -n "s/.*\\b$2=\\([0-9-]*\\).*/\\1/p" "$1"; }
# The engine's times of the first and the last entry of a container's log.
entries() {
  first=$(ns "$(d logs -t "$1" 2>/dev/null | head -n1 | cut -d' ' -f1)")
  last=$(ns "$(d logs -t --tail 1 "$1" | cut -d' ' -f1)")
}
# report <name> <output file> <from (ns)> [engine's last entry (ns)]
report() {
  n=$(field "$2" lines); t0=$3; t1=$(field "$2" last)
  cpu=$(($(field "$2" utime) + $(field "$2" stime)))
  rss="  peak RSS $(($(field "$2" maxrss) / 1024)) MiB"
  after=$(field "$2" rss)
  if [ -n "$after" ]; then rss="$rss, after $((after / 1024)) MiB"; fi
  lag=""
  if [ $# -gt 3 ]; then lag=$(awk -v a="$t1" -v b="$4" 'BEGIN { printf "  lag %.1f ms", (a - b) / 1e6 }'); fi
  awk -v name="$1" -v n="$n" -v t0="$t0" -v t1="$t1" -v cpu="$cpu" -v lag="$lag" -v rss="$rss" -v want="$total" 'BEGIN {
    printf "%-15s %9d lines%s  %8.0f lines/s  CPU %.2f us/line (%.2f s)%s%s\n", name, n,
      n == want ? "" : " (MISSING LINES)", n / ((t1 - t0) / 1e9), cpu / n, cpu / 1e6, lag, rss }'
}

# pump_after <profile name> [how]: the pump on the exited container, under perf when asked.
pump_after() {
  name=$1
  shift
  if [ -n "${ZELK_CONTAINERLOGS_PERF:-}" ]; then
    perf record -q -g -o "$ZELK_CONTAINERLOGS_PERF.$name" -- "$reader" pump "$sock" "$id" "$@" \
      >"$dir/pump.out" 2>"$dir/pump.err"
  else
    "$reader" pump "$sock" "$id" "$@" >"$dir/pump.out" 2>"$dir/pump.err"
  fi
}

r=1
while [ $r -le "$runs" ]; do
  log "run $r: live"
  id=$(d run -d --network none --name "w$r" local/busybox:1 sh -c "sleep 1; yes $line | head -n $total")
  "$reader" pump "$sock" "$id" >"$dir/pump.out" 2>"$dir/pump.err" &
  pp=$!
  "$reader" cli docker -H "unix://$sock" logs -f "$id" >"$dir/cli.out" 2>"$dir/cli.err" &
  cp=$!
  wait $pp || { log "the pump failed:"; cat "$dir/pump.err" >&2; exit 1; }
  wait $cp || { log "the CLI failed:"; cat "$dir/cli.err" >&2; exit 1; }
  entries "$id"
  awk -v n="$total" -v a="$first" -v b="$last" 'BEGIN {
    printf "writer          %9d lines  %8.0f lines/s (the engine'"'"'s first to last entry, %.2f s)\n", n,
      n / ((b - a) / 1e9), (b - a) / 1e9 }'
  echo "live:"
  report "  pump" "$dir/pump.out" "$first" "$last"
  report "  docker -f" "$dir/cli.out" "$first" "$last"

  log "run $r: after"
  echo "after:"
  pump_after batched
  report "  pump" "$dir/pump.out" "$(field "$dir/pump.out" start)"
  "$reader" cli docker -H "unix://$sock" logs -f "$id" >"$dir/cli.out" 2>"$dir/cli.err"
  report "  docker -f" "$dir/cli.out" "$(field "$dir/cli.out" start)"
  pump_after direct direct
  report "  pump direct" "$dir/pump.out" "$(field "$dir/pump.out" start)"
  if [ -z "${ZELK_CONTAINERLOGS_NOLINE:-}" ]; then
    pump_after line line=0
    report "  pump line" "$dir/pump.out" "$(field "$dir/pump.out" start)"
  fi
  d rm -f "$id" >/dev/null
  r=$((r + 1))
done
