#!/bin/sh
# Log files tailed end to end: one file appended at full speed, read in the same run by three
# readers, each a child process of this script in a temporary folder, stopped by it; nothing
# listens anywhere and no system service is touched.
#
#   zelk     the built tolzelkd on a temporary socket with one version-2 streaming task: the
#            compiled-in collector log-files on the file, into the compiled-in publisher file.
#   rsyslog  a private rsyslogd (-n -f <conf> -i <pid file>, its own work directory), imfile in
#            inotify mode on the file, into omfile with the template "%msg%\n".
#   tail     `tail -n0 -F <file> | pv -l -n`, the floor: what it costs to notice and copy lines.
#
# The lines come from zelk-bench-logwriter (writer.cc): numbered lines of 100 bytes that carry
# the time of their write; at full speed 100 lines in one write(2), so that the writer is never
# what limits a reader, at set rates one write(2) a line. zelk-bench-logsink (sink.cc) follows each reader's
# output and finds them there, so every figure is end to end, from the write into the followed
# file to the line's arrival in the reader's output.
#
#   full     L lines (2,000,000 unless told otherwise) as fast as the writer can: lines/s from the
#            first write to the last line out, and CPU per line of each reader: utime+stime from
#            /proc/<pid>/stat over the phase, less what the reader spends idling for as long
#            (measured just before), over the lines it delivered.
#   latency  the same readers at 1,000 and 10,000 lines/s for S seconds (10 unless told
#            otherwise) each: p50/p99 from write to arrival in the output; for zelk also from
#            write to the published metric's timestamp (when the collector added it).
#   many     a fresh daemon; 100 files at 100 lines/s each for S * 3 seconds under one task
#            ("*.log" in their folder): CPU and RSS the task adds to the idle daemon.
#   multi    a fresh daemon per form; L / 4 lines at full speed in entries of one line and three
#            continuation lines (beginning with a blank), read by a task without and one with a
#            multiline section (default match "nonfirst" on "^\s"): lines/s and CPU per line of
#            OneLine beside Multiline.
#
#   bench/logfiles/run.sh <build dir> [lines] [seconds]
#
# The build dir needs tolzelkd, tolzelk, zelk-bench-logwriter and zelk-bench-logsink (a Release
# build, see bench/README.md); rsyslogd, tail and pv come from Debian (rsyslog, coreutils, pv).
# Settings from the environment: ZELK_LOGFILES_PHASES (default "full latency many multi") picks
# phases; ZELK_LOGFILES_READERS (default "zelk rsyslog tail") the readers of full and latency;
# ZELK_LOGFILES_BATCH (default 100) the lines the writer puts in one write(2) at full speed (1: a
# write a line, which on this machine is slower than some readers); ZELK_LOGFILES_PERF=<path>
# records a profile of the daemon over the full phase into <path> with perf (the figures of such a
# run include perf's own cost).
set -eu
build=${1:?usage: run.sh <build dir> [lines] [seconds]}
total=${2:-2000000}
secs=${3:-10}
phases=${ZELK_LOGFILES_PHASES:-full latency many multi}
chosen=${ZELK_LOGFILES_READERS:-zelk rsyslog tail}
batch=${ZELK_LOGFILES_BATCH:-100}
tolzelkd=$build/src/cmd/tolzelkd/tolzelkd
tolzelk=$build/src/cmd/zelkctl/tolzelk
writer=$build/bench/logfiles/zelk-bench-logwriter
sink=$build/bench/logfiles/zelk-bench-logsink
rsyslogd=${ZELK_LOGFILES_RSYSLOGD:-/usr/sbin/rsyslogd}
for p in "$tolzelkd" "$tolzelk" "$writer" "$sink" "$rsyslogd" /usr/bin/pv; do
  if [ ! -x "$p" ]; then echo "run.sh: $p is missing (see bench/README.md)" >&2; exit 2; fi
done
hz=$(getconf CLK_TCK)
dir=$(mktemp -d)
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
# result <phase> <reader> key=value...: one line of figures for the summary.
result() { echo "$*" >> "$results"; }
# forget <pid>: a child that has ended leaves the list that the clean-up stops.
forget() { pids=$(for p in $pids; do [ "$p" = "$1" ] || printf '%s ' "$p"; done); }
mono() { python3 -c 'import time; print(time.monotonic())'; }

