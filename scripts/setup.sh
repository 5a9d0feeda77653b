#!/usr/bin/env bash
# The set-up both commands share: Debian packages that are missing, then a Release build.
# Quick when nothing changed.
#
#   scripts/setup.sh           what building and running the program needs (./run.sh)
#   scripts/setup.sh --tests   that, and what the tests add (./test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libspng-dev libjpeg62-turbo-dev zlib1g-dev libisal-dev
  libtiff-dev libwebp-dev libgif-dev libarchive-dev
  fonts-liberation
)
# The sanitizer build and the fuzz targets (clang and its runtime); the benchmarks
# (bench/cli_bench.sh: ImageMagick, vips, GNU time, bc, two wallpapers of gnome-backgrounds as real
# pictures; bench/shard_throughput.sh: time, bc); the validators of the desktop entry and the
# AppStream metainfo; the browser that opens the zoomable pictures (tests/browser, with Node.js and
# the npm packages below); the checker of the Debian packages; the workflow manager that runs the
# Snakemake rules of docs/workflows.
test_packages=(
  clang-14 libclang-rt-14-dev
  imagemagick libvips-tools time bc gnome-backgrounds
  desktop-file-utils appstream
  chromium
  lintian
  snakemake
)
# The cluster test, which starts a Slurm controller, a node daemon and munge of its own: only as
# root, the only way that test can run. (On a machine with systemd, installing munge also enables
# its service.)
root_test_packages=(slurm-wlm munge)
if [ "${1:-}" = --tests ]; then
  packages+=("${test_packages[@]}")
  if [ "$(id -u)" -eq 0 ]; then packages+=("${root_test_packages[@]}"); fi
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The viewers the browser test opens the pyramids in, as tests/browser/package-lock.json pins
# them (Node.js comes from Debian when the machine has none).
if [ "${1:-}" = --tests ]; then
  if ! command -v npm >/dev/null; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  if [ ! -d tests/browser/node_modules/openseadragon ] ||
     [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

# The tests, fuzz targets and benchmarks are built for ./test.sh only.
testing=OFF
if [ "${1:-}" = --tests ]; then testing=ON; fi
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=$testing
elif ! grep -qx "BUILD_TESTING:BOOL=$testing" build/CMakeCache.txt; then
  cmake -S . -B build -DBUILD_TESTING=$testing
fi
cmake --build build -j2
