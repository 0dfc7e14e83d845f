#!/usr/bin/env bash
# The probe prints the Codex command line for a folder holding a single quote, and its failures
# as {"error":…} with status 1, leaving no launch directory behind.
set -euo pipefail
probe="$1"
here="$(cd "$(dirname "$0")" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

out="$("$probe" "$scratch/launch" /opt/torvi/bin/torvi /opt/torvi/credential.json codex "/srv/it's here")"
diff <(printf '%s\n' "$out") "$here/codex_single_quote.golden"
[ -d "$scratch/launch" ] && [ -z "$(ls -A "$scratch/launch")" ]

check_failure() {
  local expected="$1"; shift
  local status=0
  out="$("$probe" "$@")" || status=$?
  [ "$status" -eq 1 ] || { echo "status $status for $*"; exit 1; }
  [ "$out" = "$expected" ] || { echo "unexpected: $out"; exit 1; }
}
check_failure '{"error":"Launch paths must be absolute UTF-8 paths"}' \
  "$scratch/relative" /opt/torvi/bin/torvi /opt/torvi/credential.json codex "srv/it's here"
check_failure '{"error":"Resume ID must be nonempty and cannot contain NUL"}' \
  "$scratch/empty-resume" /opt/torvi/bin/torvi /opt/torvi/credential.json claude /srv ""
check_failure '{"error":"Unsupported agent provider"}' \
  "$scratch/gemini" /opt/torvi/bin/torvi /opt/torvi/credential.json gemini /srv
[ ! -e "$scratch/relative" ] && [ ! -e "$scratch/empty-resume" ] && [ ! -e "$scratch/gemini" ]
echo ok
