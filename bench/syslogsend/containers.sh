#!/bin/sh
# A container's lines sent as syslog packets: two twin busybox containers of a private Docker
# Engine (testing/docker's, run by zelk-bench-dockerengine; its own data root and socket in a
# temporary folder, no network) each write the same file of L lines of 100 bytes (1,000,000 unless
# told otherwise; `cat` of the file, mounted read-only) at full speed, one phase after the other:
#
#   driver  the container runs with dockerd's syslog log driver (--log-driver syslog, syslog-format
#           rfc5424, tcp://127.0.0.1:<port>, its local cache off: the driver alone forwards);
#           the sender is dockerd.
#   fwd     the container runs with the engine's default json-file log, followed by the log
#           forwarder program zelk-plugin-collector-logs, which the built tolzelkd runs as a
#           version-2 collector task (plugin "logs", found through plugin_path): its docker-logs
#           source on the engine, its syslog forwarder in the kandrel layout over tcp straight to
#           its receiver. The sender is the plugin program, the daemon's only child.
#
# Each phase has a receiver of its own of the same kind: a private rsyslogd with imtcp into omfile
# ("%msg%\n", tmpfs). Per phase: lines/s at the receiver (its lines ÷ the time from the first
# line's arrival to the last one's), CPU per line of the sender (utime+stime from /proc over that
# window, its idle subtracted) and, for the forwarder, dockerd's beside it (the json-file log it
# writes and the log stream it serves), and how fast the engine wrote that log (its first to last
# entry); the receiver's share of a core. Each output is checked: every line number once, nothing
# else. Everything listens on 127.0.0.1 only; everything is a child of this script, stopped by it.
#
#   bench/syslogsend/containers.sh <build dir> [lines] [deadline seconds per phase]
#
# The build dir needs tolzelkd, tolzelk, zelk-plugin-collector-logs and zelk-bench-dockerengine (a
# Release build, see bench/README.md). Runs as root (dockerd). Needs docker.io, containerd,
# busybox-static, rsyslog, python3 and setpriv. Settings from the environment:
# ZELK_SYSLOGSEND_PHASES (default "driver fwd"), ZELK_SYSLOGSEND_IDLE (seconds of idling measured
# before each phase, default 3), ZELK_SYSLOGSEND_RSYSLOGD (default /usr/sbin/rsyslogd),
# ZELK_DOCKER_CLI (default /usr/bin/docker).
set -eu
build=${1:?usage: containers.sh <build dir> [lines] [deadline seconds per phase]}
total=${2:-1000000}
deadline=${3:-180}
phases=${ZELK_SYSLOGSEND_PHASES:-driver fwd}
idle_secs=${ZELK_SYSLOGSEND_IDLE:-3}
rsyslogd=${ZELK_SYSLOGSEND_RSYSLOGD:-/usr/sbin/rsyslogd}
client=${ZELK_DOCKER_CLI:-/usr/bin/docker}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
forwarder=$build/src/plugins/zelk-plugin-collector-logs/zelk-plugin-collector-logs
engine=$build/bench/docker/zelk-bench-dockerengine
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/lib.sh"
. "$here/lib.sh"
. "$here/../docker/engine.sh"
need_programs "$tolzelkd" "$tolzelk" "$forwarder" "$engine" "$client" "$rsyslogd"
for p in python3 setpriv; do
  if ! command -v "$p" > /dev/null; then log "$p is missing"; exit 2; fi
done
if [ "$(id -u)" != 0 ]; then log "dockerd needs root"; exit 2; fi
hz=$(getconf CLK_TCK)
# The lines, outputs and receivers on tmpfs, so that no writer or receiver waits on a disk.
dir=$(mktemp -d /dev/shm/zelk-bench-containers.XXXXXX)
pids=""
trap bench_cleanup EXIT
trap 'exit 130' INT TERM
results=$dir/results
: > "$results"
log "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $total lines; phases: $phases"
mkdir -p "$dir/stage"
make_lines "$dir/stage/lines" "$total"

