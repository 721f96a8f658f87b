#!/usr/bin/env bash
# Runs the disk cache's store and drain benchmark and, in the same run and folder, dd writing the
# same block sizes with oflag=dsync (a flush every write, and 5 blocks a write for a flush every
# 5 writes), and prints each store rate beside its dd floor.
#   bench/diskcache/run.sh <build dir> [folder on the disk to measure]
set -euo pipefail
build=${1:?usage: run.sh <build dir> [folder]}
dir=${2:-$build}
mkdir -p "$dir"
out=$(DISKCACHE_BENCH_DIR=$dir "$build/bench/diskcache/zelk_bench_diskcache" \
      --benchmark_format=csv 2>/dev/null)
echo "$out" | grep -E '^name|BM_' | cut -d, -f1,2,3,5,6,7
ddrate() {  # bytes a write, writes -> bytes per second
  dd if=/dev/zero of="$dir/dd.out" bs="$1" count="$2" oflag=dsync 2>&1 |
    awk '/copied/ {print $(NF-1) * ($NF ~ /^G/ ? 1e9 : $NF ~ /^M/ ? 1e6 : $NF ~ /^k/ ? 1e3 : 1)}'
  rm -f "$dir/dd.out"
}
for spec in "1024 1 2000" "1024 5 400" "102400 1 200" "102400 5 40"; do
  read -r bs every count <<<"$spec"
  floor=$(ddrate $((bs * every)) "$count")
  ours=$(echo "$out" | grep "^\"BM_Store/$bs/$every/" | cut -d, -f6)
  awk -v b="$bs" -v e="$every" -v o="$ours" -v f="$floor" 'BEGIN {
    printf "store %6d B, flush every %d: %8.1f MB/s, dd %8.1f MB/s, ratio %.2fx\n",
           b, e, o / 1e6, f / 1e6, o / f }'
done
