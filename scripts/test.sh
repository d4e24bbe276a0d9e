#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites through CTest (the
# sign-in store tests start their own keyring, the shell tests their own X
# server) and the page tests with Node's test runner in Debian's chromium.
set -uo pipefail
cd "$(dirname "$0")/.."

# Tests and benchmarks on, also in a folder that scripts/run.sh configured without them.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMLOR_TESTS=ON -DZEMLOR_BENCH=ON || exit 1
cmake --build build || exit 1

status=0
(cd build && ctest --output-on-failure --timeout 600) || status=1
npm test || status=1
exit $status
