#!/bin/bash
# The Debian package as a user gets it: unpacked into a scratch root, its two programs run from
# there on a sample message base, its manual pages rendered, its units verified by systemd, its
# policy parsed by tollack, its logrotate file run, its files, conffiles, control fields and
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
scratch=$(mktemp -d)
trap 'rm -rf "$root" "$base" "$scratch"' EXIT
. "$(dirname "$0")/../checks.sh"

unpacks() { dpkg -x "$deb" "$root"; }

holds_exactly_its_files() {
  local want got
  want="etc/logrotate.d/tollack
etc/tollack/policy
usr/bin/idxtool
usr/bin/tollack
usr/lib/systemd/system/tollack@.service
usr/lib/systemd/system/tollack@.timer
usr/lib/tmpfiles.d/tollack.conf
usr/share/doc/tollack/README.md.gz
usr/share/doc/tollack/changelog.gz
usr/share/doc/tollack/copyright
usr/share/doc/tollack/examples/tollack.cron
usr/share/doc/tollack/file-format.md.gz
usr/share/doc/tollack/security.md.gz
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

compressed_files_are_gzip() {
  local f
  for f in "$root"/usr/share/man/man1/*.gz "$root"/usr/share/doc/tollack/*.gz; do
    gzip -t "$f" || return 1
  done
}

# Every file under etc/ is a conffile, and every conffile is a file of the package.
conffiles_are_the_files_in_etc() {
  local control got want
  control=$scratch/control
  dpkg-deb -e "$deb" "$control" || return 1
  got=$(sort "$control/conffiles")
  want=$(cd "$root" && find etc -type f -printf '/%p\n' | sort)
  [ -n "$want" ] && [ "$got" = "$want" ] || { echo "conffiles: $got"; echo "etc: $want"; return 1; }
}

# The changelog is in Debian's format and its latest entry is the package's version.
changelog_is_the_packages() {
  local parsed
  zcat "$root/usr/share/doc/tollack/changelog.gz" >"$scratch/changelog" || return 1
  parsed=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version 2>&1) || { echo "$parsed"; return 1; }
  [ "$parsed" = "$version" ] || { echo "changelog version: $parsed"; return 1; }
}

# The packaged text files with the /etc, /usr and /var paths they name: the manual pages (their
# escapes undone), the README, the units and the other configuration and example files.
documents() {
  local f
  for f in usr/share/man/man1/tollack.1.gz usr/share/man/man1/idxtool.1.gz \
    usr/share/doc/tollack/README.md.gz; do
    zcat "$root/$f" | sed 's/\\-/-/g; s/\\[&%]//g'
  done
  cat "$root"/usr/lib/systemd/system/* "$root"/usr/lib/tmpfiles.d/* "$root"/etc/tollack/policy \
    "$root"/etc/logrotate.d/tollack "$root"/usr/share/doc/tollack/examples/*
}

# Every path the documents name in the package's own places is in the package, and so is every
# docs/NAME of the source tree that the manual pages refer to, under usr/share/doc/tollack.
named_paths_are_in_the_package() {
  local paths p missing="" n=0
  local own='usr/share/doc/tollack|usr/share/man|usr/lib/systemd|usr/lib/tmpfiles\.d|etc/tollack'
  own="$own|etc/logrotate\\.d"
  paths=$(documents | grep -oE "/($own)/[A-Za-z0-9@._/+-]*[A-Za-z0-9@_+-]" | sort -u)
  for p in $paths; do
    n=$((n + 1))
    [ -e "$root$p" ] || missing="$missing $p"
  done
  for p in $(documents | grep -oE '(^|[^/A-Za-z])docs/[A-Za-z0-9._-]*[A-Za-z0-9_-]' |
    sed 's|.*docs/||' | sort -u); do
    n=$((n + 1))
    [ -e "$root/usr/share/doc/tollack/$p" ] || [ -e "$root/usr/share/doc/tollack/$p.gz" ] ||
      missing="$missing docs/$p"
  done
  [ "$n" -ge 10 ] && [ -z "$missing" ] || { echo "$n paths named; not in the package:$missing"; return 1; }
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

# A unit's setting as written (the last line that sets it).
unit_value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

service=$root/usr/lib/systemd/system/tollack@.service
timer=$root/usr/lib/systemd/system/tollack@.timer
instance=$(systemd-escape -p "$base")

# systemd-analyze verify on both units as installed, for the instance of the sample base, with
# not a word of complaint (it reports unknown keys and bad values without failing). Its checks
# that the commands and the manual page exist look at the host, so the copies it verifies run
# the package's tollack and find the package's manual page.
units_verify() {
  local dir=$scratch/units out status
  mkdir -p "$dir" || return 1
  sed "s|=/usr/bin/tollack |=$root/usr/bin/tollack |" "$service" >"$dir/tollack@.service"
  cp "$timer" "$dir/"
  grep -q "^ExecStart=$root/usr/bin/tollack " "$dir/tollack@.service" ||
    { echo "no ExecStart of /usr/bin/tollack"; return 1; }
  out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$dir/tollack@$instance.service" \
    "$dir/tollack@$instance.timer" 2>&1)
  status=$?
  [ $status -eq 0 ] && [ -z "$out" ] || { echo "systemd-analyze verify: status $status"; echo "$out"; return 1; }
}

# The instance's directory, as the service's WorkingDirectory= and the specifiers among its
# ReadWritePaths= resolve it, is the base: asserted on a copy and evaluated by systemd-analyze.
service_works_in_the_instance_directory() {
  local dir=$scratch/asserts work paths p out
  mkdir -p "$dir" || return 1
  work=$(unit_value "$service" WorkingDirectory)
  paths=$(unit_value "$service" ReadWritePaths)
  {
    echo "[Unit]"
    echo "AssertPathIsDirectory=$work"
    for p in $paths; do
      case $p in *%*) echo "AssertPathIsDirectory=$p" ;; esac
    done
    sed '/^\[Unit\]$/d' "$service"
  } >"$dir/tollack@.service"
  out=$(SYSTEMD_UNIT_PATH=$dir: systemd-analyze condition --unit="tollack@$instance.service" 2>&1) ||
    { echo "$out"; return 1; }
  [ "$(grep -c "=$base succeeded\.$" <<<"$out")" -ge 2 ] || { echo "$out"; return 1; }
}

# The service exits 75 without failing; the timer is daily, catches up and spreads the start.
unit_settings() {
  local k want got
  for k in "$service:Type=oneshot" "$service:SuccessExitStatus=75" \
    "$service:ProtectSystem=strict" "$service:NoNewPrivileges=yes" "$service:PrivateTmp=yes" \
    "$timer:OnCalendar=daily" "$timer:Persistent=true" "$timer:WantedBy=timers.target"; do
    want=${k#*:}
    got=$(unit_value "${k%%:*}" "${want%%=*}")
    [ "$got" = "${want#*=}" ] || { echo "${k%%:*}: ${want%%=*}=$got"; return 1; }
  done
  [ -n "$(unit_value "$timer" RandomizedDelaySec)" ] || { echo "no RandomizedDelaySec"; return 1; }
  # Enabled by the sysop only: no maintainer script of the package enables anything.
  dpkg-deb -e "$deb" "$scratch/scripts" || return 1
  for k in preinst postinst; do
    [ ! -e "$scratch/scripts/$k" ] || { echo "the package has a $k"; return 1; }
  done
}

# The service's command is the cron example's, and the log it names is the one the sandbox lets
# it write, the tmpfiles entry makes and the logrotate file rotates; the policy is the conffile.
one_command_one_log() {
  local cmd log policy cron
  cmd=$(unit_value "$service" ExecStart)
  cron=$(grep -v '^#' "$root/usr/share/doc/tollack/examples/tollack.cron" | sed -n 's/.*&& //p')
  [ "$cmd" = "$cron" ] || { echo "unit: $cmd"; echo "cron: $cron"; return 1; }
  log=$(sed -n 's/.*--log \([^ ]*\).*/\1/p' <<<"$cmd")
  policy=$(sed -n 's/.*--policy \([^ ]*\).*/\1/p' <<<"$cmd")
  [ -f "$root$policy" ] || { echo "policy $policy not in the package"; return 1; }
  [[ " $(unit_value "$service" ReadWritePaths) " == *" $log "* ]] ||
    { echo "ReadWritePaths does not name $log"; return 1; }
  grep -q "^f $log " "$root/usr/lib/tmpfiles.d/tollack.conf" || { echo "tmpfiles: no f $log"; return 1; }
  grep -q "^$log {" "$root/etc/logrotate.d/tollack" || { echo "logrotate: no $log"; return 1; }
}

# The log as the tmpfiles entry makes it under a scratch root (with the host's users and groups)
# is one that tollack appends to.
tmpfiles_make_a_log_tollack_takes() {
  local log out
  log=$(awk '$1 == "f" { print $2 }' "$root/usr/lib/tmpfiles.d/tollack.conf")
  mkdir -p "$scratch/tmpfiles/etc" && cp /etc/passwd /etc/group "$scratch/tmpfiles/etc/" || return 1
  out=$(systemd-tmpfiles --create --root="$scratch/tmpfiles" "$root/usr/lib/tmpfiles.d/tollack.conf" 2>&1) ||
    { echo "$out"; return 1; }
  log=$scratch/tmpfiles$log
  [ "$(stat -c '%a %U %G' "$log")" = "640 root adm" ] || { echo "log: $(stat -c '%a %U %G' "$log")"; return 1; }
  (cd "$base" && "$root/usr/bin/tollack" --dry-run --quiet --log "$log") || { echo "tollack --log: status $?"; return 1; }
  [ "$(wc -l <"$log")" -eq 1 ] || { echo "log:"; cat "$log"; return 1; }
}

# The logrotate file, run on a copy that names a scratch log, rotates it and leaves a new log
# that tollack appends to.
logrotate_rotates_a_log_tollack_takes() {
  local dir=$scratch/logrotate log conf out
  mkdir -p "$dir" && chmod 0755 "$dir" || return 1
  log=$dir/tollack.log
  conf=$dir/logrotate.conf
  sed "s|^/var/log/tollack.log {|$log {|" "$root/etc/logrotate.d/tollack" >"$conf"
  grep -q "^$log {" "$conf" || { echo "logrotate file names no /var/log/tollack.log"; return 1; }
  echo "an earlier run" >"$log" && chmod 0640 "$log"
  out=$(logrotate --force --state "$dir/state" "$conf" 2>&1) || { echo "$out"; return 1; }
  [ -n "$out" ] && { echo "$out"; return 1; }
  [ "$(cat "$log.1" 2>/dev/null)" = "an earlier run" ] || { ls -l "$dir"; return 1; }
  [ -f "$log" ] && [ ! -s "$log" ] && [ "$(stat -c '%a %U %G' "$log")" = "640 root adm" ] ||
    { ls -l "$dir"; return 1; }
  (cd "$base" && "$root/usr/bin/tollack" --dry-run --quiet --log "$log") || { echo "tollack --log: status $?"; return 1; }
  [ "$(wc -l <"$log")" -eq 1 ]
}

# The policy as shipped holds no rule: a dry run with it prints what a dry run without it does.
# Every line of it is blank, a comment ("# ..."), or a rule line commented out ("#FOLDER ...").
policy_as_shipped_has_no_rules() {
  local policy=$root/etc/tollack/policy with without stray
  stray=$(grep -nvE '^(|#|# .*|#[0-9*].*)$' "$policy")
  [ -z "$stray" ] || { echo "lines of another form: $stray"; return 1; }
  with=$(cd "$base" && "$root/usr/bin/tollack" --dry-run --policy "$policy") ||
    { echo "tollack --policy: status $?"; return 1; }
  without=$(cd "$base" && "$root/usr/bin/tollack" --dry-run) || return 1
  [ "$with" = "$without" ] || { diff <(echo "$without") <(echo "$with") | head; return 1; }
  grep -q '^Deleted [1-9][0-9]* messages total' <<<"$with" || { tail -n 2 <<<"$with"; return 1; }
}

# With every rule line uncommented the policy parses: one "Policy:" line per rule line, and
# between them they show every rule and the line for every other folder.
policy_uncommented_parses() {
  local policy=$scratch/policy out lines n
  sed 's/^#\([0-9*]\)/\1/' "$root/etc/tollack/policy" >"$policy"
  lines=$(grep -cE '^[0-9*]' "$policy")
  out=$(cd "$base" && "$root/usr/bin/tollack" --dry-run --policy "$policy" 2>&1) ||
    { echo "tollack --policy: status $?"; echo "$out" | head -n 8; return 1; }
  n=$(grep -c '^Policy: ' <<<"$out")
  [ "$lines" -ge 5 ] && [ "$n" -eq "$lines" ] || { echo "$lines rule lines, $n understood"; return 1; }
  grep '^Policy: ' <<<"$out" | grep -q ': keep$' &&
    grep '^Policy: ' <<<"$out" | grep -q 'every other folder' &&
    grep '^Policy: ' <<<"$out" | grep -qE 'days [0-9]+(,|$)' &&
    grep '^Policy: ' <<<"$out" | grep -qE 'max [0-9]+(,|$)' &&
    grep '^Policy: ' <<<"$out" | grep -qE 'min [0-9]+(,|$)' ||
    { grep '^Policy: ' <<<"$out"; return 1; }
}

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
check "the manual pages and documents are gzip files" compressed_files_are_gzip
check "the conffiles are exactly the files under /etc" conffiles_are_the_files_in_etc
check "the changelog parses and names version $version" changelog_is_the_packages
check "every path the manuals, README and units name is in the package" \
  named_paths_are_in_the_package
check "control fields and computed dependencies" control_fields
check "--version of both names the package's version $version" versions_are_the_packages
check "idxtool sample writes a base" makes_a_sample_base
check "systemd-analyze verify passes both units, not a word said" units_verify
check "the service works in the instance's directory" service_works_in_the_instance_directory
check "the units' settings: oneshot, 75 no failure, sandbox, daily timer" unit_settings
check "the unit and the cron example run one command, with one log" one_command_one_log
check "the shipped policy has no rules: a dry run as without it" policy_as_shipped_has_no_rules
check "the policy with every rule line uncommented parses" policy_uncommented_parses
if [ "$(id -u)" -eq 0 ]; then
  check "systemd-tmpfiles makes a log that tollack appends to" tmpfiles_make_a_log_tollack_takes
  check "logrotate rotates the log and leaves one tollack appends to" \
    logrotate_rotates_a_log_tollack_takes
else
  echo "skip the log's owner checks (they make root's files): not root"
fi
check "tollack purges the base and reports the count" purges_the_base
check "idxtool check passes the purged index" index_passes_check
check "man -l renders tollack(1)" page_renders tollack
check "man -l renders idxtool(1)" page_renders idxtool
check "lintian reports no error" lintian_finds_no_error
tally
