#!/bin/sh
# Installs the Debian packages that building and testing the .deb need (dpkg-shlibdeps, lintian,
# man, file), skipping those already installed. Kept apart from deps.sh so that the ordinary
# build installs none of them.
set -e
PACKAGES="dpkg-dev lintian man-db file"
if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "building the package needs dpkg and apt-get: $PACKAGES" >&2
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
