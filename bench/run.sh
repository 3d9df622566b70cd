#!/usr/bin/env bash
# Times byteput and dd side by side on the same work and writes
# docs/benchmarks.md with a plot. Run it as root: it mounts a tmpfs, XFS and
# Btrfs on loop devices it makes, and drops the page cache for the cold
# runs. Needs hyperfine, GNU time, gnuplot, xz, gzip, strace, python3,
# xfsprogs and btrfs-progs, and ntfs-3g, exfatprogs and exfat-fuse for
# their rows (Debian: apt-get install -y hyperfine time gnuplot-nox
# xz-utils gzip strace python3 xfsprogs btrfs-progs ntfs-3g exfatprogs
# exfat-fuse), about
# 20 GiB free in TMPDIR, 6 GiB of memory for the tmpfs and some minutes.
#
# This machine's speed drifts between blocks of runs, so the two commands
# of a case are timed in alternation: each round runs both once, in random
# order, and a case's figure is the median of its rounds' ratios.
#
#   bench/run.sh              # all cases
#   ROUNDS=5 bench/run.sh     # fewer rounds per case
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-11}

# A tool found missing at the end would throw the whole run away.
for tool in hyperfine /usr/bin/time gnuplot xz gzip strace python3 \
  mkfs.xfs mkfs.btrfs; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh needs $tool" >&2; exit 1; }
done

# Its own build folder, so that the tests' build keeps its settings.
cmake -S "$top" -B "$top/build/bench" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$top/build/bench" --target byteput >/dev/null
tool="$top/build/bench/byteput"

