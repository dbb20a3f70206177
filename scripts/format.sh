#!/bin/sh
# Formats every C++ source the project tracks with its .clang-format; with --check, changes
# nothing and fails when a file is not formatted (CI runs it so).
set -e
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cc' '*.h')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror $files
  echo "format: every source is formatted"
else
  clang-format -i $files
fi
