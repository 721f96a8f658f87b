#!/bin/sh
# The bridge collectors through the built daemon, beside programs that do the same work, in one
# run against the same servers. Every program runs as a child of this script in a temporary folder
# and is stopped by it; nothing listens beyond 127.0.0.1.
#
#   servers   a private nginx (stub status page), redis-server (no persistence, a few keys) and
#             postgres (initdb as the user postgres, trust on loopback), each started once on a
#             free port and used by every program below.
#   polled    for nginx, redis and postgresql in turn, side by side for N seconds:
#             zelk       the built tolzelkd with one version-2 task of
#                        zelk-plugin-collector-bridge-<kind> every second into the compiled-in
#                        publisher file; CPU is the daemon's and the plugin process's utime+stime
#                        over the collections the file shows, less the daemon's idling.
#             exporter   Debian's prometheus-<kind>-exporter scraped by curl once a second (curl's
#                        own CPU not counted), less its idling.
#             collectd   collectd 5.12 with that one read plugin (nginx, redis, postgresql) at an
#                        interval of 1 s into csv; reads counted in its csv files.
#             The daemon's and the plugin's CPU comes from /proc/<pid>/stat (it counts the
#             threads that ended too), the peers' from their threads' schedstat (exact: a
#             collectd read is well under one 10 ms tick).
#             The idling is measured once, for the daemon with no task and the three exporters
#             unscraped, over IDLE seconds (ZELK_BRIDGE_IDLE, default 20).
#             RSS: the daemon's growth from before the task to its end, and the plugin process;
#             the exporter's and collectd's at the end.
#   lines     zelk: a streaming task of zelk-plugin-collector-bridge-influxdb_listener on TCP into
#             the file publisher. anchor: rsyslogd with imtcp into omfile (the raw message per
#             line). floor: socat into /dev/null. One connection sends LINES lines, then eight
#             connections LINES lines each at once (the flood); lines/s from the first line sent
#             to the last one written (each connection's last line found in the output), CPU per
#             line of the receiving processes, RSS sampled every 0.2 s during the flood. Every
#             line's arrival is counted afterwards.
#
#   bench/bridge/run.sh <build dir> [collections] [lines]
#
# The build dir needs tolzelkd, tolzelk and the bridge programs (a Release build, see
# bench/README.md). Runs as root (postgres runs as the user postgres). ZELK_BRIDGE_PERF=<path>
# records a profile (perf record --call-graph dwarf) of the daemon and the plugin process over
# each polled window into <path>.<kind>, and of the daemon and the listener's plugin process
# over the one-connection line run into <path>.lines (the figures of such a run include perf's own
# cost; ZELK_BRIDGE_PERF_FREQ sets perf's sampling rate, default 4999 Hz). ZELK_BRIDGE_KINDS
# (default "nginx redis postgresql lines") picks the phases.
set -eu
build=$(cd "${1:?usage: run.sh <build dir> [collections] [lines]}" && pwd)
n=${2:-60}
nlines=${3:-200000}
idle=${ZELK_BRIDGE_IDLE:-20}
kinds=${ZELK_BRIDGE_KINDS:-nginx redis postgresql lines}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
bridges=$build/src/plugins/zelk-plugin-collector-bridge/cmd
pgbin=/usr/lib/postgresql/15/bin
. "$(dirname "$0")/../support/lib.sh"
need_programs "$tolzelkd" "$tolzelk" /usr/sbin/nginx /usr/bin/redis-server /usr/bin/redis-cli \
  "$pgbin/postgres" "$pgbin/initdb" "$pgbin/pg_isready" /usr/sbin/collectd /usr/sbin/rsyslogd \
  /usr/bin/prometheus-nginx-exporter /usr/bin/prometheus-redis-exporter \
  /usr/bin/prometheus-postgres-exporter /usr/bin/socat /usr/bin/curl /usr/bin/setpriv
for k in nginx redis postgresql influxdb_listener; do
  need_programs "$bridges/zelk-plugin-collector-bridge-$k/zelk-plugin-collector-bridge-$k"
