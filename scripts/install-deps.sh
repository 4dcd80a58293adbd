#!/bin/sh
# Installs what building and testing vmpilot needs on Debian 12.
set -e
PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libmd-dev libbsd-dev libbenchmark-dev procps jq zlib1g-dev libexpat1-dev python3-jsonschema chromium"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
if [ -n "$missing" ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi

# The checker's SARIF test validates its logs with Microsoft's SARIF
# multitool, a self-contained program in an npm package, installed into a
# directory of its own (SARIF_TOOLS below); npm comes from Debian unless
# the machine has one.
SARIF_TOOLS=/opt/vmpilot-test-tools
SARIF_PACKAGE=@microsoft/sarif-multitool-linux@5.7.0
multitool="$SARIF_TOOLS/node_modules/@microsoft/sarif-multitool-linux/Sarif.Multitool"
if [ ! -x "$multitool" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq nodejs npm
  fi
  $SUDO mkdir -p "$SARIF_TOOLS"
  $SUDO npm install --prefix "$SARIF_TOOLS" --no-audit --no-fund --ignore-scripts "$SARIF_PACKAGE" >/dev/null
  # Its own install script only marks the program executable.
  $SUDO chmod a+rx "$multitool"
fi
