#!/usr/bin/env bash
# Every test again in a build with AddressSanitizer and UndefinedBehaviorSanitizer (clang), then
# a short run of each fuzz target (the converter's, the exact-pixel reader's, the completion
# records' and the manifests'), seeded with the regression corpus or with its own seeds in
# fuzz/seeds/. Both are skipped when nothing they depend on changed since they last passed.
#
#   scripts/sanitize.sh            build-asan, all tests, about a minute of fuzzing
#   FUZZ_SECONDS=1800 scripts/sanitize.sh   a longer fuzz run
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-asan
fuzz_seconds=${FUZZ_SECONDS:-60}

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTROVA_SANITIZE=ON -DKESTROVA_FUZZ=ON
fi
cmake --build "$build" -j2

# A report of either sanitizer ends the program, so ctest sees the failure.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
# System libraries that keep their allocations to the end are named, one by one, in this file.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

stamp="$build/.sanitize-passed"
# Anything built or any corpus file newer than the last pass means the tests run again.
changed() {
  [ ! -f "$stamp" ] ||
    [ -n "$(find "$build/bin" "$build/tests" "$build/fuzz" tests/data fuzz/seeds -newer "$stamp" \
      \( -type f -perm -u+x -o -path 'tests/data/*' -o -path 'fuzz/seeds/*' \) -print -quit 2>/dev/null)" ]
}

if ! changed; then
  echo "Sanitizer tests and fuzz run: nothing changed since they last passed."
  exit 0
fi

ctest --test-dir "$build" --output-on-failure -j2

# Each run starts afresh from the seeds, so a slow input found once cannot make every later run
# slower: the committed corpus and a small picture in every format. The interlaced bomb is left
# out of them: each run of it reserves and poisons 3.6 GB under AddressSanitizer (half a
# second), which would starve a short run.
corpus="$build/fuzz/corpus"
seeds="$build/fuzz/seeds"
rm -rf "$seeds" "$corpus"
mkdir -p "$corpus" "$build/fuzz/crashes" "$seeds"
"$build/fuzz/make_fuzz_seeds" "$seeds"
cp tests/data/bad/*.png tests/data/unusual/*.png "$seeds/"
rm -f "$seeds"/bomb-adam7-*.png
# The converter may hold a picture whole up to its pixel limit (6 GB at 4 bytes a pixel), so
# only more than that counts as running out of bounds.
fuzz_options=(-max_total_time="$fuzz_seconds" -max_len=16384 -timeout=60 -rss_limit_mb=8192
  -malloc_limit_mb=6500 -print_final_stats=1 -artifact_prefix="$build/fuzz/crashes/")
for target in "$build"/fuzz/kestrova_fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "$corpus/$name"
  # A parser of text has seeds of its own in fuzz/seeds/; the picture readers start from the
  # pictures.
  target_seeds="fuzz/seeds/${name#kestrova_fuzz_}"
  [ -d "$target_seeds" ] || target_seeds="$seeds"
  echo "Fuzzing $name for $fuzz_seconds s"
  "$target" "${fuzz_options[@]}" "$corpus/$name" "$target_seeds" \
    >"$build/fuzz/$name.log" 2>&1 || {
    tail -n 60 "$build/fuzz/$name.log"
    echo "$name found a crash; the input is in $build/fuzz/crashes/" >&2
    exit 1
  }
  grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$build/fuzz/$name.log" || true
done

touch "$stamp"