# --- the daemon ---------------------------------------------------------------------------------
# start_daemon <name>: a daemon of its own in $dir/<name>, every folder it loads plugins or tasks
# from empty, so nothing installed on the machine runs beside the task. Sets zpid and cli.
start_daemon() {
  zd=$dir/$1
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
}
daemon_up() { $cli plugin list > /dev/null 2>&1; }
stop_daemon() {
  kill -TERM "$zpid"
  wait "$zpid" 2> /dev/null || true
  forget "$zpid"
}
# create_task <output file> <extra config lines> <path>...: a streaming log-files task on the
# paths into file <output file>, created through the client.
create_task() {
  out_file=$1
  extra=$2
  shift 2
  {
    printf 'version: 2\nschedule:\n  type: streaming\nplugins:\n  - plugin_name: log-files\n'
    printf '    config:\n      new_file_check_interval: 1s\n      file_paths:\n'
    for p in "$@"; do printf '        - %s\n' "$p"; done
    if [ -n "$extra" ]; then printf '%s\n' "$extra"; fi
    printf '    publish:\n      - plugin_name: file\n        config:\n          file: %s\n' "$out_file"
  } > "$zd/task.yaml"
  if ! $cli task create -t "$zd/task.yaml" > "$zd/create.out" 2>&1; then
    cat "$zd/task.yaml" "$zd/create.out" "$zd/daemon.log" >&2
    exit 1
  fi
}

# --- readers and receivers ----------------------------------------------------------------------
# start_sinks <phase> <expected lines> <reader:mode:output>...: one receiver per reader, from the
# current end of its output.
start_sinks() {
  phase=$1
  expected=$2
  shift 2
  sinks=""
  for spec in "$@"; do
    name=${spec%%:*}
    rest=${spec#*:}
    mode=${rest%%:*}
    output=${rest#*:}
    rm -f "$dir/$phase.$name.ready"
    "$sink" "$mode" "$output" "$expected" 30 "$dir/$phase.$name.ready" \
      > "$dir/$phase.$name.sink" 2> "$dir/$phase.$name.sink.err" &
    sinks="$sinks $!"
    pids="$pids $!"
  done
}
# probe_ready <phase> <reader>...: a line without a number into each of $probe_files; true once
# each reader's receiver has seen a line, so that every reader is tailing. Polled by wait_until.
probe_ready() {
  p_phase=$1
  shift
  for f in $probe_files; do echo "probe" >> "$f"; done
  for r in "$@"; do [ -f "$dir/$p_phase.$r.ready" ] || return 1; done
}
wait_sinks() {
  for s in $sinks; do
    wait "$s" || true
    forget "$s"
  done
}
# A key's value from a receiver's or the writer's result line.
val() { tr ' ' '\n' < "$1" | awk -F= -v k="$2" '$1 == k {print $2}'; }

log "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- full speed and latency: the three readers on one file --------------------------------------
case " $phases " in *" full "* | *" latency "*)
  mkdir -p "$dir/in" "$dir/rsyslog/work" "$dir/tail"
  in=$dir/in/app.log
  : > "$in"
  probe_files=$in
  specs=""
  has() { case " $chosen " in *" $1 "*) return 0 ;; esac; return 1; }
  if has zelk; then
    start_daemon zelk
    z_out=$dir/zelk/out.json
    create_task "$z_out" "" "$in"
    specs="$specs zelk:json:$z_out"
  fi
  if has rsyslog; then
    cat > "$dir/rsyslog/rsyslog.conf" << CONF
