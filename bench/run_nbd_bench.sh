#!/usr/bin/env bash
# fio over NBD (Unix sockets) on a protected partition of a sample machine, side by side in one
# run with the same disk served other ways, and a table of IOPS with the ratios to our
# unprotected figure.
#
# usage: bench/run_nbd_bench.sh [--build DIR] [--runtime SECONDS] [--rounds N] [--region-mb N]
#                               [--keep]
#
# Servers, each on the same disk image and the same fio regions (the last N MiB of C:, partition
# 1, and the N MiB before them for fresh sequential writes, both outside its storage file):
#   korvane protected     `korvane machine start` of a sample machine (next-boot code 21)
#   korvane unprotected   the same machine after disable (next-boot code 22) and a reboot
#   nbdkit file           nbdkit's file plugin on the image
#   qemu-nbd --snapshot   qemu-nbd with its temporary overlay
#   nbdkit cow            nbdkit's file plugin under the cow filter
# Jobs (fio's nbd engine, each time based), in this order: 4 KiB random writes at queue depth 16
# (on a fresh boot: fresh sectors, each given a home), 4 KiB random reads at queue depth 16, 1 MiB
# sequential writes at queue depth 4 (which go over the whole region, so that afterwards all of
# it is redirected: for the protected server they rewrite the region the random writes left in
# 4 KiB extents, 256 lower writes per request), the same 1 MiB sequential writes on the second
# region, untouched before (fresh: one extent, one lower write per request), 4 KiB random
# rewrites at queue depth 16 (into the first region, all redirected by then), and a 70/30 mix of
# 4 KiB random reads and writes at queue depth 16. All servers are reached as the
# whole disk (export disk0 for ours), the region given as an offset. The servers take turns,
# round after round (each protected round a fresh boot, so an empty map); the tables show the
# median of the rounds, so that a busy machine skews all servers alike.
#
# Before each server's jobs the image's pages are written back and dropped from the page cache,
# so that every server starts from the same cache: 4 KiB writes into the large page-cache folios
# that big writes leave behind (the storage files, written out whole by machine init, or the
# regions after the sequential writes) cost the kernel several times what they cost elsewhere,
# and would otherwise fall on whichever server came after them.
#
# Besides IOPS: the serving process's CPU time in user and kernel mode during each job (from
# /proc/PID/stat), per I/O; and for the protected server the storage it used (`korvane storage`)
# per MiB written: after the random writes (4 KiB-aligned, every block once before any twice),
# against the distinct MiB they wrote, and after all jobs against the region.
#
# Targets checked at the end: protected random writes >= 90% of unprotected and >= 3x each
# snapshot peer; protected sequential writes >= 90% and random reads >= 95% of unprotected;
# storage used by the aligned random writes within 1% of what they wrote; unprotected random
# writes >= 90% of nbdkit file. Exit status 0 when they hold, 1 when one does not, 2 on bad
# options or missing tools.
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

# Storage big enough that every write of both regions can be a fresh one.
storage_mb=$((region_mb * 3))
echo "making a sample machine with ${storage_mb} MiB storage files in $machine"
"$korvane" machine init "$machine" --sample --storage-mb "$storage_mb" >"$work/init.log"
image=$machine/disks/disk0.img

