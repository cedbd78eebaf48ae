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

# The sanitizer tree builds beside the release build and tests, with the idle scheduling class: it
# gets only CPU time that nothing else wants, so it never slows the release build or holds the
# release tests' time limits (start-up, window paint, process stop) back. Much of the release
# tests' time is waiting on windows, pages and processes, and the build fills those gaps. The
# sanitizer tree runs only the unit tests, so it builds only them and what they use. Its output
# goes to a log that is printed once it has ended.
mkdir -p build
asan_log=build/asan-build.log
( MORVEL_BUILD_TARGET=unit_tests exec chrt --idle 0 \
    bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=ON ) >"$asan_log" 2>&1 &
asan_build=$!
# A failed step below must not leave the background build running: it ends with everything it
# started (found by parent process id).
kill_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
trap 'kill_tree "$asan_build"' EXIT

bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "release build"

(cd build/release && ctest --output-on-failure -j"$jobs" --timeout 600)
step "release tests"

asan_status=0
wait "$asan_build" || asan_status=$?
trap - EXIT
cat "$asan_log"
[ "$asan_status" -eq 0 ] || { echo "test.sh: the sanitizer build failed" >&2; exit "$asan_status"; }
step "sanitizer build"

(cd build/asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" --timeout 600 -L unit)
step "sanitizer unit tests"
