#!/usr/bin/env bash
# The fake control program as it is used by hand: bound below a home directory, it answers
# `HOME=DIR torvi agent request` from its script and prints each request it received.
set -euo pipefail
fake="$1"
torvi="$2"
home="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
printf '%s' '{"responses":{"status":{"ok":true,"result":{"b":2,"a":1},"error":null}}}' > "$home/script.json"
"$fake" --home "$home" --script "$home/script.json" > "$home/out" &
pid=$!
for _ in $(seq 100); do [ -s "$home/out" ] && break; sleep 0.1; done
[ "$(head -1 "$home/out")" = "$home/.local/share/dev.torvi.desktop/control/endpoint.json" ]

answer="$(printf '%s\n' '["status",{}]' | HOME="$home" "$torvi" agent request)"
[ "$answer" = '{"ok":true,"result":{"a":1,"b":2},"error":null}' ] || { echo "answer: $answer"; exit 1; }
status=0
answer="$(printf '%s\n' '{"operation":"tasks","payload":{}}' | HOME="$home" "$torvi" agent request 2>"$home/err")" || status=$?
[ "$status" -eq 1 ] && [ "$(cat "$home/err")" = "Torvi agent operation failed" ]
[ "$answer" = '{"ok":false,"result":null,"error":{"code":"unscripted","message":"No response is scripted for this operation."}}' ]

kill "$pid"; wait "$pid" || true
diff <(tail -n +2 "$home/out") <(printf '%s\n' '{"operation":"status","payload":{}}' '{"operation":"tasks","payload":{}}')
echo ok
