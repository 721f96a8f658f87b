# The benchmark scripts' private Docker Engine: zelk-bench-dockerengine (testing/docker's engine)
# as a child of the script. Source it after bench/support/lib.sh, in a script that has $dir and
# $pids (bench_folder), then:
#
#   start_engine <zelk-bench-dockerengine> <docker client>
#
# starts the engine and waits until it answers; sets $sock (its socket), $image (the busybox
# image), $dpid (dockerd) and the function d (the client against it: d run ...). The script's
# clean-up (a SIGTERM to every process in $pids) stops it: its containers are removed, dockerd is
# stopped and its folder removed. ZELK_DOCKER_CHILD_EHASH=<n> runs it in a network namespace of
# its own (unshare --net) where net.ipv4.tcp_child_ehash_entries is n, so that each container's
# network namespace has a TCP hash table of n buckets of its own (Linux 6.1 and later) instead of
# sharing the host's; the machine's own setting is left as it is, and the engine is only used
# through its socket, which a network namespace does not hide.
start_engine() {
  if [ -n "${ZELK_DOCKER_CHILD_EHASH:-}" ]; then
    setpriv --pdeathsig TERM -- unshare --net sh -c \
      'sysctl -q -w "net.ipv4.tcp_child_ehash_entries=$1" && exec "$2"' sh \
      "$ZELK_DOCKER_CHILD_EHASH" "$1" > "$dir/engine.out" 2> "$dir/engine.err" &
  else
    setpriv --pdeathsig TERM -- "$1" > "$dir/engine.out" 2> "$dir/engine.err" &
  fi
  engine_pid=$!
  pids="$pids $engine_pid"
  engine_client=$2
  engine_up() { [ -s "$dir/engine.out" ] || ! alive "$engine_pid"; }
  wait_until 120 "the engine" engine_up || true
  if [ ! -s "$dir/engine.out" ]; then cat "$dir/engine.err" >&2; exit 1; fi
  sock=$(sed -n 's/^socket=\([^ ]*\).*/\1/p' "$dir/engine.out")
  image=$(sed -n 's/.* image=\([^ ]*\).*/\1/p' "$dir/engine.out")
  dpid=$(cat "$(dirname "$sock")/d.pid")
}
d() { "$engine_client" -H "unix://$sock" "$@"; }
