#!/bin/bash
# The Mesos collector program (plugin API v1) against the fake master and agent of
# testing/mesos, beside curl fetching the same four documents (the master's snapshot and
# frameworks, the agent's snapshot and monitoring statistics) once per collection. The driver
# makes <collections> collect calls of /mesos/master and /mesos/agent straight over the plugin
# protocol, one after another (each: the leader probe, then the four documents); curl runs once
# per collection, and once more as one process fetching them all over kept-alive connections.
# CPU (user + system) per collection of the program and of curl, their ratios (reported), and
# the program's resident memory idle (started, nothing read) and at the end.
#
#   bench/servicecollectors/mesos.sh build-rel [collections]
set -eu
. "$(dirname "$0")/../support/lib.sh"
build=$(cd "${1:?usage: mesos.sh <build dir> [collections]}" && pwd)
n=${2:-1000}
mesos=$build/src/plugins/zelk-plugin-collector-mesos/zelk-plugin-collector-mesos
driver=$build/bench/servicecollectors/mesosapache/zelk_bench_v1collect
need_programs "$mesos" "$driver" /usr/bin/curl
bench_folder

# The fakes live as long as the driver's standard input stays open.
mkfifo "$dir/fakes.in"
"$driver" mesos-fakes < "$dir/fakes.in" > "$dir/fakes.out" 2> "$dir/fakes.err" &
pids="$pids $!"
exec 7> "$dir/fakes.in"
wait_until 30 "the fakes" grep -q : "$dir/fakes.out"
read -r master agent < "$dir/fakes.out"

request="{\"metrics\":[[\"mesos\",\"master\"],[\"mesos\",\"agent\"]],\"config\":{\"master\":\"$master\",\"resolve_local_ips\":true,\"agent\":\"$agent\"}}"
result=$("$driver" collect "$mesos" "$n" "$request")
echo "program: $result"

TIMEFORMAT='%U %S'
spent=$( { time (for i in $(seq "$n"); do
  curl -s -o /dev/null -o /dev/null -o /dev/null -o /dev/null "http://$master/metrics/snapshot" \
    "http://$master/frameworks" "http://$agent/metrics/snapshot" "http://$agent/monitor/statistics"
done) ; } 2>&1 )
c_ms=$(echo "$spent" | awk -v n="$n" '{printf "%.3f", ($1 + $2) * 1000 / n}')
echo "curl: collections=$n cpu_ms_per_collection=$c_ms (one curl process fetching the four documents each)"
# The transfers alone: one curl process fetching every collection's four documents over kept-alive
# connections.
for i in $(seq "$n"); do
  for u in "$master/metrics/snapshot" "$master/frameworks" "$agent/metrics/snapshot" \
    "$agent/monitor/statistics"; do
    printf 'url = "http://%s"\noutput = "/dev/null"\n' "$u"
  done
done > "$dir/all.curl"
spent=$( { time curl -s -K "$dir/all.curl" ; } 2>&1 )
k_ms=$(echo "$spent" | awk -v n="$n" '{printf "%.3f", ($1 + $2) * 1000 / n}')
echo "curl, one process for all: cpu_ms_per_collection=$k_ms (connections kept alive)"
p_ms=$(echo "$result" | sed 's/.*cpu_ms_per_collection=\([0-9.]*\).*/\1/')
awk -v p="$p_ms" -v c="$c_ms" -v k="$k_ms" 'BEGIN {printf "ratio program / curl per collection: %.2f, / one curl for all: %.2f (reported)\n", (c > 0 ? p / c : 0), (k > 0 ? p / k : 0)}'
