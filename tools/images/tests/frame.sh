#!/usr/bin/env bash
# frame-encode and frame-decode: a round trip, each failure's line and exit
# status, and nothing written on a failure.
set -uo pipefail
probe=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
source "$(dirname "$0")/expect.bash"

task=0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3
hash=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
image() { # ID LENGTH
  printf '{"id":"00000000-0000-4000-8000-00000000000%s","media_version":1,"sha256":"%s","mime_type":"image/png","byte_length":%s,"width":2,"height":2,"caption":"c"}' "$1" "$hash" "$2"
}
printf '{"task_id":"%s","task_version":2,"body":"Look","images":[%s,%s],"origin":{"kind":"manual"}}' \
  "$task" "$(image 1 3)" "$(image 2 5)" > comment.json
printf 'abc' > one.png
printf 'defgh' > two.png

header_length=$(wc -c < comment.json)
frame_length=$((12 + header_length + 8))
be32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 >> 24)) $((($1 >> 16) & 255)) $((($1 >> 8) & 255)) $(($1 & 255)); }
frame_hash=$( (printf 'TORIMG01'; printf "$(be32 "$header_length")"; cat comment.json one.png two.png) | sha256sum | cut -d' ' -f1)
expect "encode" "{\"ok\":true,\"byte_length\":$frame_length,\"sha256\":\"$frame_hash\"}" 0 \
  "$probe" frame-encode --out frame.bin comment.json one.png two.png

value=$(printf '{"body":"Look","images":[%s,%s],"origin":{"kind":"manual"},"task_id":"%s","task_version":2}' \
  '{"byte_length":3,"caption":"c","height":2,"id":"00000000-0000-4000-8000-000000000001","media_version":1,"mime_type":"image/png","sha256":"'$hash'","width":2}' \
  '{"byte_length":5,"caption":"c","height":2,"id":"00000000-0000-4000-8000-000000000002","media_version":1,"mime_type":"image/png","sha256":"'$hash'","width":2}' \
  "$task")
expect "decode" "{\"ok\":true,\"comment\":$value,\"image_lengths\":[3,5]}" 0 \
  "$probe" frame-decode < frame.bin

expect "decode a truncated frame" '{"ok":false,"code":"image_frame_length_mismatch"}' 1 \
  bash -c "head -c -1 frame.bin | '$probe' frame-decode"
expect "decode nothing" '{"ok":false,"code":"invalid_image_frame"}' 1 \
  bash -c "'$probe' frame-decode < /dev/null"
expect "decode too much" '{"ok":false,"code":"image_frame_too_large"}' 1 \
  bash -c "head -c 21004301 /dev/zero | '$probe' frame-decode"

expect "encode with a missing image" '{"ok":false,"code":"image_frame_length_mismatch"}' 1 \
  "$probe" frame-encode --out missing.bin comment.json one.png
[ -e missing.bin ] && { echo "FAIL a failed encode wrote its file"; failures=$((failures + 1)); }

printf '{"task_id":"%s"}' "$task" > partial.json
expect "encode a comment that does not read" \
  '{"ok":false,"read_error":"missing field: `task_version`"}' 1 \
  "$probe" frame-encode --out partial.bin partial.json
expect "usage" "" 2 "$probe" frame-encode comment.json
expect "unknown action" "" 2 "$probe" frame-rewrite

echo "$failures failed"
[ "$failures" -eq 0 ]
