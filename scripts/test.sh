#!/usr/bin/env bash
# Sets up the machine, builds the program and the tests, and runs every test:
# the whole suite on the normal build, then the unit tests again under AddressSanitizer + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build/release && ctest --output-on-failure -j"$jobs" --timeout 600)

# The sanitizer tree runs only the unit tests, so it builds only them and what they use.
MORVEL_BUILD_TARGET=unit_tests bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=ON
(cd build/asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" --timeout 600 -L unit)
