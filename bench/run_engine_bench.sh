#!/bin/sh
# Runs the engine benchmark and prints, for each case, the protected request's cost as a ratio to
# the same requests passed through (both measured in the same run, batch by batch in turn) and as
# the time the filter adds per request, the median over the repetitions, with the map's memory per
# extent, the tables' bytes and bucket shift, and (in builds with KORVANE_ENGINE_STATS) the map
# entries a lookup visits.
#
# usage: bench/run_engine_bench.sh [BUILD_DIR] [benchmark options...]
#   BUILD_DIR defaults to build/ beside this script's folder; further options go to the benchmark:
#   its own (--tables=designed, --disk=large, --extents=1000000,10000000, --series=inline,
#   --placement=free; see engine_bench.cpp) and the library's (--benchmark_filter=engine/inline/,
#   --benchmark_repetitions=5).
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
import json, math, statistics, sys

with open(sys.argv[1]) as f:
    report = json.load(f)
context = report.get("context", {})
print("tables: {}, disk: {}, placement: {}".format(
    context.get("tables", "?"), context.get("disk", "?"), context.get("placement", "?")))
runs = [b for b in report["benchmarks"] if b.get("run_type") == "iteration"]
cases = {}
for b in runs:
    if b.get("error_occurred"):
        print(f"{b['name']}: {b.get('error_message')}", file=sys.stderr)
        continue
    kind, series, case, extents = b["run_name"].split("/")[:4]
    if kind == "lookup":  # lookup/sparse/extents:N
        series, case, extents = "lookup", series, case
    cases.setdefault((series, int(extents.split(":")[1]), case), []).append(b)

order = ["read_untouched", "read_redirected", "rewrite", "fresh_write", "rewrite_twait", "sparse"]
print(f"{'series':8} {'extents':>8} {'case':16} {'protected ns':>13} {'pass ns':>9} {'ratio':>6}"
      f" {'added ns':>9} {'map B/extent':>12} {'table bytes':>12} {'shift':>5} {'walk':>5}")
for (series, extents, case) in sorted(cases, key=lambda k: (k[0], k[1], order.index(k[2]))):
    bs = cases[(series, extents, case)]
    def med(key):
        values = [b[key] for b in bs if key in b]
        return statistics.median(values) if values else math.nan
    print(f"{series:8} {extents:>8} {case:16} {med('real_time'):>13.0f}"
          f" {med('pass_through_ns'):>9.0f} {med('ratio'):>6.2f} {med('added_ns'):>9.0f}"
          f" {med('map_bytes_per_extent'):>12.2f} {med('table_bytes'):>12.0f}"
          f" {med('table_shift'):>5.0f} {med('walk'):>5.2f}")
print("ratio: protected / pass-through; added ns: protected - pass-through, per request; medians"
      " of the repetitions. table bytes: pool bytes of the protected stack before its map; shift:"
      " the bucket table's; walk: map entries visited per lookup (builds with"
      " KORVANE_ENGINE_STATS). rewrite_twait sends each request with TransferAndWait instead of a"
      " reusable request; lookup sparse: one FindMapEntry where the map has not reached.")
PY
