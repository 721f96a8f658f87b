# Shell helpers of the benchmark scripts that drive the built programs and their peers. Source it:
#   . "$(dirname "$0")/../support/lib.sh"

log() { echo "run.sh: $*" >&2; }
# CPU ticks (utime+stime) of one process.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# A line of /proc/<pid>/status in kB: status_kb <pid> VmRSS.
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
now() { date +%s; }
# wait_until <seconds> <what> <command...>: polls the command every 0.1 s until it succeeds.
wait_until() {
  limit=$(($(now) + $1))
  what=$2
  shift 2
  until "$@"; do
    if [ "$(now)" -gt "$limit" ]; then log "gave up waiting for $what"; return 1; fi
    sleep 0.1
  done
}
alive() { kill -0 "$1" 2> /dev/null; }
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
lines() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }
# The number of lines of a file (the daemon's output) has reached $2.
file_has() { [ "$(lines "$1")" -ge "$2" ]; }
# Ticks of $1 over $2 seconds of idling.
idle_ticks() {
  a=$(ticks "$1")
  sleep "$2"
  echo $(($(ticks "$1") - a))
}
# need_programs <path...>: ends the script (status 2) naming the first program that is missing.
need_programs() {
  for p in "$@"; do
    if [ ! -x "$p" ]; then log "$p is missing (see bench/README.md)"; exit 2; fi
  done
}
# bench_folder: makes the temporary folder $dir and empties $pids; at the script's end every
# process in $pids is stopped and waited for, and the folder removed.
bench_folder() {
  dir=$(mktemp -d)
  pids=""
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
bench_cleanup() {
  for p in $pids; do kill -TERM "$p" 2> /dev/null || true; done
  for p in $pids; do wait "$p" 2> /dev/null || true; done
  rm -rf "$dir"
}
# start_zelkd <tolzelkd> <tolzelk> <folder> <config>: the daemon on a socket in <folder>, logging
# at warning level into <folder>/daemon.log, nothing of the machine's loaded; waits until it
# answers. Sets $zpid and $cli (the client against it) and adds the daemon to $pids.
start_zelkd() {
  env -u ZELK_CONFIG_PATH -u ZELK_LOG_PATH -u ZELK_LOG_LEVEL -u ZELK_TRUST_LEVEL \
    "$1" --config "$4" --log-path "" --log-level warning --plugin-trust 0 \
    --control-listen-port 0 --api-addr "unix://$3/z.sock" --pid-file "$3/z.pid" \
    --auto-discover "" --temp_dir_path "$3" > "$3/daemon.log" 2>&1 &
  zpid=$!
  pids="$pids $zpid"
  cli="$2 -u http+unix://$3/z.sock --timeout 60s"
  if ! wait_until 60 "the daemon" sh -c "$cli plugin list > /dev/null 2>&1"; then
    cat "$3/daemon.log" >&2
    exit 1
  fi
}
# start_collectd_host <collectd> <folder> <interval>: collectd with the host families a host
# collection reads (cpu, load, memory, swap, df, disk, interface) every <interval> seconds, written
# by csv into <folder>/collectd/csv; its log in <folder>/collectd/log. Sets $cpid.
start_collectd_host() {
  mkdir -p "$2/collectd/csv"
  cat > "$2/collectd/collectd.conf" << CONF
Hostname "bench"
FQDNLookup false
BaseDir "$2/collectd"
PIDFile "$2/collectd/collectd.pid"
TypesDB "/usr/share/collectd/types.db"
Interval $3
LoadPlugin cpu
LoadPlugin load
LoadPlugin memory
LoadPlugin swap
LoadPlugin df
LoadPlugin disk
LoadPlugin interface
LoadPlugin csv
<Plugin csv>
  DataDir "$2/collectd/csv"
  StoreRates false
</Plugin>
CONF
  "$1" -f -C "$2/collectd/collectd.conf" > "$2/collectd/log" 2>&1 &
  cpid=$!
}