# --- the engine and the daemon ------------------------------------------------------------------
start_engine "$engine" "$client"
log "dockerd $(d version --format '{{.Server.Version}}') (pid $dpid) on $sock"
zd=$dir/zelk
mkdir -p "$zd/tasks.d" "$zd/autoload.d" "$zd/plugins.d"
printf 'control:\n  plugin_path: %s\n  plugin_upload_path: %s\n  task_path: %s\n  tasks_autoload_path: %s\n  plugins:\n    include: %s\n' \
  "$(dirname "$forwarder")" "$zd/uploaded" "$zd/tasks.d" "$zd/autoload.d" "$zd/plugins.d" \
  > "$zd/config.yaml"
if echo " $phases " | grep -q ' fwd '; then
  start_zelkd "$tolzelkd" "$tolzelk" "$zd" "$zd/config.yaml"
fi

# run_twin <name> <docker run options...>: the writer, `cat` of the staged lines.
run_twin() {
  name=$1
  shift
  d run -d --network none --name "$name" -v "$dir/stage/lines:/lines:ro" "$@" "$image" \
    cat /lines > "$dir/$name.id"
}
# The forwarder's task on the engine, to the port; sets fwd_task and fwd_pid.
create_fwd_task() {
  fwd_task "$dir/fwd" "$1" tcp "$(printf '%s\n' '        docker:' "          endpoint: unix://$sock")"
  # Its first counters: the task has loaded (the source has listed the containers and follows the
  # engine's events), so that its start-up stays out of the idle measured next.
  if ! wait_until 30 "the forwarder's first counters" file_has "$dir/fwd/fwd-counters.json" 1; then
    cat "$zd/daemon.log" >&2
    exit 1
  fi
}

# --- the phases ---------------------------------------------------------------------------------
for ph in $phases; do
  mkdir -p "$dir/$ph"
  port=$(free_port)
  start_receiver "$ph" recv "$port"
  rcv=$rcv_pid
  if ! wait_until 30 "the $ph receiver" listening "$port"; then cat "$dir/$ph"/recv-*/log >&2; exit 1; fi
  also=""
  case $ph in
    driver) sender=$dpid ;;
    fwd)
      create_fwd_task "$port"
      sender=$fwd_pid
      also=$dpid
      ;;
    *) log "unknown phase $ph (driver, fwd)"; exit 2 ;;
  esac
  log "$ph: receiver on $port; sender $sender ($(cat "/proc/$sender/comm")); idling $idle_secs s"
  # shellcheck disable=SC2086 # no pid: no argument
  python3 "$here/watch.py" "$dir/$ph/recv.out" "$total" "$deadline" "$sender" "$rcv" \
    "$idle_secs" "$dir/$ph/ready" $also > "$dir/$ph/watch" &
  watcher=$!
  pids="$pids $watcher"
  wait_until $((idle_secs + 30)) "the watcher" test -f "$dir/$ph/ready"
  case $ph in
    driver)
      run_twin "zelk-twin-driver" --log-driver syslog --log-opt "syslog-address=tcp://127.0.0.1:$port" \
        --log-opt syslog-format=rfc5424 --log-opt tag=zelk-twin-driver --log-opt cache-disabled=true
      ;;
    fwd) run_twin "zelk-twin-fwd" ;;
  esac
  log "$ph: the twin writes $total lines"
  wait "$watcher" || true
  python3 "$here/check.py" "$dir/$ph/recv.out" "$total" > "$dir/$ph/check"
  written=""
  if [ "$ph" = fwd ]; then
    # The engine's times of the json-file log's first and last entry: how fast the twin's lines
    # were there to be read.
    e0=$(d logs -t zelk-twin-fwd 2> /dev/null | head -n1 | cut -d' ' -f1)
    e1=$(d logs -t --tail 1 zelk-twin-fwd 2> /dev/null | cut -d' ' -f1)
    written="log_first=$(date -d "$e0" +%s.%N) log_last=$(date -d "$e1" +%s.%N)"
  fi
  echo "$ph $(cat "$dir/$ph/watch") $(sed 's/ sample=.*//' "$dir/$ph/check") $written" >> "$results"
  log "$ph: $(cat "$dir/$ph/watch"); $(cat "$dir/$ph/check")"
  if grep -q timed_out=1 "$dir/$ph/watch"; then
    log "$ph: not every line arrived within $deadline s"
    if [ "$ph" = fwd ]; then tail -n 20 "$zd/daemon.log" >&2; fi
  fi
  if [ "$ph" = fwd ]; then
    log "fwd: program RSS $(status_kb "$fwd_pid" VmRSS) kB, peak $(status_kb "$fwd_pid" VmHWM) kB"
    $cli task stop "$fwd_task" > /dev/null 2>&1 || true
    $cli task remove "$fwd_task" > "$dir/fwd/remove.out" 2>&1 || cat "$dir/fwd/remove.out" >&2
  fi
  kill -TERM "$rcv" 2> /dev/null || true
  wait "$rcv" 2> /dev/null || true
  rm -f "$dir/$ph/recv.out"
