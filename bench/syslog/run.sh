#!/bin/sh
# Syslog messages received over loopback: one sender of ours at full rate, in one run, to three
# receivers in turn, each a child process of this script in a temporary folder on tmpfs, stopped
# by it; everything listens on 127.0.0.1 only and no system service is touched.
#
#   zelk      the built tolzelkd on a temporary socket with two version-2 streaming tasks of the
#             compiled-in collector syslog (protocol udp, and protocol tcp with format rfc6587),
#             each into the compiled-in publisher file, whose JSON records are counted.
#   rsyslog   a private rsyslogd (-n -f <conf> -i <pid file>, its own work directory): imudp and
#             imtcp into omfile with the template "%msg%\n".
#   syslogng  a private syslog-ng (-F -f <conf> --no-caps, its own persist file, pid file and
#             control socket): udp() and network() into file() with the template "$MSG\n".
#             syslog-ng cannot be installed beside rsyslog, so its Debian package and the
#             libraries it lacks here are fetched with apt-get download into a cache folder and
#             unpacked there (dpkg-deb -x), once; it runs from there with LD_LIBRARY_PATH and
#             --module-path.
#
# Every UDP receiver asks for the same receive buffer (ZELK_SYSLOG_RCVBUF, by default the
# kernel's net.core.rmem_max). The sender, zelk-bench-sysloggen (generator.cc), sends 200-byte
# RFC 5424 messages, each numbered: over UDP one datagram a message, over TCP octet-counted
# frames on 1 and on 16 connections. zelk-bench-syslogcount (counter.cc) follows each receiver's
# output and counts the distinct numbers, so every figure is end to end, from the first send to
# the last message written out.
#
#   udp    U messages (2,000,000 unless told otherwise) over UDP at the sender's full rate from
#          one socket.
#   udp4   U messages over UDP from 4 sockets, each from a thread of its own: a higher rate,
#          which saturates receivers that keep up with one.
#   tcp1   T messages (1,000,000 unless told otherwise) over one TCP connection.
#   tcp16  T messages over 16 TCP connections.
#
# For each: messages/s received (distinct messages out ÷ the time from the first send to the
# last one out), loss (1 - received ÷ sent), CPU per message (utime + stime from /proc/<pid>/stat
# over the phase, less the receiver's idle CPU for as long, ÷ messages received) and RSS; for the
# daemon RSS before the tasks, with the tasks idle, and its peak (VmHWM) after each phase.
#
#   bench/syslog/run.sh <build dir> [udp messages] [tcp messages]
#
# The build dir needs tolzelkd, tolzelk, zelk-bench-sysloggen and zelk-bench-syslogcount (a
# Release build, see bench/README.md); rsyslogd comes from Debian (rsyslog), logger from
# util-linux. Settings from the environment: ZELK_SYSLOG_RECEIVERS (default "zelk rsyslog
# syslogng"), ZELK_SYSLOG_PHASES (default "udp udp4 tcp1 tcp16"), ZELK_SYSLOG_RCVBUF (bytes),
# ZELK_SYSLOG_NG_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/zelk-bench/syslog-ng), and
# ZELK_SYSLOG_PERF=<path> records a profile of the daemon over each phase into <path>.<phase>
# with perf (the figures of such a run include perf's own cost).
set -eu
build=${1:?usage: run.sh <build dir> [udp messages] [tcp messages]}
udp_total=${2:-2000000}
tcp_total=${3:-1000000}
chosen=${ZELK_SYSLOG_RECEIVERS:-zelk rsyslog syslogng}
phases=${ZELK_SYSLOG_PHASES:-udp udp4 tcp1 tcp16}
rcvbuf=${ZELK_SYSLOG_RCVBUF:-$(cat /proc/sys/net/core/rmem_max)}
ng_cache=${ZELK_SYSLOG_NG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelk-bench/syslog-ng}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
gen=$build/bench/syslog/zelk-bench-sysloggen
count=$build/bench/syslog/zelk-bench-syslogcount
rsyslogd=${ZELK_SYSLOG_RSYSLOGD:-/usr/sbin/rsyslogd}
for p in "$tolzelkd" "$tolzelk" "$gen" "$count" "$rsyslogd" /usr/bin/logger; do
  if [ ! -x "$p" ]; then echo "run.sh: $p is missing (see bench/README.md)" >&2; exit 2; fi
