#!/bin/bash
# Times kestrova-split beside vips dzsave and ImageMagick on the same exact-pixel job (the same
# PNG picture, the same grid, PNG pieces), and reports wall time, peak memory and bytes written,
# with the ratios.
#
#   bench/cli_bench.sh [BUILD_DIR] [WORK_DIR]
#
# Needs libvips-tools, imagemagick, time and bc (scripts/setup.sh --tests installs them). Each
# per-picture case also prints the floor (bench/floor: the codecs alone on the same picture and
# grid) and kestrova-split's wall time against it. The real pictures are two desktop wallpapers
# (gnome-backgrounds, also installed by setup.sh --tests), cut with --compression fast and small
# beside ImageMagick, whose bytes small is held to.
# Each per-picture case also runs sharp (bench/sharp_split.cjs: the picture decoded once, the
# pieces cropped and encoded in parallel), installed from npm into WORK_DIR on first use; without
# Node.js or npm's sharp it is left out, and the bench says so.
# Environment: KESTROVA_BENCH_HUGE=1 adds the 30000 x 30000 picture (kestrova-split only);
# KESTROVA_BENCH_BATCH=0 skips the batch of 300 pictures; KESTROVA_BENCH_REAL=0 the wallpapers;
# KESTROVA_BENCH_SHARP=0 sharp.
#
# vips dzsave cuts square tiles only: its tile side is the cell's width, so at 10 x 10 on a
# picture that is not square it writes a few more, shorter rows of tiles than the others do.
# The machine's load is printed with each comparison; figures taken on a busy machine say
# little about speed.
set -euo pipefail

build=${1:-$(dirname "$0")/../build}
work=${2:-${TMPDIR:-/tmp}/kestrova-cli-bench}
split="$build/bin/kestrova-split"
generate="$build/bench/kestrova_split_bench"
floor="$build/bench/floor"
convert=/usr/bin/convert
vips=/usr/bin/vips
timer=/usr/bin/time
for program in "$split" "$generate" "$floor" "$convert" "$vips" "$timer"; do
  [ -x "$program" ] || { echo "missing $program (build, or scripts/setup.sh --tests)" >&2; exit 1; }
done
mkdir -p "$work/in"

# measure OUT_FOLDER COMMAND...: prints "wall cpu peak_kib bytes files"; make_input KIND W H.
source "$(dirname "$0")/measure.sh"

row() {  # label wall cpu peak bytes files
  printf '  %-34s %8.2f s %8.2f s cpu %9.1f MiB %12d B %6d files\n' "$1" "$2" "$3" \
    "$(echo "$4 / 1024" | bc -l)" "$5" "$6"
}

ratio() { echo "scale=2; $1 / $2" | bc -l; }

summary() {  # kestrova vips magick [sharp] (each "wall cpu peak bytes files")
  local kw kp kb vw vp vb mw sw against_sharp=""
  read -r kw _ kp kb _ <<<"$1"
  read -r vw _ vp vb _ <<<"$2"
  read -r mw _ <<<"$3"
  if [ -n "${4:-}" ]; then
    read -r sw _ <<<"$4"
    against_sharp=", x$(ratio "$sw" "$kw") sharp"
  fi
  echo "  speed: x$(ratio "$vw" "$kw") vips, x$(ratio "$mw" "$kw") ImageMagick$against_sharp;" \
    "memory / vips $(ratio "$kp" "$vp"); bytes / vips $(ratio "$kb" "$vb")"
}

# npm's sharp in the work folder, installed on first use; empty when it cannot be had.
sharp_modules=""
if [ "${KESTROVA_BENCH_SHARP:-1}" != 0 ]; then
  if command -v node >/dev/null && command -v npm >/dev/null; then
    if [ ! -d "$work/sharp/node_modules/sharp" ]; then
      mkdir -p "$work/sharp"
      (cd "$work/sharp" && npm install --no-audit --no-fund --loglevel=error sharp@0.33 \
        >/dev/null 2>&1) || true
    fi
    if (cd "$work/sharp" && node -e "require('sharp')" 2>/dev/null); then
      sharp_modules="$work/sharp/node_modules"
    else
      echo "(npm's sharp could not be installed or loaded: sharp is left out)"
    fi
  else
    echo "(no node or npm: sharp is left out; apt-get install nodejs npm)"
  fi
fi

load() { echo "  $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"; }

per_picture() {  # input rows cols
  local input=$1 rows=$2 cols=$3 width height k v m
  read -r width height <<<"$(/usr/bin/vipsheader -f width "$input") $(/usr/bin/vipsheader -f height "$input")"
  echo
  echo "== $(basename "$input" .png), $rows x $cols"
  load
  k=$(measure "$work/out/k" "$split" -q -g "${rows}x${cols}" -o "$work/out/k" "$input")
  v=$(measure "$work/out/v" "$vips" dzsave "$input" "$work/out/v/OUT" --depth one \
    --tile-size $((width / cols)) --overlap 0 --suffix .png)
  m=$(measure "$work/out/m" "$convert" "$input" -crop "${cols}x${rows}@" +repage +adjoin \
    "$work/out/m/OUT_%04d.png")
  local sharp=""
  if [ -n "$sharp_modules" ]; then
    sharp=$(measure "$work/out/s" env NODE_PATH="$sharp_modules" node \
      "$(dirname "$0")/sharp_split.cjs" "$input" "$rows" "$cols" "$work/out/s")
  fi
  row "kestrova-split" $k
  row "vips dzsave" $v
  row "ImageMagick convert -crop @" $m
  [ -n "$sharp" ] && row "sharp, pieces in parallel" $sharp
  summary "$k" "$v" "$m" "$sharp"
  against_floor "$input" "$rows" "$cols" "$k"
}

