#!/bin/sh
# The bridge collectors through the built daemon, beside programs that do the same work, in one
# run. Each program runs as a child of this script in a temporary folder and is stopped by it;
# nothing listens beyond 127.0.0.1.
#
#   nginx     a private nginx with a stub status page. zelk: the built tolzelkd with one version-2
#             task of zelk-plugin-collector-bridge-nginx every second into the compiled-in
#             publisher file; CPU is the daemon's and the plugin process's utime+stime over N
#             collections, less their CPU over N seconds of idling before. exporter: Debian's
#             prometheus-nginx-exporter scraped by curl once a second, the same way (curl's own
#             CPU not counted).
#   lines     zelk: a streaming task of zelk-plugin-collector-bridge-influxdb_listener on TCP into
#             the file publisher, fed LINES lines by socat on one connection; lines/s from the
#             first line sent to the last record written, CPU of the daemon and the plugin per
#             line. floor: socat from the same file into /dev/null on one connection.
#
#   bench/bridge/run.sh <build dir> [collections] [lines]
#
# The build dir needs tolzelkd, tolzelk and the bridge programs (a Release build, see
# bench/README.md). ZELK_BRIDGE_PERF=<path> records a profile of the daemon and the listener's
# plugin process over the line-protocol run into <path> with perf (linux-perf; the figures of such
# a run include perf's own cost).
set -eu
build=$(cd "${1:?usage: run.sh <build dir> [collections] [lines]}" && pwd)
n=${2:-30}
nlines=${3:-200000}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
bridges=$build/src/plugins/zelk-plugin-collector-bridge/cmd
exporter=/usr/bin/prometheus-nginx-exporter
. "$(dirname "$0")/../support/lib.sh"
need_programs "$tolzelkd" "$tolzelk" \
  "$bridges/zelk-plugin-collector-bridge-nginx/zelk-plugin-collector-bridge-nginx" \
  "$bridges/zelk-plugin-collector-bridge-influxdb_listener/zelk-plugin-collector-bridge-influxdb_listener" \
  "$exporter" /usr/sbin/nginx /usr/bin/socat /usr/bin/curl
hz=$(getconf CLK_TCK)
bench_folder
log "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# The plugin processes the daemon started: children of the daemon running a bridge program.
plugin_pids() { pgrep -P "$1" -f zelk-plugin-collector-bridge || true; }
sum_ticks() {
  t=0
  for p in "$@"; do t=$((t + $(ticks "$p" 2> /dev/null || echo 0))); done
  echo $t
}

# --- nginx --------------------------------------------------------------------------------------
mkdir -p "$dir/nginx"
nport=$(free_port)
cat > "$dir/nginx/nginx.conf" << CONF
daemon off;
master_process off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  server { listen 127.0.0.1:$nport; location /status { stub_status; } }
}
CONF
/usr/sbin/nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" &
pids="$pids $!"
status_url="http://127.0.0.1:$nport/status"
nginx_up() { curl -sf -o /dev/null "$status_url"; }
wait_until 30 nginx nginx_up

# --- the daemon ---------------------------------------------------------------------------------
mkdir -p "$dir/zelk/bin" "$dir/zelk/tasks.d" "$dir/zelk/autoload.d" "$dir/zelk/plugins.d"
for p in nginx influxdb_listener; do
  ln -s "$bridges/zelk-plugin-collector-bridge-$p/zelk-plugin-collector-bridge-$p" "$dir/zelk/bin/"
done
printf 'control:\n  plugin_upload_path: %s\n  plugin_path: %s\n  task_path: %s\n  tasks_autoload_path: %s\n  plugins:\n    include: %s\n' \
  "$dir/zelk/uploaded" "$dir/zelk/bin" "$dir/zelk/tasks.d" "$dir/zelk/autoload.d" \
  "$dir/zelk/plugins.d" > "$dir/zelk/config.yaml"
start_zelkd "$tolzelkd" "$tolzelk" "$dir/zelk" "$dir/zelk/config.yaml"

out=$dir/zelk/nginx.json
cat > "$dir/zelk/nginx.yaml" << TASK
version: 2
schedule:
  type: simple
  interval: 1s
plugins:
  - plugin_name: nginx
    binary_name: zelk-plugin-collector-bridge-nginx
    config:
      nginx:
        urls: ["$status_url"]
    publish:
      - plugin_name: file
        config:
          file: $out
TASK
z_rss_before=$(status_kb $zpid VmRSS)
$cli task create -t "$dir/zelk/nginx.yaml" > "$dir/zelk/create.out" 2>&1 ||
  { cat "$dir/zelk/create.out" "$dir/zelk/daemon.log" >&2; exit 1; }
wait_until 60 "the first collection" file_has "$out" 1 ||
  { cat "$dir/zelk/daemon.log" >&2; exit 1; }
ppids=$(plugin_pids $zpid)
log "zelk nginx: idle ticks over $n s are measured between collections' quiet seconds"
l0=$(lines "$out")
z0=$(sum_ticks $zpid $ppids)
wait_until $((n * 3 + 30)) "$n collections" file_has "$out" $((l0 + n))
z1=$(sum_ticks $zpid $ppids)
l1=$(lines "$out")
z_rss_task=$(( $(status_kb $zpid VmRSS) - z_rss_before ))
p_rss=0
for p in $ppids; do p_rss=$((p_rss + $(status_kb "$p" VmRSS))); done
id=$(awk '/^ID: / {print $2}' "$dir/zelk/create.out")
$cli task stop "$id" > /dev/null 2>&1 || true
$cli task remove "$id" > /dev/null 2>&1 || true
# The daemon's own idling, to take out of its figure.
z_idle=$(idle_ticks $zpid "$n")
z_coll=$((l1 - l0))

