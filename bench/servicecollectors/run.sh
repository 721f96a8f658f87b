#!/bin/bash
# tol's HAProxy and Apache httpd sub-collectors through the built daemon beside the Prometheus
# exporters of Debian, against the same servers in the same run: a haproxy with 50 backends of 4
# servers (its statistics page with basic auth) and an apache2 with mod_status, each started here
# on free loopback ports. A tol task collects both every second for `secs` seconds while each
# exporter is scraped every second; CPU (user + system, from /proc) per collection and per scrape,
# their ratios, the servers' CPU over the window, and the resident memory of tol and of the
# exporters idle (after the first collection or scrape) and at the end.
#
#   bench/servicecollectors/run.sh build-rel [secs]
set -eu
build=$(cd "${1:?usage: run.sh <build dir> [secs]}" && pwd)
secs=${2:-60}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
tol=$build/src/plugins/zelk-plugin-collector-tol/cmd/tol
. "$(dirname "$0")/../support/lib.sh"
bench_folder
port() { free_port; }
rss() { status_kb "$1" VmRSS; }
hz=$(getconf CLK_TCK)
wait_port() { i=0; while ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do i=$((i+1)); [ $i -lt 200 ] || exit 1; sleep 0.05; done; }

stats=$(port); closed=$(port); web=$(port); exp_hp=$(port); exp_ap=$(port)
{
  printf 'global\n  stats socket %s/stats.sock mode 600 level user\n' "$dir"
  printf 'defaults\n  mode http\n  timeout connect 1s\n  timeout client 10s\n  timeout server 10s\n'
  printf 'frontend stats\n  bind 127.0.0.1:%s\n  stats enable\n  stats uri /stats\n  stats auth admin:secret\n' "$stats"
  b=0
  while [ $b -lt 50 ]; do
    printf 'backend be_%d\n' $b
    s=0
    while [ $s -lt 4 ]; do
      if [ $((s % 2)) -eq 0 ]; then t=$stats; else t=$closed; fi
      printf '  server s%d 127.0.0.1:%s check inter 2s\n' $s "$t"
      s=$((s + 1))
    done
    b=$((b + 1))
  done
} > "$dir/haproxy.cfg"
/usr/sbin/haproxy -db -f "$dir/haproxy.cfg" > "$dir/haproxy.log" 2>&1 &
hp=$!; pids="$pids $hp"
mkdir -p "$dir/htdocs"; chmod 755 "$dir"
cat > "$dir/apache2.conf" <<CONF
ServerRoot $dir
ServerName localhost
Listen 127.0.0.1:$web
PidFile $dir/apache2.pid
DefaultRuntimeDir $dir
ErrorLog $dir/error.log
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule authz_host_module /usr/lib/apache2/modules/mod_authz_host.so
LoadModule status_module /usr/lib/apache2/modules/mod_status.so
User www-data
Group www-data
ExtendedStatus On
DocumentRoot $dir/htdocs
<Location /server-status>
  SetHandler server-status
  Require ip 127.0.0.1
</Location>
CONF
/usr/sbin/apache2 -f "$dir/apache2.conf" -DFOREGROUND > "$dir/apache2.out" 2>&1 &
ap=$!; pids="$pids $ap"
wait_port "$stats"; wait_port "$web"

prometheus-haproxy-exporter --web.listen-address="127.0.0.1:$exp_hp" \
  --haproxy.scrape-uri="http://admin:secret@127.0.0.1:$stats/stats;csv" > "$dir/ehp.log" 2>&1 &
ehp=$!; pids="$pids $ehp"
prometheus-apache-exporter --telemetry.address="127.0.0.1:$exp_ap" \
  --scrape_uri="http://127.0.0.1:$web/server-status?auto" > "$dir/eap.log" 2>&1 &
eap=$!; pids="$pids $eap"
wait_port "$exp_hp"; wait_port "$exp_ap"

mkdir -p "$dir/autoload"
cat > "$dir/config.yaml" <<CONF
restapi:
  max_uploaded_file_size: 1073741824
control:
  plugin_upload_path: $dir/uploaded
  plugin_path: $(dirname "$tol")
  tasks_autoload_path: $dir/autoload
