#!/bin/sh
# Log lines sent as syslog packets: one file of L lines of 100 bytes (1,000,000 unless told
# otherwise), read in the same run by up to three senders, each a child process of this script in a
# temporary folder on tmpfs, stopped by it; everything listens on 127.0.0.1 only and no system
# service is touched.
#
#   zelk    the built tolzelkd on a temporary socket with one version-2 streaming task: the
#           compiled-in collector log-files on the file, into the compiled-in publisher
#           kandrel-syslog (protocol tcp, then tls).
#   fwd     the log forwarder program zelk-plugin-collector-logs, run by the same daemon as a
#           version-2 collector task (plugin "logs", found in the program's build folder through
#           the daemon's plugin_path): its log files source on the file, its syslog forwarder in
#           the kandrel layout (protocol tcp, then tls) straight to its receiver. Its CPU is that
#           of the plugin program, the daemon's only child.
#   rsyslog a private rsyslogd (-n -f <conf> -i <pid file>, its own work directory): imfile in
#           inotify mode on the same file, into omfwd with the template
#           RSYSLOG_SyslogProtocol23Format (the same RFC 5424 layout, one packet a line ending in
#           a line feed), plain TCP, then TLS through the ossl stream driver.
#
# Each sender writes to a receiver of its own of the same kind: a private rsyslogd with imtcp
# (plain, or with the ossl stream driver in TLS mode) into omfile with the template "%msg%\n" on
# tmpfs. For TLS a CA and a server certificate for 127.0.0.1 and localhost are made with openssl
# into the temporary folder; the daemon trusts the CA through SSL_CERT_FILE (which its trust store
# honours) and rsyslogd's omfwd through its CA file, checking the name "localhost" (x509/name).
#
# Both tasks start before the file exists: the lines are written into a staging file and then
# linked under the path both senders follow, so each reads the whole file from its first line
# (log-files reads a file that shows up from its start, imfile a file it has not seen before).
# Phases, in one run: tcp, then tls, each on a path of its own (the same staged file linked
# again), with fresh receivers, a fresh rsyslogd sender and a fresh daemon task.
#
# For each phase and sender: packets/s at the receiver (lines in its output ÷ the time from the
# first line's arrival to the last one's; its output file is polled every 5 ms), and CPU per
# packet of the sending process (utime+stime from /proc/<pid>/stat from the link to the last
# line's arrival, less the sender's idle CPU for as long, measured just before, ÷ the lines). The
# receiver's CPU over the same window is shown as a share of a core, so that a receiver that is
# saturated (and so the limit of its sender's figure) can be seen. Each output is checked after the
# phase: every line number once, nothing else.
#
#   bench/syslogsend/run.sh <build dir> [lines] [deadline seconds per phase]
#
# The build dir needs tolzelkd and tolzelk (a Release build, see bench/README.md); rsyslogd comes
# from Debian (rsyslog, rsyslog-openssl), openssl and python3 too. It runs as root or as any other
# user. Settings from the environment: ZELK_SYSLOGSEND_PHASES (default "tcp tls"),
# ZELK_SYSLOGSEND_SENDERS (default "zelk fwd rsyslog"),
# ZELK_SYSLOGSEND_IDLE (seconds of idling measured before each phase, default 3),
# ZELK_SYSLOGSEND_RSYSLOGD (default /usr/sbin/rsyslogd), and
# ZELK_SYSLOGSEND_PERF=<path> records a profile of the daemon over each phase into <path>.<phase>
# with perf record -g (the figures of such a run include perf's own cost).
set -eu
build=${1:?usage: run.sh <build dir> [lines] [deadline seconds per phase]}
total=${2:-1000000}
deadline=${3:-120}
phases=${ZELK_SYSLOGSEND_PHASES:-tcp tls}
chosen=${ZELK_SYSLOGSEND_SENDERS:-zelk fwd rsyslog}
idle_secs=${ZELK_SYSLOGSEND_IDLE:-3}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
rsyslogd=${ZELK_SYSLOGSEND_RSYSLOGD:-/usr/sbin/rsyslogd}
forwarder=$build/src/plugins/zelk-plugin-collector-logs/zelk-plugin-collector-logs
case " $chosen " in *" fwd "*) needed="$tolzelkd $tolzelk $rsyslogd $forwarder" ;;
  *) needed="$tolzelkd $tolzelk $rsyslogd" ;; esac
for p in $needed; do
  if [ ! -x "$p" ]; then echo "run.sh: $p is missing (see bench/README.md)" >&2; exit 2; fi
done
for p in openssl python3; do
  if ! command -v "$p" > /dev/null; then echo "run.sh: $p is missing" >&2; exit 2; fi
