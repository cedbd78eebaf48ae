#!/usr/bin/env bash
# Configures and builds one build folder: build.sh <folder> [extra cmake options...]
# MORVEL_BUILD_TARGET names one target to build instead of everything (e.g. unit_tests);
# MORVEL_BUILD_JOBS the parallel jobs (all cores unless set).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}; shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$dir" ${MORVEL_BUILD_TARGET:+--target "$MORVEL_BUILD_TARGET"} -- -j"${MORVEL_BUILD_JOBS:-$(nproc)}"
