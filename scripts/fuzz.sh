#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan, undefined behaviour fatal)
# into build-fuzz/ and runs each from its seeds in fuzz/corpus/<target>/. A crash, a leak, an
# undefined behaviour or a hang (a single input over 10 s) fails the run.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]          each target SECONDS (default 20)
#        scripts/fuzz.sh --minutes N [--keep] [TARGET...] the long run: N minutes a target
#
# Every run works on build-fuzz/corpus/<target>/ (seeded from the tree) and ends with a line per
# target: executions, new units (inputs that reached new code), crashes. With --keep the inputs
# of the run that reach code the tree's seeds do not (up to 64 KiB each) are merged into
# fuzz/corpus/<target>/, so what a long run found stays in the tree; failing inputs are kept in
# build-fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
keep=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) seconds=$(( $2 * 60 )); shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *)
      if [ ${#targets[@]} -eq 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then seconds="$1"; else targets+=("$1"); fi
      shift ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] || { echo "fuzz.sh: bad duration" >&2; exit 2; }

scripts/install-deps.sh
if [ ! -f build-fuzz/build.ninja ]; then
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANE_FUZZ=ON -DKORVANE_BENCH=OFF "${launcher[@]}" >/dev/null
fi
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do [ -e "$f" ] && targets+=("$(basename "$f" .cpp)"); done
fi
[ ${#targets[@]} -eq 0 ] && { echo "no fuzz targets"; exit 0; }
ninja -C build-fuzz -j 2 "${targets[@]}"

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
summary=()
failed=0
mkdir -p build-fuzz/crashes build-fuzz/logs
for t in "${targets[@]}"; do
  corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus" "build-fuzz/crashes/$t"
  [ -d "fuzz/corpus/$t" ] && cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  log="build-fuzz/logs/$t.log"
  echo "fuzzing $t for ${seconds}s"
  status=0
  "build-fuzz/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$t/" "$corpus" >"$log" 2>&1 || status=$?
  tail -n 12 "$log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  units=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)
  crashes=0
  if [ "$status" -ne 0 ]; then
    crashes=1
    failed=1
    grep -m 3 -E 'runtime error|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|Test unit written' "$log" || true
  fi
  summary+=("$(printf '%-24s executions %-10s new units %-6s crashes %s' "$t" "${execs:-?}" "${units:-?}" "$crashes")")
  if [ "$keep" -eq 1 ] && [ "$status" -eq 0 ]; then
    # The seeds stay; of the run's inputs only those that reach code the seeds do not are added.
    mkdir -p "fuzz/corpus/$t"
    "build-fuzz/bin/$t" -merge=1 -max_len=65536 -timeout=10 "fuzz/corpus/$t" "$corpus" >>"$log" 2>&1
    echo "  fuzz/corpus/$t: $(ls "fuzz/corpus/$t" | wc -l) inputs, $(du -sk "fuzz/corpus/$t" | cut -f1) KiB"
  fi
done
echo "---- fuzz summary (${seconds}s a target)"
printf '%s\n' "${summary[@]}"
exit "$failed"