done
if [ "$(id -u)" != 0 ]; then log "run as root: postgres is started as the user postgres"; exit 2; fi
hz=$(getconf CLK_TCK)
bench_folder
chmod 755 "$dir"
log "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
results=$dir/results
: > "$results"
# result <key> <value>: one figure for the report at the end.
result() { echo "$1 $2" >> "$results"; }

wanted() { case " $kinds " in *" $1 "*) return 0 ;; esac; return 1; }
# The plugin processes of one bridge program the daemon started.
plugin_pids() { pgrep -P "$1" -f "zelk-plugin-collector-bridge-$2" || true; }
sum_ticks() {
  t=0
  for p in "$@"; do t=$((t + $(ticks "$p" 2> /dev/null || echo 0))); done
  echo $t
}
# CPU time in ns of the live threads of one process (schedstat: exact, where ticks count in
# 10 ms steps); for the peers, whose threads live as long as they do.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2> /dev/null | awk '{t += $1} END {printf "%d\n", t}'; }
sum_rss() {
  t=0
  for p in "$@"; do t=$((t + $(status_kb "$p" VmRSS 2> /dev/null || echo 0))); done
  echo $t
}

# --- servers ------------------------------------------------------------------------------------
mkdir -p "$dir/nginx"
nport=$(free_port)
cat > "$dir/nginx/nginx.conf" << CONF
daemon off;
master_process off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 256; }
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

mkdir -p "$dir/redis"
rport=$(free_port)
redis-server --port "$rport" --bind 127.0.0.1 --dir "$dir/redis" --save '' --appendonly no \
  --logfile "$dir/redis/redis.log" &
pids="$pids $!"
redis_up() { redis-cli -p "$rport" ping > /dev/null 2>&1; }
wait_until 30 redis-server redis_up
for i in 1 2 3 4 5 6 7 8; do redis-cli -p "$rport" set "key$i" "value$i" > /dev/null; done
redis-cli -p "$rport" -n 1 set other 1 > /dev/null

mkdir -p "$dir/pg"
chown postgres:postgres "$dir/pg"
pport=$(free_port)
as_postgres() { setpriv --reuid=postgres --regid=postgres --init-groups "$@"; }
as_postgres "$pgbin/initdb" -D "$dir/pg/data" -U postgres --auth=trust -E UTF8 \
  --locale=C.UTF-8 --no-sync > "$dir/pg/initdb.log" 2>&1 ||
  { cat "$dir/pg/initdb.log" >&2; exit 1; }
as_postgres "$pgbin/postgres" -D "$dir/pg/data" -k "$dir/pg" -p "$pport" \
  -c listen_addresses=127.0.0.1 -c fsync=off > "$dir/pg/postgres.log" 2>&1 &
pg_pid=$!
pids="$pids $pg_pid"
# postgres ends its sessions and stops at SIGINT; at SIGTERM it would wait for them.
trap 'kill -INT $pg_pid 2> /dev/null || true; bench_cleanup' EXIT
pg_up() { "$pgbin/pg_isready" -q -h 127.0.0.1 -p "$pport" -U postgres; }
wait_until 60 postgres pg_up

# --- the exporters ------------------------------------------------------------------------------
start_exporter() { # <kind> <port> <program and arguments...>; sets the exporter's pid in e_<kind>
  k=$1
  p=$2
  shift 2
  "$@" > "$dir/exporter-$k.log" 2>&1 &
  eval "e_$k=$!"
  eval "eport_$k=$p"
  pids="$pids $!"
  up() { curl -sf -o /dev/null "http://127.0.0.1:$p/metrics"; }
  wait_until 30 "the $k exporter" up || { cat "$dir/exporter-$k.log" >&2; exit 1; }
}
p=$(free_port)
start_exporter nginx "$p" /usr/bin/prometheus-nginx-exporter -nginx.scrape-uri "$status_url" \
  -web.listen-address "127.0.0.1:$p"
p=$(free_port)
start_exporter redis "$p" /usr/bin/prometheus-redis-exporter \
  -redis.addr "redis://127.0.0.1:$rport" -web.listen-address "127.0.0.1:$p"
