#!/bin/sh
# tol's docker sub-collector through the built daemon, beside `docker stats --no-stream`, on C idle
# busybox containers (20 unless told otherwise) of a private Docker Engine (testing/docker's, run
# by zelk-bench-dockerengine: its own data root and socket in a temporary folder, no network, the
# offline image local/busybox:1). Everything is a child of this script, stopped by it; the
# machine's own engine and services are not touched.
#
#   polled     tolzelkd on a temporary socket runs examples/tasks/tol-docker-file.yaml (plugin
#              program tol, loaded with `tolzelk plugin load`; endpoint the private engine,
#              interval 1s, its values into the compiled-in publisher file) for S seconds (60).
#   streaming  the same task with stream_stats: true, for as long, in a tol started afresh.
#   anchor     `docker stats --no-stream <the C containers>` run N times (10) one after the other:
#              the client's CPU per run (utime+stime from wait4).
#
# Per mode, over the S seconds after the task's second collection: tol's CPU (utime+stime from
# /proc/<pid>/stat, with the cutime+cstime of the "du" runs it waited for) per collection (a
# collection is a line of the task's output file), beside the client's CPU per run; dockerd's and
# its containerd's CPU (and the containers' shims') per collection or run for each; threads tol
# started per collection (task:task_newtask events of its threads with CLONE_THREAD, recorded
# system-wide by perf over the window), beside the "du" processes it started and its thread count
# at both ends; tol's RSS with the task loaded at the window's end and its peak, beside its RSS
# idle (the program started alone as the daemon starts it, nothing loaded).
#
#   bench/docker/run.sh <build dir> [seconds] [containers] [anchor runs]
#
# The build dir needs tolzelkd, tolzelk, tol and zelk-bench-dockerengine (a Release build, see
# bench/README.md). Runs as root (dockerd). Needs docker.io (dockerd, docker), containerd,
# busybox-static, python3 and setpriv; perf (linux-perf) for the thread count, which is left out
# without it. Settings from the environment: ZELK_DOCKER_CLI, the client of the anchor (default
# /usr/bin/docker, Debian's, the engine's own version); ZELK_DOCKER_MODES (default "polled
# streaming"); ZELK_DOCKER_PERF=<path> records tol with perf record -g over each mode's window into
# <path>.<mode> (the CPU figures of such a run include perf's own cost); ZELK_DOCKER_CHILD_EHASH=<n>
# gives each container's network namespace a TCP hash table of n buckets of its own (see
# engine.sh), which is what a container's /proc/<pid>/net/tcp walks.
set -eu
build=${1:?usage: run.sh <build dir> [seconds] [containers] [anchor runs]}
secs=${2:-60}
count=${3:-20}
runs=${4:-10}
modes=${ZELK_DOCKER_MODES:-polled streaming}
client=${ZELK_DOCKER_CLI:-/usr/bin/docker}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
tol=$build/src/plugins/zelk-plugin-collector-tol/cmd/tol
engine=$build/bench/docker/zelk-bench-dockerengine
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/lib.sh"
. "$here/engine.sh"
need_programs "$tolzelkd" "$tolzelk" "$tol" "$engine" "$client"
for p in python3 setpriv; do
  if ! command -v "$p" > /dev/null; then log "$p is missing"; exit 2; fi
done
if [ "$(id -u)" != 0 ]; then log "dockerd needs root"; exit 2; fi
have_perf=""
if command -v perf > /dev/null && perf list 'task:task_newtask' 2> /dev/null | grep -q newtask; then
  have_perf=1
fi
hz=$(getconf CLK_TCK)
bench_folder
results=$dir/results
: > "$results"
result() { echo "$*" >> "$results"; }
log "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $count containers, $secs s a mode"

# --- the engine and its containers --------------------------------------------------------------
start_engine "$engine" "$client"
cpid=$(pgrep -P "$dpid" -x containerd | head -n1)
log "dockerd $(d version --format '{{.Server.Version}}') (pid $dpid, containerd $cpid) on $sock;" \
  "client $(d version --format '{{.Client.Version}}'); images: $(d images --format '{{.Repository}}:{{.Tag}} {{.Size}}' | tr '\n' ' ')"
names=""
i=1
while [ "$i" -le "$count" ]; do
  n=$(printf 'zelk-idle-%02d' "$i")
  d run -d --network none --name "$n" "$image" sleep 3600 > /dev/null
  names="$names $n"
  i=$((i + 1))
done
# The containers' shims: their command lines name the engine's folder.
shims() { pgrep -f "containerd-shim.*$(dirname "$sock")/" | tr '\n' ' '; }
log "$count containers running: $(d ps -q | wc -l); shims $(shims | wc -w)"

