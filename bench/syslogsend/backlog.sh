#!/bin/sh
# A backlog that waits: one file of L lines of 100 bytes (1,000,000 unless told otherwise) to
# forward into a sink that takes only 1,000 lines a second, so nearly all of it waits. Two senders
# read the same file in the same run, each a child process of this script (or of the daemon it
# starts) in a temporary folder on tmpfs, each into a sink of its own; everything listens on
# 127.0.0.1 only and no system service is touched.
#
#   fwd     the log forwarder program zelk-plugin-collector-logs, run by the built tolzelkd as a
#           version-2 collector task: its log files source on the file, its syslog forwarder
#           (kandrel layout, plain TCP) into the sink.
#   rsyslog a private rsyslogd: imfile (inotify mode) on the file into omfwd (plain TCP) into the
#           sink, its queue in memory as rsyslogd keeps it by default.
#
# The sink is a small reader of ours (python3): it accepts the sender's connection and reads the
# lines at 1,000 a second. Each sender's resident memory (VmRSS) is sampled every second, from
# just before the file is linked under the path both follow until <seconds> have passed
# (60 by default); the figure is the most it grew over the first sample. The sink is restarted
# once half-way (the sender reconnects); the lines the sinks got are counted, with those that
# came twice and those missing below the last one.
#
#   bench/syslogsend/backlog.sh <build dir> [lines] [seconds]
set -eu
build=${1:?usage: backlog.sh <build dir> [lines] [seconds]}
total=${2:-1000000}
seconds=${3:-60}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
forwarder=$build/src/plugins/zelk-plugin-collector-logs/zelk-plugin-collector-logs
rsyslogd=${ZELK_SYSLOGSEND_RSYSLOGD:-/usr/sbin/rsyslogd}
for p in "$tolzelkd" "$tolzelk" "$forwarder" "$rsyslogd"; do
  if [ ! -x "$p" ]; then echo "backlog.sh: $p is missing (see bench/README.md)" >&2; exit 2; fi
