#!/bin/sh
# Formats C++ sources with the project's .clang-format: the files named, or with none every
# source the project tracks. With --check, changes nothing and fails when a file is not
# formatted (CI runs it so, on every tracked source).
#   format.sh [--check] [FILE...]
set -e
check=no
if [ "${1:-}" = "--check" ]; then
  check=yes
  shift
fi
if [ $# -gt 0 ]; then
  files="$*"
else
  cd "$(dirname "$0")/.."
  files=$(git ls-files '*.cc' '*.h')
fi
if [ $check = yes ]; then
  clang-format --dry-run --Werror $files
  echo "format: every source is formatted"
else
  clang-format -i $files
fi
