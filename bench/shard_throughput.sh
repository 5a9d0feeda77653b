#!/bin/bash
# Measures what one array task of kestrova-split does on one core, the way docs/cluster runs it
# (--shard, --resume, --manifest, one picture at a time), and projects a large job from it.
#
#   bench/shard_throughput.sh [BUILD_DIR] [WORK_DIR]
#
# Environment: KESTROVA_BENCH_PICTURES (default 8) photographs of KESTROVA_BENCH_SIZE (default
# 6000x4000, 24 megapixels) split KESTROVA_BENCH_GRID (default 4x4); the projection is for
# KESTROVA_BENCH_TOTAL pictures (default 1000000) on KESTROVA_BENCH_CORES cores (default 100).
#
# The task is pinned to one processor (taskset), so its wall time is one core's time; CPU time is
# printed too. Figures taken while other programs keep that processor busy understate it: the
# machine's load is printed with them.
set -euo pipefail

build=${1:-$(dirname "$0")/../build}
work=${2:-${TMPDIR:-/tmp}/kestrova-shard-bench}
pictures=${KESTROVA_BENCH_PICTURES:-8}
size=${KESTROVA_BENCH_SIZE:-6000x4000}
grid=${KESTROVA_BENCH_GRID:-4x4}
total=${KESTROVA_BENCH_TOTAL:-1000000}
cores=${KESTROVA_BENCH_CORES:-100}
split="$build/bin/kestrova-split"
generator="$build/bench/kestrova_split_bench"
timer=/usr/bin/time
for program in "$split" "$generator"; do
  [ -x "$program" ] || { echo "build $(basename "$program") first ($program)" >&2; exit 1; }
done
[ -x "$timer" ] || { echo "install GNU time: apt-get install -y time" >&2; exit 1; }

width=${size%x*}
height=${size#*x}
mkdir -p "$work/in"
for i in $(seq -w 1 "$pictures"); do
  file="$work/in/photo-$size-$i.png"
  [ -s "$file" ] || "$generator" generate photo "$width" "$height" "$file" >/dev/null
done
# Only this run's pictures, whatever an earlier run with other settings left.
find "$work/in" -name 'photo-*.png' ! -name "photo-$size-*" -delete

# Runs one task on processor 0; prints "wall cpu".
task() {  # label arguments...
  local label=$1
  shift
  "$timer" -f '%e %U %S' -o "$work/time.txt" taskset -c 0 "$split" --shard 1/1 --jobs 1 \
    --grid "$grid" --quiet --output "$work/out" --manifest "$work/manifest.jsonl" "$@" "$work/in"
  read -r wall user system <"$work/time.txt"
  cpu=$(echo "$user + $system" | bc -l)
  printf '%-44s %8.2f s wall %8.2f s CPU  (load %s)\n' "$label" "$wall" "$cpu" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

echo "kestrova-split, one task on one core: $pictures photographs of $size, grid $grid"
rm -rf "$work/out"
task "first run" --resume
first_wall=$wall
first_cpu=$cpu
task "run again with --resume (everything done)" --resume
rerun_wall=$wall

megapixels=$(echo "$width * $height / 1000000" | bc -l)
bytes=$(du -b -c "$work"/in/photo-"$size"-*.png | tail -n 1 | cut -f1)
# Per core from the wall time of the pinned task (what it got of its processor) and from its CPU
# time (what it would do with the processor to itself).
project() {  # label pictures_per_second
  local hours
  hours=$(echo "$total / ($2 * $cores) / 3600" | bc -l)
  printf '%-10s %.3f pictures/s, %.1f megapixels/s per core; %d pictures on %d cores: %.1f hours, reading %.0f MB/s\n' \
    "$1" "$2" "$(echo "$2 * $megapixels" | bc -l)" "$total" "$cores" "$hours" \
    "$(echo "$bytes / $pictures * $2 * $cores / 1000000" | bc -l)"
}
echo
project "wall:" "$(echo "$pictures / $first_wall" | bc -l)"
project "CPU:" "$(echo "$pictures / $first_cpu" | bc -l)"
printf 'a finished picture is skipped by --resume in %.3f s (it is read once for its hash)\n' \
  "$(echo "$rerun_wall / $pictures" | bc -l)"
