#!/bin/bash
# The Windows programs beside the Linux ones: each case copies a sample base twice, runs the same
# command on one copy with the Linux program and on the other with the .exe under Wine, and
# compares exit status, standard output and error (line ends aside: every line of the .exe's
# must end in CR LF), the files left in the directory and every byte of them. Where the system's
# own wording of a failure is part of a message, that wording alone is left out of the
# comparison. Installs nothing and builds nothing: `make test-windows` does both first.
# usage: wine_test.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
set -u
if [ $# -ne 2 ]; then
  echo "usage: $0 LINUX_BUILD_DIR WINDOWS_BUILD_DIR" >&2
  exit 2
fi
lin=$(realpath "$1")
win=$(realpath "$2")
for p in "$lin/tollack" "$lin/idxtool" "$win/tollack.exe" "$win/idxtool.exe"; do
  [ -x "$p" ] || [ -f "$p" ] || { echo "missing $p" >&2; exit 2; }
done
command -v wine >/dev/null 2>&1 || { echo "wine is not installed" >&2; exit 2; }
export LC_ALL=C WINEDEBUG=-all
WINEPREFIX=$(mktemp -d)
export WINEPREFIX
work=$(mktemp -d)
cleanup() {
  wineserver -k >/dev/null 2>&1  # this prefix's server only
  rm -rf "$work" "$WINEPREFIX"
}
trap cleanup EXIT
. "$(dirname "$0")/../checks.sh"

# A fresh prefix, made once before the cases so that no case pays for it.
wineboot -i >/dev/null 2>&1

# Bases from the Linux idxtool, one per seed, and the lines the changing commands read.
for seed in 1 2; do
  "$lin/idxtool" sample "$work/base-$seed" --threads 300 --seed "$seed" >/dev/null || exit 1
done
"$lin/idxtool" dump "$work/base-2/msgbase.idx" | head -n 60 >"$work/load.txt"
"$lin/idxtool" dump "$work/base-1/msgbase.idx" | sed -n '1~5p' >"$work/delete.txt"
{
  head -n 20 "$work/load.txt" | sed 's/^/+\t/'
  sed -n '1,10p' "$work/delete.txt" | sed 's/^/-\t/'
} >"$work/apply.txt"
: >"$work/empty.txt"

# Ways to make a copy of a base into a case's starting point.
as_sampled() { :; }
damaged_leaf() { printf '\x13\x37\xff\x00\x42\x42\x42\x42' | dd of="$1/msgbase.idx" bs=1 seek=1100 conv=notrunc 2>/dev/null; }
damaged_order() { printf '\x13\x37\xff\x00\x42\x42\x42\x42' | dd of="$1/msgbase.idx" bs=1 seek=8000 conv=notrunc 2>/dev/null; }
no_index() { rm "$1/msgbase.idx"; }
no_data() { rm "$1/msgbase.dat"; }
with_policy() { printf '# rules\ngen keep\nnews days 10 min 2\n* days 45 max 5\n' >"$1/policy.txt"; }
with_leftover() { printf 'left by a killed run\n' >"$1/msgbase.idx.tollack-tmp"; }

# What is compared of the output: everything, or everything but the system's words.
exact() { cat; }
# The line where tollack names the reason a file cannot be opened, as the system words it, and
# the reason in its line on standard error.
no_reason_line() {
  grep -v -E '^(tollack: )?msgbase\.[a-z]*: ' | sed -E 's/^(tollack: [^ ]+ in DIR: ).*(; nothing done)/\1...\2/'
}
# "(reason)" where idxtool quotes the system.
no_reason() { sed -E 's/ \([^()]*\)/ (...)/g'; }

# Runs PROG (tollack or idxtool) of one side in DIR with INPUT on standard input; DIR.out,
# DIR.err and DIR.status are left beside it.
run() {
  local side=$1 prog=$2 dir=$3 input=$4
  shift 4
  if [ "$side" = lin ]; then
    (cd "$dir" && "$lin/$prog" "$@" <"$input" >"$dir.out" 2>"$dir.err")
  else
    (cd "$dir" && wine "$win/$prog.exe" "$@" <"$input" >"$dir.out" 2>"$dir.err")
  fi
  echo $? >"$dir.status"
  # The base's directory as each system names it (Wine puts / on Z:) stands as DIR.
  local p=$dir
  [ "$side" = win ] && p="Z:${dir//\//\\}"
  P=$p perl -pi -e 's/\Q$ENV{P}\E/DIR/g' "$dir.out" "$dir.err"
}

# Every line ends in CR LF (an empty file passes).
crlf_lines() { ! grep -q -v $'\r$' "$1" && { [ ! -s "$1" ] || [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ]; }; }

# The two runs of a case agree.
same_runs() {
  local c=$1 filter=$2 f ok=0
  if [ "$(cat "$c/lin.status")" != "$(cat "$c/win.status")" ]; then
    echo "  exit status: Linux $(cat "$c/lin.status"), Windows $(cat "$c/win.status")"
    ok=1
  fi
  for f in out err; do
    if ! crlf_lines "$c/win.$f"; then
      echo "  Windows standard $f has a line not ending in CR LF"
      ok=1
    fi
    if ! diff <($filter <"$c/lin.$f") <(tr -d '\r' <"$c/win.$f" | $filter) >"$c/$f.diff"; then
      echo "  standard $f differs (< Linux, > Windows):"
      head -n 10 "$c/$f.diff" | sed 's/^/    /'
      ok=1
    fi
  done
  if [ "$(cd "$c/lin" && find . | sort)" != "$(cd "$c/win" && find . | sort)" ]; then
    echo "  files left: Linux $(cd "$c/lin" && find . -type f | sort | tr '\n' ' '), Windows $(cd "$c/win" && find . -type f | sort | tr '\n' ' ')"
    ok=1
  fi
  for f in $(cd "$c/lin" && find . -type f | sort); do
    [ -f "$c/win/$f" ] && ! cmp -s "$c/lin/$f" "$c/win/$f" && { echo "  $f differs"; ok=1; }
  done
  return $ok
}

# case NAME SEED PREPARE FILTER INPUT PROG ARGS...
case_() {
  local name=$1 seed=$2 prepare=$3 filter=$4 input=$5 prog=$6
  shift 6
  local c=$work/cases/$name
  mkdir -p "$c"
  for side in lin win; do
    cp -r "$work/base-$seed" "$c/$side"
    $prepare "$c/$side"
    run "$side" "$prog" "$c/$side" "$input" "$@"
  done
  check "$name: $prog $*" same_runs "$c" "$filter"
}

start=$(date +%s)
# The purge: several ages (the cutoff is today's on both sides), a dry run, the options.
case_ purge-30 1 as_sampled exact "$work/empty.txt" tollack 30
case_ purge-default 1 as_sampled exact "$work/empty.txt" tollack
case_ purge-400 2 as_sampled exact "$work/empty.txt" tollack 400
case_ purge-7days 2 as_sampled exact "$work/empty.txt" tollack 7days
case_ dry-run 1 as_sampled exact "$work/empty.txt" tollack --dry-run 30
case_ summary 2 as_sampled exact "$work/empty.txt" tollack --summary 60
case_ policy 1 with_policy exact "$work/empty.txt" tollack --policy policy.txt 30
case_ max-min 2 as_sampled exact "$work/empty.txt" tollack --max 3 --min 1 30
case_ leftover-copy 1 with_leftover exact "$work/empty.txt" tollack 30
case_ check 1 as_sampled exact "$work/empty.txt" tollack --check
# Refusals of the command line.
case_ refuse-x30 1 as_sampled exact "$work/empty.txt" tollack x30
case_ refuse-minus 1 as_sampled exact "$work/empty.txt" tollack -30
case_ refuse-option 1 as_sampled exact "$work/empty.txt" tollack --bogus 30
case_ refuse-policy 1 as_sampled no_reason "$work/empty.txt" tollack --policy missing.txt
case_ help 1 as_sampled exact "$work/empty.txt" tollack /?
# Damaged and missing files.
case_ damaged-leaf 1 damaged_leaf exact "$work/empty.txt" tollack 30
case_ damaged-order 1 damaged_order exact "$work/empty.txt" tollack 30
case_ missing-index 1 no_index no_reason_line "$work/empty.txt" tollack 30
case_ missing-data 1 no_data no_reason_line "$work/empty.txt" tollack 30
# idxtool's commands.
case_ dump 1 as_sampled exact "$work/empty.txt" idxtool dump msgbase.idx
case_ check-tool 2 as_sampled exact "$work/empty.txt" idxtool check msgbase.idx
case_ check-data 2 as_sampled exact "$work/empty.txt" idxtool check msgbase.idx --data msgbase.dat
case_ stats 1 as_sampled exact "$work/empty.txt" idxtool stats msgbase.idx
case_ pack 1 as_sampled exact "$work/empty.txt" idxtool pack msgbase.idx
case_ load 1 as_sampled exact "$work/load.txt" idxtool load msgbase.idx
case_ delete 1 as_sampled exact "$work/delete.txt" idxtool delete msgbase.idx
case_ apply 1 as_sampled exact "$work/apply.txt" idxtool apply msgbase.idx
case_ create 1 as_sampled exact "$work/empty.txt" idxtool create new.idx 64
case_ sample 1 as_sampled exact "$work/empty.txt" idxtool sample made --threads 50 --seed 9
case_ check-damaged 1 damaged_order exact "$work/empty.txt" idxtool check msgbase.idx
case_ recover 1 damaged_leaf exact "$work/empty.txt" idxtool recover msgbase.idx
case_ pack-damaged 1 damaged_leaf exact "$work/empty.txt" idxtool pack msgbase.idx
case_ dump-missing 1 no_index no_reason "$work/empty.txt" idxtool dump msgbase.idx
case_ tool-usage 1 as_sampled exact "$work/empty.txt" idxtool dump
case_ create-exists 1 as_sampled no_reason "$work/empty.txt" idxtool create msgbase.idx

# Paths with either separator reach the same file.
separators() {
  local d=$work/cases/separators
  mkdir -p "$d/sub" && cp -r "$work/base-1/." "$d/sub/"
  local a b
  a=$(cd "$d" && wine "$win/idxtool.exe" stats 'sub\msgbase.idx' | tr -d '\r') || return 1
  b=$(cd "$d" && wine "$win/idxtool.exe" stats sub/msgbase.idx | tr -d '\r') || return 1
  [ -n "$a" ] && [ "$a" = "$b" ] && [ "$a" = "$("$lin/idxtool" stats "$d/sub/msgbase.idx")" ]
}
check "paths take '\\' and '/' alike" separators

# The log's line ends in CR LF like the console's, and says the same as the Linux program's.
log_lines() {
  local d=$work/cases/log
  mkdir -p "$d" && cp -r "$work/base-1" "$d/lin" && cp -r "$work/base-1" "$d/win"
  (cd "$d/lin" && "$lin/tollack" --quiet --log "$d/lin.log" 30) || return 1
  (cd "$d/win" && wine "$win/tollack.exe" --quiet --log run.log 30) || return 1
  crlf_lines "$d/win/run.log" && [ "$(wc -l <"$d/win/run.log")" = 1 ] &&
    [ "$(tr -d '\r' <"$d/win/run.log" | cut -d' ' -f3- | sed 's/ seconds [0-9]*//')" = "$(cut -d' ' -f3- <"$d/lin.log" | sed 's/ seconds [0-9]*//')" ]
}
check "the log's line ends in CR LF" log_lines

# The programs are shipped without their symbols.
stripped() {
  local p
  for p in "$win/tollack.exe" "$win/idxtool.exe"; do
    x86_64-w64-mingw32-objdump -h "$p" | grep -q -E '\.debug|\.stab' && return 1
    [ "$(x86_64-w64-mingw32-nm "$p" 2>&1 | grep -c -v 'no symbols')" = 0 ] || return 1
  done
}
check "the .exe programs are stripped" stripped

# A run that holds the lock (idxtool dump, held up by a reader that stops reading) makes a purge
# give up with 75, on both sides. The changing commands read all their input before they lock,
# so a dump is the one to hold it; its base is large enough to fill the pipe.
"$lin/idxtool" sample "$work/base-big" --threads 20000 --seed 3 >/dev/null || exit 1
locked() {
  local side=$1 d=$work/cases/locked-$1 fifo=$work/cases/locked-$1.fifo holder
  cp -r "$work/base-big" "$d" && mkfifo "$fifo"
  if [ "$side" = lin ]; then
    (cd "$d" && "$lin/idxtool" dump msgbase.idx >"$fifo" 2>/dev/null) &
  else
    (cd "$d" && wine "$win/idxtool.exe" dump msgbase.idx >"$fifo" 2>/dev/null) &
  fi
  holder=$!
  exec 9<"$fifo"
  head -c 1 <&9 >/dev/null  # the dump has the lock once it writes
  run "$side" tollack "$d" "$work/empty.txt" 30
  exec 9<&-
  wait "$holder"
  return 0
}
locked_alike() {
  locked lin && locked win || return 1
  local c=$work/cases/locked
  mkdir -p "$c"
  for s in lin win; do
    for f in out err status; do cp "$work/cases/locked-$s.$f" "$c/$s.$f"; done
    mkdir -p "$c/$s"
  done
  [ "$(cat "$c/win.status")" = 75 ] && same_runs "$c" exact
}
check "locked: a purge while idxtool dump holds the lock gives up with 75" locked_alike

echo "(the cases took $(($(date +%s) - start)) s)"
tally