p=$(free_port)
export DATA_SOURCE_NAME="postgresql://postgres@127.0.0.1:$pport/postgres?sslmode=disable"
start_exporter postgresql "$p" /usr/bin/prometheus-postgres-exporter \
  "--web.listen-address=127.0.0.1:$p"
unset DATA_SOURCE_NAME

# --- the daemon ---------------------------------------------------------------------------------
mkdir -p "$dir/zelk/bin" "$dir/zelk/tasks.d" "$dir/zelk/autoload.d" "$dir/zelk/plugins.d"
for k in nginx redis postgresql influxdb_listener; do
  ln -s "$bridges/zelk-plugin-collector-bridge-$k/zelk-plugin-collector-bridge-$k" "$dir/zelk/bin/"
done
printf 'control:\n  plugin_upload_path: %s\n  plugin_path: %s\n  task_path: %s\n  tasks_autoload_path: %s\n  plugins:\n    include: %s\n' \
  "$dir/zelk/uploaded" "$dir/zelk/bin" "$dir/zelk/tasks.d" "$dir/zelk/autoload.d" \
  "$dir/zelk/plugins.d" > "$dir/zelk/config.yaml"
start_zelkd "$tolzelkd" "$tolzelk" "$dir/zelk" "$dir/zelk/config.yaml"

# The idling of the daemon (no task, ticks) and of the exporters (not scraped, ns) over $idle s.
log "idling for $idle s"
a_z=$(ticks $zpid)
a_n=$(cpu_ns $e_nginx)
a_r=$(cpu_ns $e_redis)
a_p=$(cpu_ns $e_postgresql)
sleep "$idle"
result idle_s "$idle"
result idle_zelk $(($(ticks $zpid) - a_z))
result idle_exp_nginx $(($(cpu_ns $e_nginx) - a_n))
result idle_exp_redis $(($(cpu_ns $e_redis) - a_r))
result idle_exp_postgresql $(($(cpu_ns $e_postgresql) - a_p))

# --- polled collections -------------------------------------------------------------------------
# The largest number of lines in any of collectd's csv files (one line a read, after a header).
csv_reads() { find "$1" -type f -exec wc -l {} + 2> /dev/null | awk '$2 != "total" && $1 > m {m = $1} END {print m + 0}'; }

# zelk_config <kind>: the input's settings of the task.
zelk_config() {
  case $1 in
    nginx) printf '      nginx:\n        urls: ["%s"]\n' "$status_url" ;;
    redis) printf '      redis:\n        servers: ["tcp://127.0.0.1:%s"]\n' "$rport" ;;
    postgresql)
      printf '      postgresql:\n        address: "host=127.0.0.1 port=%s user=postgres dbname=postgres sslmode=disable"\n' "$pport"
      ;;
  esac
}
# collectd_config <kind>: collectd's read plugin and its settings.
collectd_config() {
  case $1 in
    nginx) printf 'LoadPlugin nginx\n<Plugin nginx>\n  URL "%s"\n</Plugin>\n' "$status_url" ;;
    redis)
      printf 'LoadPlugin redis\n<Plugin redis>\n  <Node "bench">\n    Host "127.0.0.1"\n    Port "%s"\n  </Node>\n</Plugin>\n' "$rport"
      ;;
    postgresql)
      printf 'LoadPlugin postgresql\n<Plugin postgresql>\n  <Database postgres>\n    Host "127.0.0.1"\n    Port "%s"\n    User "postgres"\n    SSLMode "disable"\n  </Database>\n</Plugin>\n' "$pport"
      ;;
  esac
}