work=$(mktemp -d "${TMPDIR:-/tmp}/byteput-bench-XXXXXX")
mounts=()
loops=()
cleanup() {
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null || true; done
  for mount in "${mounts[@]}"; do umount "$mount" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

GiB=$((1 << 30))
MiB=$((1 << 20))
dd_copy="dd bs=1M conv=notrunc status=none"

# A filesystem of TYPE on a loop device over an image in the work folder,
# or a tmpfs, mounted on the folder of that name.
mount_filesystem() {
  local type=$1 size=$2
  mkdir -p "$type"
  if [ "$type" = tmpfs ]; then
    mount -t tmpfs -o "size=$size" tmpfs tmpfs
  else
    truncate -s "$size" "$type.img"
    "mkfs.$type" -q "$type.img" >/dev/null 2>&1 || "mkfs.$type" -f -q "$type.img" >/dev/null
    mount -o loop "$type.img" "$type"
  fi
  mounts+=("$work/$type")
}

echo "making data in $work" >&2
head -c "$GiB" /dev/urandom >src_1g
cp src_1g dst_1g
head -c 16 /dev/urandom >patch_16
head -c $((128 * MiB)) /dev/urandom >same_128m
# A disk image as they come: some data, much empty space.
{ head -c $((256 * MiB)) src_1g; head -c $((768 * MiB)) /dev/zero; } |
  xz -1 -T0 >image.xz
for type in tmpfs xfs btrfs; do
  mount_filesystem "$type" 6G
  cp src_1g "$type/src_1g"
  cp src_1g "$type/dst_1g"
done
truncate -s $((1100 * MiB)) loop_on_disk
loops+=("$(losetup --find --show loop_on_disk)")
truncate -s $((1100 * MiB)) tmpfs/loop_in_memory
loops+=("$(losetup --find --show tmpfs/loop_in_memory)")
disk_loop=${loops[0]}
memory_loop=${loops[1]}
# Loop devices over files in memory with 512- and 4096-byte sectors.
truncate -s $((300 * MiB)) tmpfs/loop_512 tmpfs/loop_4096
loops+=("$(losetup --find --show tmpfs/loop_512)")
sectors_512=${loops[2]}
loops+=("$(losetup --find --show --sector-size 4096 tmpfs/loop_4096)")
sectors_4096=${loops[3]}
head -c $((256 * MiB)) src_1g >src_256m
# A 512 MiB disk image with an eighth of it data, in eight runs, as gzip
# leaves it, and a loop device in memory to write it into.
truncate -s $((512 * MiB)) image_512m
for run in 0 1 2 3 4 5 6 7; do
  dd if=src_1g of=image_512m bs=1M seek=$((run * 64 + 3)) skip=$((run * 8)) \
    count=8 conv=notrunc status=none
done
gzip -1 -c image_512m >image.gz
rm image_512m
truncate -s $((512 * MiB)) tmpfs/loop_gz
loops+=("$(losetup --find --show tmpfs/loop_gz)")
gz_loop=${loops[4]}
# A thin image: 1 GiB with 100 MiB of data in ten runs.
truncate -s "$GiB" sparse_1g
for run in 0 1 2 3 4 5 6 7 8 9; do
  dd if=src_1g of=sparse_1g bs=1M seek=$((run * 100 + 7)) skip=$((run * 10)) \
    count=10 conv=notrunc status=none
done
# Reads the source from the cache, as for the other cases.
cat src_1g >/dev/null

# time_rounds NAME SHELL PREPARE OURS THEIRS: times both commands once per
# round in random order (with a shell when SHELL is "shell", for pipes;
# PREPARE always runs in one, since hyperfine -N splits it into words) and
# prints "ours_median dd_median ratio_median ratio_min ratio_max".
time_rounds() {
  local name=$1 shell=$2 prepare=$3 ours=$4 theirs=$5 round
  local mode=(-N)
  [ "$shell" = shell ] && mode=()
  : >"$name.times"
  for ((round = 0; round <= rounds; round++)); do
    local order=(-n byteput "$ours" -n dd "$theirs")
    ((RANDOM % 2)) && order=(-n dd "$theirs" -n byteput "$ours")
    hyperfine "${mode[@]}" --style none --runs 1 \
      --prepare "bash -c $(printf %q "$prepare")" \
      --export-json "$name.json" "${order[@]}" >/dev/null 2>&1
    # Round 0 warms the cache and is not counted.
    ((round > 0)) && python3 - "$name.json" >>"$name.times" <<'EOF'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
print(*(runs[tool]["times"][0] for tool in ("byteput", "dd")),
      *(runs[tool]["user"] + runs[tool]["system"] for tool in ("byteput", "dd")))
EOF
  done
  python3 - "$name.times" <<'EOF'
import statistics, sys
rounds = [tuple(map(float, line.split())) for line in open(sys.argv[1])]
ratios = sorted(r[0] / r[1] for r in rounds)
print(*(statistics.median(r[i] for r in rounds) for i in (0, 1)),
      statistics.median(ratios), ratios[0], ratios[-1],
      *(statistics.median(r[i] for r in rounds) for i in (2, 3)))
EOF
}

# Peak resident set size in MiB of PROGRAM, run at the end of the shell
# text BEFORE (empty, or a pipe into it).
peak_mib() {
  bash -c "$1 /usr/bin/time -f %M -o $work/peak.txt $2" >/dev/null
  awk '{ printf "%.1f", $1 / 1024 }' peak.txt
}

# The threads byteput ran with: its own and those it started.
threads_of() {
  bash -c "$1 strace -f -qq -e trace=clone,clone3 -o $work/clones.txt $2" \
    >/dev/null 2>&1
  echo $((1 + $(grep -c 'clone' clones.txt || true)))
}

rows=()
targets=()
not_met=()
commands=()
# run_case ID TITLE SHELL PREPARE OURS THEIRS TARGET [BEFORE_OURS
# PROGRAM_OURS BEFORE_DD PROGRAM_DD]: times the case, measures the peak
# memory and threads, adds its rows. Without the last four, OURS and THEIRS
# are programs run alone. PREPARE runs before every timed command.
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }

run_case() {
  local id=$1 title=$2 shell=$3 prepare=$4 ours=$5 theirs=$6 target=$7
  local before_ours=${8:-$prepare;} program_ours=${9:-$ours}
  local before_dd=${10:-$prepare;} program_dd=${11:-$theirs}
  echo "case $id: $title" >&2
  local times ours_s dd_s ratio low high
  times=$(time_rounds "$id" "$shell" "$prepare" "$ours" "$theirs")
  local ours_cpu dd_cpu
  read -r ours_s dd_s ratio low high ours_cpu dd_cpu <<<"$times"
  ratio=$(printf %.2f "$ratio")
  local peak_ours peak_dd threads
  peak_ours=$(peak_mib "$before_ours" "$program_ours")
  peak_dd=$(peak_mib "$before_dd" "$program_dd")
  threads=$(threads_of "$before_ours" "$program_ours")
  rows+=("| $id | $title | $(ms "$ours_s") | $(ms "$dd_s") | $ratio | $(printf '%.2f–%.2f' "$low" "$high") | $(ms "$ours_cpu") | $(ms "$dd_cpu") | $threads | $peak_ours | $peak_dd |")
  # The commands as run from the repository, without this machine's path.
  local shown=${ours//$top\//}
  commands+=("| $id | \`${shown//|/\\|}\` | \`${theirs//|/\\|}\` |")
  if [ -n "$target" ]; then
    local verdict
    verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t) ? "met" : "NOT met" }')
    targets+=("| $id. $title at most $target of dd's time | $ratio | $verdict |")
    [ "$verdict" = met ] || not_met+=("$id")
  fi
  targets+=("| $id. peak memory at most 16 MiB | $peak_ours | $(awk -v a="$peak_ours" 'BEGIN { print (a <= 16) ? "met" : "NOT met" }') |")
}

