#!/bin/sh
# The host's processes, one full reading at a time, with many processes more than the machine
# runs on its own, beside two other readers of the process table in the same run. Each program
# runs as a child process of this script, in a temporary folder, and is stopped by it; nothing
# listens beyond 127.0.0.1.
#
#   sleeps   S extra `sleep` processes (2,000 unless told otherwise), started first and ended by
#            their own pids at the end (or when the script is stopped).
#   in-proc  zelk_bench_processes: one Collect of the compiled-in collector processes in process
#            ("noop" aggregation): cold with 1, 10 and 16 readers, warm with 1, 2, 4, 10 and 16,
#            with the stat files kept open as the daemon keeps them and without ("kept:0"); the
#            bytes the process cache holds a process; and the cost of cleaning one command line.
#   zelk     the built tolzelkd on a temporary socket with one version-2 task: the collector
#            processes, "noop" aggregation, every metric it defines, into the compiled-in
#            publisher file, "simple" schedule at 1s. A firing is one line of the file.
#   ps       `ps -eo pid,ppid,user,pcpu,pmem,etimes,args` N times; its CPU from the rusage of
#            its runs (user+system).
#   exporter Debian's prometheus-process-exporter with every process matched by its name, on
#            127.0.0.1; one scrape with curl a second.
#
# CPU of the daemon and the exporter is utime+stime from /proc/<pid>/stat (clock ticks of
# 1/CLK_TCK s) over N collections, the first one not counted (it waits for the schedule and
# fills the cache, so what is counted is warm). Both do nothing between collections but wait;
# their CPU over N seconds of idling just before is measured too and subtracted ("net"). RSS is
# VmRSS from /proc/<pid>/status: the daemon's before the task and after the N firings (what the
# task adds with every process cached), the exporter's after its N.
#
#   bench/processes/run.sh <build dir> [collections] [sleeps]
#
# The build dir needs tolzelkd, tolzelk and bench/processes/zelk_bench_processes (a Release
# build, see bench/README.md). Settings from the environment: ZELK_PROCESSES_PERF=<path> records
# a profile of the daemon over its firings into <path> with perf (the figures of such a run
# include perf's own cost), with perf's call graphs as ZELK_PROCESSES_PERF_GRAPH says ("fp" unless
# told otherwise; "dwarf,16384" in a build without frame pointers); ZELK_PROCESSES_EXPORTER names
# the exporter's program; ZELK_PROCESSES_UNKEPT=1 runs the daemon once more before, with
# ZELK_PROCESSES_KEPT_FILES=0 (every stat file opened for each reading), for the two side by side.
# ZELK_PROCESSES_KEPT_FILES itself, when set, reaches the daemon and the in-process cache.
set -eu
build=${1:?usage: run.sh <build dir> [collections] [sleeps]}
n=${2:-30}
sleeps=${3:-2000}
exporter=${ZELK_PROCESSES_EXPORTER:-/usr/bin/prometheus-process-exporter}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
bench=$build/bench/processes/zelk_bench_processes
for p in "$tolzelkd" "$tolzelk" "$bench" "$exporter"; do
  if [ ! -x "$p" ]; then echo "run.sh: $p is missing (see bench/README.md)" >&2; exit 2; fi
