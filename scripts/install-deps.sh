#!/usr/bin/env bash
# The single list of Debian packages zelk needs to build, test and benchmark.
# Idempotent: installs only what is missing and stays quiet when everything is there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang-format
  # RPC and messages
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  # JSON, YAML, schema, formatting, patterns
  nlohmann-json3-dev libyaml-cpp-dev libvalijson-dev libfmt-dev libre2-dev
  # HTTP server and client, TLS
  libboost-dev libboost-stacktrace-dev libcurl4-openssl-dev libssl-dev ca-certificates
  # signatures, packages, ids, databases, command lines
  librnp-dev libarchive-dev zlib1g-dev uuid-dev libpq-dev libcli11-dev
  # the zone database cron schedules reckon in
  tzdata
  # the programs' memory allocator (ZELK_MALLOC=jemalloc, the default)
  libjemalloc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # tools the tests drive
  gnupg openssl socat xz-utils bzip2 gzip tar procps
  # load generator of the REST benchmark
  wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