# The regions: the last region_mb MiB of partition 1 and the region_mb MiB before them, checked
# to lie outside the storage runs.
read -r offset size fresh_offset < <("$korvane" disk scan "$image" --no-repair --json | python3 -c '
import json, sys
scan = json.load(sys.stdin)
region = int(sys.argv[1]) * 2048
c = scan["partitions"][0]
first = c["start"] + c["count"] - 2 * region
for r in scan["storage_runs"] + [{"start": s["sector"], "length": 2} for s in scan["status_records"]]:
    if r["start"] < first + 2 * region and first < r["start"] + r["length"]:
        sys.exit("the regions overlap the storage file")
print((first + region) * 512, region * 512, first * 512)' "$region_mb")
[ -n "${fresh_offset:-}" ] || { echo "run_nbd_bench.sh: cannot place the fio regions" >&2; exit 1; }
echo "fio regions: bytes $offset + $size of the disk (end of C:), $fresh_offset + $size for fresh"
echo "sequential writes; ${runtime}s per job, $rounds rounds"

results=$work/results.txt
storage=$work/storage.txt
: >"$results"
: >"$storage"
ticks=$(getconf CLK_TCK)
# cpu_ticks PID: its user and kernel CPU time so far, in clock ticks (fields 14 and 15 of
# /proc/PID/stat, counted after the parenthesised command name)
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat") || { echo "run_nbd_bench.sh: no process $1" >&2; exit 1; }
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${12} ${13}"
}
# used_sectors: storage sectors the protected C: has used so far
used_sectors() {
  "$korvane" storage --machine "$machine" --drive C: --json |
    python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["used_sectors"])'
}
# drop_cache: writes the image's pages back and drops them from the page cache
drop_cache() {
  python3 -c '
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)' "$image"
}
# run_jobs NAME URI PID (in round $round; PID serves URI)
run_jobs() {
  local name=$1 uri=$2 pid=$3 job rw bs depth at extra before after used0=0 used
  drop_cache
  [ "$name" = protected ] && used0=$(used_sectors)
  for job in randwrite:randwrite:4k:16 randread:randread:4k:16 seqwrite:write:1m:4 \
    seqfresh:write:1m:4 rewrite:randwrite:4k:16 mixed:randrw:4k:16; do
    IFS=: read -r job rw bs depth <<<"$job"
    extra=()
    [ "$job" = mixed ] && extra=(--rwmixread=70)
    at=$offset
    [ "$job" = seqfresh ] && at=$fresh_offset
    before=$(cpu_ticks "$pid")
    fio --name="$job" --ioengine=nbd --uri="$uri" --rw="$rw" --bs="$bs" --iodepth="$depth" \
      --offset="$at" --size="$size" --runtime="$runtime" --time_based --randrepeat=1 \
      "${extra[@]}" --output-format=json >"$work/$name-$job.json" 2>"$work/$name-$job.err" ||
      { echo "fio $job on $name failed:" >&2; cat "$work/$name-$job.err" >&2; exit 1; }
    after=$(cpu_ticks "$pid")
    python3 -c '
import json, sys
text = open(sys.argv[1]).read()
j = json.loads(text[text.index("{"):])["jobs"][0]  # the nbd engine says hello first
iops = j["read"]["iops"] + j["write"]["iops"]
ios = j["read"]["total_ios"] + j["write"]["total_ios"]
mib = (j["read"]["bw"] + j["write"]["bw"]) / 1024
u0, k0, u1, k1 = (int(v) for v in sys.argv[4].split() + sys.argv[5].split())
tick = 1 / int(sys.argv[6])
print(sys.argv[2], sys.argv[3], round(iops, 1), round(mib, 1), round((u1 - u0) * tick, 2),
      round((k1 - k0) * tick, 2), ios, j["write"]["io_bytes"])
' "$work/$name-$job.json" "$name" "$job" "$before" "$after" "$ticks" >>"$results"
    echo "  $name $job: $(tail -1 "$results" |
      awk '{print $3 " IOPS, " $4 " MiB/s, server CPU " $5 " s user, " $6 " s kernel"}')"
    if [ "$name" = protected ] && { [ "$job" = randwrite ] || [ "$job" = mixed ]; }; then
      used=$(used_sectors)
      echo "$round $job $((used - used0)) $(tail -1 "$results" | awk '{print $8}') $size" >>"$storage"
    fi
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
  run_jobs "$name" "$peer_uri" "$server_pid"
  stop_server
}
for round in $(seq "$rounds"); do
  echo "round $round: korvane protected"
  "$korvane" machine start --machine "$machine" >>"$work/start.log"
  run_jobs protected "$uri" "$(cat "$machine/run/boot.pid")"
  echo "round $round: korvane unprotected (disable with the password, reboot)"
  "$korvane" disable korvane --machine "$machine" --drive C: >>"$work/switch.log"
  "$korvane" machine reboot --machine "$machine" >>"$work/start.log"
  run_jobs unprotected "$uri" "$(cat "$machine/run/boot.pid")"
  "$korvane" enable --machine "$machine" --drive C: >>"$work/switch.log"
  "$korvane" machine stop --machine "$machine" >/dev/null
  peer nbdkit-file nbdkit -f --unix "$peer_sock" file "$image"
  peer qemu-snapshot qemu-nbd --snapshot --persistent --shared=4 -f raw -k "$peer_sock" "$image"
  peer nbdkit-cow nbdkit -f --unix "$peer_sock" --filter=cow file "$image"
done

echo
python3 - "$results" "$storage" <<'PY'
import statistics, sys
runs, cpu = {}, {}
for line in open(sys.argv[1]):
    name, job, iops, mib, user, kernel, ios, written = line.split()
    runs.setdefault(name, {}).setdefault(job, []).append(float(iops))
    cpu.setdefault(name, {}).setdefault(job, []).append((float(user), float(kernel), int(ios)))
