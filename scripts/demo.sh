#!/bin/sh
# The quick start's tour (make demo): a sample message base made in DEMO_DIR and shown a screen at
# a time with the programs of BUILD_DIR: the sample, a dry run, a run by a policy, the check, the
# index's figures and a pack. Each screen is a heading, the command as typed in DEMO_DIR, and at
# most 20 lines of what it printed (all of it is kept in DEMO_DIR/screen-N.txt). Stops at the
# first command that fails, with its status.
#   demo.sh BUILD_DIR DEMO_DIR
set -u
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR DEMO_DIR" >&2; exit 2; }
bin=$(cd "$1" && pwd) || exit 1
demo=$2
PATH="$bin:$PATH"
export PATH
rm -rf "$demo" && mkdir -p "$demo" && cd "$demo" || exit 1
screen=0

# show HEADING COMMAND...: one screen.
show() {
  screen=$((screen + 1))
  heading=$1
  shift
  out="screen-$screen.txt"
  printf '\n== %d/6  %s\n$ %s\n' "$screen" "$heading" "$*"
  "$@" >"$out" 2>&1
  status=$?
  lines=$(wc -l <"$out")
  if [ "$lines" -le 20 ]; then
    cat "$out"
  else
    head -n 16 "$out"
    echo "   ... ($((lines - 18)) lines more; all $lines in $demo/$out)"
    tail -n 2 "$out"
  fi
  if [ "$status" -ne 0 ]; then
    echo "(exit status $status)"
    exit "$status"
  fi
}

echo "In $demo, with the programs of $1:"
show "A sample message base: msgbase.dat and its index msgbase.idx" idxtool sample .
show "What a purge of threads older than 90 days would do, counted per folder" \
  tollack --dry-run --summary
cat >policy <<'EOF'
1 keep
2 days 30
3 max 50
* days 180
EOF
show "A real purge by a policy per folder: $(tr '\n' ';' <policy | sed 's/;$//; s/;/; /g')" \
  tollack --policy policy
show "The purged index and every record it names, checked" tollack --check
show "The index's shape after the purge" idxtool stats msgbase.idx
show "The index packed into as few blocks as it needs" idxtool pack msgbase.idx
echo
echo "The programs are $1/tollack and $1/idxtool; tollack works in the base's directory ($demo)."
