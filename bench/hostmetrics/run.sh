#!/bin/sh
# Host metrics, one full collection at a time, beside two other collectors on the same host in the
# same run. Each program runs as a child process of this script, in a temporary folder, and is
# stopped by it; nothing listens beyond 127.0.0.1.
#
#   zelk     the built tolzelkd on a temporary socket with one version-2 task: the compiled-in
#            collector nvsystem with every metric it defines ("/system/**", the optional
#            per-interface and merged-I/O metrics included) into the compiled-in publisher file,
#            "simple" schedule at 1s. A firing is one line of the file.
#   node     Debian's prometheus-node-exporter with the collectors cpu, loadavg, meminfo, vmstat,
#            filesystem, diskstats and netdev only, on 127.0.0.1; one scrape with curl a second.
#   collectd Debian's collectd with cpu, load, memory, swap, df, disk and interface every second,
#            written by csv into the temporary folder; an interval is one line more in its load
#            file.
#
# CPU is utime+stime of the process from /proc/<pid>/stat (clock ticks of 1/CLK_TCK s) over N
# collections, the first one not counted (it waits for the schedule and fills caches). For the
# daemon and the exporter, which do nothing between collections but wait, their CPU over N
# seconds of idling just before is measured too and subtracted ("net"); collectd has no idle time
# to measure, everything it does is its collection. RSS is VmRSS from /proc/<pid>/status: the
# daemon's before the task and after the N firings, the others' after their N. The wall time of
# one in-process Collect (zelk_bench_hostmetrics, BM_Collect) is set beside the scrape's.
#
#   bench/hostmetrics/run.sh <build dir> [collections]
#
# The build dir needs tolzelkd, tolzelk and bench/hostmetrics/zelk_bench_hostmetrics (a Release
# build, see bench/README.md). Settings from the environment: ZELK_HOSTMETRICS_PERF=<path>
# records a profile of the daemon over its firings into <path> with perf (Debian's linux-perf; the
# figures of such a run include perf's own cost), ZELK_HOSTMETRICS_NODE_EXPORTER and
# ZELK_HOSTMETRICS_COLLECTD name the peers' programs.
set -eu
build=${1:?usage: run.sh <build dir> [collections]}
n=${2:-60}
node_exporter=${ZELK_HOSTMETRICS_NODE_EXPORTER:-/usr/bin/prometheus-node-exporter}
collectd=${ZELK_HOSTMETRICS_COLLECTD:-/usr/sbin/collectd}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
bench=$build/bench/hostmetrics/zelk_bench_hostmetrics
for p in "$tolzelkd" "$tolzelk" "$bench" "$node_exporter" "$collectd"; do
  if [ ! -x "$p" ]; then echo "run.sh: $p is missing (see bench/README.md)" >&2; exit 2; fi
done
hz=$(getconf CLK_TCK)
dir=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill -TERM "$p" 2> /dev/null || true; done
  for p in $pids; do wait "$p" 2> /dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$(dirname "$0")/../support/lib.sh"
# Rows written by collectd's csv plugin into its load files (one per interval), headers not
# counted.
collectd_rows() {
  find "$dir/collectd/csv" -path '*/load/load-*' -type f -exec cat {} + 2> /dev/null |
    grep -vc '^epoch' || true
}
collectd_has() { [ "$(collectd_rows)" -ge "$1" ]; }
# Values written by the csv plugin so far, over all its files.
collectd_values() {
  find "$dir/collectd/csv" -type f -exec awk -F, 'FNR > 1 {v += NF - 1} END {print v + 0}' {} + \
    2> /dev/null || echo 0
}

log "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- one in-process Collect ---------------------------------------------------------------------
log "zelk: in-process Collect"
"$bench" --benchmark_filter='^BM_Collect/' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$dir/bench.json" \
  --benchmark_out_format=json > "$dir/bench.log" 2>&1

# --- zelk: the daemon with one task of all host metrics into a file -----------------------------
# Every folder the daemon loads plugins or tasks from is an empty one of its own, so that nothing
# installed on the machine runs beside the task.
mkdir -p "$dir/zelk/plugins.d" "$dir/zelk/tasks.d" "$dir/zelk/autoload.d"
printf 'control:\n  plugin_upload_path: %s\n  task_path: %s\n  tasks_autoload_path: %s\n  plugins:\n    include: %s\n' \
  "$dir/zelk/uploaded" "$dir/zelk/tasks.d" "$dir/zelk/autoload.d" "$dir/zelk/plugins.d" \
  > "$dir/zelk/config.yaml"
