#!/bin/sh
# Installs the Debian packages the build and the tests need, skipping those already installed.
# Where there is no apt-get, names what is missing and stops.
set -e
PACKAGES="cmake ninja-build g++ clang libgtest-dev"
missing=""
if command -v dpkg-query >/dev/null 2>&1; then
  for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
else
  # No package database to ask: judge by the programs and the test framework's header.
  command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
  command -v ninja >/dev/null 2>&1 || missing="$missing ninja-build"
  command -v g++ >/dev/null 2>&1 || missing="$missing g++"
  command -v clang++ >/dev/null 2>&1 || missing="$missing clang"
  [ -e /usr/include/gtest/gtest.h ] || [ -e /usr/local/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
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
