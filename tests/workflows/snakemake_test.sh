#!/usr/bin/env bash
# Runs the Snakemake rules of docs/workflows/snakemake over 9 pictures in 3 shares, kills the
# whole workflow with SIGKILL while share 2 is half-way (as when its node dies), runs it again,
# and checks that the pieces equal one local run's byte for byte, that no partial file is left,
# and that the manifests list every picture once, split whole.
#
# Usage: snakemake_test.sh KESTROVA_SPLIT PICTURE_GENERATOR SNAKEFILE
#   PICTURE_GENERATOR is the split bench's tool ("generate photo WIDTH HEIGHT OUT.png").
# Exits 77 (CTest's skip code) when snakemake is not installed (./test.sh installs it).
set -euo pipefail
source "$(dirname "$0")/../testsupport/test_script.sh"
expect_arguments 3 "KESTROVA_SPLIT PICTURE_GENERATOR SNAKEFILE" "$@"

readonly kestrova_split=$1 generator=$2 snakefile=$3
command -v snakemake >/dev/null || skip "snakemake is not installed (./test.sh installs it)"

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-snakemake.XXXXXX")
workflow_pid=
cleanup() {
  if [ -n "$workflow_pid" ]; then kill -KILL -- "-$workflow_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# Snakemake keeps its state in the working folder and its caches in the home folder.
export HOME=$work/home XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME" "$work/pictures"
cd "$work"

# Sorted, photo_2, photo_5 and photo_8 are share 2 of 3: larger pictures, so that share is surely
# still at work when the test has seen its first picture finished.
timeout 120 "$generator" generate photo 640 480 small.png >/dev/null
timeout 120 "$generator" generate photo 3000 2250 large.png >/dev/null
for i in 1 2 3 4 5 6 7 8 9; do
  if ((i % 3 == 2)); then size=large; else size=small; fi
  cp "$size.png" "pictures/photo_$i.png"
done

timeout 120 "$kestrova_split" --quiet --grid 2x3 --output reference pictures ||
  fail "the local run failed"

workflow=(snakemake --snakefile "$snakefile" --cores 2 --rerun-incomplete --config
  pictures=pictures out=tiles manifests=manifests shares=3 grid=2x3 threads=1
  "kestrova_split=$kestrova_split")
lines_of() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# The first run leads a process group of its own (setsid), so the kill reaches every process of
# the workflow at once.
setsid "${workflow[@]}" >first.log 2>&1 &
workflow_pid=$!
for ((tries = 0; tries < 1200; tries++)); do
  (($(lines_of manifests/share-2.jsonl) >= 1)) && break
  kill -0 "$workflow_pid" 2>/dev/null || break
  sleep 0.05
done
finished=$(lines_of manifests/share-2.jsonl)
kill -KILL -- "-$workflow_pid" 2>/dev/null || true
wait "$workflow_pid" 2>/dev/null || true
workflow_pid=
((finished >= 1)) || fail "share 2 finished no picture: $(tail -n 20 first.log)"
((finished < 3)) || fail "share 2 had finished its 3 pictures when it was killed"
note "the workflow killed with share 2 at $finished of 3 pictures"

# A killed Snakemake leaves its lock behind: the user removes it, then runs the workflow again.
timeout 120 "${workflow[@]}" --unlock >unlock.log 2>&1 || fail "--unlock failed: $(cat unlock.log)"
timeout 300 "${workflow[@]}" >second.log 2>&1 || fail "the second run failed: $(tail -n 30 second.log)"
note "the second run finished"

diff -r -x '.kestrova-*' reference tiles >/dev/null || fail "the pieces differ from a local run's"
leftovers=$(find tiles -name '.kestrova-*.part' -print)
[ -z "$leftovers" ] || fail "partial files are left: $leftovers"
for i in 1 2 3 4 5 6 7 8 9; do
  lines=$(cat manifests/share-*.jsonl | grep -c "\"input\":\"pictures/photo_$i.png\"" || true)
  [ "$lines" -eq 1 ] || fail "photo_$i.png is listed $lines times in the manifests"
done
[ "$(cat manifests/share-*.jsonl | grep -c '"status":"ok"')" -eq 9 ] ||
  fail "not every picture is listed as split whole: $(cat manifests/share-*.jsonl)"
note "54 pieces equal a local run's byte for byte; the manifests list each picture once"
echo "PASS"