# The floor of the same job (from processor times, so it holds on a busy machine) and
# kestrova-split against it: its wall time against the floor on every core, and its processor
# time against the floor's work.
against_floor() {  # input rows cols kestrova
  local report one all kw kc
  report=$("$floor" "$1" "${2}x${3}")
  echo "$report" | sed 1d
  one=$(echo "$report" | awk '/floor, one core/ {print $(NF - 1)}')
  all=$(echo "$report" | awk '/floor, [0-9]+ cores/ {print $(NF - 1)}')
  read -r kw kc _ <<<"$4"
  echo "  kestrova-split: wall x$(ratio "$kw" "$all") the floor on $(nproc) cores," \
    "cpu x$(ratio "$kc" "$one") the floor's"
}

# A real picture cut with each --compression beside ImageMagick: bytes and times.
compression_sizes() {  # input rows cols
  local input=$1 rows=$2 cols=$3 f s m
  echo
  echo "== $(basename "$input" .png), $rows x $cols: --compression fast and small"
  load
  f=$(measure "$work/out/f" "$split" -q -g "${rows}x${cols}" -o "$work/out/f" "$input")
  s=$(measure "$work/out/s" "$split" -q --compression small -g "${rows}x${cols}" \
    -o "$work/out/s" "$input")
  m=$(measure "$work/out/m" "$convert" "$input" -crop "${cols}x${rows}@" +repage +adjoin \
    "$work/out/m/OUT_%04d.png")
  row "kestrova-split" $f
  row "kestrova-split --compression small" $s
  row "ImageMagick convert -crop @" $m
  local sw sc sb mw mc mb
  read -r sw sc _ sb _ <<<"$s"
  read -r mw mc _ mb _ <<<"$m"
  echo "  small: bytes / ImageMagick $(ratio "$sb" "$mb"), speed x$(ratio "$mw" "$sw") ImageMagick" \
    "(cpu x$(ratio "$mc" "$sc"))"
}

photo=$(make_input photo 6000 4000)
rgba=$(make_input rgba 8000 6000)
for input in "$photo" "$rgba"; do
  per_picture "$input" 2 3
  per_picture "$input" 10 10
done

backgrounds=/usr/share/backgrounds/gnome
if [ "${KESTROVA_BENCH_REAL:-1}" != 0 ]; then
  if [ -d "$backgrounds" ]; then
    for name in wood-l pixels-l; do
      real="$work/in/$name.png"
      [ -s "$real" ] || "$vips" copy "$backgrounds/$name.webp" "$real"
      compression_sizes "$real" 2 3
    done
  else
    echo "(no $backgrounds: the real pictures are skipped; scripts/setup.sh --tests installs them)"
  fi
fi

if [ "${KESTROVA_BENCH_BATCH:-1}" != 0 ]; then
  batch="$work/in/batch"
  mkdir -p "$batch"
  for i in $(seq -w 1 300); do
    [ -s "$batch/p$i.png" ] || "$generate" generate photo 1280 960 "$batch/p$i.png"
  done
  echo
  echo "== batch: 300 photos of 1280 x 960, 2 x 3, two at a time"
  load
  k=$(measure "$work/out/k" "$split" -q -j 2 -g 2x3 -o "$work/out/k" "$batch")
  v=$(measure "$work/out/v" sh -c "ls '$batch'/*.png | xargs -P 2 -I{} sh -c \
    'n=\$(basename {} .png); $vips dzsave {} $work/out/v/\$n --depth one --tile-size 426 \
     --overlap 0 --suffix .png'")
  m=$(measure "$work/out/m" sh -c "ls '$batch'/*.png | xargs -P 2 -I{} sh -c \
    'n=\$(basename {} .png); $convert {} -crop 3x2@ +repage +adjoin $work/out/m/\${n}_%04d.png'")
  row "kestrova-split -j 2" $k
  row "vips dzsave, 2 side by side" $v
  row "ImageMagick, 2 side by side" $m
  summary "$k" "$v" "$m"
fi

if [ "${KESTROVA_BENCH_HUGE:-0}" != 0 ]; then
  echo
  echo "== 30000 x 30000 photo, 10 x 10 (kestrova-split only)"
  load
  huge=$(make_input photo 30000 30000)
  row "kestrova-split" $(measure "$work/out/k" "$split" -q -g 10x10 -o "$work/out/k" "$huge")
fi
rm -rf "$work/out"