done
dir=$(mktemp -d /dev/shm/zelk-bench-backlog.XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill -TERM "$p" 2> /dev/null || true; done
  for p in $pids; do wait "$p" 2> /dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
. "$(dirname "$0")/../support/lib.sh"
. "$(dirname "$0")/lib.sh"

make_lines "$dir/lines" "$total"

# The sink: reads lines at <rate> a second from each connection it accepts, appends the line
# numbers it sees to <out>; ends on SIGTERM.
cat > "$dir/sink.py" << 'PY'
import socket, sys, time
port, out, rate = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
# Set before listen, so that the accepted connection's receive buffer stays small too.
srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
srv.bind(("127.0.0.1", port))
srv.listen(4)
with open(out, "a") as o:
    while True:
        c, _ = srv.accept()
        f = c.makefile("rb")
        start, got = time.monotonic(), 0
        for line in f:
            s = line.rstrip(b"\n")
            # The message: the last 99 bytes, its ten digits first.
            o.write(s[-99:-89].decode(errors="replace") + "\n")
            got += 1
            ahead = got / rate - (time.monotonic() - start)
            if ahead > 0:
                o.flush()
                time.sleep(ahead)
PY
start_sink() {
  python3 "$dir/sink.py" "$1" "$dir/$2.got" 1000 > "$dir/$2.sink.log" 2>&1 &
  eval "sink_$2=$!"
  pids="$pids $!"
}
port_fwd=$(free_port)
port_rsyslog=$(free_port)
start_sink "$port_fwd" fwd
start_sink "$port_rsyslog" rsyslog
sleep 0.5

# The daemon and the forwarder's task; the file does not exist yet.
zd=$dir/zelk
mkdir -p "$zd/plugins.d" "$zd/tasks.d" "$zd/autoload.d"
printf 'control:\n  plugin_path: %s\n  plugin_upload_path: %s\n  task_path: %s\n  tasks_autoload_path: %s\n  plugins:\n    include: %s\n' \
  "$(dirname "$forwarder")" "$zd/uploaded" "$zd/tasks.d" "$zd/autoload.d" "$zd/plugins.d" \
  > "$zd/config.yaml"
env -u ZELK_CONFIG_PATH -u ZELK_LOG_PATH -u ZELK_LOG_LEVEL "$tolzelkd" --config "$zd/config.yaml" \
  --log-path "" --log-level warning --plugin-trust 0 --control-listen-port 0 \
  --api-addr "unix://$zd/z.sock" --pid-file "$zd/z.pid" --auto-discover "" \
  --temp_dir_path "$zd" > "$zd/daemon.log" 2>&1 &
zpid=$!
pids="$pids $zpid"
cli="$tolzelk -u http+unix://$zd/z.sock --timeout 60s"
daemon_up() { $cli plugin list > /dev/null 2>&1; }
wait_until 60 "the daemon" daemon_up || { cat "$zd/daemon.log" >&2; exit 1; }
in=$dir/in.log
fwd_task "$dir" "$port_fwd" tcp "$(printf '%s\n' '        log_files:' \
  '          new_file_check_interval: 1000000000' '          file_paths:' "            - Path: $in")"
fwd=$fwd_pid

mkdir -p "$dir/rs/work"
cat > "$dir/rs/rsyslog.conf" << CONF
global(workDirectory="$dir/rs/work")
module(load="imfile" mode="inotify")
input(type="imfile" file="$in" tag="in.log")
action(type="omfwd" target="127.0.0.1" port="$port_rsyslog" protocol="tcp"
       template="RSYSLOG_SyslogProtocol23Format" action.resumeRetryCount="-1"
       action.resumeInterval="1")
CONF
"$rsyslogd" -n -f "$dir/rs/rsyslog.conf" -i "$dir/rs/rsyslog.pid" > "$dir/rs/log" 2>&1 &
rs=$!
pids="$pids $rs"
sleep 2

base_fwd=$(status_kb "$fwd" VmRSS)
base_rs=$(status_kb "$rs" VmRSS)
max_fwd=$base_fwd
max_rs=$base_rs
log "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $total lines; $seconds s"
ln "$dir/lines" "$in"
i=0
while [ "$i" -lt "$seconds" ]; do
  sleep 1
  i=$((i + 1))
  a=$(status_kb "$fwd" VmRSS)
  b=$(status_kb "$rs" VmRSS)
  [ "$a" -gt "$max_fwd" ] && max_fwd=$a
  [ "$b" -gt "$max_rs" ] && max_rs=$b
  if [ "$i" -eq $((seconds / 2)) ]; then
    # The sinks go away and come back on their ports: the senders reconnect.
    kill -TERM "$sink_fwd" "$sink_rsyslog"
    wait "$sink_fwd" "$sink_rsyslog" 2> /dev/null || true
    start_sink "$port_fwd" fwd
    start_sink "$port_rsyslog" rsyslog
    log "sinks restarted at $i s"
  fi
done
log "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$dir" "$base_fwd" "$max_fwd" "$base_rs" "$max_rs" "$seconds" << 'PY'
import sys
d, bf, mf, br, mr, secs = sys.argv[1], *map(int, sys.argv[2:])
print(f"backlog into a sink of 1,000 lines/s for {secs} s (restarted half-way)")
print(f"{'':26} {'forwarder':>12} {'rsyslogd':>12}")
def check(name):
    nums = [int(l) for l in open(f"{d}/{name}.got") if l.strip().isdigit()]
    dups = len(nums) - len(set(nums))
    # Lines below the highest one that never came: what sat in the socket buffers of the sink
    # that was stopped, which plain TCP syslog cannot tell.
    missing = max(nums) + 1 - len(set(nums)) if nums else 0
    return len(nums), len(set(nums)), missing
fn, fu, fg = check("fwd")
rn, ru, rg = check("rsyslog")
print(f"{'RSS before, kB':26} {bf:>12,} {br:>12,}")
print(f"{'RSS most, kB':26} {mf:>12,} {mr:>12,}")
print(f"{'RSS added, kB':26} {mf - bf:>12,} {mr - br:>12,}")
print(f"{'lines at the sink':26} {fn:>12,} {rn:>12,}")
print(f"{'distinct lines':26} {fu:>12,} {ru:>12,}")
print(f"{'lines missing below the last':26} {fg:>12,} {rg:>12,}")
verdict = "met" if mf - bf < 16 * 1024 else "missed"
print(f"goal: the forwarder's RSS added < 16 MiB: {verdict}")
PY