polled() { # <kind>
  k=$1
  d=$dir/$k
  mkdir -p "$d/collectd/csv"
  cat > "$d/collectd/collectd.conf" << CONF
Hostname "bench"
FQDNLookup false
BaseDir "$d/collectd"
PIDFile "$d/collectd/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval 1
ReadThreads 1
WriteThreads 1
LoadPlugin logfile
<Plugin logfile>
  LogLevel warning
  File "$d/collectd/collectd.log"
</Plugin>
LoadPlugin csv
<Plugin csv>
  DataDir "$d/collectd/csv"
</Plugin>
$(collectd_config "$k")
CONF
  /usr/sbin/collectd -f -C "$d/collectd/collectd.conf" > "$d/collectd/stdout" 2>&1 &
  cpid=$!
  pids="$pids $cpid"
  has_read() { [ "$(csv_reads "$d/collectd/csv")" -ge 2 ]; }
  wait_until 30 "collectd's first $k read" has_read || { cat "$d/collectd/collectd.log" >&2; exit 1; }

  out=$d/zelk.json
  cat > "$d/task.yaml" << TASK
version: 2
schedule:
  type: simple
  interval: 1s
plugins:
  - plugin_name: $k
    binary_name: zelk-plugin-collector-bridge-$k
    config:
$(zelk_config "$k")
    publish:
      - plugin_name: file
        config:
          file: $out
TASK
  z_rss0=$(status_kb $zpid VmRSS)
  $cli task create -t "$d/task.yaml" > "$d/create.out" 2>&1 ||
    { cat "$d/create.out" "$dir/zelk/daemon.log" >&2; exit 1; }
  wait_until 60 "the first $k collection" file_has "$out" 1 ||
    { cat "$dir/zelk/daemon.log" >&2; exit 1; }
  ppids=$(plugin_pids $zpid "$k")
  eval "epid=\$e_$k"
  eval "eport=\$eport_$k"
  if [ -n "${ZELK_BRIDGE_PERF:-}" ]; then
    perf record -q --call-graph dwarf,16384 -F "${ZELK_BRIDGE_PERF_FREQ:-4999}" \
      -p "$(echo $zpid $ppids | tr ' ' ',')" -o "$ZELK_BRIDGE_PERF.$k" > "$dir/perf-$k.log" 2>&1 &
    perf_pid=$!
  fi
  log "$k: $n s of zelk, the exporter and collectd side by side"
  l0=$(lines "$out")
  z0=$(sum_ticks $zpid $ppids)
  zp0=$(sum_ticks $ppids)
  e0=$(cpu_ns "$epid")
  c0=$(cpu_ns $cpid)
  r0=$(csv_reads "$d/collectd/csv")
  t0=$(date +%s.%N)
  i=0
  while [ $i -lt "$n" ]; do
    curl -sf -o "$d/scrape.txt" "http://127.0.0.1:$eport/metrics" || log "$k exporter: a scrape failed"
    sleep 1
    i=$((i + 1))
  done
  t1=$(date +%s.%N)
  z1=$(sum_ticks $zpid $ppids)
  zp1=$(sum_ticks $ppids)
  e1=$(cpu_ns "$epid")
  c1=$(cpu_ns $cpid)
  r1=$(csv_reads "$d/collectd/csv")
  l1=$(lines "$out")
  if [ -n "${ZELK_BRIDGE_PERF:-}" ]; then
    kill -INT $perf_pid
    wait $perf_pid || true
  fi
  result "${k}_window" "$(echo "$t1 $t0" | awk '{print $1 - $2}')"
  result "${k}_zelk_ticks" $((z1 - z0))
  result "${k}_zelk_plugin_ticks" $((zp1 - zp0))
  result "${k}_zelk_collections" $((l1 - l0))
  result "${k}_zelk_metrics" "$(tail -n 1 "$out" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')"
  result "${k}_zelk_rss_daemon" $(($(status_kb $zpid VmRSS) - z_rss0))
  result "${k}_zelk_rss_plugin" "$(sum_rss $ppids)"
  result "${k}_exp_ns" $((e1 - e0))
  result "${k}_exp_scrapes" "$n"
  result "${k}_exp_rss" "$(status_kb "$epid" VmRSS)"
  result "${k}_exp_values" "$(grep -vc '^#' "$d/scrape.txt" || true)"
  result "${k}_cd_ns" $((c1 - c0))
  result "${k}_cd_reads" $((r1 - r0))
  result "${k}_cd_rss" "$(status_kb $cpid VmRSS)"
  result "${k}_cd_values" "$(find "$d/collectd/csv" -type f | wc -l)"
  id=$(awk '/^ID: / {print $2}' "$d/create.out")
  $cli task stop "$id" > /dev/null 2>&1 || true
  $cli task remove "$id" > /dev/null 2>&1 || true
  kill -TERM $cpid 2> /dev/null || true
  wait $cpid 2> /dev/null || true
}

