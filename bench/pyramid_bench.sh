#!/bin/bash
# Times kestrova-split --pyramid deepzoom beside vips dzsave making the same Deep Zoom pyramid
# (tile 254, overlap 1, the same format and quality) of an 8000 x 6000 photo (JPEG), a
# 30000 x 30000 picture (PNG) and an 8000 x 6000 picture with transparency (PNG tiles), and
# reports wall and CPU time, peak memory (GNU time), bytes and files, with the ratios.
#
#   bench/pyramid_bench.sh [BUILD_DIR] [WORK_DIR]
#
# Needs libvips-tools, time and bc (scripts/setup.sh --tests installs them). Environment:
# KESTROVA_BENCH_HUGE=0 leaves out the 30000 x 30000 picture. The machine's load is printed with
# each comparison; figures taken on a busy machine say little about speed.
set -euo pipefail

build=${1:-$(dirname "$0")/../build}
work=${2:-${TMPDIR:-/tmp}/kestrova-pyramid-bench}
split="$build/bin/kestrova-split"
vips=/usr/bin/vips
timer=/usr/bin/time
for program in "$split" "$build/bench/kestrova_split_bench" "$vips" "$timer"; do
  [ -x "$program" ] || { echo "missing $program (build, or scripts/setup.sh --tests)" >&2; exit 1; }
done
mkdir -p "$work/in"

# Every file of a pyramid counts: tiles and metadata.
measured_files='*'
# measure OUT_FOLDER COMMAND...: prints "wall cpu peak_kib bytes files"; make_input KIND W H.
source "$(dirname "$0")/measure.sh"

ratio() { echo "scale=2; $1 / $2" | bc -l; }

# One Markdown table row: picture, tool, wall, CPU, peak MiB, bytes, files.
row() {  # picture tool wall cpu peak bytes files
  printf '| %s | %s | %.1f s | %.1f s | %.0f MiB | %.1f MB | %d |\n' "$1" "$2" "$3" "$4" \
    "$(echo "$5 / 1024" | bc -l)" "$(echo "$6 / 1000000" | bc -l)" "$7"
}

compare() {  # label input format(jpg|png)
  local label=$1 input=$2 format=$3 k v kw kc kp kb vw vc vp vb suffix
  suffix=".jpg[Q=85]"
  [ "$format" = png ] && suffix=".png"
  k=$(measure "$work/out/k" "$split" -q --pyramid deepzoom --tile 254 --overlap 1 \
    --format "$format" --quality 85 -o "$work/out/k" "$input")
  v=$(measure "$work/out/v" "$vips" dzsave "$input" "$work/out/v/$(basename "${input%.*}")" \
    --tile-size 254 --overlap 1 --suffix "$suffix")
  read -r kw kc kp kb _ <<<"$k"
  read -r vw vc vp vb _ <<<"$v"
  row "$label" "kestrova-split" $k
  row "$label" "vips dzsave" $v
  echo "|  | ratio | x$(ratio "$vw" "$kw") faster | x$(ratio "$vc" "$kc") less CPU |" \
    "$(ratio "$kp" "$vp") of the memory | $(ratio "$kb" "$vb") of the bytes |  |"
}

photo_png=$(make_input photo 8000 6000)
photo="$work/in/photo-8000x6000.jpg"
[ -s "$photo" ] || "$vips" copy "$photo_png" "$photo[Q=92]"
rgba=$(make_input rgba 8000 6000)

echo "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| Picture | Program | Wall | CPU | Peak memory | Bytes | Files |"
echo "|---|---|---|---|---|---|---|"
compare "8000 × 6000 photo (JPEG), JPEG tiles" "$photo" jpg
compare "8000 × 6000 RGBA (PNG), PNG tiles" "$rgba" png
if [ "${KESTROVA_BENCH_HUGE:-1}" != 0 ]; then
  compare "30000 × 30000 photo (PNG), JPEG tiles" "$(make_input photo 30000 30000)" jpg
fi
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
