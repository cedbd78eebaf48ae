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

(cd build/release && ctest --output-on-failure -j"$jobs" --timeout 600)
step "release tests"

# The sanitizer tree runs only the unit tests, so it builds only them and what they use. It builds
# after the release tests rather than beside them: several of those tests hold the program to time
# limits (start-up, window paint, process stop) that a build running beside them can break on a
# small machine. Clang compiles it: unoptimised sanitizer builds take it about 40 % less CPU than
# GCC, and the code then passes through a second compiler's checks.
MORVEL_BUILD_TARGET=unit_tests bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
step "sanitizer build"

(cd build/asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" --timeout 600 -L unit)
step "sanitizer unit tests"