rows = {n: {j: statistics.median(v) for j, v in jobs.items()} for n, jobs in runs.items()}
order = ["protected", "unprotected", "nbdkit-file", "qemu-snapshot", "nbdkit-cow"]
jobs = [("randwrite", "4K randwrite qd16"), ("randread", "4K randread qd16"),
        ("seqwrite", "1M seqwrite qd4"), ("seqfresh", "1M seq fresh qd4"),
        ("rewrite", "4K rewrite qd16"), ("mixed", "4K 70/30 qd16")]
base = rows["unprotected"]
print(f"{'server':15}" + "".join(f"{title:>18} {'ratio':>6}" for _, title in jobs))
for name in order:
    r = rows[name]
    print(f"{name:15}" + "".join(f"{r[j]:>13.0f} IOPS {r[j] / base[j]:>6.2f}" for j, _ in jobs))
print("(median IOPS of the rounds; ratio to korvane unprotected; 1M seqwrite IOPS x 1 MiB = MiB/s;")
print(" 1M seqwrite: over the region the 4K random writes redirected; seq fresh: on a region of its")
print(" own; rewrite: 4K random writes into the redirected region; 70/30: reads/writes)")

print()
print("server CPU per I/O, user + kernel microseconds (median of the rounds; kernel share)")
print(f"{'server':15}" + "".join(f"{title:>22}" for _, title in jobs))
for name in order:
    cells = ""
    for j, _ in jobs:
        samples = cpu[name][j]
        user = statistics.median(u / max(n, 1) * 1e6 for u, k, n in samples)
        kernel = statistics.median(k / max(n, 1) * 1e6 for u, k, n in samples)
        share = kernel / (user + kernel) if user + kernel > 0 else 0
        cells += f"{user:>7.1f} + {kernel:>6.1f} ({share:>3.0%})"
    print(f"{name:15}{cells}")

print()
storage = {}
for line in open(sys.argv[2]):
    rnd, job, used, written, size = line.split()
    storage.setdefault(job, []).append((int(used) * 512, int(written), int(size)))
fresh = [used / min(written, size) for used, written, size in storage.get("randwrite", [])]
total = [used / (2 * size) for used, written, size in storage.get("mixed", [])]
fresh_ratio = statistics.median(fresh) if fresh else float("nan")
if fresh:
    print(f"protected storage used per MiB written by the 4K random writes (distinct MiB): "
          f"{fresh_ratio:.4f} MiB (rounds: {', '.join(f'{v:.4f}' for v in fresh)})")
if total:
    print(f"protected storage used after every job, per MiB of the two regions: "
          f"{statistics.median(total):.4f} MiB")

w = {n: rows[n]["randwrite"] for n in order}
p, u = rows["protected"], rows["unprotected"]
checks = [
    ("protected random writes >= 90% of unprotected", w["protected"] >= 0.9 * w["unprotected"],
     w["protected"] / w["unprotected"]),
    ("protected random writes >= 3x qemu-nbd --snapshot", w["protected"] >= 3 * w["qemu-snapshot"],
     w["protected"] / w["qemu-snapshot"]),
    ("protected random writes >= 3x nbdkit cow", w["protected"] >= 3 * w["nbdkit-cow"],
     w["protected"] / w["nbdkit-cow"]),
    ("protected sequential writes >= 90% of unprotected", p["seqwrite"] >= 0.9 * u["seqwrite"],
     p["seqwrite"] / u["seqwrite"]),
    ("protected fresh sequential writes >= 90% of unprotected",
     p["seqfresh"] >= 0.9 * u["seqfresh"], p["seqfresh"] / u["seqfresh"]),
    ("protected random reads >= 95% of unprotected", p["randread"] >= 0.95 * u["randread"],
     p["randread"] / u["randread"]),
    ("storage used by aligned random writes within 1% of what they wrote",
     fresh_ratio <= 1.01, fresh_ratio),
    ("unprotected random writes >= 90% of nbdkit file", w["unprotected"] >= 0.9 * w["nbdkit-file"],
     w["unprotected"] / w["nbdkit-file"]),
]
bad = 0
for text, ok, ratio in checks:
    print(f"{'met ' if ok else 'MISSED'} {text} (x{ratio:.2f})")
    bad += not ok
sys.exit(1 if bad else 0)
PY
