#!/usr/bin/env bash
# Builds the Debian packages zemlor (the client) and zemlor-server in a
# release build folder of their own, build-package/ by default:
#   scripts/package.sh   →   build-package/zemlor_*.deb, build-package/zemlor-server_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZEMLOR_PACKAGE_BUILD_DIR:-build-package}

scripts/install-deps.sh --run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMLOR_TESTS=OFF -DZEMLOR_BENCH=OFF
cmake --build "$build" --target zemlor zemlor-server
(cd "$build" && cpack -G DEB)
ls -1 "$build"/*.deb
