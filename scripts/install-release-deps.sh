#!/bin/sh
# Installs what the release builds need on Debian 12, beyond install-deps.sh:
# the 32-bit toolchain (g++-multilib), the static libmd and libbsd archives
# for amd64 and i386, the GoogleTest sources that the 32-bit build compiles
# for its own tests, and readelf. Runs as root or through sudo; does nothing
# when everything is there already.
set -e
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo

update=""
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  update=yes
fi

PACKAGES="g++-multilib googletest binutils libmd-dev:amd64 libbsd-dev:amd64 libmd-dev:i386 libbsd-dev:i386"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && [ -z "$update" ] && exit 0
$SUDO apt-get update -qq
[ -z "$missing" ] && exit 0
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
