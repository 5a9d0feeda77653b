#!/bin/bash
# Times Kestrova's per-file split path against ImageMagick and libvips on the same pictures and
# grids, and reports wall time, CPU time, peak memory and output size.
#
#   bench/split_bench.sh [BUILD_DIR] [WORK_DIR]
#
# Environment: KESTROVA_BENCH_HUGE=0 skips the 30000 × 30000 picture; KESTROVA_BENCH_LEVELS="0 1"
# and KESTROVA_BENCH_FILTERS="none up paeth" choose the compression settings compared;
# KESTROVA_BENCH_SWEEP=0 skips that comparison; KESTROVA_BENCH_ONE_THREAD=1 adds a row with the
# pieces written on the calling thread only (the converter still uses its second thread).
#
# The machine's load is printed with each comparison: figures taken while something else keeps
# a processor busy understate what the threads of the cutter and converter gain.
set -euo pipefail

build=${1:-$(dirname "$0")/../build}
work=${2:-${TMPDIR:-/tmp}/kestrova-split-bench}
tool="$build/bench/kestrova_split_bench"
convert=/usr/bin/convert
vips=/usr/bin/vips
timer=/usr/bin/time
[ -x "$tool" ] || { echo "build kestrova_split_bench first ($tool)" >&2; exit 1; }
[ -x "$timer" ] || { echo "install GNU time: apt-get install -y time" >&2; exit 1; }
mkdir -p "$work/in"
# The run's temporary folder: private to the bench.
export TEMP="$work/temp"
mkdir -p "$TEMP"

# measure OUT_FOLDER COMMAND...: prints "wall cpu peak_kib bytes files"; make_input KIND W H.
source "$(dirname "$0")/measure.sh"

row() {  # label wall cpu peak bytes files
  printf '%-34s %8.2f s %8.2f s %9.1f MiB %12d B %6d files\n' "$1" "$2" "$3" "$(echo "$4 / 1024" | bc -l)" "$5" "$6"
}

ratio() { echo "scale=2; $1 / $2" | bc -l; }

compare() {  # input rows cols
  local input=$1 rows=$2 cols=$3 name
  name=$(basename "$input" .png)
  local width height
  read -r width height < <(identify -format '%w %h\n' "$input" 2>/dev/null || echo "0 0")
  local cell=$((width / cols))
  echo
  echo "== $name, $rows x $cols (cell ${cell} x $((height / rows)))"
  echo "   $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  local k m v o
  k=$(measure "$work/out/kestrova" "$tool" split "$input" "$work/out/kestrova" "$rows" "$cols")
  grep phases "$work/stderr.txt" | sed 's/^/   kestrova /'
  if [ "${KESTROVA_BENCH_ONE_THREAD:-0}" != 0 ]; then
    o=$(measure "$work/out/kestrova" "$tool" split "$input" "$work/out/kestrova" "$rows" "$cols" \
      --threads 0)
  fi
  m=$(measure "$work/out/magick" "$convert" "$input" -crop "${cols}x${rows}@" +repage +adjoin "$work/out/magick/OUT_%04d.png")
  v=$(measure "$work/out/vips" "$vips" dzsave "$input" "$work/out/vips/OUT" --depth one --tile-size "$cell" --overlap 0 --suffix .png)
  row "kestrova (convert+cut+write)" $k
  [ -z "${o:-}" ] || row "kestrova, pieces on one thread" $o
  row "ImageMagick convert -crop @" $m
  row "vips dzsave" $v
  set -- $k
  local kw=$1 kc=$2 kp=$3 kb=$4
  set -- $m
  local mw=$1 mb=$4
  set -- $v
  local vw=$1 vp=$3
  echo "   speed vs vips x$(ratio "$vw" "$kw"), vs ImageMagick x$(ratio "$mw" "$kw");" \
    "peak memory / vips $(ratio "$kp" "$vp"); bytes / ImageMagick $(ratio "$kb" "$mb")"
}

photo=$(make_input photo 6000 4000)
rgba=$(make_input rgba 4000 3000)
flat=$(make_input flat 1920 1080)

for input in "$photo" "$rgba" "$flat"; do
  compare "$input" 2 3
  compare "$input" 10 10
done

sweep() {  # levels
  local level filter r cut_ms
  for level in $1; do
    for filter in ${KESTROVA_BENCH_FILTERS:-none sub up avg paeth}; do
      r=$(measure "$work/out/kestrova" "$tool" split "$photo" "$work/out/kestrova" 10 10 \
        --level "$level" --filter "$filter")
      cut_ms=$(sed -n 's/.*(cpu \([0-9]*\)).*/\1/p' "$work/stderr.txt")
      set -- $r
      printf '   level %d filter %-6s  wall %6.2f s  cut cpu %6d ms  bytes %12d\n' \
        "$level" "$filter" "$1" "$cut_ms" "$4"
    done
  done
}
if [ "${KESTROVA_BENCH_SWEEP:-1}" != 0 ]; then
  echo
  echo "== compression settings, photo 6000x4000 at 10 x 10 (kestrova only; the program writes"
  echo "   with filter avg at ISA-L level 1)"
  sweep "${KESTROVA_BENCH_LEVELS:-0 1 2 3}"
fi

if [ "${KESTROVA_BENCH_HUGE:-1}" != 0 ]; then
  echo
  echo "== 30000 x 30000 photo, 10 x 10 (kestrova only)"
  huge=$(make_input photo 30000 30000)
  r=$(measure "$work/out/kestrova" "$tool" split "$huge" "$work/out/kestrova" 10 10)
  grep phases "$work/stderr.txt" | sed 's/^/   /'
  row "kestrova 30000x30000 10x10" $r
  rm -rf "$work/out/kestrova"
fi
rm -rf "$work/out"
