#!/usr/bin/env bash
# Installs what is missing, builds Kestrova and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh --tests
# The sanitizer build of the tests and a short fuzz run go first, so the main suite's summary
# stays the last lines. KESTROVA_SANITIZE=0 skips them.
sanitize_failed=0
if [ "${KESTROVA_SANITIZE:-1}" != 0 ]; then
  ./scripts/sanitize.sh || sanitize_failed=1
fi
cd build
ctest --output-on-failure -j2 "$@"
if ((sanitize_failed)); then
  echo "The sanitizer build or the fuzz run failed (see above)." >&2
  exit 1
fi
