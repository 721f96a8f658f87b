#!/bin/sh
# The bridge collectors that read HTTP agents (consul, cassandra, jolokia) through the built
# daemon, beside the raw transfer of the same documents, in one run. Debian has no exporter of
# these services, so the floor is curl: one process fetching the same documents as often, over
# one connection. Every program runs as a child of this script in a temporary folder and is
# stopped by it; nothing listens beyond 127.0.0.1.
#
#   agent   zelk-test-bridgehttp-agent (testing/bridgehttp): the canned Consul agent with 100
#           health checks and the canned Jolokia agent, on one loopback port.
#   zelk    the built tolzelkd with one version-2 task of each program in turn, every second for
#           N seconds into the compiled-in publisher file: consul (one GET of 100 checks),
#           cassandra (13 metrics, one GET each, MBean patterns of the Cassandra metrics domain),
#           jolokia (one server, one POST of 3 read requests). CPU per collection is the
#           daemon's and the program's utime+stime from /proc over the collections, less the
#           daemon's idling over as long (measured before the first task); RSS added is the
#           daemon's growth with the task plus the program's own.
#   curl    `curl -K` with a list of the same requests, N document sets in one process over one
#           connection; its CPU by getrusage, per document set.
#
#   bench/bridge/http.sh <build dir> [seconds]
#
# The build dir needs tolzelkd, tolzelk, the three programs and zelk-test-bridgehttp-agent (a
# Release build, see bench/README.md). ZELK_BRIDGE_HTTP_PERF=<folder> records a profile of the
# daemon and the program over each program's collections into <folder>/<program>.perf with perf
# (linux-perf; the figures of such a run include perf's own cost).
set -eu
build=$(cd "${1:?usage: http.sh <build dir> [seconds]}" && pwd)
n=${2:-60}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
bridges=$build/src/plugins/zelk-plugin-collector-bridge/cmd
agent=$build/testing/bridgehttp/zelk-test-bridgehttp-agent
. "$(dirname "$0")/../support/lib.sh"
need_programs "$tolzelkd" "$tolzelk" "$agent" /usr/bin/curl \
  "$bridges/zelk-plugin-collector-bridge-consul/zelk-plugin-collector-bridge-consul" \
  "$bridges/zelk-plugin-collector-bridge-cassandra/zelk-plugin-collector-bridge-cassandra" \
  "$bridges/zelk-plugin-collector-bridge-jolokia/zelk-plugin-collector-bridge-jolokia"
hz=$(getconf CLK_TCK)
bench_folder
log "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- the agent: it serves until its standard input (a fifo held by this script) ends -----------
mkfifo "$dir/agent.in"
"$agent" --checks 100 < "$dir/agent.in" > "$dir/agent.port" 2> "$dir/agent.log" &
pids="$pids $!"
exec 3> "$dir/agent.in"
port_known() { [ -s "$dir/agent.port" ]; }
wait_until 30 "the agent" port_known
aport=$(head -n 1 "$dir/agent.port")
base=http://127.0.0.1:$aport
"$agent" --cassandra-metrics > "$dir/cassandra.metrics"

# --- the daemon ---------------------------------------------------------------------------------
mkdir -p "$dir/zelk/bin" "$dir/zelk/tasks.d" "$dir/zelk/autoload.d" "$dir/zelk/plugins.d"
for p in consul cassandra jolokia; do
  ln -s "$bridges/zelk-plugin-collector-bridge-$p/zelk-plugin-collector-bridge-$p" "$dir/zelk/bin/"
done
printf 'control:\n  plugin_upload_path: %s\n  plugin_path: %s\n  task_path: %s\n  tasks_autoload_path: %s\n  plugins:\n    include: %s\n' \
  "$dir/zelk/uploaded" "$dir/zelk/bin" "$dir/zelk/tasks.d" "$dir/zelk/autoload.d" \
  "$dir/zelk/plugins.d" > "$dir/zelk/config.yaml"
start_zelkd "$tolzelkd" "$tolzelk" "$dir/zelk" "$dir/zelk/config.yaml"
log "the daemon's idling over $n s"
z_idle=$(idle_ticks $zpid "$n")

plugin_pid() { pgrep -P "$zpid" -f "zelk-plugin-collector-bridge-$1" | head -n 1; }
config_of() {
  case $1 in
    consul) printf '      consul:\n        address: 127.0.0.1:%s\n' "$aport" ;;
    cassandra)
      printf '      cassandra:\n        servers: ["127.0.0.1:%s"]\n        metrics:\n' "$aport"
      sed 's/^/          - "/; s/$/"/' "$dir/cassandra.metrics"
      ;;
    jolokia)
      printf '      jolokia:\n        servers:\n          - {name: s1, host: 127.0.0.1, port: %s}\n' "$aport"
      printf '        metrics:\n'
      printf '          - {name: heap_memory_usage, mbean: "java.lang:type=Memory", attribute: HeapMemoryUsage}\n'
      printf '          - {name: thread_count, mbean: "java.lang:type=Threading", attribute: "TotalStartedThreadCount,ThreadCount,DaemonThreadCount,PeakThreadCount"}\n'
      printf '          - {name: class_count, mbean: "java.lang:type=ClassLoading", attribute: "LoadedClassCount,UnloadedClassCount,TotalLoadedClassCount"}\n'
      ;;
  esac
}

