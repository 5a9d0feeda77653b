#!/bin/bash
# One picture on every core: times kestrova-split and the window's split (the bench tool) on one
# 8000 x 6000 RGBA PNG, cut 2 x 3 and 10 x 10, on one core and on all of them, and reports the
# cores kept busy (processor time / wall time).
#
#   bench/cores_bench.sh [BUILD_DIR] [WORK_DIR]
#
# One core is taken with taskset, so the program runs as it always does, its threads sharing
# that core. The machine's load is printed with each row: on a busy machine the wall times say
# little, the processor times still compare.
set -euo pipefail

build=${1:-$(dirname "$0")/../build}
work=${2:-${TMPDIR:-/tmp}/kestrova-cores-bench}
split="$build/bin/kestrova-split"
tool="$build/bench/kestrova_split_bench"
timer=/usr/bin/time
for program in "$split" "$tool" "$timer" /usr/bin/taskset; do
  [ -x "$program" ] || { echo "missing $program (build, or scripts/setup.sh --tests)" >&2; exit 1; }
done
mkdir -p "$work/in"
export TEMP="$work/temp"
mkdir -p "$TEMP"

# measure OUT_FOLDER COMMAND...: prints "wall cpu peak_kib bytes files"; make_input KIND W H.
source "$(dirname "$0")/measure.sh"

row() {  # label wall cpu peak
  printf '  %-36s %7.2f s wall %7.2f s cpu %5.2f cores busy %8.1f MiB   load %s\n' "$1" "$2" "$3" \
    "$(echo "scale=2; $3 / $2" | bc -l)" "$(echo "$4 / 1024" | bc -l)" \
    "$(cut -d' ' -f1 /proc/loadavg)"
}

rgba=$(make_input rgba 8000 6000)
echo "== rgba 8000x6000, $(nproc) processors"
for grid in 2x3 10x10; do
  rows=${grid%x*}
  cols=${grid#*x}
  for cores in one all; do
    pin=()
    [ "$cores" = one ] && pin=(/usr/bin/taskset -c 0)
    r=$(measure "$work/out" "${pin[@]}" "$split" -q -g "$grid" -o "$work/out" "$rgba")
    row "kestrova-split $grid, $cores" $r
    r=$(measure "$work/out" "${pin[@]}" "$tool" split "$rgba" "$work/out" "$rows" "$cols")
    row "window's split $grid, $cores" $r
  done
done
rm -rf "$work/out"