done
hz=$(getconf CLK_TCK)
# Outputs on tmpfs, so that no receiver waits on a disk.
dir=$(mktemp -d /dev/shm/zelk-bench-syslog.XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill -TERM "$p" 2> /dev/null || true; done
  for p in $pids; do wait "$p" 2> /dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$(dirname "$0")/../support/lib.sh"
results=$dir/results
: > "$results"
result() { echo "$*" >> "$results"; }
forget() { pids=$(for p in $pids; do [ "$p" = "$1" ] || printf '%s ' "$p"; done); }
mono() { python3 -c 'import time; print(time.monotonic())'; }
has() { case " $chosen " in *" $1 "*) return 0 ;; esac; return 1; }

log "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); receive buffer $rcvbuf bytes"

# --- syslog-ng from its package, unpacked into the cache ----------------------------------------
ng_root=$ng_cache/root
ng_libs=$ng_root/usr/lib/x86_64-linux-gnu:$ng_root/usr/lib/syslog-ng
ng_missing() {
  for f in "$ng_root/usr/sbin/syslog-ng" "$ng_root"/usr/lib/syslog-ng/3.*/libafsocket.so \
    "$ng_root"/usr/lib/syslog-ng/3.*/libaffile.so; do
    [ -e "$f" ] || { echo "$f"; return; }
    LD_LIBRARY_PATH=$ng_libs ldd "$f" | awk '/not found/ {print $1}'
  done
}
if has syslogng; then
  mkdir -p "$ng_cache"
  # The package, then each library it still lacks (libivykis0 and libnet1 on a plain Debian 12).
  for pkg in syslog-ng-core libivykis0 libnet1; do
    if ! ls "$ng_cache/$pkg"_*.deb > /dev/null 2>&1 && [ -n "$(ng_missing)" ]; then
      log "fetching $pkg into $ng_cache"
      (cd "$ng_cache" && apt-get download "$pkg" > /dev/null 2>&1) || log "apt-get download $pkg failed"
      for d in "$ng_cache/$pkg"_*.deb; do [ -f "$d" ] && dpkg-deb -x "$d" "$ng_root"; done
    fi
  done
  missing=$(ng_missing)
  if [ -n "$missing" ]; then
    log "syslog-ng cannot run from $ng_cache (missing: $missing); measuring the others"
    chosen=$(echo "$chosen" | sed 's/syslogng//')
  fi
fi

