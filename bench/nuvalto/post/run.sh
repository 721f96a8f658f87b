#!/bin/sh
# POST throughput of the measurements client against a loopback TLS sink, beside curl on the same
# bytes in the same run. The sink is Debian's nginx on a port of 127.0.0.1 with a certificate
# pair made here with openssl (a test CA and a server certificate for 127.0.0.1), answering every
# POST with 202 on kept-alive connections. Each contender posts the same 1,000-measurement body
# (about 200 KB) `requests` times over one kept-alive TLS connection:
#   - zelk layer: pkg/httpclient with the prepared body, the client's headers and authentication;
#   - zelk client: the measurements client's Post (host metadata and encoding on each request);
#   - curl: one `curl -K` run whose config lists the URL `requests` times (one connection).
# Prints requests/s, MB/s and CPU time per POST for each, and the ratios to curl (goal: zelk's
# requests/s at least 0.8 of curl's).
#
#   bench/nuvalto/post/run.sh build-rel [requests]
#
# ZELK_POST_PERF=<file> records a profile of each zelk run with perf into <file>.<mode>.
set -eu
build=${1:?usage: run.sh <build dir> [requests]}
requests=${2:-5000}
prog=$build/bench/nuvalto/post/zelk_bench_nuvalto_post
[ -x "$prog" ] || { echo "run.sh: $prog is missing (cmake --build $build --target zelk_bench_nuvalto_post)" >&2; exit 2; }
. "$(dirname "$0")/../../support/tls_sink.sh"
start_sink
url="https://127.0.0.1:$port/v1/measurements"

"$prog" --write-body "$dir/body.json"
{
  echo "cacert = \"$dir/ca.crt\""
  echo "data-binary = \"@$dir/body.json\""
  echo 'header = "Content-Type: application/json"'
  echo 'user-agent = "nuvalto-zelkctl-host-agent/4.14.10-49"'
  echo 'user = "token:bench-token"'
  echo 'silent'
  echo 'fail'
  n=0
  while [ $n -lt "$requests" ]; do
    echo "url = \"$url\""
    echo 'output = "/dev/null"'
    n=$((n + 1))
  done
} >"$dir/curl.cfg"
bytes=$(wc -c <"$dir/body.json")

echo "nuvalto POST: $requests posts of $bytes bytes, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores," \
  "$(uname -r), curl $(curl --version | awk 'NR==1{print $2}'), nginx $("$nginx" -v 2>&1 | sed 's/.*\///')"

# curl: wall and CPU of the whole run (its start-up is a few ms of 5,000 posts).
out=$( { /usr/bin/time -f '%e %U %S' curl -K "$dir/curl.cfg"; } 2>&1 >/dev/null)
curl_rps=$(echo "$out" | awk -v n="$requests" '{printf "%.0f", n / $1}')
echo "$out" | awk -v n="$requests" -v b="$bytes" \
  '{printf "curl: %d posts in %.2f s: %.0f req/s, %.1f MB/s, %.1f us CPU/POST\n", n, $1, n / $1, n * b / $1 / 1e6, ($2 + $3) / n * 1e6}'

for mode in layer client; do
  if [ -n "${ZELK_POST_PERF:-}" ]; then
    line=$(perf record -g -o "$ZELK_POST_PERF.$mode" -- "$prog" --url "$url" --ca "$dir/ca.crt" --requests "$requests" --mode "$mode" 2>/dev/null)
  else
    line=$("$prog" --url "$url" --ca "$dir/ca.crt" --requests "$requests" --mode "$mode")
  fi
  echo "$line"
  echo "$line" | awk -v c="$curl_rps" '{for (i = 1; i <= NF; i++) if ($i == "req/s,") r = $(i - 1); sub(":", "", $2); printf "  zelk %s ÷ curl: %.2f× requests/s (goal ≥ 0.8×)\n", $2, r / c}'
done
