#!/usr/bin/env bash
# Builds and runs every test: a normal build, then the whole suite again under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer.
# SANITIZERS=0 runs the normal build only.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_ARGS="-DWERROR=ON ${CMAKE_ARGS:-}"
# The status page test drives a real browser.
export EXTRA_PACKAGES="chromium ${EXTRA_PACKAGES:-}"

run_suite() {  # build dir, sanitizer
  echo "== tests: ${2:-plain} build in $1 =="
  BUILD_DIR=$1 SANITIZE=$2 scripts/build.sh
  ctest --test-dir "$1" --output-on-failure -j "$(nproc)"
}

run_suite "${BUILD_DIR:-build}" ""
if [ "${SANITIZERS:-1}" != 0 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan address
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    run_suite build-tsan thread
fi
