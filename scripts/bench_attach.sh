#!/usr/bin/env bash
# Attach benchmark (not a test): milliseconds from opening Codex until its page session is
# attached, set up and verified, against the headless-Chromium stand-in for Codex, beside the
# floor: Chromium's own start until the page's socket first answers a command (the target list
# polled every 10 ms until it lists the page, then the page's socket tried every 10 ms; no client
# can act in the page earlier). The time until the list first names the page is shown too. The
# attach is measured twice: with the product's waits (300 ms between attempts while the endpoint
# is not up yet) and with those pauses shortened to the floor's 10 ms step; the last lines are
# the program's own cost over the floor, for each.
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
