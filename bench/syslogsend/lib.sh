# Shell helpers of bench/syslogsend's scripts (run.sh, containers.sh), beside watch.py and check.py.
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