for k in nginx redis postgresql; do
  if wanted "$k"; then polled "$k"; fi
done

# --- line protocol ------------------------------------------------------------------------------
# gen_lines <file> <connection>: LINES lines; the usage values are unique per connection, so the
# last line of each is found in the output by its value.
gen_lines() {
  python3 -c "
import sys
c, n = $2, $nlines
w = sys.stdout.write
for i in range(n):
    w('cpu,host=h%d,conn=c%d usage=%d.5,n=%di 1700000000000000000\n' % (i % 16, c, c * n + i, i))
" > "$1"
}
# last_marker <zelk|rsyslog> <connection>: the text of that connection's last usage value in the
# output of the receiver.
last_marker() {
  v=$(($2 * nlines + nlines - 1)).5
  case $1 in zelk) echo "\"data\":$v," ;; *) echo "usage=$v," ;; esac
}

if wanted lines; then
  mkdir -p "$dir/lines"
  for c in 0 1 2 3 4 5 6 7 8; do gen_lines "$dir/lines/c$c.txt" $c; done

  # The zelk listener: a streaming task into the file publisher.
  lport=$(free_port)
  lout=$dir/lines/zelk.json
  cat > "$dir/lines/task.yaml" << TASK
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
  # rsyslogd: imtcp into a file, the raw message a line.
  mkdir -p "$dir/rsyslog/work"
  sport=$(free_port)
  sout=$dir/rsyslog/out.log
  cat > "$dir/rsyslog/rsyslog.conf" << CONF