CONF
"$tolzelkd" --config "$dir/config.yaml" --api-addr "unix://$dir/z.sock" --log-path "" \
  --log-level warning --plugin-trust 0 --control-listen-port 0 --pid-file "$dir/z.pid" \
  --auto-discover "" --temp_dir_path "$dir" > "$dir/daemon.log" 2>&1 &
d=$!; pids="$pids $d"
i=0; while [ ! -S "$dir/z.sock" ]; do i=$((i+1)); [ $i -lt 400 ] || { cat "$dir/daemon.log"; exit 1; }; sleep 0.05; done
z() { "$tolzelk" -u "http+unix://$dir/z.sock" "$@"; }
z --timeout 60s plugin load "$tol" > /dev/null
cat > "$dir/task.yaml" <<TASK
version: 2
schedule:
  type: simple
  interval: 1s
plugins:
  - plugin_name: tol
    binary_name: tol
    config:
      apache:
        apache_mod_status_webservers:
          - url: http://127.0.0.1:$web/server-status?auto
            server_name: web1
      haproxy:
        endpoints:
          - url: http://127.0.0.1:$stats/stats;csv
            username: admin
            password: secret
    publish:
      - plugin_name: file
        config:
          file: $dir/out.json
TASK
z task create -t "$dir/task.yaml" > /dev/null
i=0; while [ ! -s "$dir/out.json" ]; do i=$((i+1)); [ $i -lt 600 ] || { cat "$dir/daemon.log"; exit 1; }; sleep 0.05; done
tolpid=$(pgrep -P "$d" -f "$(basename "$tol")" | head -1)
[ -n "$tolpid" ] || tolpid=$(pgrep -f "/tol( |$)" | head -1)
scrape() { curl -s -o /dev/null "http://127.0.0.1:$exp_hp/metrics"; curl -s -o /dev/null "http://127.0.0.1:$exp_ap/metrics"; }
scrape
tol_idle=$(rss "$tolpid"); ehp_idle=$(rss "$ehp"); eap_idle=$(rss "$eap")
lines0=$(wc -l < "$dir/out.json")
t_tol=$(ticks "$tolpid"); t_d=$(ticks "$d"); t_ehp=$(ticks "$ehp"); t_eap=$(ticks "$eap")
t_hp=$(ticks "$hp"); t_ap=0; for p in $(pgrep -f "apache2 -f $dir/apache2.conf"); do t_ap=$((t_ap + $(ticks "$p"))); done
n=0
while [ $n -lt "$secs" ]; do scrape; sleep 1; n=$((n + 1)); done
lines1=$(wc -l < "$dir/out.json")
d_tol=$(($(ticks "$tolpid") - t_tol)); d_d=$(($(ticks "$d") - t_d))
d_ehp=$(($(ticks "$ehp") - t_ehp)); d_eap=$(($(ticks "$eap") - t_eap))
d_hp=$(($(ticks "$hp") - t_hp)); a=0; for p in $(pgrep -f "apache2 -f $dir/apache2.conf"); do a=$((a + $(ticks "$p"))); done; d_ap=$((a - t_ap))
collections=$((lines1 - lines0))
haproxy_metrics=$(tail -n 1 "$dir/out.json" | grep -o '"collector_plugin":"haproxy"' | wc -l)
ms() { awk -v t="$1" -v n="$2" -v hz="$hz" 'BEGIN {printf "%.2f", (n > 0 ? t * 1000 / hz / n : 0)}'; }
echo "collections: $collections in ${secs} s ($haproxy_metrics HAProxy metrics each); scrapes: $secs per exporter"
echo "tol CPU per collection (both sub-collectors): $(ms $d_tol $collections) ms; daemon $(ms $d_d $collections) ms"
echo "haproxy exporter CPU per scrape: $(ms $d_ehp $secs) ms; apache exporter CPU per scrape: $(ms $d_eap $secs) ms"
awk -v t="$d_tol" -v e="$((d_ehp + d_eap))" -v c="$collections" -v s="$secs" \
  'BEGIN {printf "ratio tol per collection / (both exporters per scrape): %.2f (goal at most 0.5)\n", (t / c) / (e / s)}'
echo "servers over the window: haproxy $(ms $d_hp 1) ms, apache2 $(ms $d_ap 1) ms CPU"
echo "RSS KiB idle/after: tol $tol_idle/$(rss "$tolpid"), haproxy exporter $ehp_idle/$(rss "$ehp"), apache exporter $eap_idle/$(rss "$eap")"
