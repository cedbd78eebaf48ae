#!/usr/bin/env bash
# Sets up the machine, builds the program and the tests, and runs every test:
# the whole suite on the normal build, then the unit tests again under AddressSanitizer + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# Each step's end in seconds since the start, then `times`: the CPU time (user, system) of this
# shell and, on the second line, of the programs it has run and waited for so far.
step() { echo "test.sh: $1 done at ${SECONDS}s"; times; }

bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "release build"

# The sanitizer tree runs only the unit tests, so it builds only them and what they use. It builds
# while the release tests run: those spend most of their time waiting on windows, browsers and
# servers and leave cores idle. The build runs at the lowest priority so the tests keep the CPU
# whenever they need it; its output follows the test results.
mkdir -p build
asan_log=build/asan-build.log
MORVEL_BUILD_TARGET=unit_tests nice -n 19 \
  bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=ON >"$asan_log" 2>&1 &
asan_build=$!

release_status=0
(cd build/release && ctest --output-on-failure -j"$jobs" --timeout 600) || release_status=$?
step "release tests"

asan_status=0
wait "$asan_build" || asan_status=$?
step "sanitizer build"
tail -n 40 "$asan_log"
if [ "$asan_status" -ne 0 ]; then
  echo "test.sh: the sanitizer build failed (whole log: $asan_log)" >&2
  exit "$asan_status"
fi
[ "$release_status" -eq 0 ] || exit "$release_status"

(cd build/asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" --timeout 600 -L unit)
step "sanitizer unit tests"
