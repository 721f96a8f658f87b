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