done
ossl_lib=$(find /usr/lib -name lmnsd_ossl.so 2> /dev/null | head -n1)
if [ -z "$ossl_lib" ]; then
  echo "run.sh: rsyslog's ossl driver is missing (rsyslog-openssl)" >&2
  exit 2
fi
hz=$(getconf CLK_TCK)
# Everything on tmpfs, so that no reader, sender or receiver waits on a disk.
dir=$(mktemp -d /dev/shm/zelk-bench-syslogsend.XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill -TERM "$p" 2> /dev/null || true; done
  for p in $pids; do wait "$p" 2> /dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/lib.sh"
. "$here/lib.sh"
results=$dir/results
: > "$results"
result() { echo "$*" >> "$results"; }
# forget <pid>: a child that has ended leaves the list that the clean-up stops.
forget() { pids=$(for p in $pids; do [ "$p" = "$1" ] || printf '%s ' "$p"; done); }
# stop <pid>...: ends children of this script and waits for them.
stop() {
  for p in "$@"; do kill -TERM "$p" 2> /dev/null || true; done
  for p in "$@"; do
    wait "$p" 2> /dev/null || true
    forget "$p"
  done
}

log "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $total lines; phases: $phases"

# --- the lines and the certificates -------------------------------------------------------------
# Line i: its number in ten digits, a blank, 88 x and a line feed (100 bytes).
mkdir -p "$dir/stage" "$dir/in" "$dir/certs"
make_lines "$dir/stage/lines" "$total"
# Made for the tcp phase too: kandrel-syslog reads its trust store whatever the protocol.
c=$dir/certs
cat > "$c/openssl.cnf" << 'CNF'
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
authorityKeyIdentifier = keyid
CNF
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
# shellcheck disable=SC2086 # the key options are words
if ! { openssl req -x509 -new $ec -keyout "$c/ca.key" -out "$c/ca.pem" -days 2 \
  -subj "/O=zelk bench/CN=zelk bench CA" -config "$c/openssl.cnf" -extensions ca_ext &&
  openssl req -new $ec -keyout "$c/server.key" -out "$c/server.csr" \
    -subj "/O=zelk bench/CN=localhost" -config "$c/openssl.cnf" &&
  openssl x509 -req -in "$c/server.csr" -CA "$c/ca.pem" -CAkey "$c/ca.key" -CAcreateserial \
    -out "$c/server.pem" -days 2 -extfile "$c/openssl.cnf" -extensions server_ext; } \
  > "$c/openssl.log" 2>&1; then
  cat "$c/openssl.log" >&2
  exit 1
fi

has() { case " $chosen " in *" $1 "*) return 0 ;; esac; return 1; }

# --- the daemon ---------------------------------------------------------------------------------
# Every folder it loads plugins or tasks from is empty, so nothing installed on the machine runs
# beside the task; SSL_CERT_FILE makes the CA above the trust store of its TLS clients.
start_daemon() {
  zd=$dir/zelk
  mkdir -p "$zd/plugins.d" "$zd/tasks.d" "$zd/autoload.d"
  printf 'control:\n  plugin_path: %s\n  plugin_upload_path: %s\n  task_path: %s\n  tasks_autoload_path: %s\n  plugins:\n    include: %s\n' \
    "$(dirname "$forwarder")" "$zd/uploaded" "$zd/tasks.d" "$zd/autoload.d" "$zd/plugins.d" \
    > "$zd/config.yaml"
  env -u ZELK_CONFIG_PATH -u ZELK_LOG_PATH -u ZELK_LOG_LEVEL -u ZELK_TRUST_LEVEL -u SSL_CERT_DIR \
    SSL_CERT_FILE="$dir/certs/ca.pem" \
    "$tolzelkd" --config "$zd/config.yaml" --log-path "" --log-level warning \
    --plugin-trust 0 --control-listen-port 0 --api-addr "unix://$zd/z.sock" \
    --pid-file "$zd/z.pid" --auto-discover "" --temp_dir_path "$zd" > "$zd/daemon.log" 2>&1 &
  zpid=$!
  pids="$pids $zpid"
  cli="$tolzelk -u http+unix://$zd/z.sock --timeout 60s"
  daemon_up() { $cli plugin list > /dev/null 2>&1; }
  if ! wait_until 60 "the daemon" daemon_up; then cat "$zd/daemon.log" >&2; exit 1; fi
}
if has zelk || has fwd; then start_daemon; fi

