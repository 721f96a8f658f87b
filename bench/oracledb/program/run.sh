#!/bin/bash
# The Oracle collector program on the fake database (zelk_bench_oracledb_program), with the
# ratios of one run: the process's CPU per collect call beside the fake answering the same
# statements (the floor), the CPU per metric above the floor, and the resident memory a task of
# ten connection strings adds.
#
#   bench/oracledb/program/run.sh build-rel [repetitions]
set -eu
build=$(cd "${1:?usage: run.sh <build dir> [repetitions]}" && pwd)
reps=${2:-3}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
program="$build/bench/oracledb/program/zelk_bench_oracledb_program"
"$program" --benchmark_filter='Collect|Floor' --benchmark_repetitions="$reps" \
  --benchmark_out="$json" --benchmark_out_format=json 2>/dev/null | grep '^BM_' || true
python3 - "$json" <<'PY'
import json, statistics, sys
cpu = {}
extra = {}
for r in json.load(open(sys.argv[1]))["benchmarks"]:
    if r.get("run_type") == "aggregate":
        continue
    name = r["run_name"].split("/")[0]
    cpu.setdefault(name, []).append(r["cpu_us"])
    extra[name] = r
program = statistics.median(cpu["BM_ProgramCollect"])
floor = statistics.median(cpu["BM_FakeFloor"])
metrics = extra["BM_ProgramCollect"]["metrics"]
print(f"{metrics:.0f} metrics from {extra['BM_FakeFloor']['statements']:.0f} statements a call")
print(f"CPU a call: program {program:.0f} us, floor {floor:.0f} us: {program / floor:.1f}x the floor "
      f"(goal 1.5x), {(program - floor) / metrics:.2f} us a metric above it (goal 1 us)")
PY
# Each memory figure in a process of its own, so no earlier benchmark's freed memory is reused.
for _ in 1 2 3; do
  "$program" --benchmark_filter=TenStrings --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
r = json.load(sys.stdin)["benchmarks"][0]
print("ten connection strings (%d metrics a call): %d KiB more resident after the first call, "
      "%d KiB after the tenth" % (r["metrics"], r["rss_added_kib"], r["rss_after_10_kib"]))'
done
