#!/bin/sh
# Runs the engine benchmark and prints, for each case, the protected request's cost as a ratio to
# the same requests passed through (both measured in the same run, batch by batch in turn), the
# median over the repetitions, with the map's memory per extent.
#
# usage: bench/run_engine_bench.sh [BUILD_DIR] [benchmark options...]
#   BUILD_DIR defaults to build/ beside this script's folder; further options go to the benchmark
#   (for instance --benchmark_filter=engine/inline/ or --benchmark_repetitions=5).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
[ $# -gt 0 ] && shift
program=$build/bin/engine_bench
if [ ! -x "$program" ]; then
  echo "run_engine_bench.sh: no $program; build it first (needs Google Benchmark)" >&2
  exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$program" --benchmark_repetitions=3 --benchmark_format=json "$@" >"$out"
python3 - "$out" <<'PY'
import json, statistics, sys

with open(sys.argv[1]) as f:
    runs = [b for b in json.load(f)["benchmarks"] if b.get("run_type") == "iteration"]
cases = {}
for b in runs:
    if b.get("error_occurred"):
        print(f"{b['name']}: {b.get('error_message')}", file=sys.stderr)
        continue
    _, series, case, extents = b["run_name"].split("/")[:4]
    cases.setdefault((series, int(extents.split(":")[1]), case), []).append(b)

order = ["read_untouched", "read_redirected", "rewrite", "fresh_write", "rewrite_twait"]
print(f"{'series':8} {'extents':>8} {'case':16} {'protected ns':>13} {'pass ns':>9} {'ratio':>6}"
      f" {'map B/extent':>12}")
for (series, extents, case) in sorted(cases, key=lambda k: (k[0], k[1], order.index(k[2]))):
    bs = cases[(series, extents, case)]
    med = lambda key: statistics.median(b[key] for b in bs)
    print(f"{series:8} {extents:>8} {case:16} {med('real_time'):>13.0f}"
          f" {med('pass_through_ns'):>9.0f} {med('ratio'):>6.2f}"
          f" {med('map_bytes_per_extent'):>12.2f}")
print("ratio: protected / pass-through, median of the repetitions; rewrite_twait sends each "
      "request with TransferAndWait instead of a reusable request")
PY