# The same copy by both tools: FILE_ARGS for byteput, dd's operands after.
dd_at() { echo "$dd_copy if=$1 of=$2 seek=$3 oflag=seek_bytes"; }

run_case a "1 GiB over 1 GiB at offset 4096, ext4" direct true \
  "$tool src_1g dst_1g 4096" "$(dd_at src_1g dst_1g 4096)" 0.62
run_case b "1 GiB over 1 GiB at offset 4096, tmpfs" direct true \
  "$tool tmpfs/src_1g tmpfs/dst_1g 4096" \
  "$(dd_at tmpfs/src_1g tmpfs/dst_1g 4096)" 0.62
run_case c "1 GiB appended to 1 GiB, ext4" direct \
  "truncate -s $GiB dst_1g && sync" "$tool src_1g dst_1g -1" \
  "$dd_copy if=src_1g of=dst_1g oflag=append" 0.55
truncate -s "$GiB" dst_1g
# Past the dirty pages the system lets build up before it writes back
# (about a tenth of memory), every writer waits on the writeback. Synced
# before every run, untimed.
head -c $((4 * GiB)) /dev/urandom >src_4g
cp src_4g dst_4g
run_case a4 "4 GiB over 4 GiB at offset 4096, ext4" direct sync \
  "$tool src_4g dst_4g 4096" "$(dd_at src_4g dst_4g 4096)" 0.6
run_case c4 "4 GiB appended to 4 GiB, ext4" direct \
  "truncate -s $((4 * GiB)) dst_4g && sync" "$tool src_4g dst_4g -1" \
  "$dd_copy if=src_4g of=dst_4g oflag=append" 0.6
rm src_4g dst_4g
run_case d "1 GiB over 1 GiB at offset 4097, ext4" direct true \
  "$tool src_1g dst_1g 4097" "$(dd_at src_1g dst_1g 4097)" 0.50
run_case e "1 GiB over 1 GiB at offset 4097, XFS" direct sync \
  "$tool xfs/src_1g xfs/dst_1g 4097" "$(dd_at xfs/src_1g xfs/dst_1g 4097)" 0.50
run_case f "1 GiB over 1 GiB at offset 4097, tmpfs" direct true \
  "$tool tmpfs/src_1g tmpfs/dst_1g 4097" \
  "$(dd_at tmpfs/src_1g tmpfs/dst_1g 4097)" 0.50
run_case g "1 GiB over 1 GiB at offset 4097, Btrfs" direct sync \
  "$tool btrfs/src_1g btrfs/dst_1g 4097" \
  "$(dd_at btrfs/src_1g btrfs/dst_1g 4097)" 0.85
run_case h "1 GiB over 1 GiB at offset 4096, XFS (reflink)" direct sync \
  "$tool xfs/src_1g xfs/dst_1g 4096" "$(dd_at xfs/src_1g xfs/dst_1g 4096)" 0.05
run_case i "1 GiB over 1 GiB at offset 4096, Btrfs" direct sync \
  "$tool btrfs/src_1g btrfs/dst_1g 4096" \
  "$(dd_at btrfs/src_1g btrfs/dst_1g 4096)" 0.45
run_case j "1 GiB into a loop device over a file in tmpfs, at 4096" direct \
  true "$tool src_1g $memory_loop 4096" "$(dd_at src_1g "$memory_loop" 4096)" \
  0.40
run_case k "the same, against dd conv=fsync" direct true \
  "$tool src_1g $memory_loop 4096" \
  "dd bs=1M conv=notrunc,fsync status=none if=src_1g of=$memory_loop seek=4096 oflag=seek_bytes" \
  ""