# --- the receivers ------------------------------------------------------------------------------
# Each receiver: a UDP port and a TCP port, one output file (the daemon: one a task).
start_zelk() {
  zd=$dir/zelk
  mkdir -p "$zd/plugins.d" "$zd/tasks.d" "$zd/autoload.d"
  printf 'control:\n  plugin_upload_path: %s\n  task_path: %s\n  tasks_autoload_path: %s\n  plugins:\n    include: %s\n' \
    "$zd/uploaded" "$zd/tasks.d" "$zd/autoload.d" "$zd/plugins.d" > "$zd/config.yaml"
  env -u ZELK_CONFIG_PATH -u ZELK_LOG_PATH -u ZELK_LOG_LEVEL -u ZELK_TRUST_LEVEL \
    "$tolzelkd" --config "$zd/config.yaml" --log-path "" --log-level warning \
    --plugin-trust 0 --control-listen-port 0 --api-addr "unix://$zd/z.sock" \
    --pid-file "$zd/z.pid" --auto-discover "" --temp_dir_path "$zd" > "$zd/daemon.log" 2>&1 &
  zpid=$!
  pids="$pids $zpid"
  cli="$tolzelk -u http+unix://$zd/z.sock --timeout 60s"
  if ! wait_until 60 "the daemon" daemon_up; then cat "$zd/daemon.log" >&2; exit 1; fi
  z_rss0=$(status_kb "$zpid" VmRSS)
  for proto in udp tcp; do
    eval "port=\$zelk_$proto"
    format=rfc5424
    if [ $proto = tcp ]; then format=rfc6587; fi
    cat > "$zd/$proto.yaml" << TASK
version: 2
schedule:
  type: streaming
plugins:
  - plugin_name: syslog
    config:
      server:
        protocol: $proto
        host: 127.0.0.1
        port: $port
        udp_read_buffer_size: $rcvbuf
      syslog:
        format: $format
    publish:
      - plugin_name: file
        config:
          file: $zd/out.$proto.json
TASK
    if ! $cli task create -t "$zd/$proto.yaml" > "$zd/create.$proto" 2>&1; then
      cat "$zd/$proto.yaml" "$zd/create.$proto" "$zd/daemon.log" >&2
      exit 1
    fi
  done
}
daemon_up() { $cli plugin list > /dev/null 2>&1; }

start_rsyslog() {
  rd=$dir/rsyslog
  mkdir -p "$rd/work"
  cat > "$rd/rsyslog.conf" << CONF
global(workDirectory="$rd/work")
module(load="imudp")
module(load="imtcp" maxSessions="100")
template(name="msgonly" type="string" string="%msg%\n")
input(type="imudp" address="127.0.0.1" port="$rsyslog_udp" rcvbufSize="$rcvbuf")
input(type="imtcp" address="127.0.0.1" port="$rsyslog_tcp")
action(type="omfile" file="$rd/out.log" template="msgonly")
CONF
  "$rsyslogd" -n -f "$rd/rsyslog.conf" -i "$rd/rsyslog.pid" > "$rd/log" 2>&1 &
  rpid=$!
  pids="$pids $rpid"
}

start_syslogng() {
  nd=$dir/syslogng
  mkdir -p "$nd"
  ng_version=$(basename "$(dirname "$(ls "$ng_root"/usr/lib/syslog-ng/3.*/libafsocket.so)")")
  # network() reads octet-counted frames only with transport("framed") (with "tcp" it cuts the
  # stream at line feeds). Flow control and windows wide enough for 16 connections, so that TCP
  # loses nothing (its default window of 100 messages a source is shared by the connections).
  cat > "$nd/syslog-ng.conf" << CONF
@version: $ng_version
options { stats_freq(0); log_fifo_size(100000); };
source s_udp { udp(ip("127.0.0.1") port($syslogng_udp) so-rcvbuf($rcvbuf) flags(syslog-protocol)); };
source s_tcp { network(ip("127.0.0.1") port($syslogng_tcp) transport("framed") flags(syslog-protocol)
                       max-connections(64) log-iw-size(64000)); };
destination d_out { file("$nd/out.log" template("\$MSG\n")); };
log { source(s_udp); source(s_tcp); destination(d_out); flags(flow-control); };
CONF
  LD_LIBRARY_PATH=$ng_libs "$ng_root/usr/sbin/syslog-ng" -F -f "$nd/syslog-ng.conf" --no-caps \
    --persist-file "$nd/persist" --pidfile "$nd/pid" --control "$nd/ctl" \
    --module-path "$ng_root/usr/lib/syslog-ng/$ng_version" > "$nd/log" 2>&1 &
  npid=$!
  pids="$pids $npid"
}

