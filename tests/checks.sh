# The shell tests' tally, sourced by tests/package and tests/windows: check NAME COMMAND... runs
# one check (which prints its own evidence when it fails) and counts it; tally prints the closing
# line and gives the exit status.
passed=0
failed=0

check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
  fi
}

tally() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