run_case l "1 GiB into a loop device over a file on ext4, at 4096" direct \
  true "$tool src_1g $disk_loop 4096" "$(dd_at src_1g "$disk_loop" 4096)" ""
run_case m "the same, against dd conv=fsync" direct true \
  "$tool src_1g $disk_loop 4096" \
  "dd bs=1M conv=notrunc,fsync status=none if=src_1g of=$disk_loop seek=4096 oflag=seek_bytes" \
  ""

{ head -c 4096 same_128m; cat same_128m; } >same_expected
run_case n "128 MiB moved up by 4096 bytes in one file" direct \
  "cp same_128m same_work" "$tool same_work same_work 4096 $((128 * MiB))" \
  "$dd_copy if=same_work of=same_work seek=4096 oflag=seek_bytes count=128" \
  1.0
cp same_128m same_work && $tool same_work same_work 4096 $((128 * MiB)) >/dev/null
cmp -s same_work same_expected && same_ok=right || same_ok=WRONG
cp same_128m same_work && $dd_copy if=same_work of=same_work seek=4096 oflag=seek_bytes count=128
cmp -s same_work same_expected && same_dd_ok=right || same_dd_ok=wrong
targets+=("| n. the file afterwards | byteput's is $same_ok, dd's is $same_dd_ok | $([ "$same_ok" = right ] && echo met || echo NOT met) |")

run_case o "16 B into the last 16 B of 1 GiB" direct true \
  "$tool patch_16 dst_1g $((GiB - 16))" "$(dd_at patch_16 dst_1g $((GiB - 16)))" \
  ""
# The floor of a tiny patch: an empty static C program, started the same
# way. The patch at 64 bytes before the end lies at the source's alignment
# (the kernel could copy it), at 16 before it does not.
printf 'int main(void) { return 0; }\n' >empty.c
cc -O2 -static -o empty empty.c
for at in 16 64; do
  run_case "o$at" "16 B at $at B before the end of 1 GiB, against an empty static C program" \
    direct true "$tool patch_16 dst_1g $((GiB - at))" "$work/empty" 1.10
done
# The same patch through an overlay mount, whose real file the tool
# follows down its layers before it writes.
if mkdir -p lower upper overlay_work merged &&
  cp patch_16 lower/patch_16 && truncate -s "$GiB" lower/dst_1g &&
  mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=overlay_work merged 2>/dev/null; then
  mounts+=("$work/merged")
  echo x >>merged/dst_1g # copied up once, as a patched file is
  run_case o16-overlay "16 B at 16 B before the end of 1 GiB through an overlay, against an empty static C program" \
    direct true "$tool merged/patch_16 merged/dst_1g $((GiB - 16))" "$work/empty" 1.15
fi
run_case p "1 GiB from a pipe over 1 GiB" shell true \
  "cat src_1g | $tool /dev/stdin dst_1g 0" \
  "cat src_1g | dd of=dst_1g bs=1M conv=notrunc status=none" 0.40 \
  "cat src_1g |" "$tool /dev/stdin dst_1g 0" \
  "cat src_1g |" "dd of=dst_1g bs=1M conv=notrunc status=none"
counted_peak=$(peak_mib "cat src_1g |" "$tool /dev/stdin dst_1g 0 $GiB")
targets+=("| p. peak memory with a count of 1 GiB under 16 MiB | $counted_peak | $(awk -v a="$counted_peak" 'BEGIN { print (a < 16) ? "met" : "NOT met" }') |")
cp src_1g dst_image
run_case q "a 1 GiB image through xz -dc at 1 MiB" shell true \
  "xz -dc image.xz | $tool /dev/stdin dst_image 1048576" \
  "xz -dc image.xz | dd of=dst_image bs=1M seek=1 conv=notrunc status=none" \
  1.0 "xz -dc image.xz |" "$tool /dev/stdin dst_image 1048576" \
  "xz -dc image.xz |" "dd of=dst_image bs=1M seek=1 conv=notrunc status=none"

# gzip writes its output in pieces of 8 to 32 KiB; the copy's blocks are
# filled from the stream before they are written, so its zeros are holes.
gz_ours="$tool /dev/stdin $gz_loop 0"
gz_dd="dd of=$gz_loop bs=1M iflag=fullblock conv=fsync status=none"
run_case gz-device "a 512 MiB image, 1/8 data, through gzip -dc into a loop device in memory, against dd conv=fsync" \
  shell true "gzip -dc image.gz | $gz_ours" "gzip -dc image.gz | $gz_dd" 0.8 \
  "gzip -dc image.gz |" "$gz_ours" "gzip -dc image.gz |" "$gz_dd"
