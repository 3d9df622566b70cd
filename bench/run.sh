#!/usr/bin/env bash
# Times byteput and dd side by side on the same work and writes
# docs/benchmarks.md with a plot. Needs hyperfine, GNU time and gnuplot
# (Debian: apt-get install -y hyperfine time gnuplot-nox), about 4 GiB free
# in TMPDIR and a few minutes.
#
#   bench/run.sh            # all cases
#   RUNS=3 bench/run.sh     # fewer timed runs per command
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-10}
warmup=${WARMUP:-3}

# Its own build folder, so that the tests' build keeps its settings.
cmake -S "$top" -B "$top/build/bench" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$top/build/bench" --target byteput >/dev/null
tool="$top/build/bench/byteput"

work=$(mktemp -d "${TMPDIR:-/tmp}/byteput-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

GiB=$((1 << 30))
MiB=$((1 << 20))
echo "making data in $work" >&2
head -c "$GiB" /dev/urandom >src_1g
cp src_1g dst_1g
head -c 16 /dev/urandom >patch_16
head -c $((256 * MiB)) /dev/urandom >same_256m

dd_copy="dd bs=1M conv=notrunc status=none"

# Median seconds of each command, one per line, from hyperfine's CSV.
medians() { tail -n +2 "$1" | cut -d, -f4; }

# time_pair NAME BYTEPUT_COMMAND DD_COMMAND [PREPARE]: hyperfine runs both in
# one go; prints "byteput_median dd_median".
time_pair() {
  local name=$1 ours=$2 theirs=$3 prepare=${4:-true}
  hyperfine -N --style basic --warmup "$warmup" --runs "$runs" \
    --prepare "$prepare" --export-csv "$name.csv" \
    --command-name byteput "$ours" --command-name dd "$theirs" >&2
  medians "$name.csv" | paste -sd' '
}

# Peak resident set size in MiB of one run of COMMAND.
peak_mib() {
  /usr/bin/time -f %M -o peak.txt "$@" >/dev/null
  awk '{ printf "%.1f", $1 / 1024 }' peak.txt
}

rows=()
ratio=
# add_row CASE TIMES PEAK_OURS PEAK_DD NOTE: one row of the results table;
# leaves byteput/dd in $ratio.
add_row() {
  local ours dd
  read -r ours dd <<<"$2"
  ratio=$(awk -v a="$ours" -v b="$dd" 'BEGIN { printf "%.2f", a / b }')
  rows+=("| $1 | $(awk -v s="$ours" 'BEGIN { printf "%.1f", s * 1000 }') | $(awk -v s="$dd" 'BEGIN { printf "%.1f", s * 1000 }') | $ratio | $3 | $4 | $5 |")
}

echo "case a: 1 GiB over 1 GiB at offset 4096" >&2
a_ours="$tool src_1g dst_1g 4096"
a_dd="$dd_copy if=src_1g of=dst_1g seek=4096 oflag=seek_bytes"
a_times=$(time_pair a "$a_ours" "$a_dd")
add_row "a. 1 GiB over 1 GiB at offset 4096" "$a_times" \
  "$(peak_mib $a_ours)" "$(peak_mib $a_dd)" ""
a_ratio=$ratio
truncate -s "$GiB" dst_1g

echo "case b: 1 GiB appended to 1 GiB" >&2
b_ours="$tool src_1g dst_1g -1"
b_dd="$dd_copy if=src_1g of=dst_1g oflag=append"
b_times=$(time_pair b "$b_ours" "$b_dd" "truncate -s $GiB dst_1g")
add_row "b. 1 GiB appended to 1 GiB" "$b_times" \
  "$(peak_mib $b_ours)" "$(truncate -s "$GiB" dst_1g; peak_mib $b_dd)" ""
b_ratio=$ratio
truncate -s "$GiB" dst_1g

echo "case c: 16 B into the last 16 B of 1 GiB" >&2
c_ours="$tool patch_16 dst_1g $((GiB - 16))"
c_dd="$dd_copy if=patch_16 of=dst_1g seek=$((GiB - 16)) oflag=seek_bytes"
c_times=$(time_pair c "$c_ours" "$c_dd")
add_row "c. 16 B into the last 16 B of 1 GiB" "$c_times" \
  "$(peak_mib $c_ours)" "$(peak_mib $c_dd)" ""
c_ratio=$ratio

echo "case d: 256 MiB onto itself at offset 4096" >&2
same=$((256 * MiB))
{ head -c 4096 same_256m; cat same_256m; } >same_expected
d_ours="$tool same_work same_work 4096 $same"
d_dd="$dd_copy if=same_work of=same_work seek=4096 oflag=seek_bytes count=256"
d_times=$(time_pair d "$d_ours" "$d_dd" "cp same_256m same_work")
cp same_256m same_work && $d_ours >/dev/null
cmp -s same_work same_expected && d_ours_ok=right || d_ours_ok=WRONG
cp same_256m same_work && $d_dd
cmp -s same_work same_expected && d_dd_ok=right || d_dd_ok=wrong
cp same_256m same_work
add_row "d. 256 MiB onto itself at offset 4096" "$d_times" \
  "$(peak_mib $d_ours)" "$(cp same_256m same_work; peak_mib $d_dd)" \
  "byteput's result is $d_ours_ok, dd's is $d_dd_ok"
d_ratio=$ratio

echo "case e: throughput against copy size" >&2
: >throughput.dat
for ((size = 4096; size <= GiB; size *= 4)); do
  head -c "$size" src_1g >src_e
  read -r ours dd <<<"$(time_pair "e$size" "$tool src_e dst_1g 4096" \
    "$dd_copy if=src_e of=dst_1g seek=4096 oflag=seek_bytes")"
  awk -v n="$size" -v a="$ours" -v b="$dd" \
    'BEGIN { printf "%d %.1f %.1f\n", n, n / a / 1048576, n / b / 1048576 }' \
    >>throughput.dat
done

mkdir -p "$top/docs"
gnuplot <<EOF
set terminal pngcairo size 900,540 font ",11"
set output "$top/docs/throughput.png"
set title "Copy throughput against copy size (median of $runs runs)"
set logscale xy 2
set xlabel "bytes copied"
set ylabel "MiB/s"
set format x "%.0b%B"
set key top left
set grid
plot "$work/throughput.dat" using 1:2 with linespoints lw 2 title "byteput", \
     "$work/throughput.dat" using 1:3 with linespoints lw 2 title "dd bs=1M"
EOF

met() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "met" : "NOT met" }'; }
peak_a_ours=$(echo "${rows[0]}" | cut -d'|' -f6 | tr -d ' ')
peak_a_dd=$(echo "${rows[0]}" | cut -d'|' -f7 | tr -d ' ')
peak_gap=$(awk -v a="$peak_a_ours" -v b="$peak_a_dd" 'BEGIN { printf "%.1f", a - b }')

