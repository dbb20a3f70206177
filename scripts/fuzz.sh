#!/bin/sh
# Builds the fuzz targets in build/fuzz (clang, libFuzzer, address and undefined-behaviour
# sanitizers) and runs each of them, side by side, for the given number of seconds (default 30).
# Fails when a target finds anything; the input that did it is left in build/fuzz/findings.
# With FUZZ_KEEP_GOING=1 each target runs in a child process that is restarted after a finding,
# so that a long run collects every finding instead of stopping at the first. FUZZ_BUILD names
# another build folder.
#   sh scripts/fuzz.sh [SECONDS]
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-30}
BUILD=${FUZZ_BUILD:-build/fuzz}

# clang and its runtime libraries (libFuzzer, the sanitizers), installed when missing.
missing=""
for p in clang libclang-rt-14-dev cmake ninja-build; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "fuzz: missing packages:$missing (install them by hand)" >&2
    exit 1
  fi
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing:$missing"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
fi

cmake -S fuzz -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD"

case "$BUILD" in /*) ROOT=$BUILD ;; *) ROOT=$(pwd)/$BUILD ;; esac
rm -rf "$ROOT/seeds"
"$ROOT/make_corpus" "$ROOT/seeds" >/dev/null
rm -rf "$ROOT/findings"
mkdir -p "$ROOT/findings"

# Target, seed folder and the longest input worth trying.
run() {
  target=$1 seeds=$2 max_len=$3
  corpus="$ROOT/corpus-$target"
  mkdir -p "$corpus"
  cp "$ROOT/seeds/$seeds"/* "$corpus/"
  keep=""
  [ "${FUZZ_KEEP_GOING:-0}" = 1 ] && keep="-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1"
  # shellcheck disable=SC2086
  "$ROOT/$target" $keep -max_total_time="$SECONDS_EACH" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$ROOT/findings/$target-" "$corpus" >"$ROOT/$target.log" 2>&1
}

status=0
run fuzz_index index 16384 & p1=$!
run fuzz_purge purge 12288 & p2=$!
run fuzz_apply apply 4096 & p3=$!
for t in fuzz_index:$p1 fuzz_purge:$p2 fuzz_apply:$p3; do
  name=${t%%:*}
  if wait "${t#*:}"; then result=clean; else result=FINDING; status=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$ROOT/$name.log")
  if [ -z "$runs" ]; then  # the forking mode reports a running total on each status line
    runs=$(sed -n 's/^#\([0-9][0-9]*\): cov:.*/\1/p' "$ROOT/$name.log" | tail -n 1)
  fi
  found=$(ls "$ROOT/findings" | grep -c "^$name-" || true)
  [ "$found" -gt 0 ] && { result="FINDING ($found inputs)"; status=1; }
  echo "fuzz: $name: ${runs:-?} executions in ${SECONDS_EACH}s: $result"
  [ "$result" = clean ] || grep -m1 -A12 -E '^==[0-9]+==ERROR|^fuzz: |deadly signal|timeout' "$ROOT/$name.log" >&2 || true
  # The fuzzer closes the target's standard error, where an oracle says what broke: run the first
  # finding once more to show it.
  first=$(ls "$ROOT/findings" | grep -m1 "^$name-" || true)
  [ -z "$first" ] || "$ROOT/$name" "$ROOT/findings/$first" 2>&1 | grep -m1 '^fuzz: ' >&2 || true
done
[ "$status" -eq 0 ] || echo "fuzz: inputs that failed are in $ROOT/findings" >&2
exit "$status"
