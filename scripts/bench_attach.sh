#!/usr/bin/env bash
# Attach benchmark (not a test): milliseconds from opening Codex until its page session is
# attached, set up and verified, against the headless-Chromium stand-in for Codex, beside
# Chromium's own start until its first /json/list lists the page (polled every 10 ms). The
# attach is measured twice: with the product's waits (300 ms between attempts while the
# endpoint is not up yet) and with those pauses shortened to the floor's 10 ms polling step;
# the last line is the attach's own cost over the floor.
#   bench_attach.sh [build folder (default build/release)] [runs (default 5)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-5}
[ -f "$build/build.ninja" ] || { echo "bench: configure $build first (cmake -G Ninja -B $build)" >&2; exit 1; }
ninja -C "$build" -j3 integration_codex_cdp fake_ignore_term >/dev/null
# The figures only; on a failure the whole test output, so the reason is not lost.
out=$(BENCH_RUNS="$runs" "$build/tests/integration_codex_cdp" --gtest_also_run_disabled_tests \
  --gtest_filter='ChromiumCodex.DISABLED_BenchAttach' 2>&1) || { printf '%s\n' "$out" >&2; exit 1; }
printf '%s\n' "$out" | grep -E '^bench_attach|^  '
