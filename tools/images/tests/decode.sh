#!/usr/bin/env bash
# chunks and decode over small images made by the media tests' own builders
# (data/): the line and exit status of each, and the raw samples.
set -uo pipefail
probe=$1
data=$(cd "$(dirname "$0")/data" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
source "$(dirname "$0")/expect.bash"

expect "chunks" '{"ok":true}' 0 from "$data/rgb8.png" chunks
expect "chunks --strict" '{"ok":true}' 0 from "$data/rgb8.png" chunks --strict
expect "chunks with tEXt" '{"ok":true}' 0 from "$data/text-and-gama.png" chunks
expect "chunks --strict with tEXt" '{"ok":false,"code":"image_metadata_not_stripped"}' 1 \
  from "$data/text-and-gama.png" chunks --strict
expect "chunks animated" '{"ok":false,"code":"animated_image_not_supported"}' 1 \
  from "$data/actl.png" chunks
expect "chunks second IHDR" '{"ok":false,"code":"corrupt_image"}' 1 from "$data/second-ihdr.png" chunks
expect "chunks of a JPEG" '{"ok":false,"code":"unsupported_image_type"}' 1 from "$data/444.jpg" chunks

expect "decode" '{"ok":true,"width":2,"height":2,"layout":"rgb8"}' 0 from "$data/rgb8.png" \
  decode --raw rgb8.raw
[ "$(od -An -tu1 -v rgb8.raw | tr -s ' \n' ' ')" = " 1 2 3 4 5 6 7 8 9 10 11 12 " ] || {
  echo "FAIL rgb8 raw samples: $(od -An -tu1 -v rgb8.raw)"; failures=$((failures + 1)); }
expect "decode 16-bit" '{"ok":true,"width":2,"height":1,"layout":"grey16"}' 0 from "$data/grey16.png" \
  decode --png-only --raw grey16.raw
[ "$(od -An -tx1 -v grey16.raw | tr -d ' \n')" = "0000ffff" ] || {
  echo "FAIL grey16 raw samples are not big-endian: $(od -An -tx1 -v grey16.raw)"
  failures=$((failures + 1)); }
expect "decode turned by EXIF" '{"ok":true,"width":2,"height":3,"layout":"rgb8"}' 0 \
  from "$data/exif.png" decode
expect "decode --png-only with metadata" '{"ok":false,"code":"image_metadata_not_stripped"}' 1 \
  from "$data/exif.png" decode --png-only
expect "decode a JPEG" '{"ok":true,"width":12,"height":9,"layout":"rgb8"}' 0 from "$data/444.jpg" decode
expect "decode --png-only a JPEG" '{"ok":false,"code":"unsupported_image_type"}' 1 \
  from "$data/444.jpg" decode --png-only
expect "decode CMYK" '{"ok":false,"code":"corrupt_or_excessive_image"}' 1 from "$data/cmyk.jpg" decode
expect "decode nothing" '{"ok":false,"code":"image_too_large"}' 1 from /dev/null decode
expect "decode with a stray word" "" 2 from "$data/rgb8.png" decode --fast

echo "$failures failed"
[ "$failures" -eq 0 ]
