#!/usr/bin/env bash
# read-file: a file inside its root, and the codes of a link, a path outside
# the roots, a folder and a relative path.
set -uo pipefail
probe=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
source "$(dirname "$0")/expect.bash"

mkdir -p "$scratch/a"
printf 'image bytes' > "$scratch/a/x.png"
ln -s "$scratch/a/x.png" "$scratch/a/link.png"
hash=$(sha256sum < "$scratch/a/x.png" | cut -d' ' -f1)
expect "inside" "{\"ok\":true,\"byte_length\":11,\"sha256\":\"$hash\"}" 0 \
  "$probe" read-file "$scratch/a/x.png" "$scratch/a"
expect "a link" '{"ok":false,"code":"image_path_not_safe"}' 1 \
  "$probe" read-file "$scratch/a/link.png" "$scratch/a"
expect "outside" '{"ok":false,"code":"image_path_outside_assignment"}' 1 \
  "$probe" read-file "$scratch/a/x.png" "$scratch/b"
expect "no roots" '{"ok":false,"code":"image_path_outside_assignment"}' 1 \
  "$probe" read-file "$scratch/a/x.png"
expect "a folder" '{"ok":false,"code":"image_file_not_regular"}' 1 \
  "$probe" read-file "$scratch/a" "$scratch"
expect "relative" '{"ok":false,"code":"invalid_image_path"}' 1 "$probe" read-file "a/x.png" "$scratch"
expect "usage" "" 2 "$probe" read-file

echo "$failures failed"
[ "$failures" -eq 0 ]
