#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang in build-fuzz/ and runs
# each of them, one after the other, for SECONDS seconds (default 60):
#   scripts/fuzz.sh 600
# or only the targets named after it, e.g. to run two at once on two cores:
#   scripts/fuzz.sh 600 json_check dial_url & scripts/fuzz.sh 600 connection_file callback_request
# New inputs go to build-fuzz/corpus/<target>, crashes to
# build-fuzz/artifacts/<target>/; the seeds in fuzz/corpus/ are only read.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${ZEMLOR_FUZZ_BUILD_DIR:-build-fuzz}
targets=(json_check connection_file dial_url callback_request id_token)
if (($# > 0)); then targets=("$@"); fi

# Runs started together share the build folder: one builds, the others wait.
mkdir -p "$build"
(
  flock 9
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEMLOR_FUZZ=ON -DZEMLOR_SHELL=OFF -DZEMLOR_SERVER=OFF -DZEMLOR_BENCH=OFF
  cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"
) 9>"$build/build.lock"

status=0
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  echo "== fuzz_$target for $seconds s"
  "$build/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target/" "$build/corpus/$target" "fuzz/corpus/$target" || status=1
done
exit $status
