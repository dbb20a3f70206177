#!/bin/bash
# The Debian package as a user gets it: unpacked into a scratch root, its two programs run from
# there on a sample message base, its manual pages rendered, its files, control fields and
# lintian's verdict checked. Builds nothing: `make test-package` builds the package first.
# usage: package_test.sh PACKAGE.deb
set -u
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 PACKAGE.deb" >&2
  exit 2
fi
deb=$(realpath "$1")
export LC_ALL=C MANWIDTH=80
root=$(mktemp -d)
base=$(mktemp -d)
trap 'rm -rf "$root" "$base"' EXIT
. "$(dirname "$0")/../checks.sh"

unpacks() { dpkg -x "$deb" "$root"; }

holds_exactly_its_files() {
  local want got
  want="usr/bin/idxtool
usr/bin/tollack
usr/share/doc/tollack/README.md
usr/share/doc/tollack/changelog.gz
usr/share/doc/tollack/copyright
usr/share/man/man1/idxtool.1.gz
usr/share/man/man1/tollack.1.gz"
  got=$(cd "$root" && find . -type f -printf '%P\n' | sort)
  [ "$got" = "$want" ] || { echo "files in the package:"; echo "$got"; return 1; }
}

programs_are_stripped() {
  local p what
  for p in tollack idxtool; do
    what=$(file -b "$root/usr/bin/$p")
    case $what in
      ELF*", stripped"*) ;;
      *) echo "$p: $what"; return 1 ;;
    esac
  done
}

pages_are_gzip() {
  local p
  for p in tollack idxtool; do
    gzip -t "$root/usr/share/man/man1/$p.1.gz" || return 1
  done
}

control_fields() {
  local f value
  for f in "Package:tollack" "Section:utils" "Priority:optional"; do
    value=$(dpkg-deb -f "$deb" "${f%%:*}")
    [ "$value" = "${f#*:}" ] || { echo "${f%%:*}: '$value'"; return 1; }
  done
  # Computed from the programs' shared libraries, each with a lowest version.
  value=$(dpkg-deb -f "$deb" Depends)
  case $value in
    *"libc6 (>= "*"libstdc++6 (>= "*) ;;
    *) echo "Depends: '$value'"; return 1 ;;
  esac
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] && [ -n "$(dpkg-deb -f "$deb" Description)" ]
}

version=$(dpkg-deb -f "$deb" Version)

versions_are_the_packages() {
  local out
  out=$("$root/usr/bin/tollack" --version) || { echo "tollack --version failed"; return 1; }
  [ "$(head -n 1 <<<"$out")" = "Tollack Ostrel Message Base V$version" ] ||
    { echo "tollack --version: $out"; return 1; }
  out=$("$root/usr/bin/idxtool" --version) || { echo "idxtool --version failed"; return 1; }
  [ "$out" = "idxtool $version" ] || { echo "idxtool --version: $out"; return 1; }
}

makes_a_sample_base() {
  "$root/usr/bin/idxtool" sample "$base" --threads 300 >/dev/null &&
    [ -s "$base/msgbase.dat" ] && [ -s "$base/msgbase.idx" ]
}

# The purge reports N deletions; the index then holds N entries fewer and passes its check.
purges_the_base() {
  local before after out last n
  before=$("$root/usr/bin/idxtool" dump "$base/msgbase.idx" | wc -l)
  out=$(cd "$base" && "$root/usr/bin/tollack") || { echo "tollack exit status $?"; return 1; }
  last=$(tail -n 1 <<<"$out")
  [[ $last =~ ^Deleted\ ([0-9]+)\ messages\ total\.\.\.$ ]] || { echo "last line: $last"; return 1; }
  n=${BASH_REMATCH[1]}
  after=$("$root/usr/bin/idxtool" dump "$base/msgbase.idx" | wc -l)
  if [ "$n" -eq 0 ] || [ $((before - after)) -ne "$n" ]; then
    echo "entries $before before, $after after, $n reported deleted"
    return 1
  fi
}

index_passes_check() { "$root/usr/bin/idxtool" check "$base/msgbase.idx" >/dev/null; }

# Rendered without a word on standard error, with the page's NAME line.
page_renders() {
  local p=$1 out err
  err=$(mktemp)
  out=$(man --warnings -P cat -l "$root/usr/share/man/man1/$p.1.gz" 2>"$err")
  local status=$?
  if [ $status -ne 0 ] || [ -s "$err" ] || ! grep -q "^ *$p - " <<<"$out" ||
    [ "$(wc -l <<<"$out")" -lt 20 ]; then
    echo "man -l $p.1.gz: status $status"; cat "$err"; head -n 5 <<<"$out"
    rm -f "$err"
    return 1
  fi
  rm -f "$err"
}

# lintian exits 1 when it finds an error and 2 when it cannot run; warnings are shown, not fatal.
lintian_finds_no_error() {
  local out status
  out=$(lintian "$deb" 2>&1)
  status=$?
  [ -n "$out" ] && echo "$out" | sed 's/^/  lintian: /'
  [ $status -eq 0 ] && ! grep -q '^E: ' <<<"$out"
}

check "dpkg -x unpacks the package" unpacks
check "the package holds exactly its files" holds_exactly_its_files
check "both programs are stripped" programs_are_stripped
check "both manual pages are gzip files" pages_are_gzip
check "control fields and computed dependencies" control_fields
check "--version of both names the package's version $version" versions_are_the_packages
check "idxtool sample writes a base" makes_a_sample_base
check "tollack purges the base and reports the count" purges_the_base
check "idxtool check passes the purged index" index_passes_check
check "man -l renders tollack(1)" page_renders tollack
check "man -l renders idxtool(1)" page_renders idxtool
check "lintian reports no error" lintian_finds_no_error
tally
