# What the tests written as shell scripts share; each sources this file after `set -euo pipefail`.

readonly kSkip=77 # CTest's skip code (SKIP_RETURN_CODE)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit "$kSkip"
}
note() { echo "-- $*"; }

# expect_arguments COUNT USAGE "$@": stops with the usage unless the script has COUNT arguments.
expect_arguments() {
  local count=$1 usage=$2
  shift 2
  if [ $# -ne "$count" ]; then
    echo "usage: $(basename "$0") $usage" >&2
    exit 2
  fi
}
