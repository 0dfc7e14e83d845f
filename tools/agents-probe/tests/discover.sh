#!/usr/bin/env bash
# discover: the inventory of a stand-in Claude Code under the probe's own HOME, and the
# sentences of a refused request and of a missing program.
set -uo pipefail
probe=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
source "$(dirname "$0")/../../images/tests/expect.bash"

mkdir -p "$scratch/home/.local/bin" "$scratch/w/sub"
w=$(cd "$scratch/w" && pwd -P)
cat > "$scratch/home/.local/bin/claude" <<SCRIPT
#!/bin/sh
printf '[{"kind":"interactive","cwd":"%s/sub","sessionId":"0a000000-0000-4000-8000-000000000000","pid":7,"status":"busy","name":"job"}]' "$w"
SCRIPT
chmod 755 "$scratch/home/.local/bin/claude"
run() { printf '%s' "$1" | HOME="$scratch/home" PATH=/usr/bin:/bin "$probe" discover; }

expect "claude" "{\"discovery_only\":true,\"note\":\"Discovered identities do not prove Torvi attachment, delivery capability, or authorization.\",\"provider\":\"claude_code\",\"resolution\":\"unique\",\"sessions\":[{\"kind\":\"interactive\",\"live\":true,\"name\":\"job\",\"session_id\":\"0a000000-0000-4000-8000-000000000000\",\"status\":\"busy\",\"workspace\":\"$w/sub\"}],\"supported\":true,\"workspace\":\"$w\"}" 0 \
  run "{\"provider\":\"claude\",\"workspace\":\"$scratch/w\",\"name\":\"job\"}"
expect "provider" '{"error":"Choose Claude Code or Codex."}' 1 \
  run "[\"Claude\",\"$scratch/w\",null]"
expect "codex" '{"error":"Codex could not be found. Install its official CLI to list sessions."}' 1 \
  run "{\"provider\":\"codex\",\"workspace\":\"$scratch/w\"}"
[ "$failures" = 0 ]
