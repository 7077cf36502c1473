#!/usr/bin/env bash
# Installs what the build needs (when missing) and builds everything into build/ (programs in
# build/bin/). Usage: scripts/build.sh [--sanitize address|thread] [--dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=none
dir=build
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --dir) dir="$2"; shift 2 ;;
    -h|--help) sed -n '2,3p' "$0" | sed 's/^# //'; exit 0 ;;
    *) echo "build.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
if [ ! -f "$dir/build.ninja" ]; then
  launcher=()
  # ccache, when the machine has it, lets several checkouts share their compiled objects.
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE="$sanitize" \
    -DKORVANE_WERROR=ON "${launcher[@]}" >/dev/null
fi
ninja -C "$dir" -j "$(nproc)"