global(workDirectory="$dir/rsyslog/work")
module(load="imfile" mode="inotify")
template(name="msgonly" type="string" string="%msg%\n")
input(type="imfile" file="$in" tag="bench" freshStartTail="on")
action(type="omfile" file="$dir/rsyslog/out.log" template="msgonly")
CONF
    "$rsyslogd" -n -f "$dir/rsyslog/rsyslog.conf" -i "$dir/rsyslog/rsyslog.pid" \
      > "$dir/rsyslog/log" 2>&1 &
    rpid=$!
    pids="$pids $rpid"
    specs="$specs rsyslog:text:$dir/rsyslog/out.log"
  fi
  if has tail; then
    mkfifo "$dir/tail/pipe"
    tail -n0 -F "$in" > "$dir/tail/pipe" 2> "$dir/tail/tail.err" &
    tpid=$!
    pv -l -n -i 1 < "$dir/tail/pipe" > "$dir/tail/out.log" 2> "$dir/tail/pv.log" &
    vpid=$!
    pids="$pids $tpid $vpid"
    specs="$specs tail:text:$dir/tail/out.log"
  fi
  # CPU ticks of a reader: tail's are tail's and pv's.
  reader_ticks() {
    case $1 in
      zelk) ticks "$zpid" ;;
      rsyslog) ticks "$rpid" ;;
      tail) echo $(($(ticks "$tpid") + $(ticks "$vpid"))) ;;
    esac
  }
  all_ticks() { for r in $chosen; do printf '%s ' "$(reader_ticks "$r")"; done; }

  start_sinks warm 0 $specs
  # shellcheck disable=SC2086 # one reader a word
  if ! wait_until 60 "the readers to tail $in" probe_ready warm $chosen; then
    cat "$dir"/zelk/daemon.log "$dir"/rsyslog/log >&2 2> /dev/null || true
    exit 1
  fi
  wait_sinks
  log "readers tailing ($chosen); idling 5 s"
  i0=$(mono)
  idle0=$(all_ticks)
  sleep 5
  idle1=$(all_ticks)
  i1=$(mono)

  # run_phase <phase> <lines> <rate>: the writer on the file, a receiver per reader, the readers'
  # ticks around it.
  run_phase() {
    start_sinks "$1" "$2" $specs
    # shellcheck disable=SC2086 # one reader a word
    wait_until 60 "the readers" probe_ready "$1" $chosen
    t0=$(all_ticks)
    m0=$(mono)
    if has zelk; then rss_before_zelk=$(status_kb "$zpid" VmRSS); fi
    if has rsyslog; then rss_before_rsyslog=$(status_kb "$rpid" VmRSS); fi
    if [ "$1" = full ] && [ -n "${ZELK_LOGFILES_PERF:-}" ] && has zelk; then
      perf record -q -g -p "$zpid" -o "$ZELK_LOGFILES_PERF" > "$dir/perf.log" 2>&1 &
      perf_pid=$!
    fi
    "$writer" "$2" "$3" 0 "$batch" "$in" > "$dir/$1.writer"
    wait_sinks
    t1=$(all_ticks)
    m1=$(mono)
    if [ "$1" = full ] && [ -n "${ZELK_LOGFILES_PERF:-}" ] && has zelk; then
      kill -INT "$perf_pid"
      wait "$perf_pid" || true
    fi
    result "$1" writer "$(cat "$dir/$1.writer")"
    if [ "$1" = full ]; then
      # The peak since the reader started: what the burst made it hold.
      for r in $chosen; do
        case $r in
          zelk) result peak zelk "rss_before_kb=$rss_before_zelk hwm_kb=$(status_kb "$zpid" VmHWM)" ;;
          rsyslog) result peak rsyslog "rss_before_kb=$rss_before_rsyslog hwm_kb=$(status_kb "$rpid" VmHWM)" ;;
        esac
      done
    fi
    k=1
    for r in $chosen; do
      a=$(echo "$t0" | cut -d' ' -f$k)
      b=$(echo "$t1" | cut -d' ' -f$k)
      ia=$(echo "$idle0" | cut -d' ' -f$k)
      ib=$(echo "$idle1" | cut -d' ' -f$k)
      result "$1" "$r" "ticks=$((b - a)) idle_per_s=$(python3 -c "print(($ib - $ia) / ($i1 - $i0))")" \
        "window=$(python3 -c "print($m1 - $m0)") $(cat "$dir/$1.$r.sink")"
      k=$((k + 1))
    done
  }

  case " $phases " in *" full "*)
    log "full speed: $total lines"
    run_phase full "$total" 0
    ;;
  esac
  case " $phases " in *" latency "*)
    for rate in 1000 10000; do
      log "latency: $rate lines/s for $secs s"
      run_phase "rate$rate" $((rate * secs)) "$rate"
    done
    ;;
  esac
  for r in $chosen; do
    case $r in
      zelk) result daemon zelk "rss_kb=$(status_kb "$zpid" VmRSS)" ;;
      rsyslog) result daemon rsyslog "rss_kb=$(status_kb "$rpid" VmRSS)" ;;
    esac
  done
  if has zelk; then stop_daemon; fi
  for p in ${rpid:-} ${tpid:-} ${vpid:-}; do
    kill -TERM "$p" 2> /dev/null || true
    wait "$p" 2> /dev/null || true
    forget "$p"
  done
  rm -f "$in" "$dir/zelk/out.json" "$dir/rsyslog/out.log" "$dir/tail/out.log"
  ;;
esac

