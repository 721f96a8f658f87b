#!/usr/bin/env bash
# Installs what zelk needs, builds every program and test under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs all tests; then builds the suites of concurrent code that do
# not go through gRPC under ThreadSanitizer and runs them again. Extra arguments go to the first
# ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
export GRPC_DNS_RESOLVER=${GRPC_DNS_RESOLVER:-native}

# Line tables only: enough for the sanitizers' stack traces, and a quarter of the disk that full
# debug information takes over a hundred statically linked test programs.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

build=${ZELK_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja "${flags[@]}" \
  -DZELK_SANITIZE=address,undefined -DZELK_WERROR=ON -DZELK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs"
(
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" "$@"
)

tsan=${ZELK_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan" -G Ninja "${flags[@]}" \
  -DZELK_SANITIZE=thread -DZELK_WERROR=ON -DZELK_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan" -j"$jobs" --target zelk_tsan_tests
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp} \
  ctest --test-dir "$tsan" --output-on-failure --no-tests=error -j"$jobs" -L tsan
