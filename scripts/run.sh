#!/usr/bin/env bash
# Installs what is missing, builds, starts the local chat server (when it is
# built and nothing listens on its port yet) and opens the client against the
# default server ws://127.0.0.1:47931/ws. Arguments go to the client.
# ZEMLOR_BUILD_DIR picks another build folder than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZEMLOR_BUILD_DIR:-build}"

scripts/install-deps.sh --run
# Only what runs; the test command builds the rest (and turns the tests back on).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMLOR_SHELL=ON -DZEMLOR_SERVER=ON \
  -DZEMLOR_TESTS=OFF -DZEMLOR_BENCH=OFF
targets=(zemlor)
[ -f server/CMakeLists.txt ] && targets+=(zemlor-server)
cmake --build "$build" --target "${targets[@]}"

readonly server_port=47931
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null; }

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT

if [ -x "$build/zemlor-server" ] && ! listening; then
  "$build/zemlor-server" &
  server_pid=$!
  for _ in $(seq 100); do
    listening && break
    kill -0 "$server_pid" 2>/dev/null || { echo "zemlor-server did not start" >&2; exit 1; }
    sleep 0.1
  done
fi

# The local server also serves the sign-in website.
export ZEMLOR_WEB_ORIGIN="${ZEMLOR_WEB_ORIGIN:-http://127.0.0.1:$server_port}"
# Chromium runs as root only without its sandbox; everyone else keeps it.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
"$build/zemlor" "$@"