# --- 100 files at 100 lines/s -------------------------------------------------------------------
case " $phases " in *" many "*)
  many_secs=$((secs * 3))
  mkdir -p "$dir/many"
  probe_files=""
  i=0
  while [ $i -lt 100 ]; do
    f=$dir/many/f$i.log
    : > "$f"
    probe_files="$probe_files $f"
    i=$((i + 1))
  done
  start_daemon zelk-many
  log "100 files: daemon $zpid idle for $many_secs s"
  m_idle=$(idle_ticks $zpid "$many_secs")
  m_rss0=$(status_kb $zpid VmRSS)
  m_out=$dir/zelk-many/out.json
  create_task "$m_out" "" "$dir/many/*.log"
  readers="zelk:json:$m_out"
  start_sinks many $((100 * 100 * many_secs)) $readers
  # Every file tailed: a probe of each has come out.
  all_probed() {
    probe_ready many zelk || return 1
    [ "$(grep -o 'f[0-9]*\.log' "$m_out" | sort -u | wc -l)" -ge 100 ]
  }
  wait_until 60 "the daemon to tail 100 files" all_probed
  m_rss1=$(status_kb $zpid VmRSS)
  m0=$(ticks $zpid)
  if [ -n "${ZELK_LOGFILES_PERF:-}" ]; then
    perf record -q -g -p "$zpid" -o "$ZELK_LOGFILES_PERF.many" > "$dir/perf-many.log" 2>&1 &
    perf_pid=$!
  fi
  # shellcheck disable=SC2086 # one file a word
  "$writer" $((100 * 100 * many_secs)) 100 0 1 $probe_files > "$dir/many.writer"
  wait_sinks
  m1=$(ticks $zpid)
  if [ -n "${ZELK_LOGFILES_PERF:-}" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
  fi
  m_rss2=$(status_kb $zpid VmRSS)
  result many writer "$(cat "$dir/many.writer")"
  result many zelk "ticks=$((m1 - m0)) idle_ticks=$m_idle idle_secs=$many_secs rss_idle_kb=$m_rss0" \
    "rss_tailing_kb=$m_rss1 rss_after_kb=$m_rss2 $(cat "$dir/many.zelk.sink")"
  stop_daemon
  rm -rf "$dir/many" "$m_out"
  ;;
esac

# --- OneLine beside Multiline -------------------------------------------------------------------
case " $phases " in *" multi "*)
  ml_lines=$((total / 4))
  for form in oneline multiline; do
    mkdir -p "$dir/$form-in"
    f=$dir/$form-in/app.log
    : > "$f"
    probe_files=$f
    start_daemon "zelk-$form"
    extra=""
    if [ $form = multiline ]; then extra='      multiline: {}'; fi
    create_task "$dir/zelk-$form/out.json" "$extra" "$f"
    readers="zelk:json:$dir/zelk-$form/out.json"
    start_sinks "$form-warm" 0 $readers
    wait_until 60 "the $form task" probe_ready "$form-warm" zelk
    wait_sinks
    start_sinks "$form" "$ml_lines" $readers
    wait_until 60 "the $form task" probe_ready "$form" zelk
    log "$form: $ml_lines lines in entries of 4"
    o0=$(ticks $zpid)
    "$writer" "$ml_lines" 0 3 "$batch" "$f" > "$dir/$form.writer"
    wait_sinks
    o1=$(ticks $zpid)
    result "$form" writer "$(cat "$dir/$form.writer")"
    result "$form" zelk "ticks=$((o1 - o0)) $(cat "$dir/$form.zelk.sink")"
    stop_daemon
    rm -f "$f" "$dir/zelk-$form/out.json"
  done
  ;;
esac

log "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- summary ------------------------------------------------------------------------------------
python3 - "$results" << PY
import sys
hz = $hz
rows = {}
for line in open(sys.argv[1]):
    phase, reader, *kv = line.split()
    rows[(phase, reader)] = dict(x.split("=", 1) for x in kv if "=" in x)

def f(d, k): return float(d.get(k, 0))

def throughput(phase):
    d = rows.get((phase, "writer"))
    if d:
        print(f"writer: {int(f(d, 'lines')):,} lines in {f(d, 'seconds'):.2f} s, "
              f"{f(d, 'rate'):,.0f} lines/s, {f(d, 'cpu_us'):.2f} µs CPU a line")
    out = {}
    for reader in ("zelk", "rsyslog", "tail", "oneline", "multiline"):
        d = rows.get((phase, reader))
        if not d or "unique" not in d:
            continue
        n = f(d, "unique")
        wall = (f(d, "last_arrival") - f(d, "first_t")) / 1e9
        ticks = f(d, "ticks") - f(d, "idle_per_s") * f(d, "window")
        cpu = ticks / hz / n * 1e6 if n else 0
        rate = n / wall if wall > 0 else 0
        out[reader] = (rate, cpu)
        print(f"  {reader:9} {int(n):>9,} lines ({int(f(d, 'dups'))} twice) in {wall:6.2f} s: "
              f"{rate:>10,.0f} lines/s, {cpu:6.2f} µs CPU a line (net of idle), "
              f"latency p50 {f(d, 'p50_us') / 1e3:.1f} ms p99 {f(d, 'p99_us') / 1e3:.1f} ms")
    return out

