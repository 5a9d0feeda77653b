#!/bin/sh
# Generates a tree of 10,000 folders and 100,000 files in a temporary folder, times the folder
# intake's scan and listing for "*.png" beside find -iname on it, and removes the tree.
# Usage: bench/folder_scan_bench.sh [BUILD_DIR] [FOLDERS] [FILES]
set -eu
build=${1:-build}
tool="$build/bench/folder_scan_bench"
if [ ! -x "$tool" ]; then
  echo "build the driver first: ninja -C $build folder_scan_bench" >&2
  exit 1
fi
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
"$tool" generate "$tree/t" "${2:-10000}" "${3:-100000}"
"$tool" scan "$tree/t" '*.png'
