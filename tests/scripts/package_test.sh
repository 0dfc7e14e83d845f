#!/usr/bin/env bash
# scripts/package on the programs of this build tree (TREE), as CI builds it: the package's
# control fields and runtime dependencies, its file list, the desktop entry that registers
# torvi:// links (desktop-file-validate), the manual page, lintian, the maintainer scripts, and the
# command-line modes run from a scratch root it is unpacked into.
#   package_test.sh TREE
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

deb=$(TORVI_PACKAGE_BUILD_DIR=$tree TORVI_PACKAGE_PREBUILT=1 bash "$repo/scripts/package" | tail -n 1)
# The version the tree was configured with, which project() read from torvi/version.h.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $tree/CMakeCache.txt"
[ "$(basename "$deb")" = "torvi_${version}_amd64.deb" ] || fail "named $(basename "$deb")"
grep -qF "package/$(basename "$deb")" "$repo/README.md" || fail "the README installs another package than $(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = torvi ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
# The package names of Depends, one a line.
depends=$(field Depends | tr ',' '\n' | awk '{ print $1 }')
for library in libwebkit2gtk-4.1-0 libsecret-1-0 libspng0 libturbojpeg0 'libicu[0-9]+' libssl3 libsqlite3-0; do
  grep -qxE "$library" <<<"$depends" || fail "no dependency on $library: $(field Depends)"
done

# git runs as a program, so no library names it; a Secret Service and xdg-open are recommended.
grep -qx git <<<"$depends" || fail "no dependency on git: $(field Depends)"
[ "$(field Recommends)" = "gnome-keyring | keepassxc, xdg-utils" ] || fail "Recommends: $(field Recommends)"

files=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
for file in ./usr/bin/torvi ./usr/lib/torvi/torvi-desktop.so ./usr/share/applications/dev.torvi.desktop.desktop \
  ./usr/share/man/man1/torvi.1.gz ./usr/share/doc/torvi/copyright ./usr/share/doc/torvi/changelog.gz; do
  grep -qx "$file" <<<"$files" || fail "no $file"
done
# The commands' folder holds commands only: the desktop module is private to the executable.
strays=$(grep '^\./usr/bin/.' <<<"$files" | grep -vx './usr/bin/torvi' || true)
[ -z "$strays" ] || fail "more than the command in /usr/bin: $strays"
for size in 48x48 64x64 128x128 256x256 512x512 512x512@2; do
  grep -qx "./usr/share/icons/hicolor/$size/apps/dev.torvi.desktop.png" <<<"$files" || fail "no $size icon"
done
# The icon theme has no folder of another size: an icon there is never found.
strays=$(grep '\.png$' <<<"$files" | grep -vE '^\./usr/share/icons/hicolor/(48x48|64x64|128x128|256x256|512x512|512x512@2)/apps/' || true)
[ -z "$strays" ] || fail "icons outside the theme's folders: $strays"

dpkg-deb --control "$deb" "$scratch/control"
for script in postinst postrm; do
  [ -x "$scratch/control/$script" ] || fail "no executable $script"
  grep -q update-desktop-database "$scratch/control/$script" || fail "the $script leaves the desktop database"
  sh -n "$scratch/control/$script" || fail "the $script does not read"
done

dpkg-deb --extract "$deb" "$scratch/root"
entry=$scratch/root/usr/share/applications/dev.torvi.desktop.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
grep -qx 'MimeType=x-scheme-handler/torvi;' "$entry" || fail "the entry does not handle torvi:// links"
# No error or warning; every info or pedantic tag left is named, with its reason, in
# scripts/package.
lintian --display-info --pedantic "$deb" >"$scratch/lintian" 2>&1 || fail "lintian failed: $(cat "$scratch/lintian")"
if grep -E '^[EW]: ' "$scratch/lintian"; then fail "lintian found errors or warnings"; fi
for tag in $(sed -nE 's/^[IPX]: [^ ]+: ([a-z0-9-]+).*/\1/p' "$scratch/lintian" | sort -u); do
  grep -qw -- "$tag" "$repo/scripts/package" || fail "lintian's $tag is not explained in scripts/package"
done

# The manual page reads without a warning from groff or man, and tells what the README's
# "Where Torvi keeps things" lists.
page=$scratch/root/usr/share/man/man1/torvi.1.gz
gzip -t "$page" || fail "the manual page is not gzip"
zcat "$page" | groff -man -Tutf8 -ww -z 2>"$scratch/groff" || fail "groff failed on the manual page"
[ ! -s "$scratch/groff" ] || fail "groff warned on the manual page: $(cat "$scratch/groff")"
man_text=$(MANWIDTH=100 LC_ALL=C man --warnings -l "$page" 2>"$scratch/man" | col -bx) ||
  fail "man could not show the manual page"
[ ! -s "$scratch/man" ] || fail "man warned on the manual page: $(cat "$scratch/man")"
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS LINKS FILES ENVIRONMENT 'EXIT STATUS'; do
  grep -qx "$heading" <<<"$man_text" || fail "the manual page has no $heading"
done
where_kept=$(sed -n '/^## Where Torvi keeps things/,/^## /p' "$repo/README.md")
# The data folder, then each row's "where".
kept=$( (grep -o '`\$HOME/[^`]*`' <<<"$where_kept"; grep '^| ' <<<"$where_kept" | tail -n +2 |
  awk -F'|' '{ print $3 }' | grep -o '`[^`]*`') | tr -d '`')
[ -n "$kept" ] || fail "no paths read from the README"
while IFS= read -r where; do
  grep -qF -- "$where" <<<"$man_text" || fail "the manual page leaves out $where"
done <<<"$kept"
grep -qF "Torvi ${version}" <<<"$(zcat "$page" | head -n 5)" || fail "the manual page's version is not $version"
# The changelog is history, written by hand: its newest entry must be the version's.
newest=$(zcat "$scratch/root/usr/share/doc/torvi/changelog.gz" | head -n 1)
[[ "$newest" == "torvi ($version) "* ]] || fail "the changelog's newest entry is not $version: $newest"

unpacked() { ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" "$scratch/root/usr/bin/torvi" "$@"; }
help=$(unpacked agent --help) || fail "torvi agent --help failed"
[[ "$help" == "Torvi agent setup"* ]] || fail "the unpacked torvi printed: ${help:0:200}"
usage=$(DISPLAY= WAYLAND_DISPLAY= unpacked --help) || fail "torvi --help failed"
[[ "$usage" == "Usage: torvi"* ]] || fail "the unpacked torvi --help printed: ${usage:0:200}"
shown=$(DISPLAY= WAYLAND_DISPLAY= unpacked --version) || fail "torvi --version failed"
[ "$shown" = "torvi $(field Version)" ] || fail "torvi --version printed $shown, the package is $(field Version)"
# The unpacked executable finds its module in the package's own folder: without a display the
# desktop starts and stops at the display, which only the module tells.
desktop=$(DISPLAY= WAYLAND_DISPLAY= unpacked 2>&1) && fail "the desktop started without a display"
[[ "$desktop" == *"no display could be opened"* ]] || fail "the unpacked desktop did not start: $desktop"

[ "$failures" -eq 0 ] && echo "package: every case passed"
exit "$((failures > 0))"