done
log "dockerd RSS $(status_kb "$dpid" VmRSS) kB; load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- summary ------------------------------------------------------------------------------------
python3 - "$results" "$phases" << PY
import sys
sys.path.insert(0, "$here")
import figures as phase_figures
hz, total = $hz, float($total)
rows = {}
for line in open(sys.argv[1]):
    phase, *kv = line.split()
    rows[phase] = dict(x.split("=", 1) for x in kv if "=" in x)
f = phase_figures.value
def figures(d):
    g = phase_figures.figures(d, hz)
    g["engine"] = (phase_figures.figures(d, hz, "also_ticks", "also_idle_ticks")["cpu"]
                   if "also_ticks" in d else None)
    g["whole"] = g["n"] == total and not f(d, "dups") and not f(d, "bad")
    return g
print(f"{int(total):,} lines of 100 bytes from a container: the forwarder (zelk-plugin-collector-logs, "
      "docker-logs source) beside dockerd's syslog log driver (a twin container), each to an "
      "rsyslogd of its own (imtcp -> omfile)")
drv, fwd = rows.get("driver"), rows.get("fwd")
g = {k: figures(v) for k, v in (("driver", drv), ("fwd", fwd)) if v}
def val(k, key, fmt):
    if k not in g: return "-"
    v = g[k][key]
    return "-" if v is None else format(v, fmt)
print(f"{'':34} {'forwarder':>12} {'log driver':>12} {'ratio':>7}")
def row(name, key, fmt, ratio=True):
    a, b = (g.get("fwd") or {}).get(key), (g.get("driver") or {}).get(key)
    r = f"{a / b:6.2f}x" if ratio and a and b else "      -"
    print(f"{name:34} {val('fwd', key, fmt):>12} {val('driver', key, fmt):>12} {r:>7}")
row("lines", "n", ",.0f")
row("seconds, first to last line", "wall", ".2f")
row("lines/s", "rate", ",.0f")
row("sender CPU µs/line", "cpu", ".2f")
if "fwd" in g and g["fwd"]["engine"] is not None:
    both = g["fwd"]["cpu"] + g["fwd"]["engine"]
    print(f"{'dockerd beside the forwarder µs/line':34} {g['fwd']['engine']:12.2f}")
    if "driver" in g and g["driver"]["cpu"]:
        print(f"{'forwarder + dockerd µs/line':34} {both:12.2f} {g['driver']['cpu']:12.2f} "
              f"{both / g['driver']['cpu']:6.2f}x")
row("receiver % of a core", "rcv", ".0f", ratio=False)
if fwd and f(fwd, "log_last") > f(fwd, "log_first"):
    span = f(fwd, "log_last") - f(fwd, "log_first")
    print(f"{'json-file log, first to last entry':34} {span:12.2f} s ({total / span:,.0f} lines/s as "
          "the engine wrote the forwarder's twin's log)")
if "fwd" in g and "driver" in g and g["driver"]["rate"]:
    a, b = g["fwd"], g["driver"]
    met = a["rate"] >= b["rate"] and (not b["cpu"] or a["cpu"] <= b["cpu"])
    print(f"{'':34} goal forwarder >= 1x the driver's lines/s at no more CPU a line: "
          f"{'met' if met else 'missed'}")
lost = [k for k in g if not g[k]["whole"]]
if lost:
    print(f"{'':34} NOT every line exactly once at the receiver of: {', '.join(lost)}")
PY