receiver_pid() {
  case $1 in zelk) echo "$zpid" ;; rsyslog) echo "$rpid" ;; syslogng) echo "$npid" ;; esac
}
# out_file <receiver> <udp|tcp>
out_file() {
  case $1 in
    zelk) echo "$dir/zelk/out.$2.json" ;;
    rsyslog) echo "$dir/rsyslog/out.log" ;;
    syslogng) echo "$dir/syslogng/out.log" ;;
  esac
}
# A probe over both protocols has come out of the receiver: it listens on both.
probed() {
  logger --udp -n 127.0.0.1 -P "$2" --rfc5424 "probe-$1-udp" 2> /dev/null || true
  logger --tcp --octet-count -n 127.0.0.1 -P "$3" --rfc5424 "probe-$1-tcp" 2> /dev/null || true
  grep -q "probe-$1-udp" "$(out_file "$1" udp)" 2> /dev/null &&
    grep -q "probe-$1-tcp" "$(out_file "$1" tcp)" 2> /dev/null
}

for r in $chosen; do
  eval "${r}_udp=$(free_port) ${r}_tcp=$(free_port)"
done
if has rsyslog; then start_rsyslog; fi
if has syslogng; then start_syslogng; fi
if has zelk; then start_zelk; fi
for r in $chosen; do
  eval "u=\$${r}_udp t=\$${r}_tcp"
  if ! wait_until 60 "$r to listen" probed "$r" "$u" "$t"; then
    cat "$dir"/zelk/daemon.log "$dir"/rsyslog/log "$dir"/syslogng/log >&2 2> /dev/null || true
    exit 1
  fi
done
log "receivers listening ($chosen); idling 5 s"
all_ticks() { for r in $chosen; do printf '%s ' "$(ticks "$(receiver_pid "$r")")"; done; }
i0=$(mono)
idle0=$(all_ticks)
sleep 5
idle1=$(all_ticks)
i1=$(mono)
k=1
for r in $chosen; do
  a=$(echo "$idle0" | cut -d' ' -f$k)
  b=$(echo "$idle1" | cut -d' ' -f$k)
  eval "idle_$r=$(python3 -c "print(($b - $a) / ($i1 - $i0))")"
  p=$(receiver_pid "$r")
  result idle "$r" "rss_kb=$(status_kb "$p" VmRSS)"
  k=$((k + 1))
done
if has zelk; then result idle zelk-before "rss_kb=$z_rss0"; fi

# run_phase <phase> <udp|tcp> <messages> <connections> <first number>: each receiver in turn.
run_phase() {
  for r in $chosen; do
    p=$(receiver_pid "$r")
    eval "port=\$${r}_$2 idle=\$idle_$r"
    out=$(out_file "$r" "$2")
    "$count" "$out" "$5" "$3" 3 60 > "$dir/$1.$r.count" &
    cpid=$!
    pids="$pids $cpid"
    sleep 0.2
    if [ "$r" = zelk ] && [ -n "${ZELK_SYSLOG_PERF:-}" ]; then
      perf record -q -g -p "$zpid" -o "$ZELK_SYSLOG_PERF.$1" > "$dir/perf.$1.log" 2>&1 &
      perf_pid=$!
    fi
    t0=$(ticks "$p")
    m0=$(mono)
    "$gen" "$2" "$port" "$3" "$4" "$5" > "$dir/$1.$r.gen"
    wait "$cpid" || true
    forget "$cpid"
    t1=$(ticks "$p")
    m1=$(mono)
    if [ "$r" = zelk ] && [ -n "${ZELK_SYSLOG_PERF:-}" ]; then
      kill -INT "$perf_pid"
      wait "$perf_pid" || true
    fi
    result "$1" "$r" "ticks=$((t1 - t0)) idle_per_s=$idle window=$(python3 -c "print($m1 - $m0)")" \
      "rss_kb=$(status_kb "$p" VmRSS) hwm_kb=$(status_kb "$p" VmHWM)" \
      "$(cat "$dir/$1.$r.gen") $(cat "$dir/$1.$r.count")"
    log "$1 $r: $(cat "$dir/$1.$r.gen") $(cat "$dir/$1.$r.count")"
  done
}
for ph in $phases; do
  case $ph in
    udp) log "udp: $udp_total messages"; run_phase udp udp "$udp_total" 1 0 ;;
    udp4) log "udp, 4 senders: $udp_total messages"; run_phase udp4 udp "$udp_total" 4 3000000000 ;;
    tcp1) log "tcp, 1 connection: $tcp_total messages"; run_phase tcp1 tcp "$tcp_total" 1 1000000000 ;;
    tcp16) log "tcp, 16 connections: $tcp_total messages"; run_phase tcp16 tcp "$tcp_total" 16 2000000000 ;;
  esac
