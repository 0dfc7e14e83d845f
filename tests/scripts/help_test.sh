#!/usr/bin/env bash
# Every script of scripts/ answers --help and -h with the usage at its head and exits 0 at once,
# before it installs, configures, builds or starts anything: each tool that one of them would
# run first is a stand-in here that logs its call, and no call may be logged.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
for tool in apt-get dpkg-query sudo cmake ninja ctest make g++ gcc clang++-19 npm \
  dbus-run-session xvfb-run gnome-keyring-daemon git unshare chrt; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$tool" "$scratch/calls" >"$scratch/bin/$tool"
done
chmod +x "$scratch/bin/"*
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

count=0
for script in "$repo"/scripts/*; do
  interpreter=$(head -n 1 "$script")
  case "$interpreter" in
    "#!/usr/bin/env bash") run=(bash "$script") ;;
    "#!/usr/bin/env python3") run=(python3 "$script") ;;
    *) continue ;;
  esac
  name=${script##*/}
  count=$((count + 1))
  for flag in --help -h; do
    : >"$scratch/calls"
    status=0
    output=$(cd "$scratch" && PATH="$scratch/bin:$PATH" timeout 10 "${run[@]}" "$flag" 2>&1) || status=$?
    [ "$status" -eq 0 ] || fail "$name $flag exits $status"
    grep -q "scripts/$name" <<<"$output" || fail "$name $flag prints no usage line (scripts/$name …)"
    [ ! -s "$scratch/calls" ] || fail "$name $flag ran $(tr '\n' ';' <"$scratch/calls")"
  done
done
[ "$count" -gt 0 ] || fail "no script found in $repo/scripts"
if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "every script of scripts/ answers --help and -h"
