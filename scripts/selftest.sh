#!/usr/bin/env bash
# Runs the program's built-in self-test on a private X desktop (Xvfb, openbox, a tray) against the
# fake relay server, and exits 0 only when every case passed.
#   scripts/selftest.sh [build folder] [--claude-handshake] [--no-tray] [--material-checker PATH]
#                       [--expect-error TEXT] [--keep DIR]
# The test accounts' password is MORVEL_TEST_ACCOUNT_PASSWORD, "quibzox" when unset (the program's
# own default too, so the variable is passed on only when it is set).
# The build folder defaults to build/release; --keep DIR runs on (and keeps) that new test data root
# so its result files can be read afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/release
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then dir=$1; shift; fi
harness=$dir/tests/selftest/selftest_harness
if [ ! -x "$harness" ]; then
  echo "selftest: $harness is missing; build first: bash scripts/build.sh $dir" >&2
  exit 1
fi
exec "$harness" "$@"
