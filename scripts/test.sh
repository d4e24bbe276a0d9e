#!/usr/bin/env bash
# Builds everything and runs every test through CTest, two at a time: the C++
# suites (the sign-in store tests start their own keyring, the shell tests
# their own X server), and the page tests with Node's test runner in Debian's
# chromium. No two tests share a port, a display or a folder.
set -uo pipefail
cd "$(dirname "$0")/.."

# Tests and benchmarks on, also in a folder that scripts/run.sh configured without them.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMLOR_TESTS=ON -DZEMLOR_BENCH=ON || exit 1
cmake --build build || exit 1

cd build && ctest --output-on-failure --timeout 600 --parallel 2