# run_task <program>: one task of the program for $n collections; sets d_ticks and p_ticks (the
# daemon's and the program's), z_coll and z_rss.
run_task() {
  out=$dir/zelk/$1.json
  {
    printf 'version: 2\nschedule:\n  type: simple\n  interval: 1s\nplugins:\n'
    printf '  - plugin_name: %s\n    binary_name: zelk-plugin-collector-bridge-%s\n    config:\n' "$1" "$1"
    config_of "$1"
    printf '    publish:\n      - plugin_name: file\n        config:\n          file: %s\n' "$out"
  } > "$dir/zelk/$1.yaml"
  rss_before=$(status_kb $zpid VmRSS)
  $cli task create -t "$dir/zelk/$1.yaml" > "$dir/zelk/$1.create" 2>&1 ||
    { cat "$dir/zelk/$1.create" "$dir/zelk/daemon.log" >&2; exit 1; }
  wait_until 60 "the first $1 collection" file_has "$out" 2 ||
    { cat "$dir/zelk/daemon.log" >&2; exit 1; }
  ppid=$(plugin_pid "$1")
  if [ -n "${ZELK_BRIDGE_HTTP_PERF:-}" ]; then
    mkdir -p "$ZELK_BRIDGE_HTTP_PERF"
    perf record -q -g -p "$zpid,$ppid" -o "$ZELK_BRIDGE_HTTP_PERF/$1.perf" > "$dir/perf.log" 2>&1 &
    perf_pid=$!
  fi
  l0=$(lines "$out")
  d0=$(ticks $zpid)
  p0=$(ticks "$ppid")
  wait_until $((n * 3 + 30)) "$n $1 collections" file_has "$out" $((l0 + n))
  d_ticks=$(($(ticks $zpid) - d0))
  p_ticks=$(($(ticks "$ppid") - p0))
  if [ -n "${ZELK_BRIDGE_HTTP_PERF:-}" ]; then
    kill -INT $perf_pid
    wait $perf_pid || true
  fi
  l1=$(lines "$out")
  z_coll=$((l1 - l0))
  z_rss=$(($(status_kb $zpid VmRSS) - rss_before + $(status_kb "$ppid" VmRSS)))
  id=$(awk '/^ID: / {print $2}' "$dir/zelk/$1.create")
  $cli task stop "$id" > /dev/null 2>&1 || true
  $cli task remove "$id" > /dev/null 2>&1 || true
}

# curl_set <program>: a curl config of $n document sets of the program.
curl_set() {
  i=0
  {
    if [ "$1" = jolokia ]; then
      printf '[{"type":"read","mbean":"java.lang:type=Memory","attribute":"HeapMemoryUsage"},{"type":"read","mbean":"java.lang:type=Threading","attribute":["TotalStartedThreadCount","ThreadCount","DaemonThreadCount","PeakThreadCount"]},{"type":"read","mbean":"java.lang:type=ClassLoading","attribute":["LoadedClassCount","UnloadedClassCount","TotalLoadedClassCount"]}]' > "$dir/jolokia.body"
      printf 'header = "Content-Type: application/json"\ndata-binary = "@%s"\n' "$dir/jolokia.body"
    fi
    while [ $i -lt "$n" ]; do
      case $1 in
        consul) printf 'url = "%s/v1/health/state/any"\noutput = "/dev/null"\n' "$base" ;;
        cassandra)
          python3 -c "
import sys, urllib.parse
for m in open('$dir/cassandra.metrics').read().split():
    print('url = \"%s/jolokia/read%s\"\noutput = \"/dev/null\"' % ('$base', urllib.parse.quote(m, safe='/:=,')))"
          ;;
        jolokia) printf 'url = "%s/jolokia/"\noutput = "/dev/null"\n' "$base" ;;
      esac
      i=$((i + 1))
    done
  } > "$dir/$1.curl"
}
# curl_cpu <program>: CPU milliseconds of one curl process fetching the program's $n sets.
curl_cpu() {
  python3 - "$dir/$1.curl" << 'PY'
import resource, subprocess, sys
subprocess.run(["curl", "-s", "-f", "-K", sys.argv[1]], check=True)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(round((r.ru_utime + r.ru_stime) * 1000, 3))
PY
}

results=""
for p in consul cassandra jolokia; do
  log "$p: $n collections through the daemon"
  run_task "$p"
  curl_set "$p"
  c_ms=$(curl_cpu "$p")
  results="$results $p $d_ticks $p_ticks $z_coll $z_rss $c_ms"
done

python3 - "$hz" "$n" "$z_idle" $results << 'PY'
import sys
hz, n, idle = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rest = sys.argv[4:]
ms = lambda t: t * 1000.0 / hz
what = {"consul": "100 checks, 1 GET", "cassandra": "13 metrics, 13 GETs",
        "jolokia": "3 metrics, 1 POST"}
print(f"CPU per collection, net of the daemon's idling ({ms(idle) / n:.3f} ms/s), beside curl:")
for i in range(0, len(rest), 6):
    p, dt, pt, zc, rss = rest[i], int(rest[i + 1]), int(rest[i + 2]), int(rest[i + 3]), rest[i + 4]
    cms = float(rest[i + 5])
    d = max(ms(dt) - ms(idle) * zc / n, 0) / max(zc, 1)
    pl = ms(pt) / max(zc, 1)
    z = d + pl
    c = cms / n
    print(f"  {p:<10} ({what[p]}): zelk {z:.3f} ms over {zc} collections (daemon {d:.3f},"
          f" program {pl:.3f}), curl {c:.3f} ms a set, ratio {z / c if c else float('inf'):.2f}x"
          f" (goal <= 2x); RSS added {rss} kB")
PY
