#!/usr/bin/env bash
# scripts/install-deps with stand-ins for dpkg-query (nothing installed) and apt-get (which logs
# its arguments and finds the package lists' lock held on its first run): each purpose asks for
# its own packages, a held lock is waited for within the bound, and past it the run fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
cat >"$scratch/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$scratch/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"$APT_LOG"
count=$(wc -l <"$APT_LOG")
if [ "$count" -le "${HELD_RUNS:-0}" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2
  exit 100
fi
STUB
chmod +x "$scratch/bin/"*
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The install line of one run of the purpose.
installed() {
  : >"$scratch/log"
  APT_LOG="$scratch/log" PATH="$scratch/bin:$PATH" bash "$repo/scripts/install-deps" "$1" >/dev/null
  # The lock's bound counts down by the second, so two runs may give it apart.
  grep -E '(^| )install ' "$scratch/log" | sed -E 's/Lock::Timeout=[0-9]+/Lock::Timeout=N/' || true
}

run=$(installed run)
try=$(installed try)
test=$(installed test)
fuzz=$(installed fuzz)
[ "$run" = "$try" ] || fail "run and try differ"
for package in libwebkit2gtk-4.1-dev libsecret-1-dev gnome-keyring dbus cmake; do
  [[ " $run " == *" $package "* ]] || fail "run lacks $package"
done
for package in clang-19 libgtest-dev xvfb webkit2gtk-driver hyperfine strace lintian; do
  [[ " $run " != *" $package "* ]] || fail "run asks for $package"
done
for package in libgtest-dev xvfb webkit2gtk-driver strace desktop-file-utils lintian; do
  [[ " $test " == *" $package "* ]] || fail "test lacks $package"
done
# CI builds the fuzz targets and reads every source alone with clang.
[[ " $test " == *" clang-19 "* && " $test " == *" libclang-rt-19-dev "* ]] || fail "test lacks clang"
[ "$fuzz" = "$test" ] || fail "fuzz and test differ"

# The lock held by another apt on the first run: waited for, then the same run again.
: >"$scratch/log"
if HELD_RUNS=1 APT_LOG="$scratch/log" PATH="$scratch/bin:$PATH" \
  bash "$repo/scripts/install-deps" run >/dev/null 2>"$scratch/errors"; then
  [ "$(grep -c '^-o DPkg::Lock::Timeout=[0-9]* update' "$scratch/log")" = 2 ] ||
    fail "a held lock was not waited for: $(cat "$scratch/log")"
  grep -q '^-o DPkg::Lock::Timeout=[0-9]* install' "$scratch/log" || fail "nothing installed after the wait"
else
  fail "a lock held once failed the run: $(cat "$scratch/errors")"
fi
# Held for longer than the bound: the run fails and says why.
: >"$scratch/log"
if HELD_RUNS=1000 TORVI_APT_LOCK_SECONDS=0 APT_LOG="$scratch/log" PATH="$scratch/bin:$PATH" \
  bash "$repo/scripts/install-deps" run >/dev/null 2>"$scratch/errors"; then
  fail "a lock held past the bound passed"
fi
grep -q "Could not get lock" "$scratch/errors" || fail "the lock's error was not shown"

if bash "$repo/scripts/install-deps" nonsense 2>/dev/null; then fail "an unknown purpose passed"; fi

[ "$failures" -eq 0 ] && echo "install-deps: every case passed"
exit "$((failures > 0))"