run_case gz-alone "the same, against gzip -dc alone into /dev/null" \
  shell true "gzip -dc image.gz | $gz_ours" "gzip -dc image.gz >/dev/null" \
  1.15 "gzip -dc image.gz |" "$gz_ours" "" "gzip -dc image.gz"

for device in "512 $sectors_512" "4096 $sectors_4096"; do
  read -r sector loop <<<"$device"
  for offset in 100 4161 4096; do
    id=u$sector.$offset
    run_case "$id" "256 MiB into a loop device in memory, $sector-byte sectors, at $offset, against dd conv=fsync" \
      direct true "$tool src_256m $loop $offset" \
      "dd bs=1M conv=notrunc,fsync status=none if=src_256m of=$loop seek=$offset oflag=seek_bytes" \
      "$([ "$offset" = 4096 ] && echo 0.32 || echo 0.42)"
  done
done

# allocated_kib PREPARE COMMAND [FILE]: what the destination FILE ("thin")
# holds allocated after COMMAND, run once after PREPARE.
allocated_kib() {
  bash -c "$1; $2" >/dev/null 2>&1
  du -k "${3:-thin}" | cut -f1
}
sparse_rows=()
sparse_case() {
  local id=$1 title=$2 shell=$3 prepare=$4 ours=$5 theirs=$6 target=$7
  local file=${8:-thin}
  run_case "$id" "$title" "$shell" "$prepare" "$ours" "$theirs" "$target"
  ours_kib=$(allocated_kib "$prepare" "$ours" "$file")
  sparse_rows+=("| $id | $title | $ours_kib | $(allocated_kib "$prepare" "$theirs" "$file") |")
}
sparse_case A "1 GiB with 10% data in ten runs into a new sparse file" \
  direct "truncate -s 0 thin" "$tool sparse_1g thin 0" \
  "$dd_copy if=sparse_1g of=thin" 0.15
source_kib=$(du -k sparse_1g | cut -f1)
targets+=("| A. allocation at most the source's $source_kib KiB + 2 MiB | $ours_kib KiB | $(awk -v a="$ours_kib" -v b="$source_kib" 'BEGIN { print (a <= b + 2048) ? "met" : "NOT met" }') |")
head -c "$GiB" /dev/urandom >thick_1g
sparse_case B "the same into an allocated 1 GiB file" \
  direct "cp thick_1g thin" "$tool sparse_1g thin 0" \
  "$dd_copy if=sparse_1g of=thin" 0.30
sparse_case C "the same through cat and a pipe into an empty file" \
  shell "truncate -s 0 thin" "cat sparse_1g | $tool /dev/stdin thin 0" \
  "cat sparse_1g | dd of=thin bs=1M conv=notrunc status=none" 0.85

# FUSE answers no SEEK_HOLE: on ntfs-3g a thin image looks like data
# throughout, and the source's holes would be written as zeros.
if command -v ntfs-3g >/dev/null && command -v mkntfs >/dev/null; then
  truncate -s 3G ntfs.img && mkntfs -Q -F ntfs.img >/dev/null 2>&1
  mkdir -p ntfs && ntfs-3g ntfs.img ntfs && mounts+=("$work/ntfs")
  sparse_case N "the same into a thin 1 GiB file on ntfs-3g" direct \
    "rm -f ntfs/thin && truncate -s 1G ntfs/thin" \
    "$tool sparse_1g ntfs/thin 0" "$dd_copy if=sparse_1g of=ntfs/thin" 0.2 \
    ntfs/thin
  targets+=("| N. allocation at most the source's $source_kib KiB + 8 MiB | $ours_kib KiB | $(awk -v a="$ours_kib" -v b="$source_kib" 'BEGIN { print (a <= b + 8192) ? "met" : "NOT met" }') |")
fi

# A refreshed image is on disk and mostly not in memory: the same copy
# into the allocated file written back and dropped from the cache.
sparse_case B2 "the same into an allocated 1 GiB file on disk, not cached" \
  direct "cp thick_1g thin && sync && echo 1 >/proc/sys/vm/drop_caches" \
  "$tool sparse_1g thin 0" "$dd_copy if=sparse_1g of=thin" 0.5
