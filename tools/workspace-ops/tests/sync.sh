#!/usr/bin/env bash
# The probe's sync mode against the standalone fake service: the worker goes online and the
# views are printed as they are published; a task made through a control route reaches the
# view; a comment queued while online is sent and confirmed; an outage is ridden out; "wait"
# and "sleep" refuse what they cannot do; the end of the input stops the worker ("offline").
#   sync.sh PROBE FAKE_SERVICE
set -uo pipefail
probe=$1
fake=$2
scratch=$(mktemp -d)
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "${probe_pid:-}" ] && kill "$probe_pid" 2>/dev/null
  [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
# until_seen FILE PATTERN: waits (at most 30 s) until a line of FILE matches the extended regex.
until_seen() {
  for _ in $(seq 600); do
    grep -qE -- "$2" "$1" && return 0
    sleep 0.05
  done
  return 1
}

cat > "$scratch/seed.json" <<'SEED'
{"workspace": {"task_lifecycle_version": 1, "task_planning_version": 1,
               "review_decision_version": 1, "group_connection_version": 1,
               "feedback_chronology_version": 1, "cursor": 4, "role": "owner"}}
SEED
# The fake's lines go to a file: a pipe read once and closed would end it with SIGPIPE.
"$fake" --workspace "$scratch/seed.json" > "$scratch/fake.out" 2>&1 &
fake_pid=$!
until_seen "$scratch/fake.out" '^http://' || { echo "FAIL the fake did not start"; exit 1; }
origin=$(head -n 1 "$scratch/fake.out")

# Op lines are written one at a time through a FIFO the script keeps open.
mkfifo "$scratch/ops"
"$probe" --sync --cache "$scratch/cache.sqlite" --origin "$origin" \
  --workspace 0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60 --user 6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b \
  --device c4d5e6f7-0819-4a2b-8c3d-4e5f60718293 \
  --token fake-device-token-0123456789abcdef0123456789abcdef \
  --ops "$scratch/ops" > "$scratch/out" 2>&1 &
probe_pid=$!
exec 3> "$scratch/ops"
out=$scratch/out
op() { printf '%s\n' "$1" >&3; }
# answers N: waits until N op answers were printed.
answers() {
  for _ in $(seq 600); do
    [ "$(grep -cE '^\{"(ok|error)"' "$out")" -ge "$1" ] && return 0
    sleep 0.05
  done
  return 1
}

op '{"op":"wait","connection":"online","timeout_ms":30000}'
answers 1 || fail "no answer to the first wait"
grep -m1 -E '^\{"(ok|error)"' "$out" | grep -q '"connection":"online"' ||
  fail "the wait did not answer the online view"
grep -q '^{"view":.*"connection":"connecting"' "$out" || fail "no connecting view was printed"

# Not asked for: ops are run as their lines arrive, between the view lines.
task=$(curl -s -X POST -d '{"title":"From the control route"}' "$origin/_fake/tasks" |
  sed -n 's/.*"task_id":"\([0-9a-f-]*\)".*/\1/p')
[ -n "$task" ] || fail "the control route made no task"
until_seen "$out" '^\{"view":.*"title":"From the control route"' ||
  fail "the new task was not printed in a view"

op '{"op":"add_feedback","task_id":"'"$task"'","body":"Sent by the worker","operation_id":"00000000-0000-4000-8000-0000000000c1"}'
answers 2 || fail "no answer to add_feedback"
until_seen "$out" '^\{"view":.*"body":"Sent by the worker".*"pending":\[\]' ||
  fail "the comment was not confirmed in a view"
# The fake prints the requests it saw every 100 ms, so its line may follow the view.
until_seen "$scratch/fake.out" '^POST /v1/workspaces/0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60/tasks/.*/feedback' ||
  fail "the fake saw no feedback POST"

curl -s -X POST -d '{"ms":300}' "$origin/_fake/outage" > /dev/null
until_seen "$out" '^\{"view":.*"connection":"offline"' || fail "the outage printed no offline view"
op '{"op":"wait","connection":"online","timeout_ms":30000}'
answers 3 || fail "no answer to the wait after the outage"
sed -n '$p' <(grep -E '^\{"(ok|error)"' "$out") | grep -q '"connection":"online"' ||
  fail "the worker did not come back online"

op '{"op":"wait","connection":"unauthorized","timeout_ms":50}'
op '{"op":"sleep","ms":-1}'
op '{"op":"retry"}'
answers 6 || fail "no answers to the last ops"
exec 3>&-
wait "$probe_pid"
status=$?
probe_pid=

[ "$status" = 0 ] || fail "exit $status"
mapfile -t answered < <(grep -E '^\{"(ok|error)"' "$out")
[ "${answered[3]:-}" = '{"error":"timed out"}' ] || fail "wait: ${answered[3]:-none}"
[ "${answered[4]:-}" = '{"error":"The op'"'"'s arguments do not read."}' ] ||
  fail "sleep: ${answered[4]:-none}"
[ "${answered[5]:-}" = '{"ok":null}' ] || fail "retry: ${answered[5]:-none}"
last_view=$(grep '^{"view"' "$out" | tail -n 1)
[[ "$last_view" == *'"connection":"offline"'* && "$last_view" == *'"error":null'* ]] ||
  fail "the last view is not offline without error"
grep -q 'fake-device-token' "$out" && fail "the token was printed"

if [ "$failures" != 0 ]; then
  cat "$out"
  exit 1
fi
