#!/usr/bin/env bash
# Fuzzes the readers of outside input: builds the fuzz targets of testing/fuzz with AFL++'s GCC
# plugin under AddressSanitizer and UndefinedBehaviorSanitizer and runs AFL++ on one target or on
# all of them, each starting from its seed corpus. Crashes and hangs (an input that runs over 1 s)
# are kept in <build>/findings/<target>/; the script ends with status 1 when a run found any.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: scripts/fuzz.sh [TARGET|all] [SECONDS]

Builds and fuzzes TARGET (default: all, one after another) for SECONDS each (default 60).
Targets are the names of testing/fuzz/targets/<name>_fuzz.cc (see testing/fuzz/README.md).

Environment:
  ZELK_FUZZ_BUILD_DIR  build folder (default build-fuzz)
  ZELK_FUZZ_JOBS       build jobs (default 4)
  ZELK_FUZZ_PARALLEL   targets fuzzed at the same time (default 1)
  ZELK_FUZZ_LIST       print the target names and stop (any value)
  ZELK_FUZZ_NO_BUILD   fuzz the programs already built, without configuring or building (any value)
  ZELK_FUZZ_RESUME     go on from the target's last run (its queue and findings) instead of
                       starting again from the seed corpus (any value)

Each run prints the target's executions per second, edges found, crashes and hangs; the run's
whole AFL++ output stays in <build>/afl-out/<target>/ until the next run of that target.
EOF
}

case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
esac

targets_all() {
  for f in testing/fuzz/targets/*_fuzz.cc; do
    f=${f##*/}
    echo "${f%_fuzz.cc}"
  done
}

if [ -n "${ZELK_FUZZ_LIST:-}" ]; then
  targets_all
  exit 0
fi

which=${1:-all}
seconds=${2:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "fuzz: SECONDS must be a positive whole number, not \"$seconds\"" >&2
  exit 2
fi
if [ "$which" = all ]; then
  mapfile -t targets < <(targets_all)
else
  if [ ! -f "testing/fuzz/targets/${which}_fuzz.cc" ]; then
    echo "fuzz: no target \"$which\"; targets: $(targets_all | tr '\n' ' ')" >&2
    exit 2
  fi
  targets=("$which")
fi

./scripts/install-deps.sh
if ! command -v afl-g++-fast >/dev/null || ! dpkg-query -W gcc-12-plugin-dev >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "fuzz: installing afl++ and gcc-12-plugin-dev"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends afl++ gcc-12-plugin-dev >/dev/null
fi

build=${ZELK_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${ZELK_FUZZ_JOBS:-4}
parallel=${ZELK_FUZZ_PARALLEL:-1}
mkdir -p "$build"
build=$(cd "$build" && pwd)

# AFL++'s compiler finds its plugin and run-time objects in AFL_PATH: the shim first, the rest of
# the package's files beside it.
afl_dir="$build/afl"
mkdir -p "$afl_dir"
for f in /usr/lib/afl/*; do
  [ "${f##*/}" = afl-gcc-pass.so ] || ln -sf "$f" "$afl_dir/${f##*/}"
done
shim_src=testing/fuzz/afl/gcc_plugin_shim.c
if [ ! -f "$afl_dir/afl-gcc-pass.so" ] || [ "$shim_src" -nt "$afl_dir/afl-gcc-pass.so" ]; then
  gcc -shared -fPIC -O2 -Wall -Wextra "$shim_src" -o "$afl_dir/afl-gcc-pass.so" -ldl
fi
export AFL_PATH="$afl_dir"
export AFL_QUIET=1

if [ -z "${ZELK_FUZZ_NO_BUILD:-}" ]; then
  # Tests stay configured (only the fuzzers are built): some rooms set properties of their test
  # targets unconditionally.
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=afl-gcc-fast -DCMAKE_CXX_COMPILER=afl-g++-fast \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DZELK_SANITIZE=address,undefined -DZELK_WERROR=OFF \
    -DZELK_BUILD_TESTS=ON -DZELK_BUILD_BENCH=OFF -DZELK_FUZZ_ENGINE=-fsanitize=fuzzer >/dev/null
  cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"
fi

# AFL++ wants the sanitizers to abort and not to symbolize; leaks are looked for when CI replays
# the corpora (a persistent fuzzing loop would report them only at its end). LSAN_OPTIONS is set
# here because AFL++ otherwise sets it with fast_unwind_on_malloc=0, which the address sanitizer
# also reads and which makes every allocation walk its stack the slow way (ten times fewer
# executions); the replay driver shows allocation stacks of a finding.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1:fast_unwind_on_malloc=1:malloc_context_size=0
export LSAN_OPTIONS=detect_leaks=0:fast_unwind_on_malloc=1:symbolize=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export GRPC_DNS_RESOLVER=native

stat_of() { sed -n "s/^$2 *: *//p" "$1" | head -1; }

run_one() {
  local t=$1 out="$build/afl-out/$1" keep="$build/findings/$1" in="testing/fuzz/corpus/$1"
  if [ -n "${ZELK_FUZZ_RESUME:-}" ] && [ -f "$out/default/fuzzer_stats" ]; then
    in=-
  else
    rm -rf "$out"
  fi
  mkdir -p "$out" "$keep"
  # The corpus may hold inputs that once crashed: those stay as regression cases, and AFL++ must
  # not refuse to start on them.
  AFL_SKIP_CRASHES=1 afl-fuzz -i "$in" -o "$out" -t 1000 -m none -V "$seconds" \
    -- "$build/testing/fuzz/fuzz_$t" >>"$out/afl.log" 2>&1 || true
  local stats="$out/default/fuzzer_stats" found=0
  for kind in crashes hangs; do
    for f in "$out/default/$kind"/id:*; do
      [ -e "$f" ] || continue
      # A loaded machine makes inputs look hung: a hang counts only when a run of its own, given
      # ten times the time, still does not end.
      if [ "$kind" = hangs ] && timeout 10 "$build/testing/fuzz/fuzz_$t" "$f" >/dev/null 2>&1; then
        echo "fuzz: $t: $(basename "$f") ran to its end when run again; not kept" >&2
        continue
      fi
      cp "$f" "$keep/${kind%es}-$(sha1sum "$f" | cut -c1-12)"
      found=$((found + 1))
    done
  done
  if [ ! -f "$stats" ]; then
    echo "fuzz: $t: AFL++ did not run; see $out/afl.log" >&2
    tail -20 "$out/afl.log" >&2
    return 1
  fi
  printf '%-16s %8s execs/s  %6s edges  %6s execs  crashes %s  hangs %s\n' "$t" \
    "$(stat_of "$stats" execs_per_sec)" "$(stat_of "$stats" edges_found)" \
    "$(stat_of "$stats" execs_done)" "$(stat_of "$stats" saved_crashes)" \
    "$(stat_of "$stats" saved_hangs)"
  if [ "$found" -gt 0 ]; then
    echo "fuzz: $t: $found finding(s) kept in $keep" >&2
    return 1
  fi
}

status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit "$status"