if ("full", "writer") in rows:
    print("full speed, one file, the three readers together:")
    out = throughput("full")
    if "zelk" in out and "rsyslog" in out and out["rsyslog"][0] > 0:
        r = out["zelk"][0] / out["rsyslog"][0]
        c = out["zelk"][1] / out["rsyslog"][1] if out["rsyslog"][1] else float("inf")
        print(f"  zelk ÷ rsyslog: {r:.2f}× the lines/s (goal ≥ 1×: {'met' if r >= 1 else 'missed'}), "
              f"{c:.2f}× the CPU a line (goal ≤ 1×: {'met' if c <= 1 else 'missed'})")
for rate in (1000, 10000):
    ph = f"rate{rate}"
    if (ph, "writer") not in rows:
        continue
    print(f"{rate:,} lines/s, from the write to the line in the output:")
    for reader in ("zelk", "rsyslog", "tail"):
        d = rows.get((ph, reader))
        if not d:
            continue
        extra = ""
        if "ts_p50_us" in d:
            extra = (f"; to the metric's timestamp p50 {f(d, 'ts_p50_us') / 1e3:.2f} ms "
                     f"p99 {f(d, 'ts_p99_us') / 1e3:.2f} ms")
        print(f"  {reader:9} {int(f(d, 'unique')):>7,} lines: p50 {f(d, 'p50_us') / 1e3:8.2f} ms, "
              f"p99 {f(d, 'p99_us') / 1e3:8.2f} ms, max {f(d, 'max_us') / 1e3:8.2f} ms{extra}")
for reader in ("zelk", "rsyslog"):
    d = rows.get(("peak", reader))
    if d:
        print(f"RSS of {reader} during the full-speed phase: {f(d, 'rss_before_kb') / 1024:.1f} MiB "
              f"before, peak {f(d, 'hwm_kb') / 1024:.1f} MiB")
for reader in ("zelk", "rsyslog"):
    d = rows.get(("daemon", reader))
    if d:
        print(f"RSS of {reader} after the runs: {f(d, 'rss_kb') / 1024:.1f} MiB")
d = rows.get(("many", "zelk"))
if d:
    w = rows[("many", "writer")]
    secs = f(w, "seconds")
    idle = f(d, "idle_ticks") / f(d, "idle_secs")
    net = (f(d, "ticks") - idle * secs) / hz
    n = f(d, "unique")
    print(f"100 files at 100 lines/s each for {secs:.1f} s ({int(n):,} of {int(f(w, 'lines')):,} "
          f"lines out, {int(f(d, 'dups'))} twice): the task adds {net / secs * 100:.1f}% of a core "
          f"({net / n * 1e6 if n else 0:.1f} µs a line), latency p50 {f(d, 'p50_us') / 1e3:.1f} ms "
          f"p99 {f(d, 'p99_us') / 1e3:.1f} ms; RSS idle {f(d, 'rss_idle_kb') / 1024:.1f} MiB, "
          f"tailing {f(d, 'rss_tailing_kb') / 1024:.1f} MiB, after {f(d, 'rss_after_kb') / 1024:.1f} MiB")
if ("oneline", "writer") in rows:
    print("entries of four lines at full speed, OneLine beside Multiline:")
    for form in ("oneline", "multiline"):
        d = rows.get((form, "zelk"))
        w = rows.get((form, "writer"))
        if not d:
            continue
        n = f(d, "unique")
        wall = (f(d, "last_arrival") - f(d, "first_t")) / 1e9
        print(f"  {form:9} {int(n):>9,} lines ({int(f(d, 'dups'))} twice) in {wall:6.2f} s: "
              f"{n / wall if wall > 0 else 0:>10,.0f} lines/s, "
              f"{f(d, 'ticks') / hz / n * 1e6 if n else 0:6.2f} µs CPU a line; writer "
              f"{f(w, 'rate'):,.0f} lines/s")
PY