env -u ZELK_CONFIG_PATH -u ZELK_LOG_PATH -u ZELK_LOG_LEVEL -u ZELK_TRUST_LEVEL \
  "$tolzelkd" --config "$dir/zelk/config.yaml" --log-path "" --log-level warning \
  --plugin-trust 0 --control-listen-port 0 --api-addr "unix://$dir/zelk/z.sock" \
  --pid-file "$dir/zelk/z.pid" --auto-discover "" --temp_dir_path "$dir/zelk" \
  > "$dir/zelk/daemon.log" 2>&1 &
zpid=$!
pids="$pids $zpid"
cli="$tolzelk -u http+unix://$dir/zelk/z.sock --timeout 60s"
daemon_up() { $cli plugin list > /dev/null 2>&1; }
if ! wait_until 60 "the daemon" daemon_up; then cat "$dir/zelk/daemon.log" >&2; exit 1; fi
out=$dir/zelk/host-metrics.json
cat > "$dir/zelk/task.yaml" << TASK
version: 2
schedule:
  type: simple
  interval: 1s
plugins:
  - plugin_name: nvsystem
    metrics:
      - /system/**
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
if [ -n "${ZELK_HOSTMETRICS_PERF:-}" ]; then
  perf record -q -g -p $zpid -o "$ZELK_HOSTMETRICS_PERF" > "$dir/perf.log" 2>&1 &
  perf_pid=$!
fi
log "zelk: $n firings"
wait_until $((n * 3 + 30)) "$n firings" file_has "$out" $((z_lines0 + n))
z1=$(ticks $zpid)
if [ -n "${ZELK_HOSTMETRICS_PERF:-}" ]; then
  kill -INT $perf_pid
  wait $perf_pid || true
fi
z_lines1=$(lines "$out")
log "zelk: $((z1 - z0)) ticks over $((z_lines1 - z_lines0)) firings, $z_idle idle"
z_rss_after=$(status_kb $zpid VmRSS)
# Metrics of the last firing (one JSON array a line), and the daemon's own count of failures.
z_metrics=$(tail -n 1 "$out" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
z_failed=$(curl -s --unix-socket "$dir/zelk/z.sock" http://localhost/v1/tasks | python3 -c '
import json, sys
def walk(v):
    if isinstance(v, dict):
        return sum(x if k == "failed_count" and isinstance(x, int) else walk(x) for k, x in v.items())
    if isinstance(v, list):
        return sum(walk(x) for x in v)
    return 0
print(walk(json.load(sys.stdin)))')
kill -TERM $zpid
wait $zpid 2> /dev/null || true
pids=""

# --- node: the exporter, one scrape a second ----------------------------------------------------
mkdir -p "$dir/node"
port=$(free_port)
"$node_exporter" --collector.disable-defaults --collector.cpu --collector.loadavg \
  --collector.meminfo --collector.vmstat --collector.filesystem --collector.diskstats \
  --collector.netdev --web.listen-address="127.0.0.1:$port" > "$dir/node/log" 2>&1 &
npid=$!
pids="$npid"
url="http://127.0.0.1:$port/metrics"
node_up() { curl -sf -o "$dir/node/first" "$url"; }
if ! wait_until 60 "the exporter" node_up; then cat "$dir/node/log" >&2; exit 1; fi
n_samples=$(grep -vc '^#' "$dir/node/first" || true)
log "node: exporter $npid idle for $n s"
n_idle=$(idle_ticks $npid "$n")
log "node: $n scrapes"
n0=$(ticks $npid)
i=0
while [ $i -lt "$n" ]; do
  next=$(date +%s.%N)
  curl -sf -o /dev/null -w '%{time_total}\n' "$url" >> "$dir/node/walls"
  i=$((i + 1))
  # One scrape a second, counted from the start of the previous one.
  sleep "$(python3 -c "import time; print(max(0.0, $next + 1 - time.time()))")"
done
n1=$(ticks $npid)
n_rss=$(status_kb $npid VmRSS)
log "node: $((n1 - n0)) ticks over $n scrapes, $n_idle idle"
kill -TERM $npid
wait $npid 2> /dev/null || true
pids=""

# --- collectd: every plugin each second, csv into the temporary folder --------------------------
start_collectd_host "$collectd" "$dir" 1
pids="$cpid"
if ! wait_until 60 "collectd's first interval" collectd_has 1; then
  cat "$dir/collectd/log" >&2
  exit 1
fi
log "collectd: $cpid, $n intervals"
c_rows0=$(collectd_rows)
c_values0=$(collectd_values)
c0=$(ticks $cpid)
wait_until $((n * 3 + 30)) "$n intervals" collectd_has $((c_rows0 + n))
c1=$(ticks $cpid)
c_rows1=$(collectd_rows)
c_values1=$(collectd_values)
c_rss=$(status_kb $cpid VmRSS)
log "collectd: $((c1 - c0)) ticks over $((c_rows1 - c_rows0)) intervals"
kill -TERM $cpid
wait $cpid 2> /dev/null || true
pids=""

log "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$dir/bench.json" "$dir/node/walls" << PY
import json, statistics, sys
hz, n = $hz, $n
bench = {b["aggregate_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
         if b.get("run_type") == "aggregate"}
walls = [float(x) * 1e3 for x in open(sys.argv[2]).read().split()]

def ms(t): return t * 1e3 / hz / n

z_raw, z_idle = ms($z1 - $z0), ms($z_idle)
n_raw, n_idle = ms($n1 - $n0), ms($n_idle)
c_raw = ms($c1 - $c0)
z_net, n_net = z_raw - z_idle, n_raw - n_idle
firings, failed = $z_lines1 - $z_lines0, $z_failed
intervals = $c_rows1 - $c_rows0
c_values = ($c_values1 - $c_values0) / max(intervals, 1)
collect = bench["median"]
w = sorted(walls)

print(f"host metrics, {n} collections each, CPU from /proc/<pid>/stat at {hz} ticks/s "
      f"(±{1e3 / hz / n:.2f} ms a collection)")
print(f"{'':34} {'CPU/collection':>14} {'idle':>7} {'net':>7} {'wall':>9} {'RSS MiB':>15} {'metrics':>8}")
print(f"{'zelk daemon, firing into file':34} {z_raw:11.2f} ms {z_idle:7.2f} {z_net:7.2f} {'':>9} "
      f"{$z_rss_before / 1024:6.1f} → {$z_rss_after / 1024:5.1f} {$z_metrics:8d}")
print(f"{'node_exporter, scrape':34} {n_raw:11.2f} ms {n_idle:7.2f} {n_net:7.2f} "
      f"{statistics.median(w):6.2f} ms {$n_rss / 1024:15.1f} {$n_samples:8d}")
print(f"{'collectd, interval':34} {c_raw:11.2f} ms {'':>7} {c_raw:7.2f} {'':>9} "
      f"{$c_rss / 1024:15.1f} {c_values:8.0f}")
print(f"{'zelk in-process Collect':34} {collect['cpu_us'] / 1e3:11.2f} ms {'':>7} {'':>7} "
      f"{collect['real_time'] / 1e3:6.2f} ms {'':>15} {collect['metrics']:8.0f}")
print(f"scrape wall time: median {statistics.median(w):.2f} ms, min {w[0]:.2f}, max {w[-1]:.2f}; "
      f"in-process Collect: median of 3 means {collect['real_time'] / 1e3:.2f} ms "
      f"(p50 {collect['p50_us'] / 1e3:.2f} ms)")
print(f"zelk firings {firings} (failed {failed}), collectd intervals {intervals}")
if n_net > 0:
    r = z_net / n_net
    print(f"zelk ÷ node_exporter, net CPU per collection: {r:.2f}× (raw {z_raw / n_raw:.2f}×); "
          f"goal ≤ 0.5×: {'met' if r <= 0.5 else 'missed'}")
    print(f"zelk ÷ collectd: {z_net / c_raw:.2f}× net (raw {z_raw / c_raw:.2f}×)" if c_raw > 0
          else "collectd: no CPU tick counted")
PY
