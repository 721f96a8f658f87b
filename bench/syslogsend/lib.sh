# Shell helpers of bench/syslogsend's scripts (run.sh, containers.sh, backlog.sh), beside watch.py,
# check.py and figures.py.
# Source it after bench/support/lib.sh; the functions use the script's $dir, $rsyslogd and $pids.

# make_lines <path> <n>: line i is its number in ten digits, a blank, 88 x and a line feed (100
# bytes), which check.py recognises.
make_lines() {
  python3 - "$1" "$2" << 'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
pad = " " + "x" * 88 + "\n"
with open(path, "w") as f:
    for start in range(0, n, 10000):
        f.write("".join(f"{i:010d}{pad}" for i in range(start, min(n, start + 10000))))
PY
}

# start_receiver <phase> <name> <port>: an rsyslogd with imtcp on the port (TLS in phase tls) into
# $dir/<phase>/<name>.out; sets rcv_pid.
start_receiver() {
  rd=$dir/$1/recv-$2
  mkdir -p "$rd/work"
  tls_global=""
  tls_module=""
  if [ "$1" = tls ]; then
    tls_global="DefaultNetstreamDriver=\"ossl\" DefaultNetstreamDriverCAFile=\"$dir/certs/ca.pem\"
       DefaultNetstreamDriverCertFile=\"$dir/certs/server.pem\"
       DefaultNetstreamDriverKeyFile=\"$dir/certs/server.key\""
    tls_module='StreamDriver.Name="ossl" StreamDriver.Mode="1" StreamDriver.AuthMode="anon"'
  fi
  cat > "$rd/rsyslog.conf" << CONF
global(workDirectory="$rd/work" $tls_global)
module(load="imtcp" maxSessions="16" $tls_module)
template(name="msgonly" type="string" string="%msg%\n")
input(type="imtcp" address="127.0.0.1" port="$3")
action(type="omfile" file="$dir/$1/$2.out" template="msgonly")
CONF
  "$rsyslogd" -n -f "$rd/rsyslog.conf" -i "$rd/rsyslog.pid" > "$rd/log" 2>&1 &
  rcv_pid=$!
  pids="$pids $rcv_pid"
}

# A receiver's port is open: a TCP connection is accepted (for TLS that is enough too).
listening() {
  python3 -c 'import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2> /dev/null
}

# fwd_task <folder> <port> <protocol> <sources>: the forwarder's version-2 task (plugin "logs",
# kandrel layout, to 127.0.0.1:<port> over <protocol>; its counters every 5 s into
# <folder>/fwd-counters.json) with <sources>, the YAML of its "sources" key indented by 8, created
# in the daemon $cli speaks to. Sets fwd_task and fwd_pid (the plugin program, the daemon $zpid's
# only child).
fwd_task() {
  cat > "$1/fwd-task.yaml" << TASK
version: 2
schedule:
  type: simple
  interval: 5s
plugins:
  - plugin_name: logs
    config:
      logging_service:
        hostname: $(hostname)
        kandrel:
          token: bench
          host: 127.0.0.1
          port: $2
          protocol: $3
      sources:
$4
    metrics:
      - /logs/lines_total
      - /logs/lines_succeeded
    publish:
      - plugin_name: file
        config:
          file: $1/fwd-counters.json
TASK
  if ! $cli task create -t "$1/fwd-task.yaml" > "$1/fwd-create.out" 2>&1; then
    cat "$1/fwd-task.yaml" "$1/fwd-create.out" "$zd/daemon.log" >&2
    exit 1
  fi
  fwd_task=$(awk '/^ID/ {print $NF; exit}' "$1/fwd-create.out")
  fwd_child() { fwd_pid=$(pgrep -P "$zpid" | head -n1); [ -n "$fwd_pid" ]; }
  if ! wait_until 30 "the forwarder program" fwd_child; then cat "$zd/daemon.log" >&2; exit 1; fi
}
