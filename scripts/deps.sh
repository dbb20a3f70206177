#!/bin/sh
# Installs the Debian packages that a step needs, skipping those already installed:
#   deps.sh           the build and the tests (cmake, ninja, g++, clang, GoogleTest, clang-format)
#   deps.sh package   the .deb and its test (dpkg-shlibdeps, lintian, man, file, and
#                     systemd-analyze and logrotate for the units and the logrotate file)
#   deps.sh windows   the MinGW-w64 cross compiler (C++, win32 thread model)
#   deps.sh wine      Wine, to run the .exe programs
# Each group apart, so that the ordinary build installs none of the others. Where there is no
# apt-get it names what is missing and stops.
set -e
case "${1:-build}" in
  build) PACKAGES="cmake ninja-build g++ clang libgtest-dev clang-format" ;;
  package) PACKAGES="dpkg-dev lintian man-db file systemd logrotate" ;;
  windows) PACKAGES="g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64" ;;
  wine) PACKAGES="wine64 wine" ;;
  *) echo "usage: $0 [build|package|windows|wine]" >&2; exit 2 ;;
esac
missing=""
if command -v dpkg-query >/dev/null 2>&1; then
  for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
elif [ "${1:-build}" = build ]; then
  # No package database to ask: judge by the programs and the test framework's header.
  command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
  command -v ninja >/dev/null 2>&1 || missing="$missing ninja-build"
  command -v g++ >/dev/null 2>&1 || missing="$missing g++"
  command -v clang++ >/dev/null 2>&1 || missing="$missing clang"
  command -v clang-format >/dev/null 2>&1 || missing="$missing clang-format"
  [ -e /usr/include/gtest/gtest.h ] || [ -e /usr/local/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
else
  missing=" $PACKAGES"
fi
[ -z "$missing" ] && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
  echo "missing packages:$missing (no apt-get here: install them by hand)" >&2
  exit 1
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "missing packages:$missing (not root and no sudo: install them as root)" >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "installing:$missing"
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
