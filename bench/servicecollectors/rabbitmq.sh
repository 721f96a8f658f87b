#!/bin/bash
# The RabbitMQ collector program through the built daemon beside curl fetching the same documents,
# against one private rabbitmq-server started here (its node, ports, epmd, database and cookie in
# a temporary folder): 100 queues and 3 exchanges of its own, one message through each queue, one
# node. A streaming task requests all 102 metrics every 100 ms until 1,000 cycles have been
# published; CPU (user + system, from /proc) of the collector per cycle beside the CPU of one curl
# run per cycle fetching the cycle's seven documents (api/nodes, api/overview, api/cluster-name,
# api/exchanges, api/nodes/<node>?memory=true, api/queues, api/vhosts, one connection), their
# ratio, and the collector's resident memory idle (after its first cycle) and after the 1,000.
#
#   bench/servicecollectors/rabbitmq.sh build-rel [cycles]
#   ZELK_BENCH_PERF=/tmp/rabbitmq.perf bench/servicecollectors/rabbitmq.sh build-rel  # perf record
#                                                     # of the collector over the measured cycles
set -eu
build=$(cd "${1:?usage: rabbitmq.sh <build dir> [cycles]}" && pwd)
cycles=${2:-1000}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
collector=$build/src/plugins/zelk-plugin-collector-rabbitmq/zelk-plugin-collector-rabbitmq
publisher=$build/testing/plugins/zelk-test-publisher-file
. "$(dirname "$0")/../support/lib.sh"
bench_folder
port() { free_port; }
rss() { status_kb "$1" VmRSS; }
hz=$(getconf CLK_TCK)

epmd_port=$(port); amqp=$(port); dist=$(port); mgmt=$(port)
node="zelk-bench-$mgmt@localhost"
pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
cat > "$dir/rabbitmq.conf" <<CONF
listeners.tcp.1 = 127.0.0.1:$amqp
management.tcp.ip = 127.0.0.1
management.tcp.port = $mgmt
default_user = bench
default_pass = $pass
default_user_tags.administrator = true
log.console = false
CONF
echo "[rabbitmq_management]." > "$dir/enabled_plugins"
export HOME=$dir/home ERL_EPMD_PORT=$epmd_port RABBITMQ_NODENAME=$node RABBITMQ_DIST_PORT=$dist \
  RABBITMQ_MNESIA_BASE=$dir/mnesia RABBITMQ_LOG_BASE=$dir/log \
  RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf RABBITMQ_ADVANCED_CONFIG_FILE=$dir/advanced.config \
  RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins RABBITMQ_PLUGINS_EXPAND_DIR=$dir/expand \
  RABBITMQ_PID_FILE=$dir/rabbitmq.pid RABBITMQ_CONF_ENV_FILE=/dev/null RABBITMQ_ALLOW_INPUT=1 \
  RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-noinput
setpriv --pdeathsig KILL -- epmd -port "$epmd_port" -address 127.0.0.1 > "$dir/epmd.log" 2>&1 &
pids="$pids $!"
setpriv --pdeathsig KILL -- /usr/lib/rabbitmq/bin/rabbitmq-server > "$dir/server.log" 2>&1 &
broker=$!; pids="$broker $pids"
api="http://127.0.0.1:$mgmt"
a() { curl -sf -u "bench:$pass" -H content-type:application/json "$@"; }
i=0; until a -o /dev/null "$api/api/overview"; do i=$((i+1)); [ $i -lt 600 ] || { cat "$dir/server.log"; exit 1; }; sleep 0.2; done
for x in 0 1 2; do a -X PUT "$api/api/exchanges/%2F/bench-x$x" -d '{"type":"direct"}'; done
q=0
while [ $q -lt 100 ]; do
  name=$(printf 'bench-q%03d' $q)
  a -X PUT "$api/api/queues/%2F/$name" -d '{"durable":false}'
  a -o /dev/null -X POST "$api/api/bindings/%2F/e/bench-x$((q % 3))/q/$name" -d "{\"routing_key\":\"$name\"}"
  a -o /dev/null -X POST "$api/api/exchanges/%2F/bench-x$((q % 3))/publish" \
    -d "{\"properties\":{},\"routing_key\":\"$name\",\"payload\":\"m\",\"payload_encoding\":\"string\"}"
  q=$((q + 1))
done

cat > "$dir/config.yaml" <<CONF
restapi:
  max_uploaded_file_size: 1073741824
control:
  plugin_upload_path: $dir/uploaded
  tasks_autoload_path: $dir/autoload