done
hz=$(getconf CLK_TCK)
dir=$(mktemp -d)
pids=""
sleepers=""
cleanup() {
  for p in $pids; do kill -TERM "$p" 2> /dev/null || true; done
  for p in $pids; do wait "$p" 2> /dev/null || true; done
  # shellcheck disable=SC2086 # one pid a word
  if [ -n "$sleepers" ]; then kill -TERM $sleepers 2> /dev/null || true; fi
  for p in $sleepers; do wait "$p" 2> /dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$(dirname "$0")/../support/lib.sh"
procs() { find /proc -maxdepth 1 -name '[0-9]*' | wc -l; }

log "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
log "processes before: $(procs); starting $sleeps sleeps"
i=0
while [ $i -lt "$sleeps" ]; do
  sleep 86400 &
  sleepers="$sleepers $!"
  i=$((i + 1))
done
host_procs=$(procs)
log "processes now: $host_procs"

# --- in process ---------------------------------------------------------------------------------
log "in-process Collect and cleaning"
"$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$dir/bench.json" --benchmark_out_format=json > "$dir/bench.log" 2>&1
# The cache's bytes without jemalloc's thread caches, which would hide allocations they serve.
MALLOC_CONF=tcache:false "$bench" --benchmark_filter=BM_CacheBytes --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$dir/cache.json" \
  --benchmark_out_format=json >> "$dir/bench.log" 2>&1

# --- zelk: the daemon with one task of every process into a file --------------------------------
# One run of the daemon: its label, then settings for its environment (none: as it runs).
zelk_run() {
label=$1
kept_env=$2
rm -rf "$dir/zelk"
mkdir -p "$dir/zelk/plugins.d" "$dir/zelk/tasks.d" "$dir/zelk/autoload.d"
printf 'control:\n  plugin_upload_path: %s\n  task_path: %s\n  tasks_autoload_path: %s\n  plugins:\n    include: %s\n' \
  "$dir/zelk/uploaded" "$dir/zelk/tasks.d" "$dir/zelk/autoload.d" "$dir/zelk/plugins.d" \
  > "$dir/zelk/config.yaml"
env -u ZELK_CONFIG_PATH -u ZELK_LOG_PATH -u ZELK_LOG_LEVEL -u ZELK_TRUST_LEVEL $kept_env \
  "$tolzelkd" --config "$dir/zelk/config.yaml" --log-path "" --log-level warning \
  --plugin-trust 0 --control-listen-port 0 --api-addr "unix://$dir/zelk/z.sock" \
  --pid-file "$dir/zelk/z.pid" --auto-discover "" --temp_dir_path "$dir/zelk" \
  > "$dir/zelk/daemon.log" 2>&1 &
zpid=$!
pids="$zpid"
cli="$tolzelk -u http+unix://$dir/zelk/z.sock --timeout 60s"
daemon_up() { $cli plugin list > /dev/null 2>&1; }
if ! wait_until 60 "the daemon" daemon_up; then cat "$dir/zelk/daemon.log" >&2; exit 1; fi
out=$dir/zelk/processes.json
cat > "$dir/zelk/task.yaml" << TASK
version: 2
schedule:
  type: simple
  interval: 1s
plugins:
  - plugin_name: processes
    config:
      aggregation: noop
    metrics:
      - /processes/**
    publish:
      - plugin_name: file
        config:
          file: $out
TASK
log "zelk: daemon $zpid idle for $n s"
z_idle=$(idle_ticks $zpid "$n")
z_rss_before=$(status_kb $zpid VmRSS)
if ! $cli task create -t "$dir/zelk/task.yaml" > "$dir/zelk/create.out" 2>&1; then
  cat "$dir/zelk/create.out" "$dir/zelk/daemon.log" >&2
  exit 1
fi
if ! wait_until 60 "the task's first firing" file_has "$out" 1; then
  cat "$dir/zelk/daemon.log" >&2
  exit 1
fi
z_lines0=$(lines "$out")
z0=$(ticks $zpid)
if [ -n "${ZELK_PROCESSES_PERF:-}" ] && [ -z "$kept_env" ]; then
  perf record -q --call-graph "${ZELK_PROCESSES_PERF_GRAPH:-fp}" -p $zpid -o "$ZELK_PROCESSES_PERF" > "$dir/perf.log" 2>&1 &
  perf_pid=$!
fi
log "zelk: $n firings"
wait_until $((n * 3 + 30)) "$n firings" file_has "$out" $((z_lines0 + n))
z1=$(ticks $zpid)
if [ -n "${ZELK_PROCESSES_PERF:-}" ] && [ -z "$kept_env" ]; then
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
fi
z_lines1=$(lines "$out")
z_rss_after=$(status_kb $zpid VmRSS)
log "zelk: $((z1 - z0)) ticks over $((z_lines1 - z_lines0)) firings, $z_idle idle"
z_metrics=$(tail -n 1 "$out" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
kill -TERM $zpid
wait $zpid 2> /dev/null || true
pids=""
echo "$label|$z0 $z1 $z_idle $z_rss_before $z_rss_after $z_metrics $z_lines0 $z_lines1" >> "$dir/zelk.runs"
}
if [ -n "${ZELK_PROCESSES_UNKEPT:-}" ]; then
  zelk_run "zelk daemon, stat files not kept" ZELK_PROCESSES_KEPT_FILES=0
fi
zelk_run "zelk daemon, noop firing into file" ""

# --- ps -----------------------------------------------------------------------------------------
log "ps: $n runs"
python3 - "$n" > "$dir/ps.out" << 'PY'
import resource, subprocess, sys, time
n = int(sys.argv[1])
walls, rows = [], 0
for _ in range(n):
    start = time.monotonic()
    out = subprocess.run(["ps", "-eo", "pid,ppid,user,pcpu,pmem,etimes,args"], check=True,
                         stdout=subprocess.PIPE).stdout
    walls.append(time.monotonic() - start)
    rows = out.count(b"\n") - 1
r = resource.getrusage(resource.RUSAGE_CHILDREN)
walls.sort()
print((r.ru_utime + r.ru_stime) / n * 1e3, walls[len(walls) // 2] * 1e3, rows, r.ru_maxrss)
PY
read -r ps_cpu ps_wall ps_rows ps_rss < "$dir/ps.out"

# --- exporter: every process by its name, one scrape a second -----------------------------------
mkdir -p "$dir/exporter"
cat > "$dir/exporter/config.yaml" << 'CONF'
process_names:
  - name: "{{.Comm}}"
    cmdline:
      - '.*'
CONF
port=$(free_port)
"$exporter" -config.path "$dir/exporter/config.yaml" -web.listen-address "127.0.0.1:$port" \
  > "$dir/exporter/log" 2>&1 &
epid=$!
pids="$epid"
url="http://127.0.0.1:$port/metrics"
exporter_up() { curl -sf -o "$dir/exporter/first" "$url"; }
if ! wait_until 60 "the exporter" exporter_up; then cat "$dir/exporter/log" >&2; exit 1; fi
e_procs=$(awk '/^namedprocess_namegroup_num_procs/ {s += $2} END {print s + 0}' \
  "$dir/exporter/first")
log "exporter: $epid idle for $n s"
e_idle=$(idle_ticks $epid "$n")
log "exporter: $n scrapes"
e0=$(ticks $epid)
i=0
while [ $i -lt "$n" ]; do
  next=$(date +%s.%N)
  curl -sf -o /dev/null -w '%{time_total}\n' "$url" >> "$dir/exporter/walls"
  i=$((i + 1))
  sleep "$(python3 -c "import time; print(max(0.0, $next + 1 - time.time()))")"
done
e1=$(ticks $epid)
e_rss=$(status_kb $epid VmRSS)
log "exporter: $((e1 - e0)) ticks over $n scrapes, $e_idle idle"
kill -TERM $epid
wait $epid 2> /dev/null || true
pids=""

log "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$dir/bench.json" "$dir/exporter/walls" "$dir/cache.json" "$dir/zelk.runs" << PY
import json, statistics, sys
hz, n = $hz, $n
bench = {}
for f in (sys.argv[1], sys.argv[3]):
    for b in json.load(open(f))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            bench[b["run_name"]] = b
walls = sorted(float(x) * 1e3 for x in open(sys.argv[2]).read().split())

def ms(t): return t * 1e3 / hz / n

z_raw, z_idle = ms($z1 - $z0), ms($z_idle)
e_raw, e_idle = ms($e1 - $e0), ms($e_idle)
z_net, e_net = z_raw - z_idle, e_raw - e_idle
ps_cpu = $ps_cpu
print(f"processes, {$host_procs} on the host ({$sleeps} of them sleeps), {n} collections each; "
      f"CPU from /proc/<pid>/stat at {hz} ticks/s (±{1e3 / hz / n:.2f} ms a collection)")
print(f"{'':40} {'CPU/collection':>14} {'idle':>6} {'net':>7} {'wall':>9} {'RSS MiB':>13} {'procs':>6}")
runs = [line.rstrip("\n").split("|") for line in open(sys.argv[4])]
for label, figures in runs:
    t0, t1, idle, rss0, rss1, metrics, _, _ = (int(x) for x in figures.split())
    raw, idle_ms = ms(t1 - t0), ms(idle)
    print(f"{label:40} {raw:11.2f} ms {idle_ms:6.2f} {raw - idle_ms:7.2f} "
          f"{'':>9} {rss0 / 1024:5.1f} → {rss1 / 1024:5.1f} {metrics // 4:6d}")
print(f"{'ps -eo pid,ppid,user,pcpu,pmem,etimes,args':40} {ps_cpu:11.2f} ms {'':>6} {ps_cpu:7.2f} "
      f"{$ps_wall:6.2f} ms {$ps_rss / 1024:13.1f} {$ps_rows:6d}")
print(f"{'process-exporter, scrape':40} {e_raw:11.2f} ms {e_idle:6.2f} {e_net:7.2f} "
      f"{statistics.median(walls):6.2f} ms {$e_rss / 1024:13.1f} {$e_procs:6d}")
for name in sorted(bench):
    b = bench[name]
    if not name.startswith("BM_Collect"):
        continue
    print(f"{'in-process ' + name[len('BM_Collect/'):-len('/real_time')]:40} {b['cpu_us'] / 1e3:11.2f} ms {'':>6} "
          f"{'':>7} {b['real_time'] / 1e3:6.2f} ms {'':>13} {b['processes']:6.0f}  reads/process: "
          + ", ".join(f"{k} {b[k]:.2f}" for k in ("stat", "status", "comm", "cmdline", "meminfo", "user", "kept")))
for name in sorted(bench):
    b = bench[name]
    if name.startswith("BM_CacheBytes"):
        print(f"process cache: {b['bytes_per_process']:.0f} bytes a process ({b['processes']:.0f} "
              f"processes, {b['texts']:.0f} distinct texts); goal ≤ 2048: "
              f"{'met' if b['bytes_per_process'] <= 2048 else 'missed'}")
for name in sorted(bench):
    b = bench[name]
    if name.startswith("BM_Sanitize"):
        print(f"cleaning, {name[len('BM_Sanitize/'):]}: {b['ns_per_line'] * 1e9:.0f} ns a command line "
              f"({b['lines']:.0f} lines, {b['changed']:.0f} changed)")
warm = bench.get("BM_Collect/workers:10/warm:1/kept:1/real_time")
if warm:
    w = warm["cpu_us"] / 1e3
    for peer, cpu in (("ps", ps_cpu), ("process-exporter", e_net)):
        if cpu > 0:
            r = w / cpu
            print(f"in-process warm (10 readers) ÷ {peer}: {r:.2f}×; goal ≤ 0.5×: "
                  f"{'met' if r <= 0.5 else 'missed'}")
for peer, cpu in (("ps", ps_cpu), ("process-exporter", e_net)):
    if cpu > 0:
        r = z_net / cpu
        print(f"daemon firing (net) ÷ {peer}: {r:.2f}×; goal ≤ 0.5×: {'met' if r <= 0.5 else 'missed'}")
print(f"daemon RSS the task adds: {($z_rss_after - $z_rss_before) / 1024:.1f} MiB; "
      f"firings {$z_lines1 - $z_lines0}")
PY