# Seconds on the monotonic clock (perf's clock below).
mono() { python3 -c 'import time; print(f"{time.monotonic():.6f}")'; }
# CPU ticks (cutime+cstime) of the ended children of a process (tol's "du" runs).
child_ticks() { awk '{print $16 + $17}' "/proc/$1/stat"; }
# snapshot: what a window's figures are the differences of, in a mode whose output is $out and
# whose tol is $tpid: collections so far, tol's ticks, its ended children's, dockerd's,
# containerd's, the shims', tol's threads, the monotonic time.
snapshot() {
  # shellcheck disable=SC2046 # one shim a word
  echo "$(lines "$out"),$(ticks "$tpid"),$(child_ticks "$tpid"),$(ticks "$dpid"),$(ticks "$cpid"),$(sum_ticks $(shims)),$(ls "/proc/$tpid/task" | wc -l),$(mono)"
}
# CPU ticks of a list of processes, summed.
sum_ticks() {
  t=0
  for p in "$@"; do t=$((t + $(ticks "$p" 2> /dev/null || echo 0))); done
  echo "$t"
}

# --- the daemon and tol -------------------------------------------------------------------------
zd=$dir/zelk
mkdir -p "$zd/tasks.d" "$zd/autoload.d" "$zd/plugins.d"
printf 'control:\n  plugin_path: %s\n  plugin_load_timeout: 60s\n  task_path: %s\n  tasks_autoload_path: %s\n  plugins:\n    include: %s\nrestapi:\n  uploaded_file_temp_dir: %s\n' \
  "$(dirname "$tol")" "$zd/tasks.d" "$zd/autoload.d" "$zd/plugins.d" "$zd/uploads" \
  > "$zd/config.yaml"
start_zelkd "$tolzelkd" "$tolzelk" "$zd" "$zd/config.yaml"
# tol_pid: the plugin program, the daemon's only child while a task of tol is loaded.
tol_pid() { pgrep -P "$zpid" -x tol | head -n1; }
tol_up() { [ -n "$(tol_pid)" ]; }
if ! $cli plugin load "$tol" > "$dir/load.out" 2>&1; then cat "$dir/load.out" "$zd/daemon.log" >&2; exit 1; fi
# tol idle: the program started as the daemon starts it (its handshake printed, its server
# waiting), nothing loaded, settled for two seconds.
"$tol" > "$dir/idle.out" 2>&1 &
ipid=$!
pids="$pids $ipid"
sleep 2
idle_rss=$(status_kb "$ipid" VmRSS)
idle_threads=$(ls "/proc/$ipid/task" | wc -l)
stop_idle() { kill -TERM "$ipid" 2> /dev/null || true; wait "$ipid" 2> /dev/null || true; }
stop_idle
log "tol idle: RSS $idle_rss kB, $idle_threads threads"