global(workDirectory="$dir/rsyslog/work" maxMessageSize="8k")
module(load="imtcp" maxSessions="64")
template(name="raw" type="string" string="%rawmsg%\n")
input(type="imtcp" address="127.0.0.1" port="$sport")
action(type="omfile" file="$sout" template="raw")
CONF
  /usr/sbin/rsyslogd -n -f "$dir/rsyslog/rsyslog.conf" -i "$dir/rsyslog/rsyslog.pid" \
    > "$dir/rsyslog/log" 2>&1 &
  spid=$!
  pids="$pids $spid"
  bound() { ! python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',$1))" 2> /dev/null; }
  wait_until 30 "rsyslogd's listener" bound "$sport" || { cat "$dir/rsyslog/log" >&2; exit 1; }

  z_rss0=$(status_kb $zpid VmRSS)
  $cli task create -t "$dir/lines/task.yaml" > "$dir/lines/create.out" 2>&1 ||
    { cat "$dir/lines/create.out" "$dir/zelk/daemon.log" >&2; exit 1; }
  wait_until 60 "the listener" bound "$lport" || { cat "$dir/zelk/daemon.log" >&2; exit 1; }
  lpids=$(plugin_pids $zpid influxdb_listener)

  # all_found <zelk|rsyslog> <file> <connection...>: each connection's last line is in the file.
  all_found() {
    who=$1
    f=$2
    shift 2
    for c in "$@"; do grep -qF -e "$(last_marker "$who" "$c")" "$f" 2> /dev/null || return 1; done
  }
  # peak_rss <file> <pid...>: writes the largest summed RSS of the processes to the file every
  # 0.2 s until it is killed.
  peak_rss() {
    f=$1
    shift
    m=0
    while :; do
      r=$(sum_rss "$@")
      if [ "$r" -gt "$m" ]; then m=$r; echo $m > "$f"; fi
      sleep 0.2
    done
  }
  # send <name> <port> <receiver pids> <connection...>: sends each connection's file at once and
  # waits until its last line is in the output; records lines/s, CPU ticks and peak RSS.
  send() {
    name=$1
    port=$2
    rpids=$3
    shift 3
    case $name in zelk*) who=zelk of=$lout ;; *) who=rsyslog of=$sout ;; esac
    echo 0 > "$dir/lines/$name.peak"
    peak_rss "$dir/lines/$name.peak" $rpids &
    pk=$!
    perf_pid=""
    if [ -n "${ZELK_BRIDGE_PERF:-}" ] && [ "$name" = zelk1 ]; then
      perf record -q --call-graph dwarf,16384 -F "${ZELK_BRIDGE_PERF_FREQ:-4999}" \
        -p "$(echo $rpids | tr ' ' ',')" -o "$ZELK_BRIDGE_PERF.lines" > "$dir/perf-lines.log" 2>&1 &
      perf_pid=$!
    fi
    c0=$(sum_ticks $rpids)
    t0=$(date +%s.%N)
    spids=""
    for c in "$@"; do
      socat -u "OPEN:$dir/lines/c$c.txt" "TCP:127.0.0.1:$port" &
      spids="$spids $!"
    done
    for s in $spids; do wait "$s" || log "$name: a sender failed"; done
    wait_until 900 "$name: every connection's last line" all_found $who "$of" "$@" ||
      log "$name: not every connection's last line arrived"
    t1=$(date +%s.%N)
    c1=$(sum_ticks $rpids)
    if [ -n "$perf_pid" ]; then
      kill -INT $perf_pid
      wait $perf_pid || true
    fi
    kill $pk 2> /dev/null || true
    wait $pk 2> /dev/null || true
    result "${name}_lines" $(($# * nlines))
    result "${name}_secs" "$(echo "$t1 $t0" | awk '{print $1 - $2}')"
    result "${name}_ticks" $((c1 - c0))
    result "${name}_peak_rss" "$(cat "$dir/lines/$name.peak")"
    result "${name}_rss_after" "$(sum_rss $rpids)"
  }
  # What arrived: metrics in the zelk output (two a line), lines in rsyslogd's.
  zelk_metrics() { python3 -c "
import json, sys
n = 0
for line in open('$lout'):
    try: n += len(json.loads(line))
    except Exception: pass
print(n)"; }

  result lines_zelk_rss_plugin_before "$(sum_rss $lpids)"
  log "lines: one connection"
  send zelk1 "$lport" "$zpid $lpids" 0
  send rsyslog1 "$sport" "$spid" 0
  f0=$(date +%s.%N)
  socat -u "OPEN:$dir/lines/c0.txt" OPEN:/dev/null
  f1=$(date +%s.%N)
  result floor1_secs "$(echo "$f1 $f0" | awk '{print $1 - $2}')"
  log "lines: eight connections"
  send zelk8 "$lport" "$zpid $lpids" 1 2 3 4 5 6 7 8
  send rsyslog8 "$sport" "$spid" 1 2 3 4 5 6 7 8
  f0=$(date +%s.%N)
  fpids=""
  for c in 1 2 3 4 5 6 7 8; do
    socat -u "OPEN:$dir/lines/c$c.txt" OPEN:/dev/null &
    fpids="$fpids $!"
  done
  for s in $fpids; do wait "$s"; done
  f1=$(date +%s.%N)
  result floor8_secs "$(echo "$f1 $f0" | awk '{print $1 - $2}')"
  result lines_zelk_arrived "$(zelk_metrics)"
  result lines_zelk_sent $((9 * nlines * 2))
  result lines_rsyslog_arrived "$(lines "$sout")"
  result lines_rsyslog_sent $((9 * nlines))
  result lines_zelk_rss_daemon $(($(status_kb $zpid VmRSS) - z_rss0))
fi

log "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$hz" "$results" "$kinds" << 'PY'
import sys
hz = int(sys.argv[1])
r = {}
for line in open(sys.argv[2]):
    k, v = line.split(None, 1)
    r[k] = float(v)
kinds = sys.argv[3].split()
ms = lambda ticks: ticks * 1000.0 / hz
nms = lambda ns: ns / 1e6
idle = r["idle_s"]
print(f"idling over {idle:.0f} s (ms of CPU a second): daemon {ms(r['idle_zelk']) / idle:.2f}, "
      f"exporters nginx {nms(r['idle_exp_nginx']) / idle:.2f}, redis {nms(r['idle_exp_redis']) / idle:.2f}, "
      f"postgresql {nms(r['idle_exp_postgresql']) / idle:.2f}")
for k in ("nginx", "redis", "postgresql"):
    if k not in kinds:
        continue
    w = r[f"{k}_window"]
    zc = max(r[f"{k}_zelk_collections"], 1)
    z = max(ms(r[f"{k}_zelk_ticks"]) - ms(r["idle_zelk"]) / idle * w, 0) / zc
    e = max(nms(r[f"{k}_exp_ns"]) - nms(r[f"idle_exp_{k}"]) / idle * w, 0) / r[f"{k}_exp_scrapes"]
    cr = max(r[f"{k}_cd_reads"], 1)
    c = nms(r[f"{k}_cd_ns"]) / cr
    low = min(e, c)
    print(f"{k}, CPU per collection over {w:.0f} s (net of idling):")
    zp = ms(r[f"{k}_zelk_plugin_ticks"]) / zc
    print(f"  zelk bridge (daemon + plugin)   {z:7.2f} ms over {zc:.0f} collections, {r[f'{k}_zelk_metrics']:.0f} metrics each")
    print(f"    of it the plugin process      {zp:7.2f} ms (its idling included: it lives with its task)")
    exporter = {"postgresql": "postgres"}.get(k, k)
    print(f"  prometheus-{exporter}-exporter".ljust(34) + f"{e:7.2f} ms over {r[f'{k}_exp_scrapes']:.0f} scrapes, {r[f'{k}_exp_values']:.0f} values each")
    print(f"  collectd {k} plugin".ljust(34) + f"{c:7.2f} ms over {cr:.0f} reads, {r[f'{k}_cd_values']:.0f} values each")
    print(f"  ratio zelk / the lower         {z / low if low else float('inf'):7.2f}x (goal <= 0.5x)")
    print(f"  RSS kB: daemon +{r[f'{k}_zelk_rss_daemon']:.0f} for the task, plugin {r[f'{k}_zelk_rss_plugin']:.0f}; "
          f"exporter {r[f'{k}_exp_rss']:.0f}; collectd {r[f'{k}_cd_rss']:.0f}")
if "lines" in kinds:
    for conns, tag in ((1, "1"), (8, "8")):
        print(f"line protocol, {conns} connection(s) x {r['zelk' + tag + '_lines'] / conns:,.0f} lines:")
        rows = []
        for who, label in (("zelk", "zelk influxdb_listener (daemon + plugin)"), ("rsyslog", "rsyslogd imtcp into a file")):
            lines = r[who + tag + "_lines"]
            secs = r[who + tag + "_secs"]
            us = ms(r[who + tag + "_ticks"]) * 1000 / lines
            rows.append((lines / secs, us))
            print(f"  {label:42s} {lines / secs:12,.0f} lines/s {us:6.2f} us CPU a line, "
                  f"peak RSS {r[who + tag + '_peak_rss']:.0f} kB")
        print(f"  socat into /dev/null (floor)               {r['zelk' + tag + '_lines'] / r['floor' + tag + '_secs']:12,.0f} lines/s")
        (zr, zu), (sr, su) = rows
        print(f"  zelk / rsyslogd: rate {zr / sr:.2f}x (goal >= 1x), CPU a line {zu / su:.2f}x (goal <= 1x)")
    print(f"  arrived: zelk {r['lines_zelk_arrived']:.0f} of {r['lines_zelk_sent']:.0f} metrics, "
          f"rsyslogd {r['lines_rsyslog_arrived']:.0f} of {r['lines_rsyslog_sent']:.0f} lines")
    print(f"  RSS kB: listener plugin {r['lines_zelk_rss_plugin_before']:.0f} before the lines; "
          f"daemon +{r['lines_zelk_rss_daemon']:.0f} after them")
PY
