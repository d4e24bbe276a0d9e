#!/usr/bin/env bash
# Installs every Debian package and npm module that building, running and
# testing Zemlor needs. Safe to run again: apt and npm skip what is there.
# With --run, only what building and running the client and the server need
# (scripts/run.sh): none of the test toolchains.
set -euo pipefail
cd "$(dirname "$0")/.."

# Building and running the client and the server.
packages=(
  build-essential cmake ninja-build pkg-config ca-certificates lld
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev libsqlite3-dev
  libsecret-1-dev gnome-keyring dbus
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6svg6 qt6-image-formats-plugins
  fonts-dejavu-core xdg-utils
)
# Testing, benchmarking and packaging: test frameworks, an X server, a relay
# for voice, a browser to sign in with and its headless build for the page
# tests, the Windows toolchain and Wine.
test_packages=(
  git openssl
  googletest libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  xvfb xauth x11-utils imagemagick librsvg2-bin
  coturn
  chromium chromium-headless-shell
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
)

run_only=false
[ "${1:-}" = "--run" ] && run_only=true
if ! $run_only; then
  packages+=("${test_packages[@]}")
  # The machine image may carry its own Node.js (with npm); Debian's npm conflicts with it.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

$run_only && exit 0

# Page tests drive Debian's chromium through playwright-core; never let it fetch a browser.
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
