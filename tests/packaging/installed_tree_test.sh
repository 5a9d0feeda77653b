#!/usr/bin/env bash
# Installs the command-line programs as kestrova-tools holds them (cmake --install --component
# tools, nothing of the window) into a temporary prefix and runs the installed kestrova-split
# --via-jpeg there, as a server would:
#   - it finds the converter in the installation's program folder and writes the same pieces as
#     the build tree's program, byte for byte;
#   - it still does when the whole installation is moved elsewhere;
#   - it never runs a kestrova-jpeg found on PATH or in the working folder: with the installed
#     converter gone it says the converter is missing and runs neither.
#
# Usage: installed_tree_test.sh CMAKE BUILD_DIR PICTURE_GENERATOR
#   PICTURE_GENERATOR is the split bench's tool ("generate photo WIDTH HEIGHT OUT.png").
set -euo pipefail
source "$(dirname "$0")/../testsupport/test_script.sh"
expect_arguments 3 "CMAKE BUILD_DIR PICTURE_GENERATOR" "$@"

readonly cmake=$1 build=$2 generator=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-installed.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp" "$work/elsewhere" "$work/decoys"

"$cmake" --install "$build" --prefix "$work/usr" --component tools >"$work/install.log" ||
  fail "cmake --install failed: $(cat "$work/install.log")"
[ -x "$work/usr/bin/kestrova-split" ] || fail "bin/kestrova-split is not installed"
[ ! -e "$work/usr/bin/kestrova-jpeg" ] || fail "the converter is installed in bin/, on PATH"
[ ! -e "$work/usr/bin/kestrova" ] || fail "the tools install the window's launcher"
converter=$(cd "$work/usr" && find . -name kestrova-jpeg -type f -printf '%P\n')
[ -n "$converter" ] || fail "no converter is installed"

# Decoys a lookup through PATH or the working folder would find: each leaves a mark when run.
for folder in "$work/decoys" "$work/elsewhere"; do
  printf '#!/bin/sh\ntouch "%s/decoy-ran"\nexit 1\n' "$work" >"$folder/kestrova-jpeg"
  chmod +x "$folder/kestrova-jpeg"
done

timeout 60 "$generator" generate photo 300 200 "$work/photo.png" >/dev/null
# Run as a scheduler would: a bare environment, another working folder, decoys first on PATH.
split() {
  local prefix=$1 output=$2
  (cd "$work/elsewhere" &&
    env -i HOME="$work/home" TEMP="$work/tmp" PATH="$work/decoys:.:/usr/bin:/bin" \
      timeout 120 "$prefix/bin/kestrova-split" -q --via-jpeg -g 2x3 -o "$output" "$work/photo.png")
}
check_pieces() {
  diff -r "$work/reference" "$1" >/dev/null || fail "$2: the pieces differ from the build tree's"
  [ ! -e "$work/decoy-ran" ] || fail "$2: a kestrova-jpeg from PATH or the working folder ran"
}

timeout 120 "$build/bin/kestrova-split" -q --via-jpeg -g 2x3 -o "$work/reference" "$work/photo.png"
[ "$(find "$work/reference" -name 'photo_*.png' | wc -l)" -eq 6 ] ||
  fail "the build tree's program did not write 6 pieces"

split "$work/usr" "$work/installed" || fail "the installed kestrova-split --via-jpeg failed"
check_pieces "$work/installed" "installed in $work/usr"
echo "-- the installed program ran its converter ($converter)"

mkdir "$work/moved"
mv "$work/usr" "$work/moved/usr"
split "$work/moved/usr" "$work/moved-pieces" || fail "the moved installation failed"
check_pieces "$work/moved-pieces" "moved to $work/moved/usr"
echo "-- the moved installation ran its own converter"

rm "$work/moved/usr/$converter"
status=0
message=$(split "$work/moved/usr" "$work/without" 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "a run without the installed converter succeeded"
[[ $message == *"The converter is missing from this program."* ]] ||
  fail "without its converter the program says: $message"
[ ! -e "$work/decoy-ran" ] || fail "without its converter the program ran one from PATH"
echo "-- without its converter the program ran none: $message"
echo "PASS"
