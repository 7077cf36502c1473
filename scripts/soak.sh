#!/usr/bin/env bash
# The soak: a sample machine in a temporary folder written to over NBD (several connections,
# FUA and flush), rebooted, cut off mid-write (SIGKILL of the boot), switched off and on with
# the password (and wrong ones), filled until ENOSPC, and booted on a disk that fails at chosen
# sectors, all against a model of what every sector must read (testing/soak/korvane_soak.py).
# Prints a line every 10 s and a summary: 0 mismatches, or the first one with the seed and step
# that replay it. Exit 0 passed, 1 a mismatch or a failure, 2 bad options.
#
# Usage: scripts/soak.sh [--minutes N] [--seed S] [--steps K] [--keep] [--storage-mb N]
#                        [--connections N] [--faulty-share F]
# Builds first when build/bin/korvane is missing. Not a test: the lead runs it for hours.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
scripts/install-deps.sh
[ -x build/bin/korvane ] || scripts/build.sh >/dev/null
# Debian's interpreter: libnbd's binding is installed for it.
exec /usr/bin/python3 -u testing/soak/korvane_soak.py --korvane build/bin/korvane "$@"