# --- receivers and the rsyslogd sender ----------------------------------------------------------
# start_rsyslog_sender <phase> <path> <port>: an rsyslogd with imfile on the path into omfwd to
# the port; sets snd_pid.
start_rsyslog_sender() {
  sd=$dir/$1/send-rsyslog
  mkdir -p "$sd/work"
  tls_global=""
  tls_action=""
  if [ "$1" = tls ]; then
    tls_global="DefaultNetstreamDriver=\"ossl\" DefaultNetstreamDriverCAFile=\"$dir/certs/ca.pem\""
    tls_action='StreamDriver="ossl" StreamDriverMode="1" StreamDriverAuthMode="x509/name"
       StreamDriverPermittedPeers="localhost"'
  fi
  cat > "$sd/rsyslog.conf" << CONF
global(workDirectory="$sd/work" $tls_global)
module(load="imfile" mode="inotify")
input(type="imfile" file="$2" tag="$(basename "$2")")
action(type="omfwd" target="127.0.0.1" port="$3" protocol="tcp"
       template="RSYSLOG_SyslogProtocol23Format"
       $tls_action action.resumeRetryCount="-1" action.resumeInterval="1")
CONF
  "$rsyslogd" -n -f "$sd/rsyslog.conf" -i "$sd/rsyslog.pid" > "$sd/log" 2>&1 &
  snd_pid=$!
  pids="$pids $snd_pid"
}
# The daemon's task on the path, to the port.
create_task() {
  cat > "$dir/$1/task.yaml" << TASK
version: 2
schedule:
  type: streaming
plugins:
  - plugin_name: log-files
    config:
      new_file_check_interval: 1s
      file_paths:
        - $2
    publish:
      - plugin_name: kandrel-syslog
        config:
          host: 127.0.0.1
          port: $3
          protocol: $1
          hostname: $(hostname)
TASK
  if ! $cli task create -t "$dir/$1/task.yaml" > "$dir/$1/create.out" 2>&1; then
    cat "$dir/$1/task.yaml" "$dir/$1/create.out" "$zd/daemon.log" >&2
    exit 1
  fi
  task_id=$(awk '/^ID/ {print $NF; exit}' "$dir/$1/create.out")
}

# The forwarder's task on the path, to the port, its counters into a file; sets fwd_task and
# fwd_pid (the plugin program, the daemon's only child).
create_fwd_task() {
  fwd_task "$dir/$1" "$3" "$1" "$(printf '%s\n' '        log_files:' \
    '          new_file_check_interval: 1000000000' '          file_paths:' "            - Path: $2")"
  log "$1 fwd: the program is $fwd_pid ($(cat "/proc/$fwd_pid/comm"))"
}

