#!/usr/bin/env bash
# Runs the release test suite as scripts/test.sh runs it (ctest -j<cores> --timeout 600) for N
# rounds while busy processes, half as many as there are cores, hold the CPU beside it: the load
# under which tests that race on the machine's speed fail. Prints each round's wall time and, at
# the end, every test that failed in any round with its round and the last lines of its output.
#
#   stress_tests.sh [ROUNDS]      rounds: the argument, else $STRESS_ROUNDS, else 3
#   STRESS_TAIL_LINES=N           output lines shown per failed test (40)
#
# It builds only the release tree (scripts/build.sh, which MORVEL_BUILD_JOBS limits) and changes
# none of the suite's settings. Exit status 1 when any test failed in any round; the rounds' full
# ctest logs are then kept in the folder it names.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-${STRESS_ROUNDS:-3}}
tail_lines=${STRESS_TAIL_LINES:-40}
if ! [[ $rounds =~ ^[1-9][0-9]*$ && $tail_lines =~ ^[0-9]+$ ]]; then
  echo "stress_tests.sh: rounds and STRESS_TAIL_LINES must be whole numbers (rounds at least 1)" >&2
  exit 64
fi
cores=$(nproc)
busy_count=$(( cores / 2 > 0 ? cores / 2 : 1 ))
build=build/release
work=$(mktemp -d /tmp/morvel-stress.XXXXXX)
keep_work=

busy_pids=()
ctest_pid=
stop_all() {
  # Only what this script started, each by its own id.
  if [ -n "$ctest_pid" ]; then
    # ctest leads a session of its own: the signal reaches the tests it is running as well.
    kill -TERM -- "-$ctest_pid" 2>/dev/null || true
    wait "$ctest_pid" 2>/dev/null || true
    ctest_pid=
  fi
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  busy_pids=()
}
trap 'stop_all; [ -n "$keep_work" ] || rm -rf "$work"' EXIT
trap 'echo "stress_tests.sh: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM

# Lists the tests that failed in one round: lines "round<TAB>name<TAB>file", the file holding
# ctest's status line for the test and the last lines of its output. Failed means what ctest
# counts as failed: a failure, a time-out, a crash, or "Not Run" for a reason other than the
# test's own skip code.
list_failures() {  # junit-file ctest-log round
  python3 -c '
import re, sys, xml.etree.ElementTree as ET
junit, log, rnd, work, n = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
try:
    cases = list(ET.parse(junit).getroot().iter("testcase"))
except (OSError, ET.ParseError) as e:
    print(f"{rnd}\t(no test report: {e})\t{log}")
    sys.exit()
with open(log, errors="replace") as f:
    status_lines = [l.strip() for l in f if re.match(r"\s*\d+/\d+ Test\s+#\d+: ", l)]
for i, c in enumerate(cases):
    skip = c.find("skipped")
    skipped_itself = skip is not None and skip.get("message", "").startswith("SKIP_")
    if not (c.get("status") == "fail" or (c.get("status") == "notrun" and not skipped_itself)):
        continue
    name = c.get("name")
    line = next((l for l in status_lines if re.search(r"#\d+: " + re.escape(name) + r" ", l)), name)
    out = (c.findtext("system-out") or "").rstrip("\n").split("\n")
    path = f"{work}/round-{rnd}-failed-{i}.txt"
    with open(path, "w") as f:
        f.write(line + "\n" + "\n".join(out[len(out) - n:] if n else []) + "\n")
    print(f"{rnd}\t{name}\t{path}")
' "$1" "$2" "$3" "$work" "$tail_lines"
}

bash scripts/setup.sh
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "stress_tests.sh: $rounds round(s) of the release suite, ctest -j$cores, beside $busy_count busy processes"
for _ in $(seq "$busy_count"); do
  ( while :; do :; done ) &
  busy_pids+=("$!")
done

failures="$work/failures.txt"
: >"$failures"
walls=()
for round in $(seq "$rounds"); do
  junit="$work/round-$round.xml"
  log="$work/round-$round.log"
  start=$SECONDS
  # In the background and waited for, so that Ctrl+C or TERM reaches the traps at once; in a
  # session of its own, so that ending it ends the tests it started too.
  (trap - INT QUIT; cd "$build" && exec setsid ctest --output-on-failure -j"$cores" --timeout 600 \
     --output-junit "$junit") >"$log" 2>&1 &
  ctest_pid=$!
  rc=0
  wait "$ctest_pid" || rc=$?
  ctest_pid=
  took=$(( SECONDS - start ))
  walls+=("${took}s")
  before=$(wc -l <"$failures")
  list_failures "$junit" "$log" "$round" >>"$failures"
  [ ! -s "$failures" ] || keep_work=1  # kept even if a later round is interrupted
  if [ "$rc" -ne 0 ] && [ "$(wc -l <"$failures")" -eq "$before" ]; then
    printf '%s\t(ctest ended with status %s but its report names no failed test)\t%s\n' "$round" "$rc" "$log" \
      >>"$failures"
  fi
  echo "stress_tests.sh: round $round took ${took}s; $(grep -E '^[0-9]+% tests passed' "$log" || echo "ctest status $rc")"
  awk -F'\t' -v r="$round" '$1 == r { print "  failed: " $2 }' "$failures"
done
stop_all

echo
echo "stress_tests.sh: wall time of each round: ${walls[*]}"
if [ ! -s "$failures" ]; then
  echo "stress_tests.sh: no test failed in $rounds round(s)"
  exit 0
fi
echo "stress_tests.sh: tests that failed (full ctest logs in $work):"
while IFS=$'\t' read -r round name file; do
  echo
  echo "=== round $round: $name"
  if [ -f "$file" ]; then tail -n "$((tail_lines + 1))" "$file"; fi
done <"$failures"
exit 1
