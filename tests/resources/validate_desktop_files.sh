#!/bin/sh
# Validates the desktop entry and the AppStream metainfo with the desktop's own validators, and
# checks that the metainfo lists a release of the version being built.
# Usage: validate_desktop_files.sh DESKTOP_ENTRY METAINFO VERSION
# Exits 77 (skipped) when a validator is not installed.
set -u
desktop_entry=$1
metainfo=$2
version=$3

for tool in desktop-file-validate appstreamcli; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (Debian packages desktop-file-utils, appstream)"
    exit 77
  fi
done

status=0
# desktop-file-validate prints hints and errors; it exits non-zero on errors only.
desktop-file-validate "$desktop_entry" || status=1
appstreamcli validate --no-net "$metainfo" || status=1
if ! grep -q "<release version=\"$version\"" "$metainfo"; then
  echo "$metainfo lists no release $version"
  status=1
fi
exit $status
