# Sourced by the benchmarks: `measure` runs a command under GNU time ($timer) with its output
# in a fresh folder and reports what it cost; `make_input` makes a test picture once. Needs
# $timer, $work and $build set.

# The path of a generated picture of the kind and size, made by the bench tool when missing.
make_input() {  # kind width height
  local file="$work/in/$1-$2x$3.png"
  [ -s "$file" ] || "$build/bench/kestrova_split_bench" generate "$1" "$2" "$3" "$file"
  echo "$file"
}

# The files counted in the output folder: the pieces, unless a bench counts others.
measured_files=${measured_files:-*.png}

# Runs a command under GNU time; prints "wall cpu peak_kib bytes files".
measure() {  # out_folder command...
  local out=$1
  shift
  rm -rf "$out"
  mkdir -p "$out"
  "$timer" -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
    echo "FAILED: $*" >&2
    cat "$work/stderr.txt" >&2
    return 1
  }
  local wall user sys peak bytes files
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$work/time.txt")
  user=$(awk -F': ' '/User time/ {print $2}' "$work/time.txt")
  sys=$(awk -F': ' '/System time/ {print $2}' "$work/time.txt")
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  bytes=$(find "$out" -type f -name "$measured_files" -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  files=$(find "$out" -type f -name "$measured_files" | wc -l)
  echo "$wall $(echo "$user + $sys" | bc) $peak $bytes $files"
}