{
  echo "# Benchmarks: byteput against dd"
  echo
  echo "Written by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo
  echo "## Machine"
  echo
  echo "- $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores, $(free -g | awk '/Mem:/ { print $2 }') GiB"
  echo "- Linux $(uname -r), files on $(findmnt -no FSTYPE -T "$work" || stat -f -c %T "$work") in \`${TMPDIR:-/tmp}\`"
  echo "- $(dd --version | head -1), $(hyperfine --version)"
  echo "- warm page cache: $warmup warm-up runs, then $runs timed runs per command; medians"
  echo
  echo "## Commands"
  echo
  echo "| case | byteput | dd |"
  echo "|---|---|---|"
  echo "| a | \`byteput src_1g dst_1g 4096\` | \`$a_dd\` |"
  echo "| b | \`byteput src_1g dst_1g -1\` | \`$b_dd\` |"
  echo "| c | \`byteput patch_16 dst_1g $((GiB - 16))\` | \`$c_dd\` |"
  echo "| d | \`byteput same_work same_work 4096 $same\` | \`$d_dd\` |"
  echo "| e | \`byteput src_e dst_1g 4096\` | \`$dd_copy if=src_e of=dst_1g seek=4096 oflag=seek_bytes\` |"
  echo
  echo "In b the destination is cut back to 1 GiB before every run, in d the"
  echo "file is restored before every run; neither is timed."
  echo
  echo "## Results"
  echo
  echo "| case | byteput ms | dd ms | byteput/dd | byteput peak MiB | dd peak MiB | note |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "## Targets"
  echo
  echo "| target | figure | |"
  echo "|---|---|---|"
  echo "| a at most 0.6 of dd's time | $a_ratio | $(met "$a_ratio" 0.6) |"
  echo "| b at most 0.6 of dd's time | $b_ratio | $(met "$b_ratio" 0.6) |"
  echo "| c at most 1.0 of dd's time | $c_ratio | $(met "$c_ratio" 1.0) |"
  echo "| a's peak memory at most 2 MiB above dd's | $peak_gap MiB above | $(met "$peak_gap" 2) |"
  echo "| d correct | byteput's result is $d_ours_ok | $([ "$d_ours_ok" = right ] && echo met || echo NOT met) |"
  echo "| d at most 1.0 of dd's time | $d_ratio | $(met "$d_ratio" 1.0) |"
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
