#!/bin/bash
# tol's Oracle sub-collector on the fake database (zelk_bench_oracledb), with the ratios of one
# run: the process's CPU per collection through tol beside the fake answering the same statements
# (the floor), the CPU per metric above the floor, the sub-collector's own share (its client on a
# collect context that takes the metrics and does nothing) and the resident memory a task of ten
# connection strings adds.
#
#   bench/oracledb/run.sh build-rel [repetitions]
set -eu
build=$(cd "${1:?usage: run.sh <build dir> [repetitions]}" && pwd)
reps=${2:-3}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
bench="$build/bench/oracledb/zelk_bench_oracledb"
"$bench" --benchmark_filter='Tol|Client|Floor' --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only="$([ "$reps" -gt 1 ] && echo true || echo false)" --benchmark_out="$out" --benchmark_out_format=json \
  2>/dev/null | grep -v '^WARN'
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
# Medians of the repetitions, or the one run.
med = {r["run_name"].split("/")[0]: r for r in runs if r.get("aggregate_name", "median") == "median"}
tol, own, floor = (med[k]["cpu_us"] for k in ("BM_TolCollect", "BM_ClientOnly", "BM_FakeFloor"))
n = med["BM_TolCollect"]["metrics"]
print(f"metrics per collection {n:.0f}, statements {med['BM_FakeFloor']['statements']:.0f}")
print(f"CPU per collection: tol {tol:.0f} us, sub-collector alone {own:.0f} us, floor {floor:.0f} us")
print(f"tol / floor {tol / floor:.1f}x (goal 1.5x); above the floor {(tol - floor) / n:.2f} us a metric (goal 1 us)")
print(f"sub-collector alone / floor {own / floor:.1f}x; above the floor {(own - floor) / n:.2f} us a metric")
print(f"plugin library's handling of the metrics {(tol - own) / n:.2f} us a metric")
PY
# The memory, each time in a process of its own, so that no earlier benchmark's freed memory is
# reused.
for i in 1 2 3; do
  "$bench" --benchmark_filter=TenStrings --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["benchmarks"][0]; print("RSS added by a task of ten strings (%d metrics a collection): %d KiB after its first collection, %d KiB after its tenth" % (r["metrics"], r["rss_added_kib"], r["rss_after_10_kib"]))'
done
