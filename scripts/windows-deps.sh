#!/bin/sh
# Installs the Debian packages the Windows build or its test needs, skipping those already
# installed: `build` the MinGW-w64 cross compiler (C++, win32 thread model), `wine` Wine to run
# the .exe programs. Kept apart from deps.sh so that the ordinary build installs none of them.
# usage: windows-deps.sh build|wine
set -e
case "$1" in
  build) PACKAGES="g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64" ;;
  wine) PACKAGES="wine64 wine" ;;
  *) echo "usage: $0 build|wine" >&2; exit 2 ;;
esac
if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "the Windows $1 step needs dpkg and apt-get: $PACKAGES" >&2
  exit 1
fi
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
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
