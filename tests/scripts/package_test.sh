#!/usr/bin/env bash
# scripts/package on the programs of this build tree (TREE), as CI builds it: the package's
# control fields and runtime dependencies, its file list, the desktop entry that registers
# torvi:// links (desktop-file-validate), lintian's errors, the postinst, and the command-line
# mode run from a scratch root it is unpacked into.
#   package_test.sh TREE
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

deb=$(TORVI_PACKAGE_BUILD_DIR=$tree TORVI_PACKAGE_PREBUILT=1 bash "$repo/scripts/package" | tail -n 1)
version=$(sed -n 's/^project(torvi VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
[ "$(basename "$deb")" = "torvi_${version}_amd64.deb" ] || fail "named $(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = torvi ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
# The package names of Depends, one a line.
depends=$(field Depends | tr ',' '\n' | awk '{ print $1 }')
for library in libwebkit2gtk-4.1-0 libsecret-1-0 libspng0 libturbojpeg0 'libicu[0-9]+' libssl3 libsqlite3-0; do
  grep -qxE "$library" <<<"$depends" || fail "no dependency on $library: $(field Depends)"
done

files=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
for file in ./usr/bin/torvi ./usr/bin/torvi-desktop.so ./usr/share/applications/dev.torvi.desktop.desktop \
  ./usr/share/doc/torvi/copyright ./usr/share/doc/torvi/changelog.gz; do
  grep -qx "$file" <<<"$files" || fail "no $file"
done
for size in 48x48 64x64 128x128 256x256 512x512 512x512@2; do
  grep -qx "./usr/share/icons/hicolor/$size/apps/dev.torvi.desktop.png" <<<"$files" || fail "no $size icon"
done
# The icon theme has no folder of another size: an icon there is never found.
strays=$(grep '\.png$' <<<"$files" | grep -vE '^\./usr/share/icons/hicolor/(48x48|64x64|128x128|256x256|512x512|512x512@2)/apps/' || true)
[ -z "$strays" ] || fail "icons outside the theme's folders: $strays"

dpkg-deb --control "$deb" "$scratch/control"
[ -x "$scratch/control/postinst" ] || fail "no executable postinst"
grep -q update-desktop-database "$scratch/control/postinst" || fail "the postinst leaves the desktop database"
sh -n "$scratch/control/postinst" || fail "the postinst does not read"

dpkg-deb --extract "$deb" "$scratch/root"
entry=$scratch/root/usr/share/applications/dev.torvi.desktop.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
grep -qx 'MimeType=x-scheme-handler/torvi;' "$entry" || fail "the entry does not handle torvi:// links"
lintian --fail-on error --suppress-tags no-manual-page "$deb" >"$scratch/lintian" 2>&1 ||
  fail "lintian found errors: $(grep '^E:' "$scratch/lintian")"

help=$(ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" "$scratch/root/usr/bin/torvi" agent --help) || fail "torvi agent --help failed"
[[ "$help" == "Torvi agent setup"* ]] || fail "the unpacked torvi printed: ${help:0:200}"

[ "$failures" -eq 0 ] && echo "package: every case passed"
exit "$((failures > 0))"
