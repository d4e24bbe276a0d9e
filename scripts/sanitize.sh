#!/usr/bin/env bash
# Builds and runs the C++ tests under sanitizers, each set in a build folder
# of its own, and fails unless both come out clean:
#   build-asan: every C++ test with AddressSanitizer and UndefinedBehaviorSanitizer
#               (not the Windows token store, a mingw-w64 build run under Wine,
#               nor the page tests in Chromium);
#   build-tsan: the host's threading tests (the server link, the browser
#               sign-in, the sign-in state and the two together) with
#               ThreadSanitizer.
# Not part of scripts/test.sh: it doubles the build time.
set -uo pipefail
cd "$(dirname "$0")/.."
here=$(pwd)
# -O1 keeps the runs quick enough and the stacks readable.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEMLOR_SHELL=OFF -DZEMLOR_BENCH=OFF)
status=0

# Stop at the first finding, with the stack of where it happened.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp"

cmake -S . -B build-asan "${common[@]}" \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" || exit 1
cmake --build build-asan -j2 --target zemlor_core_tests zemlor_common_tests signin_tests token_linux_tests zemlor_server_tests || exit 1
# Left out: the Node tests (server_register_page and server_oidc in
# Chromium, server_turn, which needs the server executable); the two tests
# that use up every file descriptor (the sign-in listener's and the server's
# accept back-off), since UBSan's type check then cannot probe memory (it
# needs a pipe) and reports a bad vptr where there is none; and the Secret
# Service store, run on its own below.
(cd build-asan && ctest --output-on-failure --timeout 600 \
  -E 'signin\.token_windows|server_register_page|server_oidc|server_turn|BrowserLogin\.NoLoopbackListener|ChatServer\.AfterAcceptErrorsTheServerBacksOffAndServesAgain|signin\.token_linux$') || status=1
# The keyring's libraries lose a few bytes of their own: full stacks, so the
# suppressions can tell their leaks from ours.
(cd build-asan && ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=0 LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp" \
  ctest --output-on-failure --timeout 600 -R 'signin\.token_linux$') || status=1

cmake -S . -B build-tsan "${common[@]}" -DZEMLOR_SERVER=OFF \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" || exit 1
cmake --build build-tsan -j2 --target zemlor_core_tests signin_tests || exit 1
# "Link/..." are the link's parameterised tests; SignInAndLink is where the
# sign-in meets the link.
(cd build-tsan && ctest --output-on-failure --timeout 600 \
  -R '^(Link|Dial|Tls)[./]|^signin\.(BrowserLogin|SignInState|SignInAndLink)\.') || status=1

exit $status
