# Sourced by the benchmarks: `measure` runs a command under GNU time ($timer) with its output
# in a fresh folder and reports what it cost. Needs $timer and $work set.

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
  bytes=$(find "$out" -type f -name '*.png' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  files=$(find "$out" -type f -name '*.png' | wc -l)
  echo "$wall $(echo "$user + $sys" | bc) $peak $bytes $files"
}

