#!/bin/sh
# Log lines through the batched HTTP log publishers to a loopback HTTPS sink, beside the tools
# that do each part of the same work alone, in the same run. The sink is Debian's nginx on a port
# of 127.0.0.1 with a certificate pair made here with openssl (a test CA and a server certificate
# for 127.0.0.1), answering every POST with 202 on kept-alive connections, and logging the status
# and connection of each request so that the script checks every request arrived and counts the
# connections each contender used. N lines of 200 bytes (default 500,000), 1,000 a body:
#   - tol-logs form: zelk_bench_logpublish through tol-logs-http-bulk (gzip, token header, lines
#     prefixed with their tags), beside `gzip -6` of the same bodies (one process over all the
#     files, one gzip member each) and curl posting those gzipped bodies with the same headers;
#   - travik form: zelk through travik-http-bulk (plain text, token and tag route in the path),
#     beside curl posting the same bodies to the same path.
# curl is one `curl -K` run whose config lists every body as an operation of its own (`next`),
# all on one connection. Prints lines/s, MB/s of the bodies before gzip and CPU time per MB for
# each: zelk's from getrusage over all its threads, gzip's and curl's from their own rusage
# (/usr/bin/time). Goal: zelk's MB/s at least 0.8 of the slower floor (tol-logs: the slower of
# gzip and curl; travik: curl).
#
#   bench/logpublish/run.sh build-rel [lines]
#
# ZELK_LOGPUBLISH_PERF=<file> records a profile of each zelk run with perf into <file>.<form>.
set -eu
build=${1:?usage: run.sh <build dir> [lines]}
lines=${2:-500000}
prog=$build/bench/logpublish/zelk_bench_logpublish
[ -x "$prog" ] || { echo "run.sh: $prog is missing (cmake --build $build --target zelk_bench_logpublish)" >&2; exit 2; }
. "$(dirname "$0")/../support/tls_sink.sh"
start_sink counted
base="https://127.0.0.1:$port"
token=123e4567-e89b-12d3-a456-426614174000

# Requests the sink logged since line $1: "<requests> <202s> <connections>".
since() {
  tail -n +"$(($1 + 1))" "$dir/logs/access.log" |
    awk '{n++; if ($1 == 202) ok++; c[$2] = 1} END {k = 0; for (x in c) k++; print n + 0, ok + 0, k}'
}
mark() { wc -l <"$dir/logs/access.log"; }
# Checks that the phase since line $1 made $2 requests, all answered 202; prints its connections.
check() {
  # shellcheck disable=SC2046 # the three counts become $3 to $5
  set -- "$1" "$2" $(since "$1")
  if [ "$3" -ne "$2" ] || [ "$4" -ne "$2" ]; then
    echo "run.sh: $3 requests ($4 answered 202) where $2 were expected" >&2
    exit 1
  fi
  echo "    ($2 requests, all 202, on $5 connection(s))"
}

echo "log publishing: $lines lines of 200 bytes, 1,000 a body, $(date -u +%Y-%m-%dT%H:%MZ)," \
  "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r)," \
  "curl $(curl --version | awk 'NR==1{print $2}'), nginx $("$nginx" -v 2>&1 | sed 's/.*\///')," \
  "$(gzip --version | head -1)"

# An external tool's run: wall, user and system seconds -> lines/s, MB/s, CPU/MB.
report() {  # name mb seconds-line
  echo "$3" | awk -v name="$1" -v mb="$2" -v n="$lines" \
    '{printf "%s: %d lines (%.1f MB of bodies before gzip) in %.2f s: %.0f lines/s, %.1f MB/s, %.1f ms CPU/MB\n", name, n, mb, $1, n / $1, mb / $1, ($2 + $3) / mb * 1e3}'
}
rate() { echo "$1" | awk '{for (i = 1; i <= NF; i++) if ($i == "MB/s,") print $(i - 1)}'; }
zelk() {  # form
  if [ -n "${ZELK_LOGPUBLISH_PERF:-}" ]; then
    perf record -g -o "$ZELK_LOGPUBLISH_PERF.$1" -- "$prog" --form "$1" --url "$base/v1/logs" \
      --ca "$dir/ca.crt" --lines "$lines" 2>"$dir/perf.err"
  else
    "$prog" --form "$1" --url "$base/v1/logs" --ca "$dir/ca.crt" --lines "$lines"
  fi
}
# curl's config: one operation a body, with the given headers, after `next`.
curlcfg() {  # suffix url header...
  suffix=$1 url=$2
  shift 2
  first=1
  for f in "$dir/$form"/body-*[0-9]; do
    [ $first -eq 1 ] || echo 'next'
    first=0
    echo "url = \"$url\""
    echo "cacert = \"$dir/ca.crt\""
    echo "data-binary = \"@$f$suffix\""
    for h in "$@"; do echo "header = \"$h\""; done
    echo 'output = "/dev/null"'
    echo 'silent'
    echo 'fail'
  done
}
bodies=$(((lines + 999) / 1000))

for form in tol-logs travik; do
  mkdir "$dir/$form"
  "$prog" --form "$form" --write-bodies "$dir/$form" --lines "$lines"
  mb=$(cat "$dir/$form"/body-*[0-9] | wc -c | awk '{printf "%.3f", $1 / 1e6}')
  echo "$form form ($bodies bodies):"
  at=$(mark)
  z=$(zelk "$form")
  echo "  $z"
  check "$at" "$((bodies + 10))"  # with the warm-up's 10, on a connection of its own
  zr=$(rate "$z")
  if [ "$form" = tol-logs ]; then
    g=$(report "gzip -6" "$mb" "$( { /usr/bin/time -f '%e %U %S' gzip -6 -c "$dir/$form"/body-*[0-9] >/dev/null; } 2>&1)")
    echo "  $g"
    gzip -6 -k "$dir/$form"/body-*[0-9]
    gz=$(cat "$dir/$form"/body-*.gz | wc -c | awk '{printf "%.1f", $1 / 1e6}')
    curlcfg .gz "$base/v1/logs/" "Content-Type: text/plain" "Quorveltoken: $token" \
      "Content-Encoding: gzip" >"$dir/curl.cfg"
  else
    route=$(head -1 "$dir/$form/route")
    curlcfg "" "$base/v1/logs/$token/$route" "Content-Type: text/plain" >"$dir/curl.cfg"
  fi
  at=$(mark)
  c=$(report "curl" "$mb" "$( { /usr/bin/time -f '%e %U %S' curl -K "$dir/curl.cfg"; } 2>&1 >/dev/null)")
  if [ "$form" = tol-logs ]; then echo "  $c (posting the $gz MB gzipped)"; else echo "  $c"; fi
  check "$at" "$bodies"
  cr=$(rate "$c")
  if [ "$form" = tol-logs ]; then
    gr=$(rate "$g")
    awk -v z="$zr" -v g="$gr" -v c="$cr" 'BEGIN {
      f = g < c ? g : c
      printf "  zelk ÷ slower floor (%s, %.1f MB/s): %.2f× (goal ≥ 0.8×); gzip then curl in series %.1f MB/s, zelk ÷ that %.2f×\n",
        g < c ? "gzip -6" : "curl", f, z / f, 1 / (1 / g + 1 / c), z / (1 / (1 / g + 1 / c)) }'
  else
    awk -v z="$zr" -v c="$cr" 'BEGIN { printf "  zelk ÷ curl: %.2f× (goal ≥ 0.8×)\n", z / c }'
  fi
  rm -rf "${dir:?}/$form"
done
