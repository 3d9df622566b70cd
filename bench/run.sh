#!/usr/bin/env bash
# Times byteput and dd side by side on the same work and writes
# docs/benchmarks.md with a plot. Needs hyperfine, GNU time, gnuplot, xz and
# python3 (Debian: apt-get install -y hyperfine time gnuplot-nox xz-utils
# python3), about 5 GiB free in TMPDIR and some minutes.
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
# A disk image as they come: some data, much empty space.
{ head -c $((256 * MiB)) src_1g; head -c $((768 * MiB)) /dev/zero; } |
  xz -1 -T0 >image.xz

dd_copy="dd bs=1M conv=notrunc status=none"

# time_rounds NAME SHELL PREPARE OURS THEIRS: times both commands once per
# round in random order (with a shell when SHELL is "shell", for pipes) and
# prints "ours_median dd_median ratio_median ratio_min ratio_max".
time_rounds() {
  local name=$1 shell=$2 prepare=$3 ours=$4 theirs=$5 round
  local mode=(-N)
  [ "$shell" = shell ] && mode=()
  : >"$name.times"
  for ((round = 0; round <= rounds; round++)); do
    local order=(-n byteput "$ours" -n dd "$theirs")
    ((RANDOM % 2)) && order=(-n dd "$theirs" -n byteput "$ours")
    hyperfine "${mode[@]}" --style none --runs 1 --prepare "$prepare" \
      --export-json "$name.json" "${order[@]}" >/dev/null 2>&1
    # Round 0 warms the cache and is not counted.
    ((round > 0)) && python3 - "$name.json" >>"$name.times" <<'EOF'
import json, sys
times = {r["command"]: r["times"][0] for r in json.load(open(sys.argv[1]))["results"]}
print(times["byteput"], times["dd"])
EOF
  done
  python3 - "$name.times" <<'EOF'
import statistics, sys
pairs = [tuple(map(float, line.split())) for line in open(sys.argv[1])]
ratios = sorted(a / b for a, b in pairs)
print(statistics.median(a for a, _ in pairs), statistics.median(b for _, b in pairs),
      statistics.median(ratios), ratios[0], ratios[-1])
EOF
}

# Peak resident set size in MiB of one run of the shell command COMMAND,
# PROGRAM being the one measured at its end.
peak_mib() {
  bash -c "$1 /usr/bin/time -f %M -o $work/peak.txt $2" >/dev/null
  awk '{ printf "%.1f", $1 / 1024 }' peak.txt
}

rows=()
targets=()
ratio=
# add_row CASE TIMES PEAK_OURS PEAK_DD NOTE: one row of the results table;
# leaves the median ratio in $ratio.
add_row() {
  local ours dd low high
  read -r ours dd ratio low high <<<"$2"
  ratio=$(printf %.2f "$ratio")
  rows+=("| $1 | $(awk -v s="$ours" 'BEGIN { printf "%.1f", s * 1000 }') | $(awk -v s="$dd" 'BEGIN { printf "%.1f", s * 1000 }') | $ratio | $(printf '%.2f–%.2f' "$low" "$high") | $3 | $4 | $5 |")
}

met() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "met" : "NOT met" }'; }
# add_target TEXT FIGURE LIMIT
add_target() { targets+=("| $1 | $2 | $(met "$2" "$3") |"); }

echo "case a: 1 GiB over 1 GiB at offset 4096" >&2
a_ours="$tool src_1g dst_1g 4096"
a_dd="$dd_copy if=src_1g of=dst_1g seek=4096 oflag=seek_bytes"
add_row "a. 1 GiB over 1 GiB at offset 4096" \
  "$(time_rounds a direct true "$a_ours" "$a_dd")" \
  "$(peak_mib "" "$a_ours")" "$(peak_mib "" "$a_dd")" ""
add_target "a at most 0.6 of dd's time" "$ratio" 0.6
truncate -s "$GiB" dst_1g

echo "case b: 1 GiB appended to 1 GiB" >&2
b_ours="$tool src_1g dst_1g -1"
b_dd="$dd_copy if=src_1g of=dst_1g oflag=append"
add_row "b. 1 GiB appended to 1 GiB" \
  "$(time_rounds b direct "truncate -s $GiB dst_1g" "$b_ours" "$b_dd")" \
  "$(peak_mib "truncate -s $GiB dst_1g;" "$b_ours")" \
  "$(peak_mib "truncate -s $GiB dst_1g;" "$b_dd")" ""
add_target "b at most 0.6 of dd's time" "$ratio" 0.6
truncate -s "$GiB" dst_1g

echo "case c: 16 B into the last 16 B of 1 GiB" >&2
c_ours="$tool patch_16 dst_1g $((GiB - 16))"
c_dd="$dd_copy if=patch_16 of=dst_1g seek=$((GiB - 16)) oflag=seek_bytes"
add_row "c. 16 B into the last 16 B of 1 GiB" \
  "$(time_rounds c direct true "$c_ours" "$c_dd")" \
  "$(peak_mib "" "$c_ours")" "$(peak_mib "" "$c_dd")" ""
add_target "c at most 1.0 of dd's time" "$ratio" 1.0

echo "case d: 256 MiB onto itself at offset 4096" >&2
same=$((256 * MiB))
{ head -c 4096 same_256m; cat same_256m; } >same_expected
d_ours="$tool same_work same_work 4096 $same"
d_dd="$dd_copy if=same_work of=same_work seek=4096 oflag=seek_bytes count=256"
d_times=$(time_rounds d direct "cp same_256m same_work" "$d_ours" "$d_dd")
cp same_256m same_work && $d_ours >/dev/null
cmp -s same_work same_expected && d_ours_ok=right || d_ours_ok=WRONG
cp same_256m same_work && $d_dd
cmp -s same_work same_expected && d_dd_ok=right || d_dd_ok=wrong
add_row "d. 256 MiB onto itself at offset 4096" "$d_times" \
  "$(peak_mib "cp same_256m same_work;" "$d_ours")" \
  "$(peak_mib "cp same_256m same_work;" "$d_dd")" \
  "byteput's result is $d_ours_ok, dd's is $d_dd_ok"
