#!/usr/bin/env bash
# Configures and builds one build folder: build.sh <folder> [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}; shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$dir" -- -j"$(nproc)"
