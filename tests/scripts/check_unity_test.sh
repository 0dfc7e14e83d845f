#!/usr/bin/env bash
# scripts/check-unity over a small tree of two sources, where the second uses std::vector and
# includes only what the first does: read together as their batch reads them they compile, read
# alone the second fails and is named; with its include it passes. A source that another tree
# compiled alone already is not read again.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /tmp/torvi-check-unity-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$scratch/src" "$scratch/tree"
printf '#include <vector>\nint first() { return 1; }\n' >"$scratch/src/first.cpp"
printf 'int second() { return static_cast<int>(std::vector<int>{1, 2}.size()); }\n' \
  >"$scratch/src/second.cpp"
# The listing a clang tree without batches writes.
listing() {
  local sep=""
  printf '['
  for name in "$@"; do
    printf '%s{"directory": "%s", "file": "%s/src/%s.cpp", "command": "clang++-19 -std=c++20 -Werror -o CMakeFiles/sample.dir/src/%s.cpp.o -c %s/src/%s.cpp"}' \
      "$sep" "$scratch/tree" "$scratch" "$name" "$name" "$scratch" "$name"
    sep=","
  done
  printf ']\n'
}
listing first second >"$scratch/tree/compile_commands.json"
export CCACHE_DISABLE=1

units_left() { find /tmp -maxdepth 1 -name 'torvi-unity-*' | wc -l; }
left_before=$(units_left)
if python3 "$repo/scripts/check-unity" --build "$scratch/tree" >"$scratch/out" 2>&1; then
  grep -q "^ok   sample (2 sources)" "$scratch/out" || fail "the batch's reading: $(cat "$scratch/out")"
else
  fail "the two sources read together failed: $(cat "$scratch/out")"
fi
[ "$(units_left)" = "$left_before" ] ||
  fail "the reading as one unit left its folder in /tmp"
if python3 "$repo/scripts/check-unity" --alone --build "$scratch/tree" >"$scratch/out" 2>&1; then
  fail "a source that needs its batch-mate's include passed alone"
fi
grep -q "^FAIL .*second.cpp (sample)" "$scratch/out" || fail "the source was not named: $(cat "$scratch/out")"
grep -q "second.cpp:1:.* error: use of undeclared identifier 'std'" "$scratch/out" ||
  fail "the error was not shown: $(cat "$scratch/out")"
grep -q "first.cpp" "$scratch/out" && fail "the source that compiles alone was named"

# Another tree that compiled the failing source alone already: it is left out.
mkdir -p "$scratch/fuzz/CMakeFiles/sample.dir/src"
listing second | sed "s|$scratch/tree|$scratch/fuzz|" >"$scratch/fuzz/compile_commands.json"
: >"$scratch/fuzz/CMakeFiles/sample.dir/src/second.cpp.o"
python3 "$repo/scripts/check-unity" --alone --build "$scratch/tree" --except-built "$scratch/fuzz" \
  >"$scratch/out" 2>&1 || fail "a source compiled elsewhere was read again: $(cat "$scratch/out")"
grep -q "^1 of 1 sources read alone in " "$scratch/out" || fail "the count: $(cat "$scratch/out")"

printf '#include <vector>\n' | cat - "$scratch/src/second.cpp" >"$scratch/second" &&
  mv "$scratch/second" "$scratch/src/second.cpp"
python3 "$repo/scripts/check-unity" --alone --build "$scratch/tree" >"$scratch/out" 2>&1 ||
  fail "with its include the source still failed: $(cat "$scratch/out")"
grep -q "^2 of 2 sources read alone in " "$scratch/out" || fail "the count: $(cat "$scratch/out")"

[ "$failures" -eq 0 ] && echo "check-unity: every case passed"
exit "$((failures > 0))"