targets+=("| d correct | byteput's result is $d_ours_ok | $([ "$d_ours_ok" = right ] && echo met || echo NOT met) |")
add_target "d at most 1.0 of dd's time" "$ratio" 1.0

echo "case f: 1 GiB from a pipe over 1 GiB" >&2
f_ours="cat src_1g | $tool /dev/stdin dst_1g 0"
f_dd="cat src_1g | dd of=dst_1g bs=1M conv=notrunc status=none"
add_row "f. 1 GiB from a pipe over 1 GiB" \
  "$(time_rounds f shell true "$f_ours" "$f_dd")" \
  "$(peak_mib "cat src_1g |" "$tool /dev/stdin dst_1g 0")" \
  "$(peak_mib "cat src_1g |" "dd of=dst_1g bs=1M conv=notrunc status=none")" ""
add_target "f at most 0.85 of dd's time" "$ratio" 0.85
f_counted_peak=$(peak_mib "cat src_1g |" "$tool /dev/stdin dst_1g 0 $GiB")

echo "case g: a 1 GiB image through xz -dc at 1 MiB" >&2
cp src_1g dst_image
g_ours="xz -dc image.xz | $tool /dev/stdin dst_image 1048576"
g_dd="xz -dc image.xz | dd of=dst_image bs=1M seek=1 conv=notrunc status=none"
add_row "g. 1 GiB image through \`xz -dc\` at 1 MiB" \
  "$(time_rounds g shell true "$g_ours" "$g_dd")" \
  "$(peak_mib "xz -dc image.xz |" "$tool /dev/stdin dst_image 1048576")" \
  "$(peak_mib "xz -dc image.xz |" "dd of=dst_image bs=1M seek=1 conv=notrunc status=none")" ""
add_target "g at most 1.0 of dd's time" "$ratio" 1.0

echo "case e: throughput against copy size" >&2
: >throughput.dat
for ((size = 4096; size <= GiB; size *= 4)); do
  head -c "$size" src_1g >src_e
  read -r ours dd _ <<<"$(time_rounds "e$size" direct true \
    "$tool src_e dst_1g 4096" \
    "$dd_copy if=src_e of=dst_1g seek=4096 oflag=seek_bytes")"
  awk -v n="$size" -v a="$ours" -v b="$dd" \
    'BEGIN { printf "%d %.1f %.1f\n", n, n / a / 1048576, n / b / 1048576 }' \
    >>throughput.dat
done

mkdir -p "$top/docs"
gnuplot <<EOF
set terminal pngcairo size 900,540 font ",11"
set output "$top/docs/throughput.png"
set title "Copy throughput against copy size (medians of $rounds rounds)"
set logscale xy 2
set xlabel "bytes copied"
set ylabel "MiB/s"
set format x "%.0b%B"
set key top left
set grid
plot "$work/throughput.dat" using 1:2 with linespoints lw 2 title "byteput", \
     "$work/throughput.dat" using 1:3 with linespoints lw 2 title "dd bs=1M"
EOF

peak_a_ours=$(echo "${rows[0]}" | cut -d'|' -f7 | tr -d ' ')
peak_a_dd=$(echo "${rows[0]}" | cut -d'|' -f8 | tr -d ' ')
add_target "a's peak memory at most 2 MiB above dd's" \
  "$(awk -v a="$peak_a_ours" -v b="$peak_a_dd" 'BEGIN { printf "%.1f", a - b }')" 2
peak_f_ours=$(echo "${rows[4]}" | cut -d'|' -f7 | tr -d ' ')
add_target "f's peak memory (no count) under 16 MiB" "$peak_f_ours" 16
add_target "f's peak memory with a count of 1 GiB under 16 MiB" \
  "$f_counted_peak" 16

{
  echo "# Benchmarks: byteput against dd"
  echo
  echo "Written by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo
  echo "## Machine"
  echo
  echo "- $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores, $(free -g | awk '/Mem:/ { print $2 }') GiB"
  echo "- Linux $(uname -r), files on $(findmnt -no FSTYPE -T "$work" || stat -f -c %T "$work") in \`${TMPDIR:-/tmp}\`"
  echo "- $(dd --version | head -1), $(hyperfine --version), $(xz --version | head -1)"
  echo "- warm page cache; $rounds rounds per case after one that is not"
  echo "  counted, each running both commands once in random order; the"
  echo "  times are medians, the ratio is the median of the rounds' ratios"
  echo "  and the spread their lowest and highest"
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
  echo "| f | \`cat src_1g \| byteput /dev/stdin dst_1g 0\` | \`$f_dd\` |"
  echo "| g | \`xz -dc image.xz \| byteput /dev/stdin dst_image 1048576\` | \`$g_dd\` |"
  echo
  echo "In b the destination is cut back to 1 GiB before every run, in d the"
  echo "file is restored before every run; neither is timed. The image of g"
  echo "holds 256 MiB of data and 768 MiB of zeros, compressed with \`xz -1\`."
  echo "f and g run through a shell, whose start hyperfine subtracts."
  echo
  echo "## Results"
  echo
  echo "| case | byteput ms | dd ms | byteput/dd | spread | byteput peak MiB | dd peak MiB | note |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "## Targets"
  echo
  echo "| target | figure | |"
  echo "|---|---|---|"
  printf '%s\n' "${targets[@]}"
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