done
log "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
# Each message must have come out as one: a peer's lines are its messages ("seq=..." or a probe),
# and the daemon's first record shows its form.
for r in $chosen; do
  case $r in
    zelk) log "zelk's first record: $(head -c 400 "$(out_file zelk tcp)")" ;;
    *)
      bad=$(grep -cv '^seq=[0-9]\{10\} x*$\|probe' "$(out_file "$r" udp)" || true)
      if [ "$bad" != 0 ]; then log "$r wrote $bad lines that are not one message each"; fi
      ;;
  esac
done

# --- summary ------------------------------------------------------------------------------------
python3 - "$results" "$phases" << PY
import sys
hz = $hz
rows = {}
for line in open(sys.argv[1]):
    phase, reader, *kv = line.split()
    rows[(phase, reader)] = dict(x.split("=", 1) for x in kv if "=" in x)
names = {"zelk": "zelk daemon", "rsyslog": "rsyslogd", "syslogng": "syslog-ng"}
def f(d, k): return float(d.get(k, 0))
def mib(kb): return kb / 1024
for phase in sys.argv[2].split():
    out = {}
    print(f"{phase}:")
    for r in names:
        d = rows.get((phase, r))
        if not d:
            continue
        n, sent = f(d, "unique"), f(d, "sent")
        wall = (f(d, "last_ns") - f(d, "start_ns")) / 1e9
        rate = n / wall if wall > 0 and n else 0
        cpu = (f(d, "ticks") - f(d, "idle_per_s") * f(d, "window")) / hz / n * 1e6 if n else 0
        loss = 1 - n / sent if sent else 0
        out[r] = (rate, cpu)
        print(f"  {names[r]:12} {int(n):>9,} of {int(sent):,} ({loss * 100:5.2f}% lost, "
              f"{int(f(d, 'dups'))} twice) in {wall:6.2f} s: {rate:>10,.0f} msg/s, "
              f"{cpu:5.2f} µs CPU a message; RSS {mib(f(d, 'rss_kb')):.1f} MiB, peak "
              f"{mib(f(d, 'hwm_kb')):.1f} MiB; sender {f(d, 'rate'):,.0f} msg/s, "
              f"{f(d, 'cpu_us'):.2f} µs a message")
    peers = [out[p] for p in ("rsyslog", "syslogng") if p in out and out[p][0] > 0]
    if "zelk" in out and peers:
        best_rate = max(p[0] for p in peers)
        best_cpu = min(p[1] for p in peers)
        r = out["zelk"][0] / best_rate
        c = out["zelk"][1] / best_cpu if best_cpu else float("inf")
        # Goals: at least the faster peer's messages/s; over TCP at most 1.5× the leaner peer's
        # CPU a message.
        cpu_goal = "" if phase.startswith("udp") else (
            f" (goal ≤ 1.5×: {'met' if c <= 1.5 else 'missed'})")
        print(f"  zelk ÷ the faster peer: {r:.2f}× the msg/s (goal ≥ 1×: "
              f"{'met' if r >= 1 else 'missed'}); ÷ the leaner peer: {c:.2f}× the CPU a "
              f"message{cpu_goal}")
for r in names:
    d = rows.get(("idle", r))
    if d:
        print(f"RSS of {names[r]} idle, listening: {mib(f(d, 'rss_kb')):.1f} MiB")
d = rows.get(("idle", "zelk-before"))
if d:
    print(f"RSS of the daemon before the tasks: {mib(f(d, 'rss_kb')):.1f} MiB")
PY
