#!/usr/bin/env bash
# Sets up the machine, builds, and starts Morvel Pro (under its own Xvfb when no display is set).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/release/src/morvelpro "$@"
