#!/usr/bin/env bash
# fio over NBD (Unix sockets) on a protected partition of a sample machine, side by side in one
# run with the same disk served other ways, and a table of IOPS with the ratios to our
# unprotected figure.
#
# usage: bench/run_nbd_bench.sh [--build DIR] [--runtime SECONDS] [--rounds N] [--region-mb N]
#                               [--keep]
#
# Servers, each on the same disk image and the same fio region (the last N MiB of C:,
# partition 1, outside its storage file):
#   korvane protected     `korvane machine start` of a sample machine (next-boot code 21)
#   korvane unprotected   the same machine after disable (next-boot code 22) and a reboot
#   nbdkit file           nbdkit's file plugin on the image
#   qemu-nbd --snapshot   qemu-nbd with its temporary overlay
#   nbdkit cow            nbdkit's file plugin under the cow filter
# Jobs (fio's nbd engine, each time based): 4 KiB random writes at queue depth 16, 4 KiB random
# reads at queue depth 16, 1 MiB sequential writes at queue depth 4. All servers are reached as
# the whole disk (export disk0 for ours), the region given as an offset. The servers take turns,
# round after round (each protected round a fresh boot, so an empty map); the table shows the
# median of the rounds, so that a busy machine skews all servers alike.
#
# Targets checked at the end: protected random writes >= 90% of unprotected and >= 3x each
# snapshot peer; unprotected random writes >= 90% of nbdkit file. Exit status 0 when they hold,
# 1 when one does not, 2 on bad options or missing tools.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
runtime=5
rounds=3
region_mb=256
keep=no
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --runtime) runtime=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --region-mb) region_mb=$2; shift 2 ;;
    --keep) keep=yes; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "run_nbd_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$runtime$rounds$region_mb" in *[!0-9]*|'') echo "run_nbd_bench.sh: numbers expected" >&2; exit 2 ;; esac
korvane=$build/bin/korvane
for tool in fio nbdkit qemu-nbd nbdinfo python3; do
  command -v "$tool" >/dev/null || { echo "run_nbd_bench.sh: no $tool (scripts/install-deps.sh)" >&2; exit 2; }
