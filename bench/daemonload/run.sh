#!/bin/sh
# The daemon under a steady load: the built tolzelkd on a temporary socket (plugin trust 0) with the
# v1 mock collector of testing/plugins answering 1,000 metrics per collect and the v1 file
# publisher writing to /dev/null, 100 tasks at "1s" created over REST; after a warm-up, the CPU
# time of the daemon and of its plugin processes (utime+stime from /proc) over a fixed window, the
# metrics collected in it (the tasks' hit counts times 1,000), the daemon's RSS before the tasks
# (idle), its peak RSS (VmHWM) and, once the tasks are stopped and a settling time has passed, the
# RSS it kept (what its allocator gave back after the load). Given a second build dir (the same
# targets built from an earlier commit or with another allocator), runs the same load on it in the
# same run and prints both.
#
#   bench/daemonload/run.sh build-rel [base-build-dir] [seconds] [tasks] [metrics]
#
# Settings from the environment: ZELK_DAEMONLOAD_CACHE (the result cache's time to live, "0s"),
# ZELK_DAEMONLOAD_METRIC_BYTES (heap bytes per held metric, 1600), ZELK_DAEMONLOAD_OUT (the
# publisher's file, /dev/null), ZELK_DAEMONLOAD_LOG (keep the daemon's log as <path>.<label>),
# ZELK_DAEMONLOAD_PERF (record a profile of the window into <path>.<label>),
# ZELK_DAEMONLOAD_SETTLE (seconds between stopping the tasks and reading the RSS kept, 15).
#
# Each build dir needs tolzelkd, tolzelk, zelk-test-collector-mock and zelk-test-publisher-file.
set -eu
build=${1:?usage: run.sh <build dir> [base build dir] [seconds] [tasks] [metrics]}
base=${2:-}
seconds=${3:-30}
tasks=${4:-100}
metrics=${5:-1000}
warmup=5
# Heap bytes one collected metric holds in the daemon (zelk_bench_taskv1, BM_HeldBytes).
metric_bytes=${ZELK_DAEMONLOAD_METRIC_BYTES:-1600}
hz=$(getconf CLK_TCK)

