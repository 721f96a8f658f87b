#!/usr/bin/env bash
# The single list of Debian packages zelk needs to build, test and benchmark.
# Idempotent: installs only what is missing and stays quiet when everything is there.
#
# Servers that only tests and benchmarks start (each on a port or folder of its own) are
# installed with their services kept from starting: a /usr/sbin/policy-rc.d that exits 101 stands
# for the length of their install (one already there is left as found), and the boot-time units
# of the servers this run installed are disabled, so the machine gets no new service. With --run
# (what scripts/run.sh asks) they are left out: running the daemon needs none of them.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/install-deps.sh [--run]

Installs the Debian packages zelk needs (apt-get, with sudo when not root).
  --run   only what building and running the daemon needs: no test or benchmark servers
EOF
}

run_only=0
case "${1:-}" in
  "") ;;
  --run) run_only=1 ;;
  -h | --help) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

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
  # tests and benchmarks; the TOML benchmark reads the same documents with toml++ beside ours
  libgtest-dev libgmock-dev libbenchmark-dev libtomlplusplus-dev
  # tools the tests drive: the host metrics tests load every CPU with stress-ng and compare the
  # interface counters with ip's
  gnupg openssl socat xz-utils bzip2 gzip tar procps stress-ng iproute2
  # load generator of the REST benchmark
  wrk
  # the log-files tests rotate their files with logrotate; its benchmark counts lines with pv
  logrotate pv
  # the syslog tests send with logger
  bsdutils
)

# Started only by tests and benchmarks, never as the machine's services.
servers=(
  # the peers of the host metrics benchmark
  prometheus-node-exporter collectd-core
  # the peer of the processes benchmark, matching every process by name
  prometheus-process-exporter
  # the proxies the HTTP clients' tests go through (an HTTP proxy whose log shows each CONNECT,
  # and SOCKS5 with a user and password), and the POST benchmark's TLS sink
  tinyproxy microsocks nginx-light
  # the host-information tests' own Docker Engine and the busybox their offline image is made of
  docker.io containerd busybox-static
  # the log-files benchmark's file reader to compare with (a private one in a temporary folder)
  rsyslog
  # the syslog tests' TLS sender: rsyslog's OpenSSL driver (syslog-ng-core conflicts with rsyslog
  # in Debian, both being the system's log daemon, so it cannot be installed beside it)
  rsyslog-openssl
  # tol's HAProxy and Apache httpd sub-collectors' peers, and their benchmark's exporters
  haproxy apache2 prometheus-haproxy-exporter prometheus-apache-exporter
  # the bridge collectors' peers: a stub_status page, a key-value store, a database, and the
  # python module the unpacked NTP query program runs on (see ntpsec below)
  nginx-light redis-server postgresql-15 python3-ntp
  # the bridge benchmark's exporters beside the bridge collectors (collectd-core is above)
  prometheus-nginx-exporter prometheus-redis-exporter prometheus-postgres-exporter
  # the memcached collector's peer
  memcached
  # the RabbitMQ collector's peer, with its management plugin (a private node per test)
  rabbitmq-server
)

# The NTP daemon the ntpq tests query. Installing its package would remove the machine's
# systemd-timesyncd (they conflict), so its files are only unpacked into this folder; the tests
# run its ntpd with the clock left alone.
ntpsec_dir=/var/cache/zelk/ntpsec

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
updated=0

missing_of() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
      echo "$p"
    fi
  done
}

apt_install() {
  echo "install-deps: installing $*"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$updated" = 0 ]; then
    $sudo apt-get update -qq
    updated=1
  fi
  $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

policy=/usr/sbin/policy-rc.d
policy_saved=""
policy_placed=0

# Puts back the policy-rc.d found before the install, or removes ours.
restore_policy() {
  [ "$policy_placed" = 1 ] || return 0
  if [ -n "$policy_saved" ]; then
    $sudo mv -f "$policy_saved" "$policy"
  else
    $sudo rm -f "$policy"
  fi
  policy_placed=0
}

install_servers() {
  if [ -e "$policy" ]; then
    policy_saved=$($sudo mktemp)
    $sudo cp -p "$policy" "$policy_saved"
  fi
  trap restore_policy EXIT
  policy_placed=1
  printf '#!/bin/sh\n# Placed by zelk install-deps for the length of an install.\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod 0755 "$policy"
  apt_install "$@"
  restore_policy
  trap - EXIT
  # Their units would start them at the next boot.
  if command -v systemctl >/dev/null; then
    local p unit
    for p in "$@"; do
      for unit in $(dpkg-query -L "$p" 2>/dev/null |
        grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|socket|timer)$' |
        xargs -r -n1 basename); do
        $sudo systemctl disable --quiet "$unit" 2>/dev/null || true
      done
    done
  fi
}

# Unpacks ntpsec's package (downloaded, never installed) into $ntpsec_dir, once per version.
unpack_ntpsec() {
  local version
  version=$(apt-cache policy ntpsec 2>/dev/null | awk '/Candidate:/ {print $2}')
  [ -n "$version" ] && [ "$version" != "(none)" ] || {
    echo "install-deps: no ntpsec package known to apt; the ntpq tests will skip" >&2
    return 0
  }
  if [ -x "$ntpsec_dir/usr/sbin/ntpd" ] && [ "$(cat "$ntpsec_dir/.version" 2>/dev/null)" = "$version" ]; then
    return 0
  fi
  echo "install-deps: unpacking ntpsec $version into $ntpsec_dir"
  local tmp
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq "ntpsec=$version" >/dev/null)
  $sudo rm -rf "$ntpsec_dir"
  $sudo mkdir -p "$ntpsec_dir"
  $sudo dpkg-deb -x "$tmp"/ntpsec_*.deb "$ntpsec_dir"
  echo "$version" | $sudo tee "$ntpsec_dir/.version" >/dev/null
  rm -rf "$tmp"
}

mapfile -t missing < <(missing_of "${packages[@]}")
if ((${#missing[@]})); then apt_install "${missing[@]}"; fi

if [ "$run_only" = 0 ]; then
  mapfile -t missing_servers < <(missing_of "${servers[@]}")
  if ((${#missing_servers[@]})); then install_servers "${missing_servers[@]}"; fi
  unpack_ntpsec
fi
