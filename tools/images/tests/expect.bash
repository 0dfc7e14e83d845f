# Sourced by the probe's case scripts: `expect NAME LINE STATUS COMMAND...`
# runs the command and compares its output line and exit status, counting
# the differences in `failures`.
failures=0
expect() {
  local name=$1 line=$2 status=$3
  shift 3
  local actual
  actual=$("$@")
  local got=$?
  if [ "$actual" != "$line" ] || [ "$got" != "$status" ]; then
    echo "FAIL $name"
    echo "  expected: $line (exit $status)"
    echo "  actual:   $actual (exit $got)"
    failures=$((failures + 1))
  fi
}

# The probe with a file on its standard input: from FILE ARGUMENTS...
from() {
  local input=$1
  shift
  "$probe" "$@" < "$input"
}
