#!/bin/sh
# The v1 front end's publish call of 1,000 metrics into a loopback TLS sink, beside curl posting
# the same body to the same sink in the same run. The sink is bench/support/tls_sink.sh's nginx. Contenders:
#   - zelk v1: v1::Publisher::Publish of 1,000 metrics, `requests` times: the settings table
#     read, a client made (a new connection and TLS handshake: every v1 call makes its client
#     anew), the metrics converted, the batch encoded with the host's description, one POST;
#   - curl, a connection per post: one `curl -K` run whose config lists the URL `requests` times
#     with "Connection: close" and no-sessionid (a new connection and a full handshake each time);
#   - curl, one connection: the same list on one kept-alive connection.
# Prints requests/s and CPU time per POST for each, and zelk's ratio to each curl (goal: at least
# 0.8 of curl's requests/s with a connection per post).
#
#   bench/nuvalto/v1post/run.sh build-rel [requests]
#
# ZELK_V1POST_PERF=<file> records a profile of the zelk run with perf into <file>.
set -eu
build=${1:?usage: run.sh <build dir> [requests]}
requests=${2:-2000}
prog=$build/bench/nuvalto/v1post/zelk_bench_nuvalto_v1post
[ -x "$prog" ] || { echo "run.sh: $prog is missing (cmake --build $build --target zelk_bench_nuvalto_v1post)" >&2; exit 2; }
. "$(dirname "$0")/../../support/tls_sink.sh"
start_sink
url="https://127.0.0.1:$port/v1/measurements"

"$prog" --write-body "$dir/body.json"
bytes=$(wc -c <"$dir/body.json")
# curl's config: the request of the publisher (headers, authentication, body), `requests` times.
curl_config() {
  echo "cacert = \"$dir/ca.crt\""
  echo "data-binary = \"@$dir/body.json\""
  echo 'header = "Content-Type: application/json"'
  echo 'user-agent = "nuvalto-zelkctl-host-agent/4.14.10-49"'
  echo 'user = "token:bench-token"'
  echo 'silent'
  echo 'fail'
  for option in "$@"; do echo "$option"; done
  n=0
  while [ $n -lt "$requests" ]; do
    echo "url = \"$url\""
    echo 'output = "/dev/null"'
    n=$((n + 1))
  done
}
# "Connection: close" has the sink close each connection after its answer, so curl opens a new one
# for the next post; no-sessionid keeps it from resuming the TLS session of the last.
curl_config 'header = "Connection: close"' no-sessionid >"$dir/curl-fresh.cfg"
curl_config >"$dir/curl-kept.cfg"

echo "nuvalto v1 POST: $requests calls of 1000 metrics ($bytes bytes a body), $(date -u +%Y-%m-%dT%H:%MZ)," \
  "$(nproc) cores, $(uname -r), curl $(curl --version | awk 'NR==1{print $2}'), nginx $("$nginx" -v 2>&1 | sed 's/.*\///')"

# curl: wall and CPU of the whole run (its start-up is a few ms of the run); prints its line.
run_curl() {
  out=$( { /usr/bin/time -f '%e %U %S' curl -K "$dir/$1.cfg" -w '%{num_connects}\n' >"$dir/$1.connects"; } 2>&1) ||
    { echo "run.sh: curl failed: $out" >&2; exit 1; }
  connects=$(awk '{s += $1} END {print s}' "$dir/$1.connects")
  echo "$out" | awk -v n="$requests" -v b="$bytes" -v name="$2" -v c="$connects" \
    '{printf "%s: %d posts in %.2f s over %d connections: %.0f req/s, %.1f MB/s, %.1f us CPU/POST\n", name, n, $1, c, n / $1, n * b / $1 / 1e6, ($2 + $3) / n * 1e6}'
}
rps() { echo "$1" | awk '{for (i = 1; i <= NF; i++) if ($i == "req/s,") print $(i - 1)}'; }
fresh_line=$(run_curl curl-fresh "curl, a connection per post")
echo "$fresh_line"
kept_line=$(run_curl curl-kept "curl, one connection")
echo "$kept_line"

if [ -n "${ZELK_V1POST_PERF:-}" ]; then
  line=$(perf record -g -o "$ZELK_V1POST_PERF" -- "$prog" --url "$url" --ca "$dir/ca.crt" --requests "$requests" 2>/dev/null)
else
  line=$("$prog" --url "$url" --ca "$dir/ca.crt" --requests "$requests")
fi
echo "$line"
awk -v r="$(rps "$line")" -v f="$(rps "$fresh_line")" -v k="$(rps "$kept_line")" 'BEGIN {
  printf "  zelk v1 ÷ curl, a connection per post: %.2f× requests/s (goal ≥ 0.8×)\n", r / f
  printf "  zelk v1 ÷ curl, one connection: %.2f× requests/s\n", r / k }'
