#!/usr/bin/env bash
# Start-up benchmark (not a test): milliseconds from exec until the window shows its first
# module page, for the program and for a bare WebKitGTK window of our own that loads one local
# page, each on a private Xvfb. The program's window stays fully transparent until a module page
# has loaded and reported "ui-ready" through the page API and the shell page has shown it, so
# "first painted pixel" marks that moment for the program and the page load for the floor.
#   bench_startup.sh [build folder (default build/release)] [runs (default 7)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-7}
program="$build/src/morvelpro"
[ -x "$program" ] || { echo "bench: build the program first ($program is missing)" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

flags=$(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1 x11)
g++ -std=c++20 -O2 -o "$work/paint_wait" -Itests/integration/shell scripts/bench/paint_wait.cpp \
  tests/integration/shell/x11_probe.cpp $(pkg-config --cflags --libs x11)
# shellcheck disable=SC2086
g++ -std=c++20 -O2 -o "$work/bare_webview" scripts/bench/bare_webview.cpp $flags
cat > "$work/page.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>floor</title></head>
<body style="margin:0;background:#20242c;color:#fff;font:14px sans-serif"><h1>Morvel Pro</h1></body></html>
HTML

display=""
for n in $(seq 200 299); do
  if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "bench: no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
export DISPLAY="$display"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

measure_program() {
  local data="$work/data.$1"
  mkdir -p "$data"
  MORVEL_TEST_APPDATA="$data" MORVEL_TEST_SINGLE_INSTANCE_SOCKET="$data/si.sock" \
    "$work/paint_wait" "Morvel Pro" 20000 -- "$program"
}
measure_floor() { "$work/paint_wait" "Bare WebView" 20000 -- "$work/bare_webview" "$work/page.html"; }

# One unmeasured run of each warms the file cache.
measure_program warm >/dev/null
measure_floor >/dev/null
program_ms=(); floor_ms=()
for i in $(seq 1 "$runs"); do
  program_ms+=("$(measure_program "$i")")
  floor_ms+=("$(measure_floor)")
done
p=$(printf '%s\n' "${program_ms[@]}" | median)
f=$(printf '%s\n' "${floor_ms[@]}" | median)
echo "program runs (ms): ${program_ms[*]}"
echo "floor runs (ms):   ${floor_ms[*]}"
awk -v p="$p" -v f="$f" 'BEGIN { printf "median: program %d ms, bare web view %d ms, ratio %.2f (goal 1.30 or less)\n", p, f, p / f }'