# --- the modes ----------------------------------------------------------------------------------
for mode in $modes; do
  out=$dir/$mode.json
  stream=false
  if [ "$mode" = streaming ]; then stream=true; fi
  sed -e "s|/var/log/Quorvel/Zelk/tol-docker.json|$out|" \
    -e "s|unix:///var/run/docker.sock|unix://$sock|" -e 's|interval: 10s|interval: 1s|' \
    -e "s|stream_stats: false|stream_stats: $stream|" \
    "$here/../../examples/tasks/tol-docker-file.yaml" > "$dir/$mode.yaml"
  # The new tasks of the whole machine, from before the task so that perf is recording when the
  # window opens (its start-up takes seconds on a busy machine); the window's events are picked by
  # their time on the monotonic clock. perf runs its workload, sleep, once it records, and stops
  # when that ends.
  if [ -n "$have_perf" ]; then
    perf record -q -a -k CLOCK_MONOTONIC -e task:task_newtask -o "$dir/$mode.newtask" \
      -- sleep 3600 > "$dir/$mode.perf.log" 2>&1 &
    ppid_=$!
    pids="$pids $ppid_"
    recording() { pgrep -P "$ppid_" -x sleep > /dev/null; }
    wait_until 120 "perf" recording || { cat "$dir/$mode.perf.log" >&2; exit 1; }
  fi
  if ! $cli task create -t "$dir/$mode.yaml" > "$dir/$mode.create" 2>&1; then
    cat "$dir/$mode.create" "$zd/daemon.log" >&2
    exit 1
  fi
  task=$(awk '/^ID/ {print $NF; exit}' "$dir/$mode.create")
  wait_until 60 "tol" tol_up
  tpid=$(tol_pid)
  # The window starts with the task's second collection, so that the first (the containers'
  # inspections, the streams' start) stays out.
  wait_until 60 "the $mode task's first collections" file_has "$out" 2
  first=$(snapshot)
  w0=${first##*,}
  if [ -n "${ZELK_DOCKER_PERF:-}" ]; then
    perf record -q -g -p "$tpid" -o "$ZELK_DOCKER_PERF.$mode" -- sleep "$secs" \
      > "$dir/$mode.profile.log" 2>&1 &
    prof=$!
    pids="$pids $prof"
  fi
  log "$mode: task $task, tol $tpid; measuring $secs s"
  sleep "$secs"
  last=$(snapshot)
  w1=${last##*,}
  rss=$(status_kb "$tpid" VmRSS)
  hwm=$(status_kb "$tpid" VmHWM)
  newtask=-1
  newproc=-1
  if [ -n "$have_perf" ]; then
    # perf ends with its workload's status, here that of a sleep ended by a signal.
    kill -TERM $(pgrep -P "$ppid_" -x sleep) 2> /dev/null || true
    wait "$ppid_" 2> /dev/null || true
    if [ ! -s "$dir/$mode.newtask" ]; then log "$mode: perf recorded nothing: $(cat "$dir/$mode.perf.log")"; fi
    # Events of tol's threads: the creating thread's process id is tol's.
    # "<creator's name> <pid>/<tid> <time>: task:task_newtask: pid=<new> comm=<name>
    # clone_flags=<hex> ...", kept as "<pid> <flags> <creator's name>" within the window; a thread
    # has CLONE_THREAD (0x10000) among its flags, a process (tol's "du" runs) has not.
    perf script -i "$dir/$mode.newtask" -F pid,tid,comm,time,event,trace 2> /dev/null |
      sed -n 's|^ *\(.*\) \([0-9][0-9]*\)/[0-9][0-9]* *\([0-9.]*\): *task:task_newtask:.* clone_flags=\([0-9a-f]*\).*|\2 \3 \4 \1|p' |
      awk -v p="$tpid" -v a="$w0" -v b="$w1" '$1 == p && $2 >= a && $2 <= b {
        $2 = ""; sub("  ", " "); print }' > "$dir/$mode.tolnew" || true
    python3 - "$dir/$mode.tolnew" > "$dir/$mode.newcount" << 'PY'
import collections, sys
kinds = collections.Counter()
by = collections.Counter()
for line in open(sys.argv[1]):
    _, flags, creator = line.rstrip("\n").split(" ", 2)
    kind = "thread" if int(flags, 16) & 0x10000 else "process"
    kinds[kind] += 1
    by[f"{'threads' if kind == 'thread' else 'processes'} by {creator!r}"] += 1
print(kinds["thread"], kinds["process"], "; ".join(f"{n} {k}" for k, n in by.most_common()))
PY
    read -r newtask newproc started < "$dir/$mode.newcount" || true
    if [ -n "${started:-}" ]; then log "$mode: started in the window: $started"; fi
  fi
  if [ -n "${ZELK_DOCKER_PERF:-}" ]; then wait "$prof" || true; fi
  values=$(tail -n 1 "$out" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))' ||
    echo 0)
  result "$mode first=$first last=$last newtask=$newtask newproc=$newproc idle_rss=$idle_rss" \
    "rss=$rss hwm=$hwm values=$values"
  log "$mode: $first -> $last; $values values in the last collection"
  $cli task stop "$task" > /dev/null 2>&1 || true
  $cli task remove "$task" > "$dir/$mode.remove" 2>&1 || cat "$dir/$mode.remove" >&2
  # tol ends with its last task, so the next mode starts in a program of its own.
  gone() { ! alive "$tpid"; }
  wait_until 60 "tol's end" gone || log "$mode: tol $tpid still runs without a task"
done

# --- the anchor ---------------------------------------------------------------------------------
# The client run after run; its CPU from wait4 (the children's rusage), the engine's over the runs.
t_d0=$(ticks "$dpid")
t_k0=$(ticks "$cpid")
t_s0=$(sum_ticks $(shims))
# shellcheck disable=SC2086 # one container name a word
python3 - "$runs" "$client" -H "unix://$sock" stats --no-stream $names > "$dir/anchor" << 'PY'
import os, resource, subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
t0 = time.monotonic()
for _ in range(runs):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
wall = time.monotonic() - t0
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"runs={runs} wall={wall:.3f} cpu={r.ru_utime + r.ru_stime:.4f} maxrss={r.ru_maxrss}")
PY
result "anchor $(cat "$dir/anchor") dockerd=$(($(ticks "$dpid") - t_d0))" \
  "containerd=$(($(ticks "$cpid") - t_k0)) shims=$(($(sum_ticks $(shims)) - t_s0))"
