#!/bin/bash
# The v1 service collector programs (memcached, HAProxy) beside collectd's memcached plugin and
# prometheus-haproxy-exporter, against one memcached and one haproxy started once (see
# v1_bench.cc and bench/README.md).
#
#   bench/servicecollectors/v1/run.sh build-rel [collections]
set -eu
build=$(cd "${1:?usage: run.sh <build dir> [collections]}" && pwd)
exec "$build/bench/servicecollectors/v1/zelk_bench_servicecollectors_v1" \
  "$build/src/plugins/zelk-plugin-collector-memcache/cmd/zelk-plugin-collector-memcache" \
  "$build/src/plugins/zelk-plugin-collector-haproxy/zelk-plugin-collector-haproxy" "${2:-1000}"
