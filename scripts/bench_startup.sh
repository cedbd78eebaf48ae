#!/usr/bin/env bash
# Start-up benchmark (not a test): milliseconds from exec until the screen shows the real visible
# module page, for the program and, in the same run and taking turns with it, for two floors: a
# bare WebKitGTK window of our own loading the same page (the staged Codex page, the one the
# program shows first in test mode) and one loading a minimal page. All run on one private Xvfb
# without a window manager, with a private session bus.
#
# A page counts as shown once the window's place on the screen holds the page as it looks when
# it has settled: each subject's settled picture is recorded first (that run also warms the file
# cache), and a timed run ends at the first picture holding 97 % of its ink (startup_watch.cpp).
# For the Codex page the settled picture and the first shown one must also pass the shell tests'
# module-page check (its launch button). Pictures shown before the page are counted too: the
# program must show none (nothing, not even its material, before the page). After the page has
# shown, each run watches 3 s more and counts the pictures that followed the first one and the
# most pixels one of them changed: the first picture of the page should be its settled one.
#   bench_startup.sh [build folder (default build/release)] [rounds (default 7)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-7}
program="$build/src/morvelpro"
page="$build/frontend/dist/codex/index.html"
[ -x "$program" ] || { echo "bench: build the program first ($program is missing)" >&2; exit 1; }
[ -f "$page" ] || { echo "bench: the staged Codex page is missing ($page)" >&2; exit 1; }
page=$(realpath "$page")

work=$(mktemp -d)
xvfb_pid=""
bus_pid=""
cleanup() {
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

g++ -std=c++20 -O2 -o "$work/startup_watch" -Itests/integration/shell scripts/bench/startup_watch.cpp \
  tests/integration/shell/x11_probe.cpp $(pkg-config --cflags --libs x11)
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -o "$work/bare_webview" scripts/bench/bare_webview.cpp $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
cat > "$work/minimal.html" <<'HTML'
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
# A private session bus, as a desktop session gives its programs: without one, GLib starts a bus
# through dbus-launch for each process that asks, and each start waits about 3 s.
{ read -r DBUS_SESSION_BUS_ADDRESS; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS

run=0
# watch <subject> <startup_watch options...>: one start of a subject.
watch() {
  local subject=$1; shift
  run=$((run + 1))
  case $subject in
    program)
      # Test mode (a data folder of its own) arms the built-in self-test, whose run would end the
      # program; MORVEL_TEST_NO_SELFTEST_RUN keeps it from starting.
      local data="$work/data.$run"
      mkdir -p "$data"
      MORVEL_TEST_APPDATA="$data" MORVEL_TEST_SINGLE_INSTANCE_SOCKET="$data/si.sock" MORVEL_TEST_NO_SELFTEST_RUN=1 \
        "$work/startup_watch" "$@" --module-page "Morvel Pro" -- "$program" ;;
    same) "$work/startup_watch" "$@" --module-page "Bare WebView" -- "$work/bare_webview" "$page" ;;
    minimal) "$work/startup_watch" "$@" "Bare WebView" -- "$work/bare_webview" "$work/minimal.html" ;;
  esac
}

subjects=(program same minimal)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for s in "${subjects[@]}"; do
  watch "$s" --record "$work/$s.ppm" >/dev/null || { echo "bench: $s never settled" >&2; exit 1; }
done
declare -A times early later
for _ in $(seq 1 "$rounds"); do
  for s in "${subjects[@]}"; do
    line=$(watch "$s" --reference "$work/$s.ppm" --after 3000) || { echo "bench: $s did not show its page" >&2; exit 1; }
    times[$s]+="$(sed -E 's/.*page_ms=([0-9]+).*/\1/' <<<"$line") "
    early[$s]+="$(sed -E 's/.*early_frames=([0-9]+) early_black=([0-9]+).*/\1\/\2/' <<<"$line") "
    later[$s]+="$(sed -E 's/.*later_pictures=([0-9]+) later_pixels=([0-9]+).*/\1\/\2/' <<<"$line") "
  done
done

stats() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {printf "%d %d %d", a[1], a[int((NR+1)/2)], a[NR]}'; }
echo "exec to the visible module page on screen, ms ($rounds rounds, subjects taking turns; load before: $load_before)"
printf '%-34s %7s %7s %7s   %s\n' subject min median max "pictures before the page (all/black), per run"
declare -A med
for s in "${subjects[@]}"; do
  read -r lo mid hi <<<"$(stats <<<"${times[$s]}")"
  med[$s]=$mid
  case $s in
    program) label="program" ;;
    same) label="bare web view, same page" ;;
    minimal) label="bare web view, minimal page" ;;
  esac
  printf '%-34s %7d %7d %7d   %s\n' "$label" "$lo" "$mid" "$hi" "${early[$s]}"
done
echo "pictures within 3 s after the page's first one (count/most pixels changed), per run:"
for s in "${subjects[@]}"; do printf '  %-8s %s\n' "$s" "${later[$s]}"; done
echo "runs (ms): program ${times[program]}| same page ${times[same]}| minimal ${times[minimal]}"
# The ratio of each round's pair, so drift of the machine's speed hits both sides alike.
pairs() {
  local -a a b; read -ra a <<<"${times[$1]}"; read -ra b <<<"${times[$2]}"
  for k in "${!a[@]}"; do awk -v x="${a[$k]}" -v y="${b[$k]}" 'BEGIN { printf "%.3f\n", x / y }'; done |
    sort -n | awk '{a[NR]=$1} END {printf "%.2f %.2f %.2f", a[1], a[int((NR+1)/2)], a[NR]}'
}
read -r lo mid hi <<<"$(pairs program same)"
echo "program / same page, per round: min $lo median $mid max $hi (goal: median 1.15 or less)"
read -r lo mid hi <<<"$(pairs program minimal)"
echo "program / minimal page, per round: min $lo median $mid max $hi"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