log "anchor: $(cat "$dir/anchor")"
# What the kernel charges for one container's two TCP tables (net/tcp and net/tcp6 read to their
# end, as the collector reads them), for the profile's sake.
first_pid=$(d inspect -f '{{.State.Pid}}' zelk-idle-01)
python3 - "$first_pid" > "$dir/tcp" << 'PY'
import os, sys
pid, n = sys.argv[1], 50
t0 = os.times()
for _ in range(n):
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}", "rb") as f:
            f.read()
t1 = os.times()
print(f"tcp_ms={(t1.user + t1.system - t0.user - t0.system) / n * 1e3:.3f}")
PY
result "tcp $(cat "$dir/tcp")"
log "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- summary ------------------------------------------------------------------------------------
python3 - "$results" "$count" << PY
import sys
hz = $hz
rows = {}
for line in open(sys.argv[1]):
    name, *kv = line.split()
    rows[name] = {k: [float(x) for x in v.split(",")] if "," in v else float(v)
                  for k, v in (x.split("=", 1) for x in kv) if v}
for r in rows.values():
    if "first" in r:
        keys = ("collections", "tol", "children", "dockerd", "containerd", "shims", "threads", "wall")
        r.update({k: b - a for k, a, b in zip(keys, r["first"], r["last"])})
        r["threads0"], r["threads1"] = r["first"][6], r["last"][6]
a = rows.get("anchor")
def ms(ticks, n): return ticks / hz / n * 1e3 if n else 0
print(f"{sys.argv[1] and int(sys.argv[2])} idle containers: tol's docker sub-collector (task every 1s) "
      "beside docker stats --no-stream of the same containers")
print(f"{'':34} {'tol':>10} {'docker stats':>13} {'ratio':>7}   dockerd  containerd  shims (ms)")
if a:
    an = a["runs"]
    anchor_cpu = a["cpu"] / an * 1e3
    print(f"{'anchor: one run, client CPU ms':34} {'':>10} {anchor_cpu:13.2f} {'':>7}   "
          f"{ms(a['dockerd'], an):7.2f}  {ms(a['containerd'], an):10.2f}  {ms(a['shims'], an):5.2f}"
          f"   ({an:.0f} runs, {a['wall'] / an:.2f} s a run, peak RSS {a['maxrss'] / 1024:.0f} MiB)")
tcp = rows.get("tcp", {}).get("tcp_ms")
if tcp is not None:
    print(f"{'one container, net/tcp + net/tcp6':34} {tcp:10.2f} ms of CPU to read both to their end")
for mode in ("polled", "streaming"):
    r = rows.get(mode)
    if not r:
        continue
    n = r["collections"]
    own = ms(r["tol"], n)
    tol = ms(r["tol"] + r.get("children", 0), n)
    ratio = f"{tol / anchor_cpu:6.2f}x" if a and anchor_cpu else "      -"
    verdict = ("met" if tol <= 0.5 * anchor_cpu else "missed") if a else "-"
    print(f"{mode + ': CPU ms a collection':34} {tol:10.2f} {'':>13} {ratio:>7}   "
          f"{ms(r['dockerd'], n):7.2f}  {ms(r['containerd'], n):10.2f}  {ms(r['shims'], n):5.2f}"
          f"   ({n:.0f} collections in {r['wall']:.1f} s; goal <= 0.5x: {verdict})")
    print(f"{'':34} of which tol itself {own:.2f} ms, its du runs {tol - own:.2f} ms")
    nt, np_ = r.get("newtask", -1), r.get("newproc", -1)
    threads = f"{nt / n:.2f} ({nt:.0f} in all)" if nt >= 0 and n else "not counted (no perf)"
    procs = f"; du processes a collection {np_ / n:.2f}" if np_ >= 0 and n else ""
    print(f"{'':34} threads started a collection: {threads}; threads "
          f"{r['threads0']:.0f} -> {r['threads1']:.0f} (goal 0: "
          f"{'met' if nt == 0 else 'missed' if nt > 0 else '-'}){procs}")
    print(f"{'':34} RSS idle {r['idle_rss'] / 1024:.1f} MiB, with the task "
          f"{r['rss'] / 1024:.1f} MiB (peak {r['hwm'] / 1024:.1f} MiB), "
          f"+{(r['rss'] - r['idle_rss']) / 1024:.1f} MiB; {r.get('values', 0):.0f} values a collection")
PY