rm thick_1g
# make_runs FILE COUNT: a fragmented image of COUNT runs of 4 KiB of data,
# one every 68 KiB.
make_runs() {
  python3 - "$1" "$2" <<'EOF2'
import os, sys
path, count = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
data = os.urandom(4096)
for run in range(count):
    os.pwrite(fd, data, run * 68 * 1024)
os.ftruncate(fd, count * 68 * 1024)
os.close(fd)
EOF2
}
# 160,000 runs (10.4 GiB, 625 MiB of data) into a new file, against cp
# --sparse=always.
make_runs runs_160k 160000
run_case F "a new file from 160,000 runs of 4 KiB every 68 KiB, against cp --sparse=always" \
  direct "truncate -s 0 runs_copy && sync" "$tool runs_160k runs_copy 0" \
  "cp --sparse=always runs_160k runs_copy" 1.0
rm runs_160k runs_copy
# XFS allocates ahead of a growing file on its own: a new file there from
# 4096 runs of 4 KiB every 68 KiB (272 MiB), against cp --sparse=always,
# which punches what XFS kept in the holes.
make_runs runs_4096 4096
sparse_case X "a new file on XFS from 4096 runs of 4 KiB every 68 KiB, against cp --sparse=always" \
  direct "rm -f xfs/runs_copy && touch xfs/runs_copy && sync" "$tool runs_4096 xfs/runs_copy 0" \
  "cp --sparse=always runs_4096 xfs/runs_copy" 1.0 xfs/runs_copy
cp_kib=$(allocated_kib "rm -f xfs/runs_copy && touch xfs/runs_copy" "cp --sparse=always runs_4096 xfs/runs_copy" xfs/runs_copy)
targets+=("| X. allocation at most cp's $cp_kib KiB + 1 MiB | $ours_kib KiB | $(awk -v a="$ours_kib" -v b="$cp_kib" 'BEGIN { print (a <= b + 1024) ? "met" : "NOT met" }') |")
rm -f xfs/runs_copy
# Btrfs shares the blocks of a run of whole pages in one call, however
# short: the same runs, against cp, which shares them too.
cp runs_4096 btrfs/runs_4096
sparse_case Xb "a new file on Btrfs from 4096 runs of 4 KiB every 68 KiB, against cp --sparse=always" \
  direct "rm -f btrfs/runs_copy && touch btrfs/runs_copy && sync" \
  "$tool btrfs/runs_4096 btrfs/runs_copy 0" \
  "cp --sparse=always btrfs/runs_4096 btrfs/runs_copy" 1.0 btrfs/runs_copy
rm -f runs_4096 btrfs/runs_4096 btrfs/runs_copy
# A thin source with unwritten extents (fallocate, then ten 10 MiB runs
# written), read once so that its pages are cached: its unwritten extents
# are holes to the copy, as to cp.
truncate -s 0 thin_cached && fallocate -l "$GiB" thin_cached
for run in 0 1 2 3 4 5 6 7 8 9; do
  dd if=src_1g of=thin_cached bs=1M seek=$((run * 100 + 7)) skip=$((run * 10)) \
    count=10 conv=notrunc status=none
done
cat thin_cached >/dev/null
sparse_case T "a new file from a cached 1 GiB source of unwritten extents and 100 MiB of data, against cp --sparse=always" \
  direct "truncate -s 0 thin" "$tool thin_cached thin 0" \
  "cp --sparse=always thin_cached thin" 1.0
cp_kib=$(allocated_kib "truncate -s 0 thin" "cp --sparse=always thin_cached thin")
targets+=("| T. allocation at most cp's $cp_kib KiB + 1 MiB | $ours_kib KiB | $(awk -v a="$ours_kib" -v b="$cp_kib" 'BEGIN { print (a <= b + 1024) ? "met" : "NOT met" }') |")
rm thin_cached

