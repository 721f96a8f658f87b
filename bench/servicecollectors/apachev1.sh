#!/bin/bash
# The Apache httpd collector program (plugin API v1) beside Debian's prometheus-apache-exporter,
# against the same apache2 in the same run (testing/apache2's: mod_status with ExtendedStatus, the
# event MPM). The driver makes <collections> collect calls of every name the program offers for
# one server (38) straight over the plugin protocol, one after another; the exporter is scraped
# as many times. CPU (user + system, from /proc) per collection and per scrape, their ratio (goal
# at most 0.5), and the resident memory of both idle (started, nothing read) and at the end.
#
#   bench/servicecollectors/apachev1.sh build-rel [collections]
set -eu
. "$(dirname "$0")/../support/lib.sh"
build=$(cd "${1:?usage: apachev1.sh <build dir> [collections]}" && pwd)
n=${2:-1000}
apache=$build/src/plugins/zelk-plugin-collector-apache/zelk-plugin-collector-apache
driver=$build/bench/servicecollectors/mesosapache/zelk_bench_v1collect
need_programs "$apache" "$driver" /usr/sbin/apache2 /usr/bin/prometheus-apache-exporter
bench_folder
hz=$(getconf CLK_TCK)

# apache2 lives as long as the driver's standard input stays open.
mkfifo "$dir/web.in"
"$driver" apache2 < "$dir/web.in" > "$dir/web.out" 2> "$dir/web.err" &
pids="$pids $!"
exec 7> "$dir/web.in"
wait_until 30 apache2 grep -q server-status "$dir/web.out"
url=$(head -n 1 "$dir/web.out")

exp=$(free_port)
prometheus-apache-exporter --telemetry.address="127.0.0.1:$exp" --scrape_uri="$url" \
  > "$dir/exporter.log" 2>&1 &
epid=$!; pids="$pids $epid"
wait_until 30 "the exporter" curl -s -o /dev/null "http://127.0.0.1:$exp/metrics"

names=$(printf '"%s",' BusyWorkers BytesPerSec ReqPerSec ConnsAsyncClosing ConnsAsyncKeepAlive \
  ConnsAsyncWriting ConnsTotal CPULoad IdleWorkers Total_Accesses Total_kBytes Uptime \
  ServerVersion ServerMPM Server_Built CurrentTime RestartTime ParentServerConfigGeneration \
  ParentServerMPMGeneration BytesPerReq CPUUser CPUSystem CPUChildrenUser CPUChildrenSystem Load1 \
  Load5 Load15)
metrics=$(for m in ${names//,/ }; do printf '["apache","[webserver]",%s],' "$m"; done)
for s in Closing DNSLookup Finishing Idle_Cleanup Keepalive Logging Open Reading Sending Starting \
  Waiting; do metrics="$metrics[\"apache\",\"[webserver]\",\"workers\",\"$s\"],"; done
request="{\"metrics\":[${metrics%,}],\"config\":{\"apache_mod_status_url\":\"$url\",\"safe\":false}}"
[ -z "${ZELK_BENCH_VERBOSE:-}" ] || echo "$request" >&2
result=$("$driver" collect "$apache" "$n" "$request")
echo "program: $result"

# The exporter: idle after its start, then as many scrapes over one kept-alive connection.
e_idle=$(status_kb "$epid" VmRSS)
for i in $(seq "$n"); do printf 'url = "http://127.0.0.1:%s/metrics"\noutput = "/dev/null"\n' "$exp"; done \
  > "$dir/scrapes.curl"
t0=$(ticks "$epid")
curl -s -K "$dir/scrapes.curl"
t1=$(ticks "$epid")
e_ms=$(awk -v t=$((t1 - t0)) -v n="$n" -v hz="$hz" 'BEGIN {printf "%.3f", t * 1000 / hz / n}')
echo "exporter: scrapes=$n cpu_ms_per_scrape=$e_ms rss_idle_kib=$e_idle rss_after_kib=$(status_kb "$epid" VmRSS)"
p_ms=$(echo "$result" | sed 's/.*cpu_ms_per_collection=\([0-9.]*\).*/\1/')
awk -v p="$p_ms" -v e="$e_ms" 'BEGIN {printf "ratio program per collection / exporter per scrape: %.2f (goal at most 0.5)\n", (e > 0 ? p / e : 0)}'