CONF
mkdir -p "$dir/autoload"
env -u HOME -u ERL_EPMD_PORT "$tolzelkd" --config "$dir/config.yaml" --api-addr "unix://$dir/z.sock" \
  --log-path "" --log-level warning --plugin-trust 0 --control-listen-port 0 \
  --pid-file "$dir/z.pid" --auto-discover "" --temp_dir_path "$dir" > "$dir/daemon.log" 2>&1 &
d=$!; pids="$d $pids"
i=0; while [ ! -S "$dir/z.sock" ]; do i=$((i+1)); [ $i -lt 400 ] || { cat "$dir/daemon.log"; exit 1; }; sleep 0.05; done
z() { "$tolzelk" -u "http+unix://$dir/z.sock" "$@"; }
z --timeout 60s plugin load "$collector" > /dev/null
z --timeout 60s plugin load "$publisher" > /dev/null
{
  printf 'version: 1\nschedule:\n  type: streaming\nworkflow:\n  collect:\n    metrics:\n'
  z metric list | grep -o '/rabbitmq/[^ ]*' | sort -u | sed 's/^/      /; s/$/: {}/'
  printf '    config:\n      /rabbitmq:\n        url: %s\n        user: bench\n' "$api"
  printf '        password: %s\n        interval: 100ms\n' "$pass"
  printf '    publish:\n      - plugin_name: mock-file\n        config:\n          file: %s\n' "$dir/out.json"
} > "$dir/task.yaml"
requested=$(grep -c ': {}' "$dir/task.yaml")
z task create -t "$dir/task.yaml" > /dev/null
i=0; while [ ! -s "$dir/out.json" ]; do i=$((i+1)); [ $i -lt 600 ] || { cat "$dir/daemon.log"; exit 1; }; sleep 0.05; done
# The daemon runs a copy of the program: its child whose executable is the same file.
cpid=""
for p in $(pgrep -P "$d"); do cmp -s "/proc/$p/exe" "$collector" && cpid=$p; done
[ -n "$cpid" ] || { echo "no collector process"; cat "$dir/daemon.log"; exit 1; }
idle=$(rss "$cpid")
perf_pid=""
if [ -n "${ZELK_BENCH_PERF:-}" ]; then
  perf record -q -F 999 -g -p "$cpid" -o "$ZELK_BENCH_PERF" > /dev/null 2>&1 &
  perf_pid=$!
fi
lines0=$(wc -l < "$dir/out.json"); t0=$(ticks "$cpid"); s0=$(date +%s.%N)
while [ "$(wc -l < "$dir/out.json")" -lt $((lines0 + cycles)) ]; do sleep 0.2; done
lines1=$(wc -l < "$dir/out.json"); t1=$(ticks "$cpid"); s1=$(date +%s.%N)
if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
after=$(rss "$cpid")
n=$((lines1 - lines0))
metrics=$(tail -n 1 "$dir/out.json" | grep -o '"namespace"' | wc -l)

# The floor: one curl run per cycle fetching the same seven documents over one connection.
runs=200
curl_ms=$(python3 - "$api" "bench:$pass" "$node" "$runs" <<'PY'
import resource, subprocess, sys
api, auth, node, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
paths = ["api/nodes", "api/overview", "api/cluster-name", "api/exchanges",
         "api/nodes/" + node + "?memory=true", "api/queues", "api/vhosts"]
args = ["curl", "-sf", "-u", auth]
for p in paths:
    args += ["-o", "/dev/null", api + "/" + p]
before = resource.getrusage(resource.RUSAGE_CHILDREN)
for _ in range(runs):
    subprocess.run(args, check=True)
after = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
print("%.2f" % (cpu * 1000 / runs))
PY
)
per=$(awk -v t=$((t1 - t0)) -v n="$n" -v hz="$hz" 'BEGIN {printf "%.2f", t * 1000 / hz / n}')
echo "cycles: $n in $(awk -v a="$s0" -v b="$s1" 'BEGIN {printf "%.1f", b - a}') s ($requested requested, $metrics metrics each; 100 queues, 3 exchanges, 1 node)"
echo "collector CPU per cycle: $per ms; curl fetching the seven documents: $curl_ms ms (mean of $runs runs)"
awk -v c="$per" -v f="$curl_ms" 'BEGIN {printf "ratio collector / curl: %.2f (goal at most 1.5)\n", c / f}'
echo "collector RSS KiB idle/after $n cycles: $idle/$after"