# exFAT through FUSE: one daemon takes the writes, so one writer goes as
# fast as several; a 320 MiB overwrite against dd conv=fsync, since the
# tool flushes a filesystem that stores writes late before its report.
if command -v mount.exfat-fuse >/dev/null && command -v mkfs.exfat >/dev/null; then
  truncate -s 1G exfat.img && mkfs.exfat exfat.img >/dev/null
  loops+=("$(losetup --find --show exfat.img)")
  mkdir -p exfat && mount.exfat-fuse "${loops[-1]}" exfat >/dev/null &&
    mounts+=("$work/exfat")
  head -c $((320 * MiB)) src_1g >src_320m
  cp src_320m exfat/dst_320m
  run_case E "320 MiB over 320 MiB at offset 0 on exFAT through FUSE, against dd conv=fsync" \
    direct true "$tool src_320m exfat/dst_320m 0" \
    "dd bs=1M conv=notrunc,fsync status=none if=src_320m of=exfat/dst_320m" 1.0
  run_case E2 "the same, against plain dd" \
    direct true "$tool src_320m exfat/dst_320m 0" \
    "dd bs=1M conv=notrunc status=none if=src_320m of=exfat/dst_320m" 1.15
fi

cold="bash -c 'sync; echo 3 > /proc/sys/vm/drop_caches'"
run_case r "1 GiB over 1 GiB at offset 4096, ext4, cold cache" direct "$cold" \
  "$tool src_1g dst_1g 4096" "$(dd_at src_1g dst_1g 4096)" 0.8
run_case s "1 GiB over 1 GiB at offset 4097, ext4, cold cache" direct "$cold" \
  "$tool src_1g dst_1g 4097" "$(dd_at src_1g dst_1g 4097)" ""

echo "throughput against copy size" >&2
: >throughput.dat
for ((size = 4096; size <= GiB; size *= 4)); do
  head -c "$size" src_1g >src_t
  read -r ours dd _ <<<"$(time_rounds "t$size" direct true \
    "$tool src_t dst_1g 4096" "$(dd_at src_t dst_1g 4096)")"
  awk -v n="$size" -v a="$ours" -v b="$dd" \
    'BEGIN { printf "%d %.1f %.1f\n", n, n / a / 1048576, n / b / 1048576 }' \
    >>throughput.dat
done

# Why a row misses its target, as far as it is known; the report gives
# the reason of each row that misses it in this run, and only those.
declare -A why=(
  [a]="a: the machine's speed drifts between runs by more than this row's margin (the same build gave 0.53 and 0.64 in two runs of 2027-01-03); its spread shows it."
  [c]="c: as a; each write past the end waits for the one before while ext4 adds the file's pages, and 1 GiB written from memory alone took 0.52 to 0.57 of dd's time here."
  [b]="b (tmpfs): the copy is the processor moving pages twice, into the buffers and into the page cache, in ranges side by side; the ratio follows dd's own time there, which changes between runs more than byteput's."
  [f]="f: as b, with the shift of one byte moved by vector loads and stores."
  [a4]="a4: past the dirty pages the system lets build up, every writer waits on the writeback, and two ranges go as fast as four for half the processor time (\`most_ranges_past_dirty_limit\`); the disk's writeback sets the ratio, whose spread is wide."
  [c4]="c4: as a4."
  [h]="h: sharing the blocks on XFS takes 3 ms; the rest is XFS dropping the 1 GiB of pages that dd's run before it left in the cache."
  [n]="n: one read and one write of each byte is the floor of a move within one file, which dd's result (wrong: it reads bytes it has already written) does not pay."
  [o16]="o16: the start of a static program and the tool's 37 system calls, against the empty program's 14; a run with no arguments takes about half the difference."
  [o64]="o64: as o16."
  [o16-overlay]="o16-overlay: through an overlay the check for devices in use follows every loop device of the machine (about eleven calls each), since a loop device over an overlay file may lie on the destination: the figure grows with the loop devices attached."
  [p]="p: within the spread of its rounds; the pipe's own pace is the floor, a consumer that only reads the pipe taking about 0.7 of the tool's time."
  [gz-alone]="gz-alone: gzip's writes into the pipe are the floor; the stream is read ahead on a thread of its own and written back to the device block by block."
  [u512.4096]="u512.4096: the loop driver's one worker is the floor; a direct pwrite into the backing file takes about as long."
  [u4096.4096]="u4096.4096: as u512.4096."
  [B]="B: ext4's ZERO_RANGE first writes back and drops the pages it holds, so the holes' zeros are written into a file in the cache, as dd writes them."
  [B2]="B2: each hole is zeroed in one ZERO_RANGE, which on this disk, mounted with discard, waits for the discard; the rest is the cold read of the source's data. Reading the next runs ahead and zeroing on threads of their own is not built."
  [X]="X: one kernel copy per run of whole pages, as cp makes; within the spread of cp's time."
  [Xb]="Xb: one kernel copy per run of whole pages, as cp makes, and the destination's map looked at per window; where the rest of the time goes on Btrfs is not found yet."
  [T]="T: each MiB of the source's unwritten extents that the cache holds is read to tell stored data from zeros, as cp reads it, through one more buffer: a filesystem may end a page's write back before it marks the extent written (Btrfs does), so a clean page there may be data."
  [E]="E: the flushes that bound what a late failure loses (about a second's writes) stall the copy; FUSE holds the file's lock through each."
  [E2]="E2: against plain dd, which reports before the filesystem has stored anything, those flushes are the floor."
  [r]="r: cold runs vary by a factor of two here, and the disk reads 1 GiB in about 0.3 s."
)

