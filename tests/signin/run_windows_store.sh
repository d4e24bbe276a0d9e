#!/usr/bin/env bash
# Builds the Windows token store with its test program for Windows (mingw-w64)
# and runs it under Wine in a throwaway prefix. Missing tools fail the test:
# CI installs both.
# Usage: run_windows_store.sh <source root> <work folder>
set -euo pipefail
root=$1
work=$2
for tool in x86_64-w64-mingw32-g++-posix wine wineserver; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

mkdir -p "$work"
exe=$work/token_windows_test.exe
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -static -Wall \
  -I"$root/src" "$root/src/signin/token_windows.cpp" "$root/tests/signin/token_windows_test.cpp" \
  -o "$exe" -lcrypt32 -ladvapi32

export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zemlor-wine.XXXXXX")
export WINEDEBUG=-all
# No Mono or Gecko: the test needs neither, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# Creating the prefix is the slow part; bound it.
timeout 300 wineboot -i >/dev/null 2>&1 || { echo "wineboot did not finish" >&2; exit 1; }
timeout 120 wine "$exe" 2>/dev/null | tr -d '\r'
