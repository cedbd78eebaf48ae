#!/usr/bin/env bash
# Sets up the machine, builds, and starts Morvel Pro. Without a display (DISPLAY unset) the
# program runs on a private Xvfb server of its own, which is stopped when the program ends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
program=build/release/src/morvelpro

if [ -n "${DISPLAY:-}" ]; then
  exec "$program" "$@"
fi

# A free display number: neither a lock file nor a socket of a running server.
display=""
for n in $(seq 90 199); do
  if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "run: no free X display number" >&2; exit 1; }

Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
bus_pid=""
stop_xvfb() {
  [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true
}
trap stop_xvfb EXIT
# A session bus of its own too, as a desktop session gives its programs: without one, GLib starts
# a bus through dbus-launch for each process that asks and waits about 3 s each time.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  { read -r DBUS_SESSION_BUS_ADDRESS; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS
fi
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "run: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
echo "run: no DISPLAY set; Morvel Pro runs on its own Xvfb display $display (Ctrl-C stops it)"
DISPLAY="$display" "$program" "$@" &
program_pid=$!
# Ctrl-C or a TERM to this script ends the program first, then its display.
trap 'kill "$program_pid" 2>/dev/null || true' INT TERM
status=0
wait "$program_pid" || status=$?
while kill -0 "$program_pid" 2>/dev/null; do wait "$program_pid" || status=$?; done
exit "$status"