mkdir -p "$top/docs"
gnuplot <<EOF
set terminal pngcairo size 900,540 font ",11"
set output "$top/docs/throughput.png"
set title "Copy throughput against copy size, ext4 (medians of $rounds rounds)"
set logscale xy 2
set xlabel "bytes copied"
set ylabel "MiB/s"
set format x "%.0b%B"
set key top left
set grid
plot "$work/throughput.dat" using 1:2 with linespoints lw 2 title "byteput", \
     "$work/throughput.dat" using 1:3 with linespoints lw 2 title "dd bs=1M"
EOF

{
  echo "# Benchmarks: byteput against dd"
  echo
  echo "Written by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo
  echo "## Machine"
  echo
  echo "- $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) processors, $(free -g | awk '/Mem:/ { print $2 }') GiB"
  echo "- Linux $(uname -r); ext4 is the filesystem of \`${TMPDIR:-/tmp}\` ($(findmnt -no FSTYPE -T "$work")), XFS and Btrfs are made fresh on loop devices over 6 GiB images there, tmpfs is 6 GiB"
  echo "- $(dd --version | head -1), $(hyperfine --version), $(xz --version | head -1)"
  echo "- warm page cache unless the case says cold; $rounds rounds per case after one that"
  echo "  is not counted, each running both commands once in random order; the"
  echo "  times are medians, byteput/dd is the median of the rounds' ratios and"
  echo "  the spread their lowest and highest; CPU is user and system time,"
  echo "  the median of the rounds"
  echo
  echo "## Results"
  echo
  echo "| | case | byteput ms | dd ms | byteput/dd | spread | byteput CPU ms | dd CPU ms | byteput threads | byteput peak MiB | dd peak MiB |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "## Targets"
  echo
  echo "| target | figure | |"
  echo "|---|---|---|"
  printf '%s\n' "${targets[@]}"
  echo
  echo "## Commands"
  echo
  echo "| | byteput | dd |"
  echo "|---|---|---|"
  printf '%s\n' "${commands[@]}"
  echo
  echo "In c the destination is cut back to 1 GiB and written back before"
  echo "every run (the last run's 1 GiB of dirty pages would else be written"
  echo "back during the next), in n the"
  echo "file is restored before every run, in r and s the page cache is dropped"
  echo "before every run, and in e, g, h and i the dirty pages are written back"
  echo "before every run (XFS and Btrfs write back a file's pages before they"
  echo "share its blocks, which would charge each tool for the other's writes);"
  echo "none of that is timed. The image of q holds 256 MiB"
  echo "of data and 768 MiB of zeros, compressed with \`xz -1\`. p and q run"
  echo "through a shell, whose start hyperfine subtracts."
  echo
  echo "## Where a target is not met, and why"
  echo
  if ((${#not_met[@]} == 0)); then
    echo "Every target of time is met."
  fi
  for id in "${not_met[@]}"; do
    echo "- ${why[$id]:-$id: not explained yet.}"
  done
  echo
  echo "## Sparse images: allocation afterwards"
  echo
  echo "| | case | byteput KiB | dd KiB |"
  echo "|---|---|---|---|"
  printf '%s\n' "${sparse_rows[@]}"
  echo
  echo "## Throughput against copy size"
  echo
  echo "![throughput](throughput.png)"
  echo
  echo "| bytes | byteput MiB/s | dd MiB/s |"
  echo "|---|---|---|"
  awk '{ printf "| %d | %s | %s |\n", $1, $2, $3 }' throughput.dat
} >"$top/docs/benchmarks.md"
echo "wrote $top/docs/benchmarks.md" >&2
