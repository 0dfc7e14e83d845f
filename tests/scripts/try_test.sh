#!/usr/bin/env bash
# scripts/try as a user runs it, on the programs of this build tree (TREE), under the test
# session's virtual display: within 60 seconds the window's own state, asked over its local
# API, is online with the whole demo workspace, and the fake saw the join, the snapshot and a
# stream subscription. Closing the window, and in a second run Ctrl+C, ends every process it
# started.
#   try_test.sh TREE
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(cd "$1" && pwd)
port=8766
origin=http://127.0.0.1:$port
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TORVI_TRY_BUILD_DIR=$tree TORVI_TRY_PREBUILT=1 TORVI_TRY_PORT=$port
# As in every test that starts the window: its libraries' own allocations would be reported.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
home=$TORVI_TRY_BUILD_DIR/session/home
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The window's state over its local API, as `torvi agent request` prints it.
ask() { echo "{\"operation\":\"$1\",\"payload\":{}}" | HOME=$home "$tree/bin/torvi" agent request 2>/dev/null || true; }
# A member of a JSON text, by a Python expression on it (`s`); empty when it does not read.
member() { python3 -c "import json,sys
try:
    s = json.loads(sys.argv[1]); print($1)
except Exception:
    pass" "$2"; }

# Starts the script in a session of its own, with Ctrl+C's signal not ignored, as a terminal
# would; waits until its window is online. Leaves the session's id in `sid`.
start() {
  env --default-signal=INT setsid bash "$repo/scripts/try" >"$scratch/out" 2>&1 &
  sid=$!
  online=
  local began=$SECONDS
  while [ $((SECONDS - began)) -lt 60 ]; do
    status=$(ask status)
    if [ "$(member 's["result"]["connection"]' "$status")" = online ]; then online=1; break; fi
    sleep 0.5
  done
  online_after=$((SECONDS - began))
}
# Waits for the script to end, then lists what is left of its session.
ended() {
  for _ in $(seq 100); do kill -0 "$sid" 2>/dev/null || break; sleep 0.2; done
  wait "$sid" 2>/dev/null || true
  sleep 1
  # A process that ended but whose parent went first stays listed until it is reaped.
  ps -e -o sid=,stat=,pid=,args= | awk -v sid="$sid" '$1 == sid && $2 !~ /^Z/'
}

start
if [ -z "$online" ]; then
  fail "the window was not online within 60 s: $(tail -20 "$scratch/out")"
else
  [ "$(member 's["result"]["task_count"]' "$status")" = 30 ] || fail "not the demo's 30 tasks: $status"
  [ "$(member 's["result"]["role"]' "$status")" = owner ] || fail "not the demo's own member: $status"
  state=$(curl -s "$origin/_fake/state")
  seen=$(member '" ".join(r["method"] + ":" + r["target"].split("/")[-1] for r in s["requests"])' "$state")
  for request in POST:redeem GET:identity GET:snapshot GET:stream; do
    [[ " $seen " == *" $request "* ]] || fail "the fake saw no $request: $seen"
  done
  [[ "$(member 's["stream_frames"][0]' "$state")" == *'"type":"subscribe"'* ]] || fail "no subscription: $state"
  # The user's own profile is not where the window kept its connection.
  [ -f "$home/.local/share/dev.torvi.desktop/connection.json" ] || fail "no connection under the private HOME"
fi
# Closing the window: the window ends, and the script ends all else.
window=$(ps -e -o sid=,pid=,args= | awk -v sid="$sid" '$1 == sid && $3 ~ /bin\/torvi$/ { print $2 }')
echo "try: online after $online_after s"
[ -n "$window" ] && kill -TERM "$window"
left=$(ended)
[ -z "$left" ] || fail "left running after the window closed: $left"
kill -KILL -- "-$sid" 2>/dev/null || true

# Ctrl+C in the terminal: the signal reaches every process of the foreground group.
start
[ -n "$online" ] || fail "the second start was not online within 60 s: $(tail -20 "$scratch/out")"
kill -INT -- "-$sid"
left=$(ended)
[ -z "$left" ] || fail "left running after Ctrl+C: $left"
kill -KILL -- "-$sid" 2>/dev/null || true
curl -s -m 2 "$origin/_fake/state" >/dev/null && fail "the fake still answers after Ctrl+C"

[ "$failures" -eq 0 ] && echo "try: every case passed"
exit "$((failures > 0))"
