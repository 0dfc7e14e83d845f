#!/usr/bin/env bash
# normalize, thumbnail and validate over small images made by the media
# tests' own builders (data/): each line and exit status, and the files the
# probe writes.
set -uo pipefail
probe=$1
data=$(cd "$(dirname "$0")/data" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
source "$(dirname "$0")/expect.bash"

# The line names the digest and length of the file it wrote.
line=$(from "$data/text-and-gama.png" normalize --out n.png)
sha=$(sha256sum n.png | cut -d' ' -f1)
expect "normalize" "{\"ok\":true,\"sha256\":\"$sha\",\"byte_length\":$(stat -c %s n.png),\"width\":2,\"height\":2}" 0 \
  echo "$line"
expect "normalized chunks are strict" '{"ok":true}' 0 from n.png chunks --strict
expect "normalize turned by EXIF" \
  '{"ok":true,"sha256":"0fbab87751f2bd8e534d77a543169bb60d4ec5392d831b518329d8372e029f8a","byte_length":76,"width":2,"height":3}' \
  0 from "$data/exif.png" normalize
expect "normalize animated" '{"ok":false,"code":"animated_image_not_supported"}' 1 \
  from "$data/actl.png" normalize --out never.png
[ ! -e never.png ] || { echo "FAIL a failed normalize wrote its file"; failures=$((failures + 1)); }
expect "normalize nothing" '{"ok":false,"code":"image_too_large"}' 1 from /dev/null normalize

line=$(from n.png thumbnail --out t.png)
expect "thumbnail" "{\"ok\":true,\"byte_length\":$(stat -c %s t.png),\"width\":320,\"height\":320}" 0 echo "$line"
expect "thumbnail of a JPEG" '{"ok":false,"code":"unsupported_image_type"}' 1 from "$data/444.jpg" thumbnail
expect "thumbnail with tEXt" '{"ok":false,"code":"image_metadata_not_stripped"}' 1 \
  from "$data/text-and-gama.png" thumbnail

metadata() {  # SHA LENGTH WIDTH HEIGHT [VERSION]
  printf '{"id":"0b3f8a4e-2c1d-4e5f-9a6b-7c8d9e0f1a2b","media_version":%s,"sha256":"%s","mime_type":"image/png","byte_length":%s,"width":%s,"height":%s,"caption":""}' \
    "${5:-1}" "$1" "$2" "$3" "$4"
}
metadata "$sha" "$(stat -c %s n.png)" 2 2 > good.json
metadata "$sha" "$(stat -c %s n.png)" 3 2 > wide.json
metadata "$sha" "$(stat -c %s n.png)" 2 2 2 > version2.json
original=$(sha256sum "$data/text-and-gama.png" | cut -d' ' -f1)
metadata "$original" "$(stat -c %s "$data/text-and-gama.png")" 2 2 > original.json
echo '{"id":' > broken.json
expect "validate" '{"ok":true}' 0 from n.png validate good.json
expect "validate a wrong width" '{"ok":false,"code":"image_dimension_mismatch"}' 1 from n.png validate wide.json
expect "validate version 2" '{"ok":false,"code":"invalid_image_metadata"}' 1 from n.png validate version2.json
expect "validate other bytes" '{"ok":false,"code":"image_content_mismatch"}' 1 \
  from "$data/exif.png" validate good.json
expect "validate with tEXt" '{"ok":false,"code":"image_metadata_not_stripped"}' 1 \
  from "$data/text-and-gama.png" validate original.json
[ "$(from n.png validate broken.json | cut -c1-26)" = '{"ok":false,"read_error":"' ] || {
  echo "FAIL validate with unreadable metadata"; failures=$((failures + 1)); }
expect "validate without metadata" "" 2 from n.png validate

echo "$failures failed"
[ "$failures" -eq 0 ]
