#!/usr/bin/env bash
# connections: the provider words with their resume id, the saved launches and the setup text.
set -uo pipefail
probe=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
here=$(dirname "$0")
source "$here/../../images/tests/expect.bash"

claude='{"connector":"claude_code","launch":"claude"}'
expect "claude" "$claude" 0 "$probe" providers claude
expect "claude_code" "$claude" 0 "$probe" providers claude_code
expect "codex" '{"connector":"codex","launch":"codex"}' 0 "$probe" providers codex "$(printf 'r%.0s' {1..512})"
expect "Codex" '{"error":"Choose Claude Code or Codex."}' 1 "$probe" providers Codex
too_long='{"error":"Enter a valid resume ID of at most 512 bytes."}'
expect "513 bytes" "$too_long" 1 "$probe" providers codex "$(printf 'r%.0s' {1..513})"
expect "empty" "$too_long" 1 "$probe" providers codex ""
expect "tab" "$too_long" 1 "$probe" providers codex "$(printf 'a\tb')"
expect "resume id first" "$too_long" 1 "$probe" providers Codex ""

expect "no file" '{"ok":true,"launches":[]}' 0 "$probe" load-launches "$scratch"
launch='{"connection_id":"c1","command":"codex resume","notes":["n"],"resumes_session":true,"agent_instructions":null}'
printf '[%s]' "$launch" > "$scratch/list.json"
expect "save" '{"ok":true}' 0 from "$scratch/list.json" save-launches "$scratch"
expect "load" "{\"ok\":true,\"launches\":[$launch]}" 0 "$probe" load-launches "$scratch"
printf '[{"connection_id":"c1","command":"x"}]' > "$scratch/launches.json"
expect "no notes" '{"ok":false,"error":"Saved launch instructions are invalid."}' 1 \
  "$probe" load-launches "$scratch"
printf '[%s' "$(for i in $(seq 65); do printf '%s,' "$launch"; done)" | sed 's/,$/]/' > "$scratch/many.json"
expect "65 saved" '{"ok":false,"error":"Too many saved launch instructions."}' 1 \
  from "$scratch/many.json" save-launches "$scratch"
expect "unwritable" '{"ok":false,"error":"Torvi could not save local settings."}' 1 \
  from "$scratch/list.json" save-launches "$scratch/missing"

"$probe" setup-text > "$scratch/setup.txt"
if ! cmp -s "$scratch/setup.txt" "$here/../../../torvi-bridge/tests/data/agent/instructions.txt"; then
  echo "FAIL setup-text differs from the golden file"
  failures=$((failures + 1))
fi
[ "$failures" = 0 ]