# CPU ticks (utime+stime) of one process; 0 once it is gone.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU ticks of the daemon's child processes (the plugins).
child_ticks() {
  sum=0
  for c in $(cat "/proc/$1/task/"*/children 2>/dev/null); do sum=$((sum + $(ticks "$c"))); done
  echo $sum
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# The ids of the tasks, one a line.
task_ids() {
  curl -s --unix-socket "$1" http://localhost/v1/tasks | python3 -c '
import json, sys
def walk(v):
    if isinstance(v, dict):
        if "hit_count" in v and "id" in v: print(v["id"])
        for x in v.values(): walk(x)
    elif isinstance(v, list):
        for x in v: walk(x)
walk(json.load(sys.stdin))'
}
# The sum of the tasks' hit and failure counts, "hits failures".
counts() {
  curl -s --unix-socket "$1" http://localhost/v1/tasks | python3 -c '
import json, sys
def walk(v, acc):
    if isinstance(v, dict):
        for k, x in v.items():
            if k in acc and isinstance(x, int): acc[k] += x
            else: walk(x, acc)
    elif isinstance(v, list):
        for x in v: walk(x, acc)
acc = {"hit_count": 0, "failed_count": 0}
walk(json.load(sys.stdin), acc)
print(acc["hit_count"], acc["failed_count"])'
}

# run <build dir> <label>: one load, one result line.
run() {
  dir=$(mktemp -d)
  b=$1
  label=$2
  cfg=$dir/config.yaml
  # The tasks all ask for /zelk/mock/foo, and a pool's instances share one result cache, which
  # keeps one metric per namespace: with the default time to live of 500ms most firings would be
  # answered from it with one metric. A time to live of 0 makes every firing collect.
  printf 'restapi:\n  max_uploaded_file_size: 1073741824\ncontrol:\n  plugin_upload_path: %s\n  cache_expiration: %s\n' \
    "$dir/uploaded" "${ZELK_DAEMONLOAD_CACHE:-0s}" > "$cfg"
  env -u ZELK_CONFIG_PATH -u ZELK_LOG_PATH -u ZELK_LOG_LEVEL -u ZELK_TRUST_LEVEL \
    "$b/src/cmd/tolzelkd/tolzelkd" --config "$cfg" --log-path "" --log-level warning \
    --plugin-trust 0 --control-listen-port 0 --api-addr "unix://$dir/z.sock" \
    --pid-file "$dir/z.pid" --auto-discover "" --temp_dir_path "$dir" > "$dir/daemon.log" 2>&1 &
  pid=$!
  url="http+unix://$dir/z.sock"
  cli="$b/src/cmd/zelkctl/tolzelk -u $url"
  i=0
  until $cli plugin list > /dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 600 ]; then echo "the daemon did not come up" >&2; cat "$dir/daemon.log" >&2; exit 1; fi
    sleep 0.1
  done
  $cli plugin load "$b/testing/plugins/zelk-test-collector-mock" > /dev/null
  $cli plugin load "$b/testing/plugins/zelk-test-publisher-file" > /dev/null
  cat > "$dir/task.yaml" <<TASK
version: 1
schedule:
  type: simple
  interval: 1s
max-failures: 10
workflow:
  collect:
    metrics:
      /zelk/mock/foo: {}
    config:
      /zelk/mock:
        count: $metrics
    publish:
      - plugin_name: mock-file
        config:
          file: ${ZELK_DAEMONLOAD_OUT:-/dev/null}
TASK
  idle_kb=$(status_kb $pid VmRSS)
  i=0
  while [ $i -lt "$tasks" ]; do
    $cli task create -t "$dir/task.yaml" > /dev/null
    i=$((i + 1))
  done
  sleep $warmup
  set -- $(counts "$dir/z.sock")
  hits0=$1 fails0=$2
  d0=$(ticks $pid) p0=$(child_ticks $pid)
  if [ -n "${ZELK_DAEMONLOAD_PERF:-}" ]; then
    # A profile of the daemon over the window (perf from Debian's linux-perf).
    perf record -q -F 499 --call-graph dwarf,16384 -p $pid -o "$ZELK_DAEMONLOAD_PERF.$label" \
      -- sleep "$seconds" > /dev/null 2>&1
  else
    sleep "$seconds"
  fi
  set -- $(counts "$dir/z.sock")
  hits1=$1 fails1=$2
  d1=$(ticks $pid) p1=$(child_ticks $pid)
  hwm_kb=$(status_kb $pid VmHWM)
  rss_kb=$(status_kb $pid VmRSS)
  # What the daemon keeps once the load is gone: the tasks stopped, their last firings done.
  for id in $(task_ids "$dir/z.sock"); do
    curl -s -o /dev/null -X PUT --unix-socket "$dir/z.sock" "http://localhost/v1/tasks/$id/stop"
  done
  sleep "${ZELK_DAEMONLOAD_SETTLE:-15}"
  after_kb=$(status_kb $pid VmRSS)
  kill -TERM $pid
  wait $pid || true
  if [ -n "${ZELK_DAEMONLOAD_LOG:-}" ]; then cp "$dir/daemon.log" "$ZELK_DAEMONLOAD_LOG.$label"; fi
  rm -rf "$dir"
  # Metrics counted from the firings that failed nothing (a failed firing is counted as a hit too).
  awk -v label="$label" -v hits=$((hits1 - hits0)) -v fails=$((fails1 - fails0)) -v m="$metrics" \
    -v dt=$((d1 - d0)) -v pt=$((p1 - p0)) -v hz="$hz" -v idle="$idle_kb" -v hwm="$hwm_kb" \
    -v rss="$rss_kb" -v after="$after_kb" -v s="$seconds" -v tasks="$tasks" -v bytes="$metric_bytes" 'BEGIN {
      n = (hits - fails) * m
      flight = tasks * m * bytes / 1048576
      printf "%-5s firings %d (failed %d) in %d s, metrics %d; CPU per metric: daemon %.2f us, plugins %.2f us; RSS idle %.1f MiB, peak %.1f MiB, growth %.1f MiB = %.2f x the %.1f MiB of %d x %d metrics in flight; at end %.1f MiB, %.1f MiB after stopping the tasks\n",
        label, hits, fails, s, n, n ? dt * 1e6 / hz / n : 0, n ? pt * 1e6 / hz / n : 0,
        idle / 1024, hwm / 1024, (hwm - idle) / 1024, (hwm - idle) / 1024 / flight, flight,
        tasks, m, rss / 1024, after / 1024
    }'
}

run "$build" new
if [ -n "$base" ]; then run "$base" base; fi