done
[ -x "$korvane" ] || { echo "run_nbd_bench.sh: no $korvane; run scripts/build.sh" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/korvane-nbd-bench-XXXXXX")
machine=$work/machine
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    server_pid=""
  fi
}
cleanup() {
  stop_server
  "$korvane" machine stop --machine "$machine" >/dev/null 2>&1 || true
  if [ "$keep" = yes ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Storage big enough that every random write of the region can be a fresh one.
storage_mb=$((region_mb * 2))
echo "making a sample machine with ${storage_mb} MiB storage files in $machine"
"$korvane" machine init "$machine" --sample --storage-mb "$storage_mb" >"$work/init.log"
image=$machine/disks/disk0.img

# The region: the last region_mb MiB of partition 1, checked to lie outside the storage runs.
read -r offset size < <("$korvane" disk scan "$image" --no-repair --json | python3 -c '
import json, sys
scan = json.load(sys.stdin)
region = int(sys.argv[1]) * 2048
c = scan["partitions"][0]
first = c["start"] + c["count"] - region
for r in scan["storage_runs"] + [{"start": s["sector"], "length": 2} for s in scan["status_records"]]:
    if r["start"] < first + region and first < r["start"] + r["length"]:
        sys.exit("the region overlaps the storage file")
print(first * 512, region * 512)' "$region_mb")
[ -n "${size:-}" ] || { echo "run_nbd_bench.sh: cannot place the fio region" >&2; exit 1; }
echo "fio region: bytes $offset + $size of the disk (end of C:), ${runtime}s per job, $rounds rounds"

results=$work/results.txt
: >"$results"
# run_jobs NAME URI (in round $round)
run_jobs() {
  local name=$1 uri=$2 job rw bs depth
  for job in randwrite:randwrite:4k:16 randread:randread:4k:16 seqwrite:write:1m:4; do
    IFS=: read -r job rw bs depth <<<"$job"
    fio --name="$job" --ioengine=nbd --uri="$uri" --rw="$rw" --bs="$bs" --iodepth="$depth" \
      --offset="$offset" --size="$size" --runtime="$runtime" --time_based --randrepeat=1 \
      --output-format=json >"$work/$name-$job.json" 2>"$work/$name-$job.err" ||
      { echo "fio $job on $name failed:" >&2; cat "$work/$name-$job.err" >&2; exit 1; }
    python3 -c '
import json, sys
text = open(sys.argv[1]).read()
j = json.loads(text[text.index("{"):])["jobs"][0]  # the nbd engine says hello first
side = "read" if sys.argv[3] == "randread" else "write"
print(sys.argv[2], sys.argv[3], round(j[side]["iops"], 1), round(j[side]["bw"] / 1024, 1))
' "$work/$name-$job.json" "$name" "$job" >>"$results"
    echo "  $name $job: $(tail -1 "$results" | awk '{print $3 " IOPS, " $4 " MiB/s"}')"
  done
}

# wait_socket PATH
wait_socket() {
  for _ in $(seq 300); do [ -S "$1" ] && return 0; sleep 0.1; done
  echo "run_nbd_bench.sh: no socket $1" >&2
  exit 1
}

sock=$machine/run/nbd.sock
uri="nbd+unix:///disk0?socket=$sock"
peer_sock=$work/peer.sock
peer_uri="nbd+unix:///?socket=$peer_sock"
# peer NAME COMMAND...: serves the image on the peer socket while NAME's jobs run
peer() {
  local name=$1
  shift
  echo "$name"
  rm -f "$peer_sock"
  "$@" & server_pid=$!
  wait_socket "$peer_sock"
  run_jobs "$name" "$peer_uri"
  stop_server
}
for round in $(seq "$rounds"); do
  echo "round $round: korvane protected"
  "$korvane" machine start --machine "$machine" >>"$work/start.log"
  run_jobs protected "$uri"
  echo "round $round: korvane unprotected (disable with the password, reboot)"
  "$korvane" disable korvane --machine "$machine" --drive C: >>"$work/switch.log"
  "$korvane" machine reboot --machine "$machine" >>"$work/start.log"
  run_jobs unprotected "$uri"
  "$korvane" enable --machine "$machine" --drive C: >>"$work/switch.log"
  "$korvane" machine stop --machine "$machine" >/dev/null
  peer nbdkit-file nbdkit -f --unix "$peer_sock" file "$image"
  peer qemu-snapshot qemu-nbd --snapshot --persistent --shared=4 -f raw -k "$peer_sock" "$image"
  peer nbdkit-cow nbdkit -f --unix "$peer_sock" --filter=cow file "$image"
done

echo
python3 - "$results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, job, iops, mib = line.split()
    runs.setdefault(name, {}).setdefault(job, []).append(float(iops))
rows = {n: {j: (statistics.median(v),) for j, v in jobs.items()} for n, jobs in runs.items()}
order = ["protected", "unprotected", "nbdkit-file", "qemu-snapshot", "nbdkit-cow"]
jobs = [("randwrite", "4K randwrite qd16"), ("randread", "4K randread qd16"),
        ("seqwrite", "1M seqwrite qd4")]
base = rows["unprotected"]
print(f"{'server':15}" + "".join(f"{title:>20} {'ratio':>6}" for _, title in jobs))
for name in order:
    r = rows[name]
    cells = ""
    for job, _ in jobs:
        iops = r[job][0]
        cells += f"{iops:>14.0f} IOPS {iops / base[job][0]:>6.2f}"
    print(f"{name:15}{cells}")
print("(median IOPS of the rounds; ratio to korvane unprotected; 1M seqwrite IOPS x 1 MiB = MiB/s)")
w = {n: rows[n]["randwrite"][0] for n in order}
checks = [
    ("protected random writes >= 90% of unprotected", w["protected"] >= 0.9 * w["unprotected"],
     w["protected"] / w["unprotected"]),
    ("protected random writes >= 3x qemu-nbd --snapshot", w["protected"] >= 3 * w["qemu-snapshot"],
     w["protected"] / w["qemu-snapshot"]),
    ("protected random writes >= 3x nbdkit cow", w["protected"] >= 3 * w["nbdkit-cow"],
     w["protected"] / w["nbdkit-cow"]),
    ("unprotected random writes >= 90% of nbdkit file", w["unprotected"] >= 0.9 * w["nbdkit-file"],
     w["unprotected"] / w["nbdkit-file"]),
]
bad = 0
for text, ok, ratio in checks:
    print(f"{'met ' if ok else 'MISSED'} {text} (x{ratio:.2f})")
    bad += not ok
sys.exit(1 if bad else 0)
PY