# --- the phases ---------------------------------------------------------------------------------
# sender_pid <sender>, receiver_pid <sender>: the processes of the current phase.
sender_pid() {
  case $1 in zelk) echo "$zpid" ;; fwd) echo "$fwd_pid" ;; *) echo "$rsnd" ;; esac
}
receiver_pid() { eval "echo \$rcv_$1"; }
port_zelk=""
port_rsyslog=""
port_fwd=""
rsnd=""
fwd_pid=""
for ph in $phases; do
  mkdir -p "$dir/$ph"
  in=$dir/in/$ph.log
  ports=""
  for s in $chosen; do
    port=$(free_port)
    eval "port_$s=$port"
    ports="$ports $port"
    start_receiver "$ph" "$s" "$port"
    eval "rcv_$s=$rcv_pid"
  done
  all_listening() { for p in $ports; do listening "$p" || return 1; done; }
  if ! wait_until 30 "the $ph receivers" all_listening; then
    cat "$dir/$ph"/recv-*/log >&2
    exit 1
  fi
  if has rsyslog; then start_rsyslog_sender "$ph" "$in" "$port_rsyslog"; rsnd=$snd_pid; fi
  if has zelk; then create_task "$ph" "$in" "$port_zelk"; fi
  if has fwd; then create_fwd_task "$ph" "$in" "$port_fwd"; fi
  log "$ph: receivers listening on$ports ($chosen); idling $idle_secs s"
  watchers=""
  for s in $chosen; do
    python3 "$here/watch.py" "$dir/$ph/$s.out" "$total" "$deadline" "$(sender_pid "$s")" \
      "$(receiver_pid "$s")" "$idle_secs" "$dir/$ph/$s.ready" > "$dir/$ph/$s.watch" &
    watchers="$watchers $!"
    pids="$pids $!"
  done
  ready() { for s in $chosen; do [ -f "$dir/$ph/$s.ready" ] || return 1; done; }
  wait_until $((idle_secs + 30)) "the watchers" ready
  if [ -n "${ZELK_SYSLOGSEND_PERF:-}" ] && has zelk; then
    perf record -q -g -p "$zpid" -o "$ZELK_SYSLOGSEND_PERF.$ph" > "$dir/perf.$ph.log" 2>&1 &
    perf_pid=$!
    pids="$pids $perf_pid"
  fi
  ln "$dir/stage/lines" "$in"
  log "$ph: $total lines linked at $in"
  for w in $watchers; do
    wait "$w" || true
    forget "$w"
  done
  if [ -n "${ZELK_SYSLOGSEND_PERF:-}" ] && has zelk; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    forget "$perf_pid"
  fi
  for s in $chosen; do
    python3 "$here/check.py" "$dir/$ph/$s.out" "$total" > "$dir/$ph/$s.check"
    result "$ph" "$s" "$(cat "$dir/$ph/$s.watch")" "$(sed 's/ sample=.*//' "$dir/$ph/$s.check")"
    log "$ph $s: $(cat "$dir/$ph/$s.watch"); $(cat "$dir/$ph/$s.check")"
    if grep -q timed_out=1 "$dir/$ph/$s.watch"; then
      log "$ph $s: not every line arrived within $deadline s"
      if [ "$s" = zelk ] || [ "$s" = fwd ]; then tail -n 20 "$zd/daemon.log" >&2; fi
    fi
  done
  if has zelk; then
    $cli task remove "$task_id" > "$dir/$ph/remove.out" 2>&1 || cat "$dir/$ph/remove.out" >&2
  fi
  if has fwd; then
    log "$ph fwd: program RSS $(status_kb "$fwd_pid" VmRSS) kB, peak $(status_kb "$fwd_pid" VmHWM) kB"
    $cli task stop "$fwd_task" > /dev/null 2>&1 || true
    $cli task remove "$fwd_task" > "$dir/$ph/fwd-remove.out" 2>&1 || cat "$dir/$ph/fwd-remove.out" >&2
    fwd_gone() { ! kill -0 "$fwd_pid" 2> /dev/null; }
    wait_until 30 "the forwarder program's end" fwd_gone || true
  fi
  # shellcheck disable=SC2046,SC2086 # one process a word
  stop $rsnd $(for s in $chosen; do receiver_pid "$s"; done)
  rsnd=""
  rm -f "$in" "$dir/$ph"/*.out
done
if has zelk; then
  log "daemon RSS $(status_kb "$zpid" VmRSS) kB, peak $(status_kb "$zpid" VmHWM) kB"
fi
log "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- summary ------------------------------------------------------------------------------------
python3 - "$results" "$phases" << PY
import sys
sys.path.insert(0, "$here")
import figures as phase_figures
hz = $hz
rows = {}
for line in open(sys.argv[1]):
    phase, sender, *kv = line.split()
    rows[(phase, sender)] = dict(x.split("=", 1) for x in kv if "=" in x)
f = phase_figures.value
def figures(d):
    g = phase_figures.figures(d, hz)
    return g["n"], g["wall"], g["rate"], g["cpu"], g["rcv"]
print(f"{int(float($total)):,} lines of 100 bytes: tolzelkd (log-files -> kandrel-syslog) and the "
      "forwarder (zelk-plugin-collector-logs) beside rsyslogd (imfile -> omfwd), each to an "
      "rsyslogd of its own (imtcp -> omfile)")
none = (0, 0, 0, 0, 0)
names = (("zelk", "log-files"), ("fwd", "forwarder"))
print(f"{'':22} {'log-files':>12} {'forwarder':>12} {'rsyslogd':>12} {'lf/rs':>7} {'fwd/rs':>7}")
for phase in sys.argv[2].split():
    got = {s: rows.get((phase, s)) for s in ("zelk", "fwd", "rsyslog")}
    if not any(got.values()):
        continue
    fig = {s: figures(d) if d else none for s, d in got.items()}
    def row(name, i, fmt):
        a, b, r = fig["zelk"][i], fig["fwd"][i], fig["rsyslog"][i]
        ra = f"{a / r:6.2f}x" if a and r else "      -"
        rb = f"{b / r:6.2f}x" if b and r else "      -"
        print(f"{phase + ' ' + name:22} {format(a, fmt):>12} {format(b, fmt):>12} "
              f"{format(r, fmt):>12} {ra:>7} {rb:>7}")
    row("packets", 0, ",.0f")
    row("seconds", 1, ".2f")
    row("packets/s", 2, ",.0f")
    row("CPU µs/packet", 3, ".2f")
    row("receiver % of a core", 4, ".0f")
    fr, rr, fc, rc = fig["fwd"][2], fig["rsyslog"][2], fig["fwd"][3], fig["rsyslog"][3]
    if fr and rr:
        verdict = "met" if fr / rr >= 2 and (not rc or fc / rc <= 0.5) else "missed"
        print(f"{'':22} goal forwarder >= 2x rsyslogd's packets/s at <= 0.5x its CPU a packet: "
              f"{verdict}")
    lost = [names_ for names_, d in (("log-files", got["zelk"]), ("forwarder", got["fwd"]),
                                     ("rsyslogd", got["rsyslog"]))
            if d and (f(d, "unique") < float($total) or f(d, "dups") or f(d, "bad"))]
    if lost:
        print(f"{'':22} NOT every line exactly once at the receiver of: {', '.join(lost)}")
PY
