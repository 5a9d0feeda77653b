#!/usr/bin/env bash
# Makes the Debian packages from the build (cpack, into a temporary folder) and checks what each
# holds and needs, as dpkg-deb shows it, then runs lintian on them:
#   kestrova          the window, its launcher, man page, menu entry and icons; no converter file
#                     (the window carries its own) and nothing of the command line
#   kestrova-tools    kestrova-split, kestrova-join, the converter and their man pages; Qt Core
#                     and no GUI library among its dependencies
#   python3-kestrova  only when the build installs a Python module
# Every package carries its copyright file and gzipped changelog, and no file is in two packages.
#
# Usage: debian_packages_test.sh CPACK BUILD_DIR
# Exits 77 (CTest's skip code) when dpkg-deb is missing; lintian is run when it is installed
# (./test.sh installs it).
set -euo pipefail
source "$(dirname "$0")/../testsupport/test_script.sh"
expect_arguments 2 "CPACK BUILD_DIR" "$@"

readonly cpack=$1 build=$2
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(tail -n 30 "$work/cpack.log")"

package_file() { find "$work" -maxdepth 1 -name "$1_*.deb" -print -quit; }
# What a package holds, one path a line (the listing from its sixth column on, without a link's
# target: names may hold blanks), and what it depends on, one package a line.
files() { dpkg-deb -c "$(package_file "$1")" | sed -E 's/^([^ ]+ +){5}\.//; s/ -> .*//'; }
depends() { dpkg-deb -f "$(package_file "$1")" Depends | tr ',' '\n' | sed 's/^ *//'; }

# expect files|depends PACKAGE has|lacks PATTERN...: each extended regular expression is, or
# is not, matched by a line of the package's files or dependencies.
expect() {
  local list=$1 package=$2 wanted=$3 pattern found
  shift 3
  for pattern in "$@"; do
    found=$("$list" "$package" | grep -E -m 1 -- "$pattern" || true)
    if [ "$wanted" = has ] && [ -z "$found" ]; then
      fail "$package: none of its $list matches $pattern"
    elif [ "$wanted" = lacks ] && [ -n "$found" ]; then
      fail "$package: $list include $found"
    fi
  done
}
documented() {
  expect files "$1" has "^/usr/share/doc/$1/copyright$" "^/usr/share/doc/$1/changelog.gz$"
  for page in $(files "$1" | grep '^/usr/share/man/.*[^/]$'); do
    [[ $page == *.gz ]] || fail "$1: the man page $page is not gzipped"
  done
}

[ -n "$(package_file kestrova)" ] || fail "no kestrova package: $(ls "$work")"
[ -n "$(package_file kestrova-tools)" ] || fail "no kestrova-tools package: $(ls "$work")"

expect files kestrova has '^/usr/bin/kestrova$' '^/usr/lib/kestrova/kestrova$' \
  '^/usr/lib/kestrova/HAND-M.CUR$' '^/usr/share/man/man1/kestrova.1.gz$' \
  '^/usr/share/applications/kestrova.desktop$'
expect files kestrova lacks 'kestrova-jpeg$' '^/usr/bin/kestrova-' 'man1/kestrova-'
expect depends kestrova has '^libqt6widgets6( |$)' '^fonts-liberation( |$)'
documented kestrova

expect files kestrova-tools has '^/usr/bin/kestrova-split$' '^/usr/bin/kestrova-join$' \
  '^/usr/lib/kestrova/kestrova-jpeg$' '^/usr/share/man/man1/kestrova-split.1.gz$' \
  '^/usr/share/man/man1/kestrova-join.1.gz$'
expect files kestrova-tools lacks '^/usr/lib/kestrova/kestrova$' '^/usr/bin/kestrova$' \
  '^/usr/share/(applications|icons|metainfo)/.'
expect depends kestrova-tools has '^libqt6core6( |$)'
expect depends kestrova-tools lacks '^libqt6(gui|widgets|opengl)' '^(libgl1|libegl|libx11|libxcb|libwayland)'
documented kestrova-tools
echo "-- kestrova-tools depends on: $(depends kestrova-tools | tr '\n' ' ')"

packages=(kestrova kestrova-tools)
if grep -q 'CPACK_COMPONENTS_ALL "[^"]*python' "$build/CPackConfig.cmake"; then
  [ -n "$(package_file python3-kestrova)" ] || fail "the python component made no package"
  expect depends python3-kestrova lacks '^libqt6'
  documented python3-kestrova
  packages+=(python3-kestrova)
else
  [ -z "$(package_file python3-kestrova)" ] || fail "python3-kestrova was made without a module"
  echo "-- python3-kestrova: not made, the build installs no Python module"
fi

# A file in two packages would stop them being installed together.
for package in "${packages[@]}"; do files "$package" | grep -v '/$'; done | sort | uniq -d \
  >"$work/shared-files"
[ ! -s "$work/shared-files" ] || fail "files in two packages: $(cat "$work/shared-files")"

if command -v lintian >/dev/null; then
  debs=()
  for package in "${packages[@]}"; do debs+=("$(package_file "$package")"); done
  lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" ||
    fail "lintian flags the packages (above)"
  echo "-- lintian: no error or warning on ${packages[*]}"
else
  echo "-- lintian is not installed: the packages were not linted"
fi
echo "PASS: ${packages[*]}"
