#!/usr/bin/env bash
# Builds and runs the whole test suite. With --sanitize thread|address, builds into a separate
# directory with that sanitizer and runs the suite there.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=none
dir=build
if [ "${1:-}" = "--sanitize" ]; then
  sanitize="$2"
  dir="build-$sanitize"
fi
scripts/build.sh --sanitize "$sanitize" --dir "$dir"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