# --- the exporter -------------------------------------------------------------------------------
eport=$(free_port)
"$exporter" -nginx.scrape-uri "$status_url" -web.listen-address "127.0.0.1:$eport" \
  > "$dir/exporter.log" 2>&1 &
epid=$!
pids="$pids $epid"
exp_up() { curl -sf -o /dev/null "http://127.0.0.1:$eport/metrics"; }
wait_until 30 "the exporter" exp_up
e_idle=$(idle_ticks $epid "$n")
e0=$(ticks $epid)
i=0
while [ $i -lt "$n" ]; do
  curl -sf -o /dev/null "http://127.0.0.1:$eport/metrics"
  sleep 1
  i=$((i + 1))
done
e1=$(ticks $epid)
e_rss=$(status_kb $epid VmRSS)

# --- line protocol ------------------------------------------------------------------------------
lport=$(free_port)
lout=$dir/zelk/lines.json
cat > "$dir/zelk/lines.yaml" << TASK
version: 2
schedule:
  type: streaming
plugins:
  - plugin_name: influxdb_listener
    binary_name: zelk-plugin-collector-bridge-influxdb_listener
    config:
      MaxCollectDuration: 1s
      MaxMetricsBuffer: 1000
      influxdb_listener:
        service_address: tcp://127.0.0.1:$lport
    publish:
      - plugin_name: file
        config:
          file: $lout
TASK
$cli task create -t "$dir/zelk/lines.yaml" > "$dir/zelk/create2.out" 2>&1 ||
  { cat "$dir/zelk/create2.out" "$dir/zelk/daemon.log" >&2; exit 1; }
listening() { ! python3 -c "import socket,sys; s=socket.socket(); s.bind(('127.0.0.1',$lport))" 2> /dev/null; }
wait_until 60 "the listener" listening
python3 -c "
import sys
w = sys.stdout.write
for i in range($nlines):
    w('cpu,host=h%d usage=%d.5,n=%di 1700000000000000000\n' % (i % 16, i, i))
" > "$dir/lines.txt"
records() { python3 -c "
import json, sys
n = 0
for line in open('$lout'):
    try: n += len(json.loads(line))
    except Exception: pass
print(n)" 2> /dev/null || echo 0; }
want=$((nlines * 2))
ppids=$(plugin_pids $zpid)
if [ -n "${ZELK_BRIDGE_PERF:-}" ]; then
  perf record -q -g -p "$(echo $zpid $ppids | tr ' ' ',')" -o "$ZELK_BRIDGE_PERF" \
    > "$dir/perf.log" 2>&1 &
  perf_pid=$!
fi
t0=$(date +%s.%N)
c0=$(sum_ticks $zpid $ppids)
socat -u "OPEN:$dir/lines.txt" "TCP:127.0.0.1:$lport"
all_in() { [ "$(records)" -ge "$want" ]; }
wait_until 600 "every line's metrics" all_in || log "only $(records) of $want metrics arrived"
t1=$(date +%s.%N)
c1=$(sum_ticks $zpid $ppids)
if [ -n "${ZELK_BRIDGE_PERF:-}" ]; then
  kill -INT $perf_pid
  wait $perf_pid || true
fi
l_rss=0
for p in $ppids; do l_rss=$((l_rss + $(status_kb "$p" VmRSS))); done
f0=$(date +%s.%N)
socat -u "OPEN:$dir/lines.txt" OPEN:/dev/null
f1=$(date +%s.%N)

python3 - "$hz" "$n" "$z_coll" "$((z1 - z0))" "$z_idle" "$((e1 - e0))" "$e_idle" \
  "$z_rss_task" "$p_rss" "$e_rss" "$nlines" "$t0" "$t1" "$((c1 - c0))" "$f0" "$f1" "$l_rss" << 'PY'
import sys
hz, n, zc, zt, zi, et, ei, zrss, prss, erss, nl, t0, t1, lc, f0, f1, lrss = sys.argv[1:]
hz, n, zc, zt, zi, et, ei = int(hz), int(n), int(zc), int(zt), int(zi), int(et), int(ei)
ms = lambda ticks: ticks * 1000.0 / hz
z = max(ms(zt - zi * zc / n), 0) / max(zc, 1)
e = max(ms(et - ei), 0) / n
print("nginx, CPU per collection (net of idling):")
print(f"  zelk bridge (daemon + plugin)  {z:.2f} ms over {zc} collections")
print(f"  prometheus-nginx-exporter      {e:.2f} ms over {n} scrapes")
print(f"  ratio zelk / exporter          {z / e if e else float('inf'):.2f}x (goal <= 0.5x)")
print(f"  RSS: daemon +{zrss} kB for the task, plugin {prss} kB; exporter {erss} kB")
nl = int(nl)
secs = float(t1) - float(t0)
floor = float(f1) - float(f0)
print("line protocol over one TCP connection:")
print(f"  zelk influxdb_listener         {nl / secs:,.0f} lines/s, {ms(int(lc)) * 1000 / nl:.2f} us CPU a line, plugin RSS {lrss} kB")
print(f"  socat into /dev/null (floor)   {nl / floor:,.0f} lines/s")
PY
